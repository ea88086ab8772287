#include "base/os_error.h"

#include <cstring>

namespace pellix {
namespace detail {

// System messages start with a capital ("No such file or directory"); ours
// are lower-case phrases. An acronym ("EOF ...") keeps its capitals.
std::string lowerFirstWord(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace detail

Error ErrnoError(int err) { return Error::Native(ErrnoMessage(err), {NativeCode::Domain::kErrno, err}); }

Error ErrnoError(std::string what, int err) { return Error::Wrap(ErrnoError(err), std::move(what)); }

Error Win32Error(std::string what, unsigned long code) {
  return Error::Wrap(Win32Error(code), std::move(what));
}

}  // namespace pellix
