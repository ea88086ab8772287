// The console program's command-line options: the record every command
// reads, the option parser, and the usage text.
//
// The parser follows the conventions users of small Unix-style tools expect:
// an option is written with one dash or two, a value follows either after
// "=" or as the next argument, flags take no value, and parsing stops at the
// first argument that is not an option or right after a lone "--". Options
// therefore go after the command word and before the positional arguments.
#ifndef PELLIX_APPS_PELLIX_FILES_OPTIONS_H_
#define PELLIX_APPS_PELLIX_FILES_OPTIONS_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pellix::cli {

// The options of one invocation, filled once by the parser and then only
// read.
struct Globals {
  std::string server;     // server base address, trimmed, no trailing "/"
  std::string root;       // sync folder; empty: the saved one, else the default
  std::string configDir;  // settings folder; filled in before dispatch
  std::string logFile;    // log file; empty: the default log file
  bool verbose = false;   // echo every log line to standard error
  bool noKeyring = false; // protected-file token store instead of the OS one
  bool jsonOut = false;   // machine-readable output
  // Options of one command only: "signin --code", "sync --wait".
  std::string code;
  bool wait = false;
};

// Reads one environment variable; an unset variable reads as "".
using EnvLookup = std::function<std::string(const char* name)>;

// The value of a yes/no environment variable: only "1", "true" and "yes"
// (in any case) mean on.
bool envBool(std::string_view value);

// The update manifest address: PELLIX_UPDATE_URL when not empty, else the
// fixed default (it does not follow --server).
std::string updateURL(const EnvLookup& env);

// Trims white space and then every trailing "/".
std::string cleanServer(std::string_view server);

// The usage text printed for help and for an unknown command.
const std::string& usageText();

// Returned by OptionParser::Parse for -h / --help.
inline constexpr Sentinel kErrHelp{"help requested"};

// A parser for one command's options. Not thread-safe; one per invocation.
class OptionParser {
 public:
  explicit OptionParser(std::string name) : name_(std::move(name)) {}

  // A text option; `placeholder` names its value in the listing ("URL").
  void Text(std::string name, std::string placeholder, std::string* target,
            std::string def, std::string help);
  // A flag: present means on; "--name=false" is also understood.
  void Flag(std::string name, bool* target, bool def, std::string help);

  // Parses `args` (the arguments after the command word). Returns kErrHelp
  // for -h/--help, or the parse error; Rest() holds the positional arguments.
  Error Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& Rest() const { return rest_; }

  // "Usage of <name>:" and one entry per option with its help and default.
  std::string Listing() const;

 private:
  struct Option {
    std::string name;
    std::string placeholder;  // empty for a flag
    std::string* text = nullptr;
    bool* flag = nullptr;
    std::string def;          // as shown in the listing; empty: not shown
    std::string help;
  };
  const Option* find(std::string_view name) const;

  std::string name_;
  std::vector<Option> options_;
  std::vector<std::string> rest_;
};

// The outcome of parsing everything after the command word.
struct ParsedCommandLine {
  Globals globals;
  std::vector<std::string> args;  // positional arguments
  int exitCode = 0;               // 0 parsed; 2 after an error or help
  std::string errorOutput;        // what to print on standard error when 2
};

// Builds the parser "pellix-files <command>" with the options every command
// takes (plus --code for signin and --wait for sync), environment defaults
// from `env`, and parses `args`. The server address comes back cleaned.
ParsedCommandLine parseCommandLine(const std::string& command,
                                   const std::vector<std::string>& args,
                                   const EnvLookup& env);

}  // namespace pellix::cli

#endif  // PELLIX_APPS_PELLIX_FILES_OPTIONS_H_
