#include "cli.h"

#include <cstdio>

#include "base/context.h"
#include "base/text.h"
#include "commands.h"
#include "lookups.h"
#include "signals.h"
#include "version/version.h"

namespace pellix::cli {
namespace {

void writeOut(const std::string& text, std::FILE* f) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

// Shows a failure on its own line on standard error, after whatever the
// command already printed, and gives the exit code of a failure.
int fail(const std::string& message) {
  std::fflush(stdout);
  writeOut(message + "\n", stderr);
  return 1;
}

}  // namespace

int Main(const std::vector<std::string>& argv, const EnvLookup& env) {
  if (argv.size() >= 2) {
    const std::string& first = argv[1];
    if (first == "--version" || first == "-version" || first == "version") {
      writeOut(version::Full() + "\n", stdout);
      return 0;
    }
  }
  if (argv.size() < 2 || argv[1] == "-h" || argv[1] == "--help" || argv[1] == "help") {
    writeOut(usageText(), stdout);
    return 0;
  }
  const std::string& command = argv[1];
  ParsedCommandLine parsed =
      parseCommandLine(command, std::vector<std::string>(argv.begin() + 2, argv.end()), env);
  if (parsed.exitCode != 0) {
    writeOut(parsed.errorOutput, stderr);
    return parsed.exitCode;
  }
  Globals& g = parsed.globals;

  // The address and the settings folder are checked before the command word,
  // so nothing runs, not even the usage text, against a server the program
  // would refuse to send a token to.
  if (Error err = checkServerURL(g.server); !err.ok()) return fail(err.Text());
  if (g.configDir.empty()) {
    Result<std::string> dir = settingsFolder();
    if (!dir.ok()) {
      return fail("Could not work out where to keep settings: " + dir.error().Text());
    }
    g.configDir = std::move(dir).value();
  }

  Context ctx = Context::WithCancel(Context::Background());
  Result<std::unique_ptr<SignalWatcher>> watcher = SignalWatcher::Start(ctx);
  if (!watcher.ok()) {
    return fail(UpperFirst(Error::Wrap(watcher.error(), "could not watch for interrupts").Text()));
  }

  const Command* cmd = findCommand(command);
  if (!cmd) {
    writeOut(usageText(), stdout);
    return 2;
  }
  Error err = cmd->run(ctx, g, parsed.args);
  watcher.value().reset();
  if (!err.ok()) return fail(UpperFirst(err.Text()));
  return 0;
}

}  // namespace pellix::cli
