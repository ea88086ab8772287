/*
 * Builds the per-user paths by joining fixed names to roots that the platform part supplies
 * through the detail functions. LogDir is built on ConfigDir, so both share one root and fail with
 * the same error.
 */
#include "fsx/user_dirs.h"

#include "base/text.h"
#include "fsx/fs.h"

namespace pellix::fsx {

// Platform parts (user_dirs_posix.cc / user_dirs_win.cc).
namespace detail {
Result<std::string> userConfigRoot();
Result<std::string> userHome();
std::string rawHostname();
std::string envValue(const char* name);
}  // namespace detail

Result<std::string> ConfigDir() {
  // While this is set, userConfigRoot is not asked, so its error cannot surface.
  std::string local = detail::envValue("LOCALAPPDATA");
  if (!local.empty()) return JoinPath(local, "PellixFiles");
  PELLIX_ASSIGN_OR_RETURN(std::string root, detail::userConfigRoot());
  return JoinPath(root, "PellixFiles");
}

Result<std::string> LogDir() {
  PELLIX_ASSIGN_OR_RETURN(std::string dir, ConfigDir());
  return JoinPath(dir, "logs");
}

Result<std::string> DefaultSyncRoot() {
  PELLIX_ASSIGN_OR_RETURN(std::string home, detail::userHome());
  return JoinPath(home, "Pellix Files");
}

std::string Hostname() { return detail::hostnameOr(detail::rawHostname()); }

namespace detail {
std::string hostnameOr(const std::string& reported) {
  // Trimming serves the test only: "\t\n" becomes "computer", but " PC " is returned with its
  // spaces.
  if (TrimSpace(reported).empty()) return "computer";
  return reported;
}
}  // namespace detail

}  // namespace pellix::fsx
