// The controller's parts, for its implementation, the native back ends and
// the tests.
#ifndef PELLIX_TRAY_CONTROLLER_INTERNAL_H_
#define PELLIX_TRAY_CONTROLLER_INTERNAL_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/latest.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "tray/controller.h"
#include "tray/menu_model.h"

namespace pellix::tray::detail {

// One native menu row. Every method may be called from any thread.
class trayRow {
 public:
  virtual ~trayRow() = default;
  // fn runs once per click, on the native loop's thread. Set before Run's
  // loop delivers clicks.
  virtual void OnClick(std::function<void()> fn) = 0;
  virtual void Disable() = 0;
  virtual void Enable() = 0;
  virtual void Hide() = 0;
  virtual void SetTitle(const std::string& title) = 0;
  virtual void SetTooltip(const std::string& tooltip) = 0;
  virtual void Show() = 0;
};

// The native tray. AddItem and AddSeparator are called from the on-ready
// callback; everything else from any thread.
class trayBackend {
 public:
  virtual ~trayBackend() = default;
  // The new row is owned by the back end and lives as long as it.
  virtual trayRow* AddItem() = 0;
  virtual void AddSeparator() = 0;
  // Ends the tray loop; later calls do nothing.
  virtual void Quit() = 0;
  // Shows the icon, calls on_ready on the loop's thread, runs the loop until
  // Quit, then calls on_exit. Fails when the native tray cannot start.
  virtual Error Run(std::function<void()> on_ready, std::function<void()> on_exit) = 0;
  virtual void SetLog(LineFunc log) = 0;
  // The template image is for systems that tint icons; the regular one is
  // what this system shows.
  virtual void SetTemplateIcon(const std::string& template_bytes,
                               const std::string& regular_bytes) = 0;
  virtual void SetTooltip(const std::string& tooltip) = 0;
};

// The platform's tray.
std::unique_ptr<trayBackend> newNativeBackend();

// The embedded file "icons/tray-<word>.<type>" or "icons/tray-<word>-template.png".
Result<std::string_view> embeddedFile(std::string_view name);
// "ico" on Windows, "png" elsewhere: the regular image this system shows.
const char* regularIconType();

struct iconSet {
  std::string regular;
  std::string template_image;
};
// The six icons' images, loaded once; every image must be present and
// non-empty ("the %s tray icon is empty").
Result<std::map<std::string, iconSet>> loadIcons();

// Tasks started for clicks: at most kMaxTasks at once (a click beyond that
// is dropped and logged), all joined when the group goes.
class taskGroup {
 public:
  static constexpr size_t kMaxTasks = 16;
  ~taskGroup();
  bool Start(std::function<void()> fn);

 private:
  struct task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  Mutex mu_;
  std::list<task> tasks_ PELLIX_GUARDED_BY(mu_);
};

// The throttle between status feed and menu: a status arriving at least
// `interval` after the last apply is applied at once; one arriving sooner
// waits (replacing an older waiting one) until the interval is over. When
// the feed closes a waiting status is applied; when `stop` ends, it is
// dropped. Returns when either happens.
void coalesce(Latest<status::Status>& feed, const Context& stop,
              std::chrono::steady_clock::duration interval,
              const std::function<void(const status::Status&)>& apply);

class Controller {
 public:
  Controller(Options opts, std::unique_ptr<trayBackend> backend);
  ~Controller();

  // The native loop with this controller's callbacks; returns when the tray
  // goes away.
  void Run();
  void Quit();
  // Builds the menu from the options' status and UI state and applies it.
  void Refresh();
  void apply(const Menu& m);
  void setStatusLine(const std::string& text);

 private:
  void start();
  void statusWatcher();
  void onClick(const ItemID& id);
  void safely(const std::string& name, const std::function<void()>& fn);
  void logf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  Menu build();

  const Options opts_;
  const std::unique_ptr<trayBackend> backend_;
  Context stop_ = Context::WithCancel(Context::Background());

  Mutex mu_;
  std::map<ItemID, trayRow*> items_ PELLIX_GUARDED_BY(mu_);
  std::map<ItemID, Action> actions_ PELLIX_GUARDED_BY(mu_);
  Menu last_ PELLIX_GUARDED_BY(mu_);
  bool have_any_ PELLIX_GUARDED_BY(mu_) = false;
  Icon icon_ PELLIX_GUARDED_BY(mu_);
  std::string tooltip_ PELLIX_GUARDED_BY(mu_);

  std::jthread watcher_;
  taskGroup clicks_;
};

// Runs the tray with the given back end (Run uses the native one).
void runWith(Options opts, std::unique_ptr<trayBackend> backend);

// The shell helpers' platform parts: start a program without waiting for
// it, with no standard streams attached (Windows: only a full path, never
// searched for; elsewhere a bare name is found on the search path); the
// app-window candidates of this system.
Error startProcess(const std::string& program, const std::vector<std::string>& args);
std::vector<std::string> appWindowCandidates();
Error openWithSystem(const std::string& target, bool is_folder);

}  // namespace pellix::tray::detail

#endif  // PELLIX_TRAY_CONTROLLER_INTERNAL_H_
