// The system's part of the kill loop: starting the console program, killing
// it as a crash would, waiting for it, and where the system keeps what the
// daemon moved to its trash. One implementation per system
// (reliability_kill_posix_test_util.cc, reliability_kill_win_test_util.cc);
// the driver and the checks in reliability_kill_test.cc are shared.
#ifndef PELLIX_TESTS_INTEGRATION_RELIABILITY_KILL_TEST_UTIL_H_
#define PELLIX_TESTS_INTEGRATION_RELIABILITY_KILL_TEST_UTIL_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pellix::reliability {

// A program running in the background. Its environment is this process's
// without any PELLIX_* variable, plus `env` ("NAME=value"); standard input
// is empty; standard output and error are appended to the file `out`.
class Child {
 public:
  static std::unique_ptr<Child> Start(const std::vector<std::string>& args,
                                      const std::vector<std::string>& env, const std::string& out);
  // Kills the program if it still runs.
  virtual ~Child() = default;
  // Ends the program at once, as a crash or a power cut would: none of its
  // own clean-up runs (SIGKILL; TerminateProcess).
  virtual void Kill() = 0;
  // Waits up to `limit` for the program to end; its exit code, or -1 when it
  // still runs or was killed.
  virtual int Wait(std::chrono::milliseconds limit) = 0;
};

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
