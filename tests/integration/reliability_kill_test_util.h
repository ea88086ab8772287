// The system's part of the kill loop: where the console program is, what its
// environment needs, and where the system keeps what the daemon moved to its
// trash. One implementation per system
// (reliability_kill_posix_test_util.cc, reliability_kill_win_test_util.cc);
// the driver and the checks in reliability_kill_test.cc are shared.
#ifndef PELLIX_TESTS_INTEGRATION_RELIABILITY_KILL_TEST_UTIL_H_
#define PELLIX_TESTS_INTEGRATION_RELIABILITY_KILL_TEST_UTIL_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace pellix::reliability {

// The console program built beside the tests.
std::string FilesProgram();

// What the daemon's environment needs on this system beyond the common
// variables, given the test's own folder.
std::vector<std::string> SystemEnv(const std::string& dir);

// The folders that hold what the daemon moved to this system's trash.
std::vector<std::string> TrashFolders(const std::string& dir);

// Cycles when PELLIX_KILL_CYCLES does not say: fewer where starting a
// process costs much more (under Wine).
uint64_t DefaultCycles();

// How long after its process was created a kill may come when it is counted
// from there: long enough to cover the start and a first pass, which takes
// longer where processes start slowly.
std::chrono::milliseconds StartWindow();

// How long after the daemon's start (its first log line) a kill may come:
// about as long as its first pass takes on this system.
std::chrono::milliseconds PassWindow();

}  // namespace pellix::reliability

#endif  // PELLIX_TESTS_INTEGRATION_RELIABILITY_KILL_TEST_UTIL_H_
