#include <windows.h>

#include <cerrno>
#include <cstring>

#include "base/os_error.h"
#include "base/text.h"
#include "base/win/wide.h"

namespace pellix {

std::string ErrnoMessage(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Error ErrnoError(std::string what, int err) {
  return Error::Native(what + ": " + ErrnoMessage(err), {NativeCode::Domain::kErrno, err});
}

Error Win32Error(std::string what, unsigned long code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT),
                           reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  std::string msg;
  if (n > 0 && buf) msg = win::Narrow(std::wstring(buf, n));
  if (buf) LocalFree(buf);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == ' ' || msg.back() == '.'))
    msg.pop_back();
  if (msg.empty()) msg = StrFormat("windows error %lu", code);
  if (msg[0] >= 'A' && msg[0] <= 'Z' && !(msg.size() > 1 && msg[1] >= 'A' && msg[1] <= 'Z'))
    msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  return Error::Native(what + ": " + msg, {NativeCode::Domain::kWin32, static_cast<int64_t>(code)});
}

}  // namespace pellix
