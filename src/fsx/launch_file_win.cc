#include <windows.h>

#include "base/os_error.h"
#include "base/win/wide.h"
#include "fsx/launch_file_internal.h"

namespace pellix::fsx::detail {

Result<std::string> launchBaseFolder() {
  // The user's temporary folder lies in the profile, whose access list lets
  // in only the user, the system and administrators.
  wchar_t buf[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 2, buf);
  if (n == 0 || n > MAX_PATH + 1) return Win32Error("could not find the temporary folder", GetLastError());
  std::wstring w(buf, n);
  while (!w.empty() && (w.back() == L'\\' || w.back() == L'/')) w.pop_back();
  return win::Narrow(w);
}

}  // namespace pellix::fsx::detail
