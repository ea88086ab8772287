/*
 * Runs the long-lived sync process and builds its log and engine from the options. cmdRun opens
 * the log, takes the instance lock, starts the engine, offers it on a local control channel and
 * then blocks until its context ends. Control requests arrive through daemonCommands, which
 * forwards them to the same engine and turns its answers into JSON. A second thread reports status
 * changes meanwhile. Shutdown stops the users of the engine first, then the engine, and gives up
 * the lock and the log last.
 */
#include "daemon.h"

#include <condition_variable>
#include <cstdio>
#include <thread>

#include "base/mutex.h"
#include "base/text.h"
#include "commands.h"
#include "engine/real_parts.h"
#include "fsx/fs.h"
#include "fsx/instance_lock.h"
#include "fsx/user_dirs.h"
#include "output.h"
#include "pathx/path.h"
#include "platform.h"
#include "secret/secret.h"
#include "version/version.h"

namespace pellix::cli {

Result<std::shared_ptr<logx::Logger>> newLogger(const Globals& g) {
  std::string path = g.logFile;
  if (path.empty()) {
    Result<std::string> dir = fsx::LogDir();
    if (!dir.ok()) return dir.error();
    path = fsx::JoinPath(dir.value(), logx::kLogFileName);
  }
  return logx::Logger::New(path, 0, 0, g.verbose ? logx::StderrMirror() : nullptr);
}

Result<std::unique_ptr<engine::Engine>> newEngine(const Globals& g,
                                                  const std::shared_ptr<logx::Logger>& logger,
                                                  bool watch) {
  engine::Config c;
  c.server_base = cleanServer(g.server);
  c.root = g.root;
  c.config_dir = g.configDir;
  c.update_url = updateURL(getEnv);
  c.secrets = g.noKeyring ? secret::NewFileStore(g.configDir) : secret::New(g.configDir);
  c.watch = watch;
  engine::UseRealParts(c);
  logx::LineFunc line = logx::LogOf(logger);
  c.log = [line](const std::string& l) { line(l); };
  return engine::Engine::New(std::move(c));
}

OrderedJson daemonCommands::ActivityJSON() { return plan::ToJson(e_.RecentActivity()); }

Result<OrderedJson> daemonCommands::FoldersJSON() {
  Result<std::vector<plan::Folder>> f = e_.Folders();
  if (!f.ok()) return f.error();
  return plan::ToJson(f.value());
}

Error daemonCommands::Pause() { return e_.Pause(); }

OrderedJson daemonCommands::ProblemsJSON() { return plan::ToJson(e_.Problems()); }

// Only calls the callback, which in cmdRun cancels the run context. The teardown then happens on
// cmdRun's thread, not inside the control request that asked for it.
void daemonCommands::Quit() { quit_(); }

Error daemonCommands::ResolveHeldDeletes(bool remove) { return e_.ResolveHeldDeletes(remove); }

Error daemonCommands::Resume() { return e_.Resume(); }

Error daemonCommands::SetSelected(const std::string& folder, bool selected) {
  std::optional<pathx::Path> p = pathx::Clean(folder);
  // Covers both a name that cannot be cleaned and one that cleans to nothing, which would mean the
  // sync folder itself.
  if (!p || p->empty()) return Error::New("that is not a folder inside the Pellix Files folder");
  // The engine judges the name as typed, not as cleaned: cleaning turns
  // "/etc" into the folder "etc".
  return e_.SetSelected(folder, selected);
}

Error daemonCommands::SignOut(const Context& ctx) { return e_.SignOut(ctx); }

OrderedJson daemonCommands::StatusJSON() { return plan::ToJson(e_.Status()); }

void daemonCommands::SyncNow() { e_.SyncNow(); }

namespace {

void writeLine(const std::string& text) {
  std::string l = text + "\n";
  std::fwrite(l.data(), 1, l.size(), stdout);
  // Output redirected to a file or pipe is usually block-buffered; flushing makes each state
  // visible when it happens.
  std::fflush(stdout);
}

// Blocks until ctx ends.
void waitFor(const Context& ctx) {
  Mutex mu;
  std::condition_variable_any cv;
  MutexLock lock(mu);
  // The predicate never holds and nothing notifies cv, so only the end of ctx lets this return.
  ctx.Wait(lock, cv, [] { return false; });
}

}  // namespace

Error cmdRun(const Context& ctx, const Globals& g, const Args&) {
  Result<std::shared_ptr<logx::Logger>> logged = newLogger(g);
  if (!logged.ok()) return Error::Wrap(logged.error(), "could not open the log file");
  std::shared_ptr<logx::Logger> logger = logged.value();
  auto closeLog = [&] { (void)logger->Close(); };

  // Taken before the engine is built, so a second daemon on the same settings folder fails before
  // it has an engine. The lock file lies in that folder, so the exclusion is per settings folder.
  Result<fsx::Lock> lock = fsx::AcquireInstanceLock(fsx::JoinPath(g.configDir, "instance.lock"));
  if (!lock.ok()) {
    closeLog();
    return lock.error();
  }
  // Each return after this point calls this once; it closes the log too, so closeLog must not be
  // called as well.
  auto releaseLock = [&] {
    (void)lock.value().Release();
    closeLog();
  };

  Result<std::unique_ptr<engine::Engine>> built = newEngine(g, logger, true);
  if (!built.ok()) {
    releaseLock();
    return built.error();
  }
  std::unique_ptr<engine::Engine> e = std::move(built).value();
  logger->Printf("pellix-files %s starting; server %s; config %s", version::kVersion,
                 g.server.c_str(), g.configDir.c_str());
  if (Error err = e->Start(ctx); !err.ok()) {
    (void)e->Close();
    releaseLock();
    return err;
  }

  // Ends when the caller's ctx ends or when Quit cancels it, so waitFor needs to watch just this
  // one.
  Context run = Context::WithCancel(ctx);
  daemonCommands commands(*e, [run] { run.Cancel(); });
  std::unique_ptr<control::Server> server;
  Result<std::unique_ptr<control::Server>> served =
      control::Server::Serve(g.configDir, e->Root(), version::kVersion, commands);
  if (!served.ok()) {
    // The folder keeps syncing; other invocations just cannot reach it.
    logger->Printf("the local control channel could not start: %s",
                   served.error().Text().c_str());
  } else {
    server = std::move(served).value();
    logger->Printf("control channel on 127.0.0.1:%d", server->Port());
  }

  engine::Subscription sub = e->Subscribe();
  std::jthread status_task([sub, logger, verbose = g.verbose] {
    std::string last;
    while (std::optional<plan::Status> s = sub.updates->Take()) {
      std::string line = stateLine(*s);
      // Statuses can differ in fields the line does not show. Lines A, A, B, A are reported as A,
      // B, A.
      if (line == last) continue;
      last = line;
      logger->Print(line);
      // With -v the log's own echo already shows it.
      if (!verbose) writeLine(line);
    }
  });

  waitFor(run);

  logger->Print("stopping");
  // Must come before the join: the status thread leaves its loop only when Take returns nothing.
  sub.cancel();
  status_task.join();
  // The server's commands hold a reference to the engine, so it is closed while the engine is
  // still there.
  if (server) (void)server->Close();
  run.Cancel();
  Error closed = e->Close();
  // A failed close is logged but does not change the result: the command still returns success.
  if (!closed.ok()) logger->Printf("the engine did not close cleanly: %s", closed.Text().c_str());
  // The engine is destroyed before the lock is released, so another daemon cannot start beside it.
  e.reset();
  releaseLock();
  return Error();
}

}  // namespace pellix::cli
