/*
 * Supplies the roots from the environment, with the user database as a second source for the home
 * folder. An empty variable counts as unset throughout, because envValue returns "" for both.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/error.h"
#include "fsx/fs.h"
#include "fsx/user_dirs.h"

namespace pellix::fsx::detail {

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

Result<std::string> userHome() {
  std::string home = envValue("HOME");
  if (!home.empty()) return home;
  // HOME unset (a service or a stripped environment): ask the user database.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry and then leaves found null, so both are
  // checked. The strings of pw lie in buf, hence the copy before returning.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir && found->pw_dir[0] != '\0') {
    return std::string(found->pw_dir);
  }
  return Error::New("could not determine the home folder: $HOME is not set");
}

Result<std::string> userConfigRoot() {
  // XDG: a relative $XDG_CONFIG_HOME is invalid and must be ignored.
  std::string xdg = envValue("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg[0] == '/') return xdg;
  Result<std::string> home = userHome();
  if (!home.ok()) {
    // Replaces userHome's error so that the message names both variables that could have helped.
    return Error::New("could not determine the configuration folder: neither $XDG_CONFIG_HOME nor $HOME is set");
  }
  return JoinPath(*home, ".config");
}

std::string rawHostname() {
  char buf[256] = {};
  // One byte is held back from the zeroed buffer, so a name cut at 255 bytes still ends in a zero.
  if (gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return std::string(buf);
}

}  // namespace pellix::fsx::detail

namespace pellix::fsx {

std::string DeviceName() { return Hostname(); }

}  // namespace pellix::fsx
