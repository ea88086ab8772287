// Starting the tray program when the user signs in to the computer.
//
// Windows: the string value "PellixFiles" under the current user's Run key
// (HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run).
// Linux: the desktop entry "pellix-files-tray.desktop" in the user's XDG
// autostart folder ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart).
// Nothing here retries; errors go back to the caller. Safe from any thread
// (the system serialises the registry and the file system).
#ifndef PELLIX_AUTOSTART_AUTOSTART_H_
#define PELLIX_AUTOSTART_AUTOSTART_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pellix::autostart {

// Turns starting at sign-in on for the program with these arguments. An
// empty or blank path fails with "the path of the program is not known, so
// it cannot be started automatically" and writes nothing.
Error Enable(const std::string& program, const std::vector<std::string>& args);

// Whether starting at sign-in is on. A missing value or file is off without
// an error; a value that holds only white space is off.
Result<bool> Enabled();

// Turns it off; a value or file that was never there is not an error.
Error Disable();

// Where the setting is kept, for the user to read: the registry location on
// Windows, the desktop entry's path on Linux.
std::string Where();

// The Run value's text: the program path in double quotes (double quotes
// inside it removed), then each argument after one space, quoted where
// needed so that the system reads it back unchanged (blanks, quotes and the
// backslashes before them, as for CreateProcessW).
std::string WindowsRunValue(std::string_view program, const std::vector<std::string>& args);

// The Exec line's value of a desktop entry for the program and arguments:
// each quoted where the desktop entry rules require it, with "%" doubled.
std::string DesktopExec(std::string_view program, const std::vector<std::string>& args);

}  // namespace pellix::autostart

#endif  // PELLIX_AUTOSTART_AUTOSTART_H_
