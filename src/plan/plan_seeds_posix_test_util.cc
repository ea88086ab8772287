#include <algorithm>
#include <thread>

namespace pellix::plan {

// Randomized planner seeds per run on this build, and the threads that run
// them.
int DefaultPlanSeeds() { return 20000; }
unsigned DefaultPlanThreads() { return std::max(1u, std::min(8u, std::thread::hardware_concurrency())); }

}  // namespace pellix::plan
