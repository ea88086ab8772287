// The tray program's command line: each option has an environment variable
// that supplies its default. Options take one or two dashes, and a value
// either after "=" or as the next argument.
#ifndef PELLIX_APPS_PELLIX_FILES_TRAY_OPTIONS_H_
#define PELLIX_APPS_PELLIX_FILES_TRAY_OPTIONS_H_

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace pellix::trayapp {

struct Options {
  std::string server;
  std::string root;
  std::string config_dir;
  std::string log;
  bool no_keyring = false;
  bool version = false;
  bool help = false;  // -help, -h: print the usage and exit
};

// Reads an environment variable; null when unset.
using Getenv = std::function<const char*(const char* name)>;

// The options from the arguments (without the program name) over the
// environment's defaults. An unknown option or a missing value fails with
// the text to show above the usage.
Result<Options> ParseOptions(const std::vector<std::string>& args, const Getenv& env);

// The option list with help texts.
std::string Usage();

// The arguments a start at sign-in passes so that it comes up like this
// start: the server, the settings folder and the choice of credential
// store. The sync folder is left out: the settings folder keeps it, and
// passing it again would undo a later move of the folder. server is the
// address as used (without a trailing "/").
std::vector<std::string> AutostartArgs(const Options& opts, const std::string& server);

// True for "1", "true" and "yes" in any letter case.
bool EnvTrue(const char* value);

}  // namespace pellix::trayapp

#endif  // PELLIX_APPS_PELLIX_FILES_TRAY_OPTIONS_H_
