namespace pellix::engine {

// Randomized planner seeds per run on this build.
int DefaultPlanSeeds() { return 20000; }

}  // namespace pellix::engine
