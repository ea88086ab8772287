// Error classes of the file-system layer.
//
// The engine turns failures into user-facing problems by class: disk full,
// permission, not-exist, already-exists. A class is decided from the chain
// of an Error: its sentinels (MemFs and fault injection use them) and its
// native OS code, looked up in one explicit table per platform (errno and
// Win32 tables below; both are plain data so every build tests both). The
// standard library's error_code mapping is deliberately not used: under
// mingw it maps ERROR_SHARING_VIOLATION to "busy", not to "denied".
#ifndef PELLIX_FSX_ERRORS_H_
#define PELLIX_FSX_ERRORS_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"

namespace pellix::fsx {

inline constexpr Sentinel kErrNoTrash{"no trash is available on this volume"};
inline constexpr Sentinel kErrDiskFull{"the disk is full"};
// Class sentinels for implementations without native codes (MemFs, faults).
inline constexpr Sentinel kErrNotExist{"file does not exist"};
inline constexpr Sentinel kErrExist{"file already exists"};
inline constexpr Sentinel kErrPermission{"permission denied"};

enum class ErrorClass { kNotExist, kExist, kPermission, kDiskFull };

struct NativeClassRow {
  int64_t code;
  const char* name;  // the system's symbolic name, for test output
  ErrorClass cls;
};

// Linux errno values (numbers, so the table reads the same on every build).
std::span<const NativeClassRow> ErrnoClassTable();
// Win32 GetLastError codes.
std::span<const NativeClassRow> Win32ClassTable();

// The class of a native code, if the tables know it.
std::optional<ErrorClass> ClassOf(NativeCode code);

// False for ok. True when the error is or wraps kErrDiskFull, or carries a
// disk-full code (Win32 112 ERROR_DISK_FULL, 39 ERROR_HANDLE_DISK_FULL;
// ENOSPC, EDQUOT).
bool IsDiskFull(const Error& err);
// False for ok. True for permission denied: kErrPermission, EACCES, EPERM,
// Win32 5 (access denied), 32 (sharing violation), 33 (lock violation),
// 1224 (user-mapped file).
bool IsPermission(const Error& err);
// False for ok. True when the item does not exist.
bool IsNotExist(const Error& err);
// False for ok. True when the item already exists (including a folder that
// is not empty, as the platforms report a rename onto one).
bool IsExist(const Error& err);

// A file-system error naming the operation and the path:
// "<op> <path>: <cause>".
Error PathError(const std::string& op, const std::string& path, const Error& cause);
// "<op> <from> -> <to>: <cause>", as renames report.
Error LinkError(const std::string& op, const std::string& from, const std::string& to,
                const Error& cause);

// The detail a PathError or LinkError carries, for callers that want the
// parts; the cause below it is the system's own error.
struct PathErrorDetail {
  std::string op;
  std::string path;
  std::string to;  // a LinkError's second path; "" otherwise
};

}  // namespace pellix::fsx

#endif  // PELLIX_FSX_ERRORS_H_
