// Private-folder protection for builds without the file system layer. On
// Windows privacy rests on the folder lying in the user's own profile; only
// the read-only attribute follows the permission bits.
#include <windows.h>

#include "base/os_error.h"
#include "base/win/wide.h"
#include "logx/log_file.h"

namespace pellix::logx::detail {
namespace {

inline constexpr Sentinel kErrNotPrivate{"the folder cannot be used to keep private files"};

Error mkdirAll(const std::wstring& folder, const std::string& shown) {
  DWORD attrs = GetFileAttributesW(folder.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) return Error();
  size_t sep = folder.find_last_of(L"/\\");
  if (sep != std::wstring::npos && sep > 0 && folder[sep - 1] != L':') {
    PELLIX_RETURN_IF_ERROR(mkdirAll(folder.substr(0, sep), shown));
  }
  if (!CreateDirectoryW(folder.c_str(), nullptr)) {
    DWORD code = GetLastError();
    if (code != ERROR_ALREADY_EXISTS) return Win32Error("mkdir " + shown, code);
  }
  return Error();
}

}  // namespace

Error ensurePrivateDir(const std::string& folder) {
  std::wstring wide = win::Widen(folder);
  PELLIX_RETURN_IF_ERROR(mkdirAll(wide, folder));
  DWORD attrs = GetFileAttributesW(wide.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return Win32Error("lstat " + folder, GetLastError());
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return Error();
  return Error::Wrap(Error::From(kErrNotPrivate), "open " + folder);
}

Error securePrivateFile(const std::string& path) {
  std::wstring wide = win::Widen(path);
  DWORD attrs = GetFileAttributesW(wide.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return Error();
    return Win32Error("chmod " + path, code);
  }
  if (attrs & FILE_ATTRIBUTE_READONLY) {
    if (!SetFileAttributesW(wide.c_str(), attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))) {
      return Win32Error("chmod " + path, GetLastError());
    }
  }
  return Error();
}

}  // namespace pellix::logx::detail
