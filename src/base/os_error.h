// Native OS errors as Error values. The text is "<what>: <system message>"
// and the native code is kept, so error classes are decided from the code.
#ifndef PELLIX_BASE_OS_ERROR_H_
#define PELLIX_BASE_OS_ERROR_H_

#include <string>

#include "base/error.h"

namespace pellix {

// errno-domain error ("open a: no such file or directory").
Error ErrnoError(std::string what, int err);
// Win32-domain error (GetLastError() codes), with the system's message text.
Error Win32Error(std::string what, unsigned long code);

// The system message of an errno value, starting lower-case.
std::string ErrnoMessage(int err);

namespace detail {
std::string lowerFirstWord(std::string s);
}  // namespace detail

}  // namespace pellix

#endif  // PELLIX_BASE_OS_ERROR_H_
