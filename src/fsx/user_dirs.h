// Where the per-user folders are, and the computer's name. Nothing here
// touches the disk.
//
// Windows: the settings folder is %LOCALAPPDATA%\PellixFiles, or the roaming
// application-data folder joined with "PellixFiles" when LOCALAPPDATA is
// empty. Linux: $LOCALAPPDATA/PellixFiles when that is set, else the XDG
// configuration folder ($XDG_CONFIG_HOME, else ~/.config) joined with
// "PellixFiles". Thread-safe (reads the environment only).
#ifndef PELLIX_FSX_USER_DIRS_H_
#define PELLIX_FSX_USER_DIRS_H_

#include <string>

#include "base/error.h"

namespace pellix::fsx {

// The per-user settings folder; an error when the system can tell neither
// LOCALAPPDATA nor its configuration folder.
Result<std::string> ConfigDir();
// ConfigDir joined with "logs".
Result<std::string> LogDir();
// The user's home folder joined with "Pellix Files".
Result<std::string> DefaultSyncRoot();
// The computer's host name; "computer" when it cannot be read or is empty or
// only white space.
std::string Hostname();
// The name this computer signs in under unless told otherwise: "Windows PC"
// on Windows (the service's own word for this client's computers), the
// host name elsewhere.
std::string DeviceName();

namespace detail {
// The pure rules behind the routines above, with the system's answers passed
// in, so every build tests them.
std::string hostnameOr(const std::string& reported);
}  // namespace detail

}  // namespace pellix::fsx

#endif  // PELLIX_FSX_USER_DIRS_H_
