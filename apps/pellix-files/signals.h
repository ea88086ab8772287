// Ending the command context when the user interrupts the program or the
// system asks it to stop.
//
// POSIX: SIGINT, SIGTERM and SIGHUP. Windows: Ctrl+C, Ctrl+Break, the console
// window being closed, log-off and shut-down. For the last three Windows
// kills the process as soon as the notification returns, so it is held until
// the watcher is destroyed (that is, until the command has finished
// stopping), or until the system's own time limit runs out.
//
// Only one watcher may live at a time: signal dispositions and console
// handlers belong to the whole process.
#ifndef PELLIX_APPS_PELLIX_FILES_SIGNALS_H_
#define PELLIX_APPS_PELLIX_FILES_SIGNALS_H_

#include <memory>

#include "base/context.h"
#include "base/error.h"

namespace pellix::cli {

class SignalWatcher {
 public:
  // Starts cancelling `ctx` on an interrupt or termination request.
  static Result<std::unique_ptr<SignalWatcher>> Start(const Context& ctx);

  // Stops watching and puts the process's previous handling back.
  virtual ~SignalWatcher() = default;

 protected:
  SignalWatcher() = default;
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;
};

}  // namespace pellix::cli

#endif  // PELLIX_APPS_PELLIX_FILES_SIGNALS_H_
