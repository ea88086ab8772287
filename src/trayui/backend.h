// What the status page needs from the program that serves it: the engine's
// records, a few facts about the install, and the operations its buttons
// carry out. The tray application implements Backend with thin calls into
// its engine; tests implement it with a recording fake.
#ifndef PELLIX_TRAYUI_BACKEND_H_
#define PELLIX_TRAYUI_BACKEND_H_

#include <string>
#include <vector>

#include "base/error.h"
#include "pathx/path.h"
#include "status/status.h"

namespace pellix::trayui {

// Web addresses of the program's own sites. The page links nowhere else, and
// a link handed over by the server is shown only when it points at one of
// these hosts (SafeLink).
struct Links {
  std::string website;
  std::string billing;  // the account page where storage is managed
  std::string download;
  std::string help;
};

// Facts about this install that the page shows.
struct Info {
  std::string version;
  std::string server;       // the server base address in use
  std::string config_dir;   // the settings folder
  std::string log_path;     // the log file
  std::string token_store;  // where the sign-in is kept
  // The registry location the start-at-sign-in setting writes, ending in a
  // full stop; shown after "This writes ".
  std::string autostart;
  Links links;
};

// The page's view of the running program. Requests are served on several
// threads at once, so every method may be called concurrently from any
// thread; each should return quickly (the engine does the real work in its
// next pass).
class Backend {
 public:
  virtual ~Backend() = default;

  virtual status::Status Status() = 0;
  virtual std::vector<status::Problem> Problems() = 0;
  // Newest first.
  virtual std::vector<status::Activity> Activity() = 0;
  virtual Result<std::vector<status::Folder>> Folders() = 0;
  virtual trayui::Info Info() = 0;
  // A browser sign-in is waiting.
  virtual bool SigningIn() = 0;
  virtual bool AutostartSupported() = 0;
  // Whether starting at sign-in is on.
  virtual Result<bool> Autostart() = 0;

  virtual void SyncNow() = 0;
  virtual Error Pause() = 0;
  virtual Error Resume() = 0;
  virtual Error OpenSyncFolder() = 0;
  // Starts the browser sign-in in the background.
  virtual void SignIn() = 0;
  virtual void CancelSignIn() = 0;
  virtual Error SignOut() = 0;
  virtual Error SetRoot(const std::string& path) = 0;
  virtual Error SetSelected(const pathx::Path& folder, bool selected) = 0;
  // true carries the held deletions out, false puts the items back.
  virtual Error ResolveHeldDeletes(bool remove) = 0;
  virtual Error SetAutostart(bool on) = 0;
  // Asks the program to stop; returns at once.
  virtual void Quit() = 0;
};

}  // namespace pellix::trayui

#endif  // PELLIX_TRAYUI_BACKEND_H_
