// Test helper: runs a program as a child process and collects what it
// wrote and how it ended.
#ifndef PELLIX_APPS_PELLIX_FILES_CHILD_TEST_UTIL_H_
#define PELLIX_APPS_PELLIX_FILES_CHILD_TEST_UTIL_H_

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/child.h"

namespace pellix::cli::testing {

struct ChildResult {
  int exitCode = -1;
  std::string out;      // standard output, bytes as written
  std::string err;      // standard error
  std::string failure;  // why the child could not be run; empty when it ran
};

using EnvVars = std::vector<std::pair<std::string, std::string>>;

// Runs `program` with `args`. The child's environment is this process's,
// without any PELLIX_* variable and without the names in `unset`, plus
// `env`. Standard input is empty. A child still running after a generous
// limit is killed and reported as a failure.
ChildResult RunChild(const std::string& program, const std::vector<std::string>& args,
                     const EnvVars& env, const std::vector<std::string>& unset = {});

// A program running in the background (a daemon), its standard output and
// error going to one file. Destroying it kills the program if it still runs.
class BackgroundChild {
 public:
  static std::unique_ptr<BackgroundChild> Start(const std::string& program,
                                                const std::vector<std::string>& args,
                                                const EnvVars& env, const std::string& output_file,
                                                std::string* failure);
  // Waits up to `limit` for the program to end; its exit code, or -1 when it
  // still runs (or died of a signal).
  int Wait(std::chrono::milliseconds limit);
  // Asks the program to stop as Ctrl+C would.
  bool Interrupt() { return child_->Interrupt(); }
  // False where a test cannot interrupt a single process (on Windows Ctrl+C
  // goes to a whole console group).
  static bool InterruptSupported() { return testsupport::Child::InterruptSupported(); }

 private:
  explicit BackgroundChild(std::unique_ptr<testsupport::Child> child) : child_(std::move(child)) {}
  std::unique_ptr<testsupport::Child> child_;
};

// The console program built beside the tests.
std::string CliProgram();

// The system word the version line carries for this build.
extern const char* const kSystemWord;

}  // namespace pellix::cli::testing

#endif  // PELLIX_APPS_PELLIX_FILES_CHILD_TEST_UTIL_H_
