// pellix-files-tray: the everyday program. It runs one sync engine with
// the folder watcher, serves the status page on the loopback interface,
// shows the tray icon and menu, and raises desktop notifications.
#include <cstdlib>
#include <thread>

#include "app.h"
#include "base/mutex.h"
#include "base/text.h"
#include "engine/real_parts.h"
#include "fsx/instance_lock.h"
#include "fsx/user_dirs.h"
#include "options.h"
#include "platform.h"
#include "tray/controller.h"
#include "version/version.h"

namespace pellix::trayapp {
namespace {

// Shows a start-up failure as a notification and on standard error.
int startupFailure(const std::shared_ptr<notify::Notifier>& notifier, const std::string& message) {
  // Early failures pass no notifier, as the log it would write to is not open yet, so one without
  // a log is made here.
  std::shared_ptr<notify::Notifier> n = notifier ? notifier : notify::New(nullptr);
  n->Send("Pellix Files could not start", message);
  WriteStderr(message + "\n");
  return 1;
}

// Returns 2 for bad options, 0 for usage, version or a normal end, and 1 when start-up stops early
// or another copy runs. The declaration order matters: App comes after the engine it points to, so
// it is destroyed first.
int run(int argc, char** argv) {
  auto opts = ParseOptions(Args(argc, argv), [](const char* n) { return std::getenv(n); });
  if (!opts.ok()) {
    WriteStderr(opts.error().Text() + "\n" + Usage());
    return 2;
  }
  // Asking for the usage is not a mistake: it goes to standard output, like
  // the version line, and the program ends well.
  if (opts->help) {
    WriteStdout(Usage());
    return 0;
  }
  if (opts->version) {
    WriteStdout(version::Full() + "\n");
    return 0;
  }

  std::string config_dir = opts->config_dir;
  if (config_dir.empty()) {
    auto d = fsx::ConfigDir();
    if (!d.ok()) {
      return startupFailure(nullptr, "Pellix Files could not work out where to keep its settings: " +
                                         d.error().Text());
    }
    config_dir = *d;
  }
  std::string log_path = opts->log;
  if (log_path.empty()) {
    auto d = fsx::LogDir();
    if (!d.ok()) {
      return startupFailure(nullptr, "Pellix Files could not work out where to keep its log: " +
                                         d.error().Text());
    }
    log_path = *d + "/" + std::string(logx::kLogFileName);
  }
  // Opened before the instance lock is taken, so a second copy can log why it stops.
  auto logger = logx::Logger::New(log_path);
  if (!logger.ok()) {
    return startupFailure(nullptr,
                          "Pellix Files could not open its log file: " + logger.error().Text());
  }
  std::shared_ptr<logx::Logger> log = *logger;
  auto notifier = notify::New(log->Log());

  // The lock file is in the settings folder, so it allows one copy per folder; copies started with
  // different folders do not exclude each other.
  auto lock = fsx::AcquireInstanceLock(config_dir + "/instance.lock");
  if (!lock.ok()) {
    if (Is(lock.error(), fsx::kErrAnotherCopy)) {
      log->Print("another copy of Pellix Files is already running; this one is stopping");
      notifier->Send("Pellix Files is already running",
                     "Look for the Pellix Files icon in the notification area.");
      return 1;
    }
    log->Printf("the single-instance lock could not be taken: %s", lock.error().Text().c_str());
    return startupFailure(notifier, "Pellix Files could not start: " + lock.error().Text());
  }

  std::shared_ptr<secret::Store> secrets =
      opts->no_keyring ? secret::NewFileStore(config_dir) : secret::New(config_dir);

  std::string server = opts->server;
  while (!server.empty() && server.back() == '/') server.pop_back();
  engine::Config cfg;
  cfg.server_base = server;
  cfg.root = opts->root;
  cfg.config_dir = config_dir;
  cfg.secrets = secrets;
  const char* update_url = std::getenv("PELLIX_UPDATE_URL");
  // A variable that is set but empty counts as unset.
  cfg.update_url = update_url && update_url[0] ? update_url : version::kDefaultUpdateURL;
  cfg.log = [log](const std::string& line) { log->Print(line); };
  cfg.watch = true;
  engine::UseRealParts(cfg);
  auto eng = engine::Engine::New(std::move(cfg));
  if (!eng.ok()) {
    log->Printf("the engine could not be built: %s", eng.error().Text().c_str());
    return startupFailure(notifier, "Pellix Files could not start: " + eng.error().Text());
  }

  Context ctx = Context::WithCancel(Context::Background());
  auto signals = SignalWatch::Start(ctx);

  AppParts parts;
  parts.engine = eng->get();
  parts.log = log;
  parts.notifier = notifier;
  parts.config_dir = config_dir;
  parts.log_path = log_path;
  parts.server = server;
  parts.exe = OwnProgramPath();
  parts.autostart_args = AutostartArgs(*opts, server);
  parts.secrets = secrets;
  parts.ctx = ctx;
  parts.quit_tray = [] { tray::Quit(); };
  parts.refresh_tray = [] { tray::Refresh(); };
  App app(std::move(parts));
  // Must come first: the next two calls read flags loaded here, autostart_decided and
  // sign_in_file_told.
  app.LoadSettings();
  app.RefreshAutostart();
  app.TellWhereTheSignInIsKept(opts->no_keyring);

  // A failed start does not end the program: it goes on to the page and the tray, so the user
  // still has somewhere to see the state and quit.
  if (Error e = (*eng)->Start(ctx); !e.ok()) {
    log->Printf("the engine could not start: %s", e.Text().c_str());
    app.Notify("Pellix Files could not start syncing", UpperFirst(e.Text()));
  }

  std::unique_ptr<trayui::Server> ui;
  if (auto s = trayui::Server::New(&app, log->Log()); s.ok()) {
    ui = std::move(*s);
    app.SetServer(ui.get());
    log->Printf("the Pellix Files window is on http://%s", ui->Addr().c_str());
  } else {
    log->Printf("the Pellix Files window could not start: %s", s.error().Text().c_str());
  }

  log->Printf("pellix-files-tray %s starting; server %s; config %s", version::kVersion,
              server.c_str(), config_dir.c_str());

  // The flag is saved before the page opens, so the welcome is tried once even if the window
  // fails.
  if (!app.Settings().welcome_shown && (*eng)->Status().account.empty()) {
    app.SaveWelcomeShown();
    app.OpenSection("status");
  }

  // Ends at shutdown, or earlier with the process context on a signal.
  Context life = Context::WithCancel(ctx);
  // Tells the waiter why life ended: true for the normal way out, false for a signal.
  std::atomic<bool> stopping{false};
  std::jthread watcher([&app] { app.WatchNotifications(); });
  // Turns a signal into a quit request. The predicate is always false, so only the end of life
  // lets the wait finish.
  std::jthread waiter([&app, &log, &stopping, life] {
    Mutex mu;
    std::condition_variable_any cv;
    MutexLock l(mu);
    life.Wait(l, cv, [] { return false; });
    if (!stopping.load()) {
      log->Print("stopping (signal)");
      app.RequestQuit();
    }
  });

  // A signal or a page request may already have asked to quit, and then the tray is not started at
  // all. A request made after this check is caught in on_ready.
  if (!app.QuitRequested()) {
    tray::Options t;
    t.status = [&app] { return app.Status(); };
    t.subscribe = [&eng] {
      engine::Subscription s = (*eng)->Subscribe();
      return tray::StatusFeed{s.updates, s.cancel};
    };
    t.do_action = [&app](const tray::Action& a) { app.Do(a); };
    t.ui = [&app] { return app.UIState(); };
    t.log = log->Log();
    t.on_ready = [&app, &log] {
      app.SetTrayReady();
      log->Print("the tray icon is up");
      // A quit asked for while the tray was starting.
      if (app.QuitRequested()) tray::Quit();
    };
    t.on_exit = [&log] { log->Print("the tray icon is going away"); };
    // Holds this thread until the tray has gone; the shutdown below depends on that.
    tray::Run(std::move(t));
  }

  // Set before life is cancelled; the other way round, the waiter could take a normal exit for a
  // signal.
  stopping.store(true);
  life.Cancel();
  waiter.join();
  // Closing the engine ends the updates that WatchNotifications waits on, so this must come before
  // joining the watcher, which could otherwise block for good.
  app.Shutdown();
  watcher.join();
  // Kept until the watcher is joined, as that thread may still be inside OpenSection with the
  // server pointer.
  ui.reset();
  signals.reset();
  (void)lock->Release();
  (void)log->Close();
  return 0;
}

}  // namespace
}  // namespace pellix::trayapp

int main(int argc, char** argv) { return pellix::trayapp::run(argc, argv); }
