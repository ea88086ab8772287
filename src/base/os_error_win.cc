/*
 * Fetches the system's message for errno and Win32 codes on Windows and builds the Win32 error
 * leaf from it.
 */
#include <windows.h>

#include <cerrno>
#include <cstring>

#include "base/os_error.h"
#include "base/text.h"
#include "base/win/wide.h"

namespace pellix {

std::string ErrnoMessage(int err) {
  return detail::lowerFirstWord(std::strerror(err));
}

Error Win32Error(unsigned long code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the call stores a pointer to its own buffer in buf, hence the cast and
  // the LocalFree below.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT),
                           reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  std::string msg;
  if (n > 0 && buf) msg = win::Narrow(std::wstring(buf, n));
  if (buf) LocalFree(buf);
  // System messages usually end in ".\r\n", which would break up a joined chain.
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == ' ' || msg.back() == '.'))
    msg.pop_back();
  // Also reached when the system has no message for the code.
  if (msg.empty()) msg = StrFormat("windows error %lu", code);
  msg = detail::lowerFirstWord(msg);
  return Error::Native(msg, {NativeCode::Domain::kWin32, static_cast<int64_t>(code)});
}

}  // namespace pellix
