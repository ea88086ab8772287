// The console program's commands and the table that dispatches them.
//
// Every command is one function taking the command context (ended by an
// interrupt or a termination request), the parsed options and the positional
// arguments. A command returns an error whose text is a lower-case phrase;
// the entry point shows it with its first letter upper-cased and exits 1.
#ifndef PELLIX_APPS_PELLIX_FILES_COMMANDS_H_
#define PELLIX_APPS_PELLIX_FILES_COMMANDS_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "options.h"

namespace pellix::cli {

using Args = std::vector<std::string>;
using CommandFunc = Error (*)(const Context& ctx, const Globals& g, const Args& args);

struct Command {
  std::string_view name;
  CommandFunc run;
};

// The command with exactly this name (lower case), or nullptr.
const Command* findCommand(std::string_view name);

Error cmdRun(const Context& ctx, const Globals& g, const Args& args);
Error cmdSignIn(const Context& ctx, const Globals& g, const Args& args);
Error cmdSignOut(const Context& ctx, const Globals& g, const Args& args);
Error cmdStatus(const Context& ctx, const Globals& g, const Args& args);
Error cmdSync(const Context& ctx, const Globals& g, const Args& args);
Error cmdPause(const Context& ctx, const Globals& g, const Args& args);
Error cmdResume(const Context& ctx, const Globals& g, const Args& args);
Error cmdQuit(const Context& ctx, const Globals& g, const Args& args);
Error cmdHolds(const Context& ctx, const Globals& g, const Args& args);
Error cmdSelect(const Context& ctx, const Globals& g, const Args& args);
Error cmdDeselect(const Context& ctx, const Globals& g, const Args& args);
Error cmdProblems(const Context& ctx, const Globals& g, const Args& args);
Error cmdActivity(const Context& ctx, const Globals& g, const Args& args);
Error cmdFolders(const Context& ctx, const Globals& g, const Args& args);
Error cmdWhere(const Context& ctx, const Globals& g, const Args& args);

// Sends `path` to the running daemon and prints `confirmation` when it has
// accepted the request.
Error remote(const Context& ctx, const Globals& g, const std::string& path,
             const std::string& confirmation);
// Prints the daemon's list at `path` ("/problems" or "/activity").
Error cmdList(const Context& ctx, const Globals& g, const std::string& path);

// Percent-encodes every byte except ASCII letters, digits and "-._~", so a
// blank becomes "%20" (never "+") and each byte of a multi-byte character is
// encoded on its own.
std::string queryEscape(std::string_view text);

}  // namespace pellix::cli

#endif  // PELLIX_APPS_PELLIX_FILES_COMMANDS_H_
