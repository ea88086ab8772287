/*
 * Carries a menu word, a page request or an engine status update through to the engine, the
 * autostart entry or the browser, and reports failures in the log and by notification. Do looks a
 * word up in a table and mostly calls the methods the page uses; WatchNotifications takes updates
 * one by one and drives the first-run steps. Sign-in and notifications run through background,
 * whose threads the destructor joins. Settings change through saveSettings. Load the settings
 * before calling what reads them, and call Shutdown while the engine and page server still exist.
 */
#include "app.h"

#include <cstdarg>
#include <map>

#include "autostart/autostart.h"
#include "base/mutex.h"
#include "base/text.h"
#include "tray/controller.h"
#include "trayui/explain.h"
#include "version/version.h"

namespace pellix::trayapp {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBillingURL = "https://files.pellix.example/account/storage";
constexpr const char* kHelpURL = "https://help.pellix.example";

std::string plain(const Error& err) { return UpperFirst(err.Text()); }

}  // namespace

trayui::Links LinksFor(const std::string& server) {
  trayui::Links l;
  std::string base = server;
  while (!base.empty() && base.back() == '/') base.pop_back();
  l.website = base.empty() ? std::string(version::kDefaultServer) : base;
  l.download = l.website + "/download";
  l.billing = kBillingURL;
  l.help = kHelpURL;
  return l;
}

App::App(AppParts parts) : p_(std::move(parts)), links_(LinksFor(p_.server)) {}

App::~App() {
  std::list<task> all;
  {
    // The list is taken out under the lock but joined after its release: a running task may call
    // Notify, which takes tasks_mu_ in background, and joining with the lock held would deadlock.
    MutexLock g(tasks_mu_);
    all.swap(tasks_);
  }
  all.clear();
}

void App::logf(const char* fmt, ...) {
  if (!p_.log) return;
  va_list ap;
  va_start(ap, fmt);
  std::string line = StrFormatV(fmt, ap);
  va_end(ap);
  p_.log->Print(line);
}

