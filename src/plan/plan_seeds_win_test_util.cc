namespace pellix::plan {

// Randomized planner seeds per run on this build, and the threads that run
// them: fewer seeds, because the Windows test programs run under Wine,
// several times slower; one thread, because the seeds allocate heavily and
// Wine's process heap serialises allocations, so more threads only add
// contention.
int DefaultPlanSeeds() { return 2000; }
unsigned DefaultPlanThreads() { return 1; }

}  // namespace pellix::plan
