#include <windows.h>

#include "base/os_error.h"
#include "fsx/errors.h"
#include "fsx/fs.h"
#include "fsx/instance_lock.h"
#include "fsx/long_path.h"
#include "fsx/wide_win.h"

namespace pellix::fsx {

Error instanceLock::release() {
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return Error();
  handle_ = reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE);
  if (!CloseHandle(h)) return Win32Error("close lock file", GetLastError());
  return Error();
}

bool instanceLock::held() const {
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  return h != nullptr && h != INVALID_HANDLE_VALUE;
}

Result<Lock> AcquireInstanceLock(const std::string& path) {
  std::string dir = ParentDir(path);
  if (!dir.empty() && dir != ".") PELLIX_RETURN_IF_ERROR(RealFs().MkdirAll(dir, 0700));
  // No sharing at all: while this handle is open nobody, this process
  // included, can open the file again.
  HANDLE h = CreateFileW(Widen(longPath(path)).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    if (e == ERROR_SHARING_VIOLATION || e == ERROR_ACCESS_DENIED) return Error::From(kErrAnotherCopy);
    return PathError("open", path, Win32Error(e));
  }
  return Lock(std::make_unique<instanceLock>(reinterpret_cast<intptr_t>(h)));
}

}  // namespace pellix::fsx
