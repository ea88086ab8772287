// The Windows console notification routine, reachable for tests, which
// cannot make the system send Ctrl+C to a process on demand.
#ifndef PELLIX_APPS_PELLIX_FILES_SIGNALS_WIN_H_
#define PELLIX_APPS_PELLIX_FILES_SIGNALS_WIN_H_

namespace pellix::cli::detail {

// Handles one console control event (CTRL_C_EVENT ... CTRL_SHUTDOWN_EVENT);
// true when it was taken, false to let the system's default handling run.
bool handleConsoleEvent(unsigned long event);

}  // namespace pellix::cli::detail

#endif  // PELLIX_APPS_PELLIX_FILES_SIGNALS_WIN_H_
