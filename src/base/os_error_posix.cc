#include <cstring>

#include "base/os_error.h"
#include "base/text.h"

namespace pellix {

std::string ErrnoMessage(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return detail::lowerFirstWord(msg ? msg : "unknown error");
}

Error Win32Error(unsigned long code) {
  // Only the Windows build produces these; elsewhere they appear in tests of
  // the code tables, where the number is what matters.
  return Error::Native(StrFormat("windows error %lu", code),
                       {NativeCode::Domain::kWin32, static_cast<int64_t>(code)});
}

}  // namespace pellix
