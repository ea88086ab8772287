#include <cstring>

#include "base/os_error.h"
#include "base/text.h"

namespace pellix {

std::string ErrnoMessage(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
  std::string s = msg ? msg : "unknown error";
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Error ErrnoError(std::string what, int err) {
  return Error::Native(what + ": " + ErrnoMessage(err), {NativeCode::Domain::kErrno, err});
}

Error Win32Error(std::string what, unsigned long code) {
  // Only the Windows build produces these; elsewhere they appear in tests of
  // the code tables, where the number is what matters.
  return Error::Native(what + ": " + StrFormat("windows error %lu", code),
                       {NativeCode::Domain::kWin32, static_cast<int64_t>(code)});
}

}  // namespace pellix
