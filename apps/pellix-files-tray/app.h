// The tray program's application object: it turns menu actions and status
// page requests into engine calls, runs the browser sign-in, watches the
// status for notifications and first-run steps, and tells the user when
// something did not work.
//
// Threads: the page calls the Backend methods from its own threads, the
// tray calls Do from one task per click, the notification watcher runs on
// its own; everything here is safe for that. mu_ guards the settings and
// the sign-in fields and is never held while calling the engine, the
// notifier or the file system.
#ifndef PELLIX_APPS_PELLIX_FILES_TRAY_APP_H_
#define PELLIX_APPS_PELLIX_FILES_TRAY_APP_H_

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "fsx/launch_file.h"
#include "engine/engine.h"
#include "logx/logger.h"
#include "notify/notify.h"
#include "secret/secret.h"
#include "settings.h"
#include "tray/menu_model.h"
#include "trayui/backend.h"
#include "trayui/server.h"

namespace pellix::trayapp {

// The program's own web addresses for a server address.
trayui::Links LinksFor(const std::string& server);

struct AppParts {
  engine::Engine* engine = nullptr;
  std::shared_ptr<logx::Logger> log;
  std::shared_ptr<notify::Notifier> notifier;
  std::string config_dir;
  std::string log_path;
  std::string server;  // without a trailing "/"
  std::string exe;     // empty when unknown
  // What a start at sign-in passes to exe (options.h AutostartArgs).
  std::vector<std::string> autostart_args;
  std::shared_ptr<secret::Store> secrets;
  Context ctx = Context::Background();  // the process context: ends on a signal
  // Asks the tray to go away (the controller's Quit in the program).
  std::function<void()> quit_tray;
  // Rebuilds the tray menu (the controller's Refresh in the program).
  std::function<void()> refresh_tray;
  // Opens a web address; an app window for the status page, given the path
  // of a launch file that forwards to the page's one-time link (defaults:
  // the tray's shell helpers).
  std::function<Error(const std::string&)> open_url;
  std::function<Error(const std::string&)> open_app_window;
  std::function<Error(const std::string&)> open_path;
};

class App : public trayui::Backend {
 public:
  explicit App(AppParts parts);
  ~App() override;

  // Loads tray.json (logging a damaged file).
  void LoadSettings();
  traySettings Settings();
  // When start at sign-in is on and was decided from this settings folder,
  // points it at this program with this start's options: a copy installed
  // later, or started with other options, takes over the entry an earlier
  // one wrote. Another settings folder's start leaves the entry alone.
  void RefreshAutostart();
  // When the sign-in goes to the protected file because the system's
  // credential store (on Linux the login keyring) is not there, tells the
  // user so, once per settings folder; not when they asked for the file.
  void TellWhereTheSignInIsKept(bool asked_for_file);
  // Records that the status page was opened at the first start.
  void SaveWelcomeShown();
  // The status page server, once it runs (may stay null).
  void SetServer(trayui::Server* server) { ui_.store(server); }

  // One menu action word.
  void Do(const tray::Action& action);
  tray::UIState UIState();
  // Quits once: the tray goes away when it is up; otherwise main sees the
  // request before it starts the tray.
  void RequestQuit();
  bool QuitRequested() const { return quit_requested_.load(); }
  void SetTrayReady() { tray_ready_.store(true); }
  // Closes the page server and the engine, once.
  void Shutdown();
  // Opens a section of the status page.
  void OpenSection(const std::string& section);
  // The notification watcher's body: runs until the engine closes.
  void WatchNotifications();
  // Notifies without waiting for the toast.
  void Notify(const std::string& title, const std::string& body);

  // trayui::Backend
  plan::Status Status() override;
  std::vector<plan::Problem> Problems() override;
  std::vector<plan::Activity> Activity() override;
  Result<std::vector<plan::Folder>> Folders() override;
  trayui::Info Info() override;
  bool SigningIn() override;
  bool AutostartSupported() override { return true; }
  Result<bool> Autostart() override;
  void SyncNow() override;
  Error Pause() override;
  Error Resume() override;
  Error OpenSyncFolder() override;
  void SignIn() override;
  void CancelSignIn() override;
  Error SignOut() override;
  Error SetRoot(const std::string& path) override;
  Error SetSelected(const pathx::Path& folder, bool selected) override;
  Error ResolveHeldDeletes(bool remove) override;
  Error SetAutostart(bool on) override;
  void Quit() override;

 private:
  void logf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void say(const Error& err);
  void openLink(const std::string& address);
  void saveSettings(const std::function<void(traySettings&)>& change);
  void maybeTurnOnAutostart(const plan::Status& s);
  void maybeOfferFolders(const plan::Status& s);
  void background(std::function<void()> fn);

  const AppParts p_;
  const trayui::Links links_;
  std::atomic<trayui::Server*> ui_{nullptr};
  std::atomic<bool> tray_ready_{false};
  std::atomic<bool> quit_requested_{false};
  std::once_flag quit_once_, down_once_;

  // The launch files of status page links not used yet; each goes when its
  // link is used, once the link has expired, or with the App.
  struct pendingLaunch {
    std::unique_ptr<fsx::LaunchFile> file;
    std::chrono::steady_clock::time_point made;
  };
  Mutex launch_mu_;
  std::vector<std::shared_ptr<pendingLaunch>> launches_ PELLIX_GUARDED_BY(launch_mu_);

  Mutex mu_;
  traySettings settings_ PELLIX_GUARDED_BY(mu_);
  bool signing_in_ PELLIX_GUARDED_BY(mu_) = false;
  std::function<void()> cancel_sign_in_ PELLIX_GUARDED_BY(mu_);

  // Background tasks (sign-in, notifications, quitting), joined at the end.
  Mutex tasks_mu_;
  struct task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<task> tasks_ PELLIX_GUARDED_BY(tasks_mu_);
};

}  // namespace pellix::trayapp

#endif  // PELLIX_APPS_PELLIX_FILES_TRAY_APP_H_
