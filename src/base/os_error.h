// Native OS errors as Error values: the leaf of an error chain, holding the
// system's message and its native code (error classes are decided from the
// code). Callers wrap the leaf with what they were doing; the file system
// layer wraps it with the operation and the path (fsx::PathError).
#ifndef PELLIX_BASE_OS_ERROR_H_
#define PELLIX_BASE_OS_ERROR_H_

#include <string>

#include "base/error.h"

namespace pellix {

// The errno-domain leaf ("no such file or directory").
Error ErrnoError(int err);
// The Win32-domain leaf (GetLastError() codes), with the system's message.
Error Win32Error(unsigned long code);
// The leaf wrapped with what was being done ("close lock file: ...").
Error ErrnoError(std::string what, int err);
Error Win32Error(std::string what, unsigned long code);

// The system message of an errno value, starting lower-case.
std::string ErrnoMessage(int err);

namespace detail {
std::string lowerFirstWord(std::string s);
}  // namespace detail

}  // namespace pellix

#endif  // PELLIX_BASE_OS_ERROR_H_
