/*
 * Supplies the roots from Windows environment variables and the host name from the system. A
 * missing variable is an error for the folders, while a missing host name becomes "", which
 * Hostname turns into "computer".
 */
#include <windows.h>

#include <string>

#include "base/error.h"
#include "fsx/user_dirs.h"
#include "fsx/wide_win.h"

namespace pellix::fsx::detail {

std::string envValue(const char* name) {
  return EnvValueWide(Widen(name).c_str());
}

Result<std::string> userConfigRoot() {
  // The roaming application-data folder, as the environment names it.
  std::string app = EnvValueWide(L"APPDATA");
  if (app.empty()) return Error::New("could not determine the configuration folder: %AppData% is not set");
  return app;
}

Result<std::string> userHome() {
  std::string home = EnvValueWide(L"USERPROFILE");
  if (home.empty()) return Error::New("could not determine the home folder: %USERPROFILE% is not set");
  return home;
}

std::string rawHostname() {
  wchar_t buf[256] = {};
  DWORD n = static_cast<DWORD>(sizeof(buf) / sizeof(buf[0]));
  // On entry n is the capacity, 256 characters; on success it is the length without the
  // terminator, so the view below covers just the name.
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf, &n)) return "";
  return Narrow(std::wstring_view(buf, n));
}

}  // namespace pellix::fsx::detail

namespace pellix::fsx {

std::string DeviceName() { return "Windows PC"; }

}  // namespace pellix::fsx
