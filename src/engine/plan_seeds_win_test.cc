namespace pellix::engine {

// Randomized planner seeds per run on this build: fewer, because the
// Windows test programs run under Wine, several times slower.
int DefaultPlanSeeds() { return 2000; }

}  // namespace pellix::engine
