/*
 * Sorts errors into four classes and builds the path errors that wrap a cause. The four Is
 * functions share one helper, which accepts the class's sentinel or a native code listed under
 * that class. The table is picked by the code's domain because numbers overlap: 39 is ENOTEMPTY as
 * an errno but ERROR_HANDLE_DISK_FULL on Win32.
 */
#include "fsx/errors.h"

#include <iterator>

namespace pellix::fsx {
namespace {

// Linux's numbers; errors_posix_test.cc checks them against <errno.h>.
constexpr NativeClassRow kErrnoRows[] = {
    {2, "ENOENT", ErrorClass::kNotExist},
    {17, "EEXIST", ErrorClass::kExist},
    {39, "ENOTEMPTY", ErrorClass::kExist},
    {1, "EPERM", ErrorClass::kPermission},
    {13, "EACCES", ErrorClass::kPermission},
    {28, "ENOSPC", ErrorClass::kDiskFull},
    {122, "EDQUOT", ErrorClass::kDiskFull},
};

// Each code stands here once; a second row for the same number would never be reached, since
// ClassOf stops at the first match.
constexpr NativeClassRow kWin32Rows[] = {
    {2, "ERROR_FILE_NOT_FOUND", ErrorClass::kNotExist},
    {3, "ERROR_PATH_NOT_FOUND", ErrorClass::kNotExist},
    {53, "ERROR_BAD_NETPATH", ErrorClass::kNotExist},
    {80, "ERROR_FILE_EXISTS", ErrorClass::kExist},
    {183, "ERROR_ALREADY_EXISTS", ErrorClass::kExist},
    {145, "ERROR_DIR_NOT_EMPTY", ErrorClass::kExist},
    {5, "ERROR_ACCESS_DENIED", ErrorClass::kPermission},
    {32, "ERROR_SHARING_VIOLATION", ErrorClass::kPermission},
    {33, "ERROR_LOCK_VIOLATION", ErrorClass::kPermission},
    {1224, "ERROR_USER_MAPPED_FILE", ErrorClass::kPermission},
    {112, "ERROR_DISK_FULL", ErrorClass::kDiskFull},
    {39, "ERROR_HANDLE_DISK_FULL", ErrorClass::kDiskFull},
};

// The sentinel is tried first, then the native codes from the outside in. With Win32 1 wrapped
// around Win32 112 and kDiskFull asked for, 1 has no row, so the walk moves on and 112 matches.
bool hasClass(const Error& err, ErrorClass cls, const Sentinel& s) {
  if (err.ok()) return false;
  if (err.Is(s)) return true;
  // Every native code in the chain counts, not only the first: a wrapper may
  // carry its own code above the one that decides the class.
  for (Error e = err; !e.ok(); e = e.Cause()) {
    std::optional<NativeCode> code = e.Code();
    if (!code) return false;  // no code anywhere below either
    // An unlisted code gives nullopt, which equals no class, so the walk goes on to the cause.
    if (ClassOf(*code) == cls) return true;
  }
  return false;
}

}  // namespace

std::span<const NativeClassRow> ErrnoClassTable() { return kErrnoRows; }
std::span<const NativeClassRow> Win32ClassTable() { return kWin32Rows; }

std::optional<ErrorClass> ClassOf(NativeCode code) {
  std::span<const NativeClassRow> rows =
      code.domain == NativeCode::Domain::kErrno ? ErrnoClassTable() : Win32ClassTable();
  for (const NativeClassRow& r : rows) {
    if (r.code == code.value) return r.cls;
  }
  return std::nullopt;
}

bool IsDiskFull(const Error& err) { return hasClass(err, ErrorClass::kDiskFull, kErrDiskFull); }
bool IsPermission(const Error& err) {
  return hasClass(err, ErrorClass::kPermission, kErrPermission);
}
bool IsNotExist(const Error& err) { return hasClass(err, ErrorClass::kNotExist, kErrNotExist); }
bool IsExist(const Error& err) { return hasClass(err, ErrorClass::kExist, kErrExist); }

Error PathError(const std::string& op, const std::string& path, const Error& cause) {
  return Error::Wrap(cause, op + " " + path).WithDetail(PathErrorDetail{op, path});
}

Error LinkError(const std::string& op, const std::string& from, const std::string& to,
                const Error& cause) {
  return Error::Wrap(cause, op + " " + from + " -> " + to).WithDetail(PathErrorDetail{op, from, to});
}

}  // namespace pellix::fsx
