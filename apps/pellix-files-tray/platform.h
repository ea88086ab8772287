// What the tray program needs from the system beyond the libraries: its
// arguments, its own file, standard streams in a program without a console,
// and the interrupt and terminate requests.
#ifndef PELLIX_APPS_PELLIX_FILES_TRAY_PLATFORM_H_
#define PELLIX_APPS_PELLIX_FILES_TRAY_PLATFORM_H_

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"

namespace pellix::trayapp {

// The arguments after the program name, as UTF-8.
std::vector<std::string> Args(int argc, char** argv);
// The program's own file; empty when it cannot be found out.
std::string OwnProgramPath();
// Writes to standard output or error. A Windows program without a console
// first borrows the console of the program that started it, if any.
void WriteStdout(const std::string& text);
void WriteStderr(const std::string& text);

// Cancels a context when the user interrupts the program or the system asks
// it to stop, for as long as the object lives. One at a time per process.
class SignalWatch {
 public:
  static std::unique_ptr<SignalWatch> Start(const Context& ctx);
  virtual ~SignalWatch() = default;
};

}  // namespace pellix::trayapp

#endif  // PELLIX_APPS_PELLIX_FILES_TRAY_PLATFORM_H_
