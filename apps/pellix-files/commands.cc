#include "commands.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "base/text.h"

namespace pellix::cli {
namespace {

constexpr Command kCommands[] = {
    {"run", cmdRun},           {"signin", cmdSignIn},     {"signout", cmdSignOut},
    {"status", cmdStatus},     {"sync", cmdSync},         {"pause", cmdPause},
    {"resume", cmdResume},     {"quit", cmdQuit},         {"holds", cmdHolds},
    {"select", cmdSelect},     {"deselect", cmdDeselect}, {"problems", cmdProblems},
    {"activity", cmdActivity}, {"folders", cmdFolders},   {"where", cmdWhere},
};

// The subsystems behind most commands (the engine, the control channel, the
// credential store) are not part of this build yet; such a command says so
// instead of pretending to work.
Error notBuilt(std::string_view command) {
  return Error::New(StrFormat("the %.*s command is not available in this build yet",
                              static_cast<int>(command.size()), command.data()));
}

// "/holds/remove" -> "holds", "/select?folder=x" -> "select".
std::string_view commandOfPath(std::string_view path) {
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  return path.substr(0, path.find_first_of("/?"));
}

Error selectFolder(const Context& ctx, const Globals& g, const Args& args, const char* command) {
  if (args.size() != 1) {
    return Error::New(StrFormat("say which folder: pellix-files %s \"Some Folder\"", command));
  }
  return remote(ctx, g, StrFormat("/%s?folder=", command) + queryEscape(args[0]), "Done.");
}

}  // namespace

const Command* findCommand(std::string_view name) {
  for (const Command& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::string queryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

void die(const char* format, ...) {
  std::fflush(stdout);
  va_list ap;
  va_start(ap, format);
  std::string text = StrFormatV(format, ap);
  va_end(ap);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  std::exit(1);
}

Error remote(const Context&, const Globals&, const std::string& path, const std::string&) {
  return notBuilt(commandOfPath(path));
}

Error cmdList(const Context&, const Globals&, const std::string& path) {
  return notBuilt(commandOfPath(path));
}

Error cmdRun(const Context&, const Globals&, const Args&) { return notBuilt("run"); }

Error cmdSignIn(const Context&, const Globals&, const Args&) { return notBuilt("signin"); }

Error cmdSignOut(const Context&, const Globals&, const Args&) { return notBuilt("signout"); }

Error cmdStatus(const Context&, const Globals&, const Args&) { return notBuilt("status"); }

Error cmdSync(const Context& ctx, const Globals& g, const Args&) {
  return remote(ctx, g, "/sync", "Looking for changes now.");
}

Error cmdPause(const Context& ctx, const Globals& g, const Args&) {
  return remote(ctx, g, "/pause", "Syncing is paused.");
}

Error cmdResume(const Context& ctx, const Globals& g, const Args&) {
  return remote(ctx, g, "/resume", "Syncing again.");
}

Error cmdQuit(const Context& ctx, const Globals& g, const Args&) {
  return remote(ctx, g, "/quit", "Stopping.");
}

Error cmdHolds(const Context& ctx, const Globals& g, const Args& args) {
  if (args.size() != 1 || (args[0] != "remove" && args[0] != "keep")) {
    return Error::New(
        "say what to do: pellix-files holds remove   or   pellix-files holds keep");
  }
  return remote(ctx, g, "/holds/" + args[0], "Done.");
}

Error cmdSelect(const Context& ctx, const Globals& g, const Args& args) {
  return selectFolder(ctx, g, args, "select");
}

Error cmdDeselect(const Context& ctx, const Globals& g, const Args& args) {
  return selectFolder(ctx, g, args, "deselect");
}

Error cmdProblems(const Context& ctx, const Globals& g, const Args&) {
  return cmdList(ctx, g, "/problems");
}

Error cmdActivity(const Context& ctx, const Globals& g, const Args&) {
  return cmdList(ctx, g, "/activity");
}

Error cmdFolders(const Context&, const Globals&, const Args&) { return notBuilt("folders"); }

Error cmdWhere(const Context&, const Globals&, const Args&) { return notBuilt("where"); }

}  // namespace pellix::cli
