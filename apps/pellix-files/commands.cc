/*
 * Carries out the console commands, mostly by sending one request to the daemon found through the
 * settings folder. Status, sign-in and sign-out can also work without a daemon, on an engine built
 * in this process. They dial first and build the engine only when no daemon answers, because a
 * running one has the database in use. Plain requests go through remote and lists through
 * callDaemon; each command prints its own success text and returns failures to the entry point.
 */
#include "commands.h"

#include <cstdio>

#include "api/auth.h"
#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "control/control.h"
#include "daemon.h"
#include "fsx/fs.h"
#include "fsx/user_dirs.h"
#include "output.h"
#include "secret/secret.h"

namespace pellix::cli {
namespace {

// findCommand hands out pointers into this table, which stay valid because it lives as long as the
// program.
constexpr Command kCommands[] = {
    {"run", cmdRun},           {"signin", cmdSignIn},     {"signout", cmdSignOut},
    {"status", cmdStatus},     {"sync", cmdSync},         {"pause", cmdPause},
    {"resume", cmdResume},     {"quit", cmdQuit},         {"holds", cmdHolds},
    {"select", cmdSelect},     {"deselect", cmdDeselect}, {"problems", cmdProblems},
    {"activity", cmdActivity}, {"folders", cmdFolders},   {"where", cmdWhere},
};

// Flushes each time so that text shows at once, such as the notice about the browser before the
// wait for the sign-in.
void writeOut(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// One call to the running daemon; not running is the channel's own error.
Result<std::string> callDaemon(const Globals& g, const std::string& path) {
  // The settings folder decides which daemon is meant; another --config-dir looks for another
  // daemon.
  Result<std::unique_ptr<control::Client>> c = control::Client::Dial(g.configDir);
  if (!c.ok()) return c.error();
  return c.value()->Call(path);
}

// running is passed apart from the status because the same type is filled by a daemon or by a
// local engine.
void printStatus(const Globals& g, bool running, const plan::Status& s) {
  writeOut(g.jsonOut ? statusJSON(running, s) : statusText(running, s));
}

void printSignedIn(const std::string& account, const std::string& root) {
  writeOut("Signed in as " + account + ". The folder is " + root + ".\n" +
           "Start syncing with: pellix-files run\n");
}

// A daemon that turns requests away for now is still running: its error says
// so and when to try again, where the local fallbacks below would only find
// its database in use.
bool refusingForNow(const Result<std::unique_ptr<control::Client>>& c) {
  return !c.ok() && Is(c.error(), control::kErrRefusingForNow);
}

// Signs in on a local engine, with a pairing code if one was given and through the browser
// otherwise. The caller owns the logger and closes it after this returns, when the engine that
// uses it is already gone.
Error signIn(const Context& ctx, const Globals& g, const std::shared_ptr<logx::Logger>& logger) {
  Result<std::unique_ptr<control::Client>> c = control::Client::Dial(g.configDir);
  if (refusingForNow(c)) return c.error();
  if (c.ok()) {
    return Error::New(
        "pellix-files is already running — stop it first (pellix-files quit), then sign in");
  }
  Result<std::unique_ptr<engine::Engine>> built = newEngine(g, logger, false);
  if (!built.ok()) return built.error();
  engine::Engine& e = *built.value();
  Error err;
  // With a code, the sign-in is made first and then handed to the engine, which is not started.
  // The browser route needs a started engine, and reads the account from its status afterwards.
  if (!g.code.empty()) {
    api::LogFunc log = [line = logx::LogOf(logger)](const std::string& l) { line(l); };
    Result<api::SignInResult> r =
        api::PairingSignIn(ctx, cleanServer(g.server), g.code, fsx::DeviceName(),
                           api::HTTPClient{api::NewPlatformTransport()}, log);
    if (!r.ok()) {
      err = r.error();
    } else {
      err = e.AdoptSignIn(ctx, r.value());
      if (err.ok()) printSignedIn(r.value().user_email, e.Root());
    }
  } else {
    err = e.Start(ctx);
    if (err.ok()) {
      writeOut("Opening your browser to sign in to Pellix Files…\n");
      err = e.SignIn(ctx);
    }
    if (err.ok()) {
      plan::Status s = e.Status();
      printSignedIn(s.account, s.root);
    }
  }
  // Reached on both routes, also after a failure, so the engine is closed each time. The first
  // error wins: if sign-in and Close both fail, the user sees the sign-in error.
  Error closed = e.Close();
  return err.ok() ? closed : err;
}

Error selectFolder(const Context& ctx, const Globals& g, const Args& args, const char* command) {
  // An unquoted name with a blank arrives as two arguments and is refused, not joined.
  if (args.size() != 1) {
    return Error::New(StrFormat("say which folder: pellix-files %s \"Some Folder\"", command));
  }
  // For select and "a b" the path is /select?folder=a%20b. The escaped name is appended after
  // formatting, since its percent signs would otherwise be read as format directives.
  return remote(ctx, g, StrFormat("/%s?folder=", command) + queryEscape(args[0]), "Done.");
}

}  // namespace

// Compares case-sensitively, so "Status" gives nullptr and the entry point shows the usage text.
const Command* findCommand(std::string_view name) {
  for (const Command& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::string queryEscape(std::string_view text) {
  // The form escaping of the API client, but with blanks as %20: a "+" in
  // its output can only stand for a blank, since it escapes "+" itself.
  std::string form = QueryEscape(text);
  // For "a b+c" the form is "a+b%2Bc" and the result "a%20b%2Bc". The reserved size is a lower
  // bound, as each blank adds two bytes.
  std::string out;
  out.reserve(form.size());
  for (char c : form) {
    if (c == '+') {
      out += "%20";
    } else {
      out += c;
    }
  }
  return out;
}

Error remote(const Context&, const Globals& g, const std::string& path,
             const std::string& confirmation) {
  Result<std::unique_ptr<control::Client>> c = control::Client::Dial(g.configDir);
  if (refusingForNow(c)) return c.error();
  // Any other dial failure is reported as not running, with the hint on how to start; the original
  // error text is dropped.
  if (!c.ok()) {
    return Error::From(control::kErrNotRunning,
                       "pellix-files is not running — start it with: pellix-files run");
  }
  Result<std::string> r = c.value()->Call(path);
  // A refused request returns before the confirmation is printed. The content of a good reply is
  // not shown.
  if (!r.ok()) return r.error();
  writeOut(confirmation + "\n");
  return Error();
}

Error cmdList(const Context&, const Globals& g, const std::string& path) {
  Result<std::string> raw = callDaemon(g, path);
  if (!raw.ok()) return raw.error();
  // The daemon's text is passed on as received, without parsing, so fields this program does not
  // know are kept.
  if (g.jsonOut) {
    writeOut(raw.value() + "\n");
    return Error();
  }
  Result<Json> j = ParseJson(raw.value());
  if (!j.ok()) return j.error();
  // Every path but "/activity" is read as a list of problems, so a new kind of list needs its own
  // branch here.
  if (path == "/activity") {
    Result<std::vector<plan::Activity>> list = plan::ActivitiesFromJson(j.value());
    if (!list.ok()) return list.error();
    writeOut(activityText(list.value()));
  } else {
    Result<std::vector<plan::Problem>> list = plan::ProblemsFromJson(j.value());
    if (!list.ok()) return list.error();
    writeOut(problemsText(list.value()));
  }
  return Error();
}

Error cmdStatus(const Context& ctx, const Globals& g, const Args&) {
  Result<std::unique_ptr<control::Client>> c = control::Client::Dial(g.configDir);
  if (refusingForNow(c)) return c.error();
  if (c.ok()) {
    // Once a daemon has answered the dial, a failed call or an unreadable reply is returned as the
    // error; there is no fallback to the local state.
    Result<std::string> raw = c.value()->Call("/status");
    if (!raw.ok()) return raw.error();
    Result<Json> j = ParseJson(raw.value());
    if (!j.ok()) return j.error();
    Result<plan::Status> s = plan::StatusFromJson(j.value());
    if (!s.ok()) return s.error();
    // Unlike the lists, the JSON form is built anew from the parsed status, because it also has to
    // carry the running flag.
    printStatus(g, true, s.value());
    return Error();
  }
  // No daemon: read the state the way it would, without syncing and
  // without writing a log.
  Result<std::shared_ptr<logx::Logger>> logger = logx::Logger::New("");
  if (!logger.ok()) return logger.error();
  Result<std::unique_ptr<engine::Engine>> e = newEngine(g, logger.value(), false);
  if (!e.ok()) return e.error();
  Error err = e.value()->StartIdle(ctx);
  // The status is taken while the engine is open; Close follows whether or not the idle start
  // worked.
  if (err.ok()) printStatus(g, false, e.value()->Status());
  Error closed = e.value()->Close();
  (void)logger.value()->Close();
  return err.ok() ? closed : err;
}

// Opens the log here so that each way out of signIn, early returns included, passes the one Close
// below.
Error cmdSignIn(const Context& ctx, const Globals& g, const Args&) {
  Result<std::shared_ptr<logx::Logger>> logged = newLogger(g);
  if (!logged.ok()) return logged.error();
  std::shared_ptr<logx::Logger> logger = logged.value();
  Error err = signIn(ctx, g, logger);
  (void)logger->Close();
  return err;
}

Error cmdSignOut(const Context& ctx, const Globals& g, const Args&) {
  const char* done = "Signed out. Your files are still on this computer.\n";
  Result<std::unique_ptr<control::Client>> c = control::Client::Dial(g.configDir);
  if (refusingForNow(c)) return c.error();
  // A running daemon does the sign-out itself; the engine below is only for when there is none.
  if (c.ok()) {
    Result<std::string> r = c.value()->Call("/signout");
    if (!r.ok()) return r.error();
    writeOut(done);
    return Error();
  }
  Result<std::shared_ptr<logx::Logger>> logged = newLogger(g);
  if (!logged.ok()) return logged.error();
  std::shared_ptr<logx::Logger> logger = logged.value();
  // From here on errors are collected, not returned, so that the logger is closed at the end on
  // every path.
  Error err;
  Result<std::unique_ptr<engine::Engine>> e = newEngine(g, logger, false);
  if (!e.ok()) {
    err = e.error();
  } else {
    err = e.value()->Start(ctx);
    // Signing out needs a started engine, so a failed start skips it.
    if (err.ok()) err = e.value()->SignOut(ctx);
    if (err.ok()) writeOut(done);
    Error closed = e.value()->Close();
    // A Close error counts only when nothing failed earlier.
    if (err.ok()) err = closed;
  }
  (void)logger->Close();
  return err;
}

Error cmdFolders(const Context&, const Globals& g, const Args&) {
  Result<std::string> raw = callDaemon(g, "/folders");
  if (!raw.ok()) return raw.error();
  if (g.jsonOut) {
    writeOut(raw.value() + "\n");
    return Error();
  }
  Result<Json> j = ParseJson(raw.value());
  if (!j.ok()) return j.error();
  Result<std::vector<plan::Folder>> list = plan::FoldersFromJson(j.value());
  if (!list.ok()) return list.error();
  writeOut(foldersText(list.value()));
  return Error();
}

// Looks for the folder in order: the one given in the options, the one a running daemon reports,
// then the default. A failed dial, even a refusal, is no error here and just leads to the default,
// which is marked as possibly different from the saved one.
Error cmdWhere(const Context&, const Globals& g, const Args&) {
  std::string folder = g.root;
  if (folder.empty()) {
    if (Result<std::unique_ptr<control::Client>> c = control::Client::Dial(g.configDir); c.ok()) {
      folder = c.value()->handshake().root;
    }
  }
  if (folder.empty()) {
    Result<std::string> def = fsx::DefaultSyncRoot();
    if (!def.ok()) return def.error();
    folder = def.value() + "   (default; the saved one may differ)";
  }
  std::string log;
  // Without a log folder the line is still printed, with nothing after its label.
  if (Result<std::string> dir = fsx::LogDir(); dir.ok()) {
    log = fsx::JoinPath(dir.value(), logx::kLogFileName);
  }
  // The store is created only to ask where it keeps the sign-in.
  std::shared_ptr<secret::Store> store =
      g.noKeyring ? secret::NewFileStore(g.configDir) : secret::New(g.configDir);
  writeOut("Sync folder:  " + folder + "\n" +
           "Settings:     " + g.configDir + "\n" +
           "Sync state:   " + fsx::JoinPath(g.configDir, "sync.db") + "\n" +
           "Log:          " + log + "\n" +
           "Server:       " + g.server + "\n" +
           "Sign-in kept: " + store->Where() + "\n");
  return Error();
}

// Ends once the daemon has replied; nothing here follows the progress of the sync.
Error cmdSync(const Context& ctx, const Globals& g, const Args&) {
  return remote(ctx, g, "/sync", "Looking for changes now.");
}

Error cmdPause(const Context& ctx, const Globals& g, const Args&) {
  return remote(ctx, g, "/pause", "Syncing is paused.");
}

Error cmdResume(const Context& ctx, const Globals& g, const Args&) {
  return remote(ctx, g, "/resume", "Syncing again.");
}

// Does not check that the daemon has ended, only that it took the request.
Error cmdQuit(const Context& ctx, const Globals& g, const Args&) {
  return remote(ctx, g, "/quit", "Stopping.");
}

Error cmdHolds(const Context& ctx, const Globals& g, const Args& args) {
  // The count is tested first, so args[0] is read only when it exists. After this check the word
  // is one of two fixed ones and can go into the path without escaping.
  if (args.size() != 1 || (args[0] != "remove" && args[0] != "keep")) {
    return Error::New(
        "say what to do: pellix-files holds remove   or   pellix-files holds keep");
  }
  return remote(ctx, g, "/holds/" + args[0], "Done.");
}

// The word passed on serves as both the request path and the command shown in the error message.
Error cmdSelect(const Context& ctx, const Globals& g, const Args& args) {
  return selectFolder(ctx, g, args, "select");
}

Error cmdDeselect(const Context& ctx, const Globals& g, const Args& args) {
  return selectFolder(ctx, g, args, "deselect");
}

Error cmdProblems(const Context& ctx, const Globals& g, const Args&) {
  return cmdList(ctx, g, "/problems");
}

// The path must match the one cmdList compares with, or the reply would be read as problems.
Error cmdActivity(const Context& ctx, const Globals& g, const Args&) {
  return cmdList(ctx, g, "/activity");
}

}  // namespace pellix::cli
