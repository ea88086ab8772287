// The console program's start-up: version and help shortcuts, options,
// server and settings-folder checks, the command context, and dispatch.
#ifndef PELLIX_APPS_PELLIX_FILES_CLI_H_
#define PELLIX_APPS_PELLIX_FILES_CLI_H_

#include <string>
#include <vector>

#include "options.h"

namespace pellix::cli {

// Runs one invocation. `argv` starts with the program name. Returns the exit
// code: 0 success, 1 a failure (its message already on standard error), 2 an
// unknown command or unparsable options.
int Main(const std::vector<std::string>& argv, const EnvLookup& env);

}  // namespace pellix::cli

#endif  // PELLIX_APPS_PELLIX_FILES_CLI_H_
