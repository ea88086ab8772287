// Test helper: runs a program as a child process and collects what it
// wrote and how it ended. One implementation per system.
#ifndef PELLIX_APPS_PELLIX_FILES_CHILD_TEST_UTIL_H_
#define PELLIX_APPS_PELLIX_FILES_CHILD_TEST_UTIL_H_

#include <string>
#include <utility>
#include <vector>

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

// The console program built beside the tests.
std::string CliProgram();

// The system word the version line carries for this build.
extern const char* const kSystemWord;

}  // namespace pellix::cli::testing

#endif  // PELLIX_APPS_PELLIX_FILES_CHILD_TEST_UTIL_H_