// Runs fn on its own thread, kept in tasks_ until it can be joined. fn must not let an exception
// out, as that would end the process.
void App::background(std::function<void()> fn) {
  MutexLock g(tasks_mu_);
  // Entries whose flag is set have finished fn, so erasing them joins a thread that is about to
  // end. This keeps the list from growing with each notification.
  tasks_.remove_if([](const task& t) { return t.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back({std::jthread([fn = std::move(fn), done] {
                      fn();
                      done->store(true);
                    }),
                    done});
}

void App::Notify(const std::string& title, const std::string& body) {
  if (!p_.notifier) return;
  auto n = p_.notifier;
  background([n, title, body] { n->Send(title, body); });
}

void App::say(const Error& err) {
  logf("that did not work: %s", err.Text().c_str());
  Notify("Pellix Files", plain(err));
}

void App::LoadSettings() {
  bool damaged = false;
  traySettings s = trayapp::LoadSettings(p_.config_dir, &damaged);
  if (damaged) logf("the tray settings file could not be read; starting from defaults");
  MutexLock g(mu_);
  settings_ = s;
}

traySettings App::Settings() {
  MutexLock g(mu_);
  return settings_;
}

void App::TellWhereTheSignInIsKept(bool asked_for_file) {
  if (asked_for_file || !p_.secrets) return;
  std::string where = p_.secrets->Where();
  // Where() is matched by its opening words, so this depends on the store's wording: "a protected
  // file in ..." goes on to the notice, and other text returns here.
  if (where.rfind("a protected file", 0) != 0) return;
  if (Settings().sign_in_file_told) return;
  saveSettings([](traySettings& s) { s.sign_in_file_told = true; });
  Notify("Your sign-in is kept in a file",
         "This computer has no login keyring for Pellix Files to use, so your sign-in is kept in " +
             where + ".");
}

void App::SaveWelcomeShown() {
  saveSettings([](traySettings& s) { s.welcome_shown = true; });
}

// Applies change under mu_ and writes a copy after releasing it, so readers do not wait for the
// disk. change runs with the lock held and should touch only the settings it is given. A failed
// write is only logged; the new value still holds for this run.
void App::saveSettings(const std::function<void(traySettings&)>& change) {
  traySettings copy;
  {
    MutexLock g(mu_);
    change(settings_);
    copy = settings_;
  }
  Error e = trayapp::SaveSettings(p_.config_dir, copy);
  if (!e.ok()) logf("the tray settings could not be saved: %s", e.Text().c_str());
}

void App::Do(const tray::Action& action) {
  static const std::map<std::string, std::function<void(App&)>> table = {
      {"quit", [](App& a) { a.RequestQuit(); }},
      {"pause", [](App& a) { if (Error e = a.Pause(); !e.ok()) a.say(e); }},
      {"resume", [](App& a) { if (Error e = a.Resume(); !e.ok()) a.say(e); }},
      {"sync_now", [](App& a) { a.SyncNow(); }},
      {"sign_in", [](App& a) { a.SignIn(); }},
      {"sign_out", [](App& a) { if (Error e = a.SignOut(); !e.ok()) a.say(e); }},
      {"cancel_sign_in", [](App& a) { a.CancelSignIn(); }},
      {"open_folder", [](App& a) { (void)a.OpenSyncFolder(); }},
      {"open_website", [](App& a) { a.openLink(a.links_.website); }},
      {"open_billing", [](App& a) { a.openLink(a.links_.billing); }},
      {"open_download",
       [](App& a) {
         // The update address comes from the status, so it has to pass SafeLink; an empty answer
         // opens the configured server's download page instead.
         std::string safe = trayui::SafeLink(a.Status().update_url, a.links_);
         a.openLink(safe.empty() ? a.links_.download : safe);
       }},
      {"explain", [](App& a) { a.OpenSection("status"); }},
      {"problems", [](App& a) { a.OpenSection("problems"); }},
      {"folders", [](App& a) { a.OpenSection("folders"); }},
      {"activity", [](App& a) { a.OpenSection("activity"); }},
      {"settings", [](App& a) { a.OpenSection("settings"); }},
      {"review_deletes", [](App& a) { a.OpenSection("deletes"); }},
  };
  auto it = table.find(action);
  if (it != table.end()) it->second(*this);
}

tray::UIState App::UIState() { return tray::UIState{SigningIn()}; }

void App::RequestQuit() {
  std::call_once(quit_once_, [this] {
    // The flag is set before the tray is told, so a tray that is just coming up finds it in
    // QuitRequested even if quit_tray came too early.
    quit_requested_.store(true);
    if (p_.quit_tray) p_.quit_tray();
  });
}

void App::Quit() {
  background([this] { RequestQuit(); });
}

void App::Shutdown() {
  // The order matters: the sign-in is called off first so its task can end, then the page server
  // closes, so that page requests have stopped before the engine closes.
  std::call_once(down_once_, [this] {
    CancelSignIn();
    if (trayui::Server* ui = ui_.exchange(nullptr)) {
      if (Error e = ui->Close(); !e.ok()) {
        logf("the Pellix Files window did not close cleanly: %s", e.Text().c_str());
      }
    }
    if (Error e = p_.engine->Close(); !e.ok()) {
      logf("the engine did not close cleanly: %s", e.Text().c_str());
    }
    logf("stopped");
  });
}

void App::openLink(const std::string& address) {
  Error e = p_.open_url ? p_.open_url(address) : tray::OpenURL(address);
  if (e.ok()) return;
  logf("the link could not be opened: %s", e.Text().c_str());
  Notify("Pellix Files", "The web page could not be opened. The address is " + address);
}

Error App::OpenSyncFolder() {
  std::string root = p_.engine->Root();
  Error e;
  if (root.empty()) {
    e = Error::New("there is no folder to open yet");
  } else {
    e = p_.open_path ? p_.open_path(root) : tray::OpenPath(root);
  }
  if (!e.ok()) {
    logf("the sync folder could not be opened: %s", e.Text().c_str());
    Notify("Pellix Files", "The folder could not be opened: " + root);
  }
  return e;
}

void App::OpenSection(const std::string& section) {
  trayui::Server* ui = ui_.load();
  if (!ui) {
    Notify("Pellix Files",
           "The Pellix Files window could not start on this computer. The log is at " +
               p_.log_path);
    return;
  }
  // The one-time link goes to the browser inside a private launch file, as
  // a command line (the browser's, or the opener's) can be read by other
  // local programs, which could trade the link for a page of their own.
  auto pending = std::make_shared<pendingLaunch>();
  // The callback holds only a weak pointer: once the entry is dropped from launches_, a late call
  // finds nothing and returns.
  std::weak_ptr<pendingLaunch> weak = pending;
  std::string url = ui->URL(section, [this, weak] {
    std::shared_ptr<pendingLaunch> used = weak.lock();
    if (!used) return;
    MutexLock g(launch_mu_);
    if (used->file) used->file->Remove();
    std::erase(launches_, used);
  });
  auto made = fsx::LaunchFile::New(url);
  if (!made.ok()) {
    logf("the Pellix Files window could not be opened: %s", made.error().Text().c_str());
    Notify("Pellix Files", "The Pellix Files window could not be opened. The log is at " +
                               p_.log_path);
    return;
  }
  const std::string path = (*made)->Path();
  {
    // Registered before the browser starts, because the link may be used at once and the callback
    // must find the file. Links past their life are dropped here, so an expired file stays until
    // the next section is opened or the App goes.
    MutexLock g(launch_mu_);
    auto now = std::chrono::steady_clock::now();
    std::erase_if(launches_, [&](const std::shared_ptr<pendingLaunch>& l) {
      return now - l->made > trayui::kOpenLinkLife;
    });
    pending->file = std::move(*made);
    pending->made = now;
    launches_.push_back(pending);
  }
  Error e = p_.open_app_window ? p_.open_app_window(path)
                               : tray::OpenAppWindowFile(path, [](const std::string& p) {
                                   return tray::OpenPageFile(p);
                                 });
  // The entry stays in launches_ after a failed start, so the path named in the message can still
  // be opened by hand.
  if (e.ok()) return;
  logf("the Pellix Files window could not be opened: %s", e.Text().c_str());
  Notify("Pellix Files", "The Pellix Files window could not be opened. Try " + path);
}

plan::Status App::Status() { return p_.engine->Status(); }
std::vector<plan::Problem> App::Problems() { return p_.engine->Problems(); }
std::vector<plan::Activity> App::Activity() { return p_.engine->RecentActivity(); }
Result<std::vector<plan::Folder>> App::Folders() { return p_.engine->Folders(); }
void App::SyncNow() { p_.engine->SyncNow(); }
Error App::Pause() { return p_.engine->Pause(); }
Error App::Resume() { return p_.engine->Resume(); }
Error App::SetRoot(const std::string& path) { return p_.engine->SetRoot(path); }
Error App::SetSelected(const pathx::Path& folder, bool selected) {
  return p_.engine->SetSelected(folder, selected);
}
Error App::ResolveHeldDeletes(bool remove) { return p_.engine->ResolveHeldDeletes(remove); }

trayui::Info App::Info() {
  trayui::Info i;
  i.version = version::kVersion;
  i.server = p_.server;
  i.config_dir = p_.config_dir;
  i.log_path = p_.log_path;
  i.token_store = p_.secrets ? p_.secrets->Where() : "";
  i.autostart = autostart::Where() + ".";
  i.links = links_;
  return i;
}

bool App::SigningIn() {
  MutexLock g(mu_);
  return signing_in_;
}

void App::SignIn() {
  Context ctx = Context::WithTimeout(p_.ctx, 600s);
  {
    MutexLock l(mu_);
    if (signing_in_) {
      l.Unlock();
      ctx.Cancel();
      Notify("Pellix Files", "Signing in is already waiting for your browser.");
      return;
    }
    signing_in_ = true;
    cancel_sign_in_ = [ctx] { ctx.Cancel(); };
  }
  if (p_.refresh_tray) p_.refresh_tray();
  Notify("Finish signing in in your browser",
         "Pellix Files is waiting for the browser window it just opened.");
  background([this, ctx] {
    try {
      Error err = p_.engine->SignIn(ctx);
      if (!err.ok()) {
        // An ended context means the sign-in was called off or ran out of time, so the error is
        // expected and the user is not notified.
        if (ctx.Done()) {
          logf("signing in was stopped before it finished");
        } else {
          logf("signing in did not finish: %s", err.Text().c_str());
          Notify("Signing in to Pellix Files did not finish", plain(err));
        }
      }
    } catch (...) {
      // Caught so that the lines below still run: left set, signing_in_ would turn away each later
      // SignIn. An exception leaving the thread would also end the process.
      logf("signing in failed unexpectedly: %s", ExceptionText(std::current_exception()).c_str());
    }
    ctx.Cancel();
    {
      MutexLock g(mu_);
      signing_in_ = false;
      cancel_sign_in_ = nullptr;
    }
    if (p_.refresh_tray) p_.refresh_tray();
  });
}

void App::CancelSignIn() {
  std::function<void()> cancel;
  {
    MutexLock g(mu_);
    // Copied so that the call happens outside mu_. It only ends the context: signing_in_ stays
    // true until the sign-in task has noticed and cleaned up.
    cancel = cancel_sign_in_;
  }
  if (cancel) cancel();
}

Error App::SignOut() {
  return p_.engine->SignOut(Context::WithTimeout(p_.ctx, 30s));
}

Result<bool> App::Autostart() { return autostart::Enabled(); }

Error App::SetAutostart(bool on) {
  if (on) {
    // Checked before the choice is saved, so a refused request leaves autostart_decided as it was.
    if (p_.exe.empty()) {
      return Error::New(
          "this copy of Pellix Files does not know where its own program file is, so it cannot "
          "be started automatically");
    }
    saveSettings([](traySettings& s) { s.autostart_decided = true; });
    return autostart::Enable(p_.exe, p_.autostart_args);
  }
  // Turning it off counts as a decision too; without the flag, maybeTurnOnAutostart could switch
  // it on again at the next signed-in status.
  saveSettings([](traySettings& s) { s.autostart_decided = true; });
  return autostart::Disable();
}

void App::RefreshAutostart() {
  if (p_.exe.empty() || !Settings().autostart_decided) return;
  auto on = autostart::Enabled();
  if (!on.ok() || !*on) return;
  if (Error e = autostart::Enable(p_.exe, p_.autostart_args); !e.ok()) {
    logf("Pellix Files could not set itself to start at sign-in: %s", e.Text().c_str());
  }
}

// Tries to turn start at sign-in on once per settings folder, at a status with an account. The
// flag is saved before trying, so a failure is logged and not repeated with each update.
void App::maybeTurnOnAutostart(const plan::Status& s) {
  if (s.state == plan::State::kSignedOut || s.account.empty()) return;
  if (Settings().autostart_decided) return;
  saveSettings([](traySettings& t) { t.autostart_decided = true; });
  auto on = autostart::Enabled();
  if (on.ok() && *on) return;
  Error e = autostart::Enable(p_.exe, p_.autostart_args);
  if (!e.ok()) {
    logf("Pellix Files could not set itself to start at sign-in: %s", e.Text().c_str());
    return;
  }
  logf("Pellix Files will start when you sign in (%s); this can be turned off in Settings",
       autostart::Where().c_str());
}

void App::maybeOfferFolders(const plan::Status& s) {
  if (s.state == plan::State::kSignedOut || s.state == plan::State::kAttention) return;
  if (s.account.empty() || Settings().folders_offered) return;
  auto folders = p_.engine->Folders();
  // Returns without setting the flag, so an error or an empty list is tried again at a later
  // status update.
  if (!folders.ok() || folders->empty()) return;
  saveSettings([](traySettings& t) { t.folders_offered = true; });
  logf("offering the folder chooser for the first time (%d folders)",
       static_cast<int>(folders->size()));
  OpenSection("folders");
}

void App::WatchNotifications() {
  try {
    engine::Subscription sub = p_.engine->Subscribe();
    // The policy is seeded with the saved flag, and once it reports a first sync the flag is
    // written back below, which carries the state across starts.
    notify::Policy policy = notify::NewPolicy(Settings().first_sync_notified);
    while (auto s = sub.updates->Take()) {
      for (const notify::Event& ev : policy.For(*s)) {
        logf("notifying: %s", ev.key.c_str());
        if (p_.notifier) p_.notifier->Send(ev.title, ev.body);
      }
      if (policy.FirstSyncNotified() && !Settings().first_sync_notified) {
        saveSettings([](traySettings& t) { t.first_sync_notified = true; });
      }
      maybeTurnOnAutostart(*s);
      maybeOfferFolders(*s);
    }
    if (sub.cancel) sub.cancel();
  } catch (...) {
    logf("the notification watcher stopped after a failure: %s",
         ExceptionText(std::current_exception()).c_str());
  }
}

}  // namespace pellix::trayapp
