/*
 * Keeps the setting as one desktop entry file. The calls that touch the file work out its path
 * afresh from the environment, so nothing is cached and a changed variable counts at once.
 * Enabling makes the folder and then replaces the whole file; reading takes at most 64 KiB and
 * leaves the verdict to entryEnabled.
 */
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "autostart/autostart.h"
#include "autostart/autostart_internal.h"
#include "base/os_error.h"
#include "fsx/errors.h"
#include "fsx/private_file.h"

namespace pellix::autostart {
namespace {

constexpr const char* kFileName = "pellix-files-tray.desktop";

// The user's autostart folder; empty when neither XDG_CONFIG_HOME nor HOME
// is set.
std::string autostartDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules ask, and HOME is tried
  // next.
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/autostart";
  const char* home = std::getenv("HOME");
  if (home && home[0]) return std::string(home) + "/.config/autostart";
  return "";
}

Result<std::string> entryPath() {
  std::string dir = autostartDir();
  if (dir.empty()) return Error::New("the home folder is not known");
  return dir + "/" + kFileName;
}

}  // namespace

std::string Where() {
  auto p = entryPath();
  // There is no way to return an error here, so an unknown home gives the usual path with a
  // literal "~", fit for showing but not for opening.
  return p.ok() ? *p : std::string("~/.config/autostart/") + kFileName;
}

namespace detail {

Error enable(const std::string& program, const std::vector<std::string>& args) {
  auto path = entryPath();
  if (!path.ok()) return path.error();
  std::error_code ec;
  // A folder that already exists is not an error, so enabling twice works.
  std::filesystem::create_directories(autostartDir(), ec);
  if (ec) return ErrnoError("create " + autostartDir(), ec.value());
  return fsx::ReplaceFile(*path, desktopEntry(program, args), 0644);
}

Result<bool> enabled() {
  auto path = entryPath();
  if (!path.ok()) return path.error();
  auto text = fsx::ReadRegularFile(*path, 1 << 16);
  if (!text.ok()) {
    // Only a missing file means off; other read failures go back as errors, so an unreadable entry
    // is not mistaken for off.
    if (fsx::IsNotExist(text.error())) return false;
    return text.error();
  }
  return entryEnabled(*text);
}

Result<std::string> storedCommand() {
  auto path = entryPath();
  if (!path.ok()) return path.error();
  auto text = fsx::ReadRegularFile(*path, 1 << 16);
  if (!text.ok()) {
    if (fsx::IsNotExist(text.error())) return std::string();
    return text.error();
  }
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    // On a last line without a newline nl is npos, and substr then takes all that is left.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // The first match wins. "TryExec=" does not match, because the line must begin with the key.
    if (line.starts_with("Exec=")) return std::string(line.substr(5));
  }
  return std::string();
}

std::string commandFor(const std::string& program, const std::vector<std::string>& args) {
  return DesktopExec(program, args);
}

Error disable() {
  auto path = entryPath();
  if (!path.ok()) return path.error();
  std::error_code ec;
  std::filesystem::remove(*path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return ErrnoError("remove " + *path, ec.value());
  }
  return Error();
}

}  // namespace detail
}  // namespace pellix::autostart
