#include <windows.h>

#include <condition_variable>
#include <optional>

#include "base/mutex.h"
#include "base/os_error.h"
#include "base/thread_annotations.h"
#include "signals.h"
#include "signals_win.h"

namespace pellix::cli {
namespace {

// The console control handler is process-wide and takes no argument, so the
// context it ends lives here. Windows calls the handler on a thread of its
// own, which may wait; the state outlives every watcher, so a notification
// that races with a watcher's end finds it still there.
struct HandlerState {
  Mutex mu;
  std::condition_variable_any cv;
  std::optional<Context> ctx PELLIX_GUARDED_BY(mu);
  bool stopped PELLIX_GUARDED_BY(mu) = false;
};

HandlerState& state() {
  static HandlerState* s = new HandlerState();  // never destroyed: see above
  return *s;
}

BOOL WINAPI onConsoleEvent(DWORD event) {
  return detail::handleConsoleEvent(event) ? TRUE : FALSE;
}

class WinSignalWatcher final : public SignalWatcher {
 public:
  ~WinSignalWatcher() override {
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    HandlerState& s = state();
    MutexLock lock(s.mu);
    s.ctx.reset();
    s.stopped = true;
    s.cv.notify_all();
  }
};

}  // namespace

namespace detail {

bool handleConsoleEvent(unsigned long event) {
  HandlerState& s = state();
  MutexLock lock(s.mu);
  if (!s.ctx) return false;  // not watching: the default handling applies
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      s.ctx->Cancel();
      return true;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The process ends when this returns: give the command its chance to
      // stop cleanly first. The system's own time limit still applies.
      s.ctx->Cancel();
      s.cv.wait(lock, [&]() PELLIX_REQUIRES(s.mu) { return s.stopped; });
      return true;
    default:
      return false;
  }
}

}  // namespace detail

Result<std::unique_ptr<SignalWatcher>> SignalWatcher::Start(const Context& ctx) {
  HandlerState& s = state();
  {
    MutexLock lock(s.mu);
    s.ctx = ctx;
    s.stopped = false;
  }
  if (!SetConsoleCtrlHandler(onConsoleEvent, TRUE)) {
    DWORD code = GetLastError();
    MutexLock lock(s.mu);
    s.ctx.reset();
    return Win32Error("SetConsoleCtrlHandler", code);
  }
  return std::unique_ptr<SignalWatcher>(std::make_unique<WinSignalWatcher>());
}

}  // namespace pellix::cli
