#include <windows.h>

#include <thread>

#include "base/os_error.h"
#include "base/win/scoped_handle.h"
#include "fsx/errors.h"
#include "fsx/file_lock.h"
#include "fsx/fs.h"
#include "fsx/instance_lock.h"
#include "fsx/long_path.h"
#include "fsx/wide_win.h"

namespace pellix::fsx {
namespace {

// SQLite's own lock bytes sit at 1 GiB; this one is far past any offset a
// file reaches, so the mandatory byte-range lock never blocks anybody's
// reads or writes.
constexpr DWORD kLockOffsetHigh = 0x40000000;  // 2^62

}  // namespace

Error FileLock::Release() {
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  if (handle_ == kNone || h == nullptr || h == INVALID_HANDLE_VALUE) {
    handle_ = kNone;
    return Error();
  }
  handle_ = kNone;
  // Closing the handle ends the no-sharing open or drops the byte lock.
  if (!CloseHandle(h)) return Win32Error("close lock file", GetLastError());
  return Error();
}

Result<FileLock> LockFile(const std::string& path, const LockOptions& options) {
  const std::wstring wpath = Widen(longPath(path));
  const DWORD share = options.let_others_open ? FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE : 0;
  // The reparse point itself is opened, so that a link in the file's place
  // is seen (and refused below) rather than followed.
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
  const auto deadline = std::chrono::steady_clock::now() + options.wait;
  auto expired = [&] { return std::chrono::steady_clock::now() >= deadline; };
  auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
  for (;;) {
    win::ScopedHandle h(CreateFileW(wpath.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_ALWAYS,
                                    flags, nullptr));
    if (!h.Valid()) {
      DWORD e = GetLastError();
      // Without sharing, another holder's open handle refuses ours.
      if (!options.let_others_open && (e == ERROR_SHARING_VIOLATION || e == ERROR_ACCESS_DENIED)) {
        if (expired()) return Error::From(kErrLocked);
        pause();
        continue;
      }
      return PathError("open", path, Win32Error(e));
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h.Get(), &info)) return PathError("stat", path, Win32Error(GetLastError()));
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
      return PathError("open", path, Error::New("not a plain file"));
    }
    if (!options.let_others_open) return FileLock(reinterpret_cast<intptr_t>(h.Release()));
    for (;;) {
      OVERLAPPED ov = {};
      ov.OffsetHigh = kLockOffsetHigh;
      if (LockFileEx(h.Get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
        return FileLock(reinterpret_cast<intptr_t>(h.Release()));
      }
      DWORD e = GetLastError();
      if (e != ERROR_LOCK_VIOLATION && e != ERROR_IO_PENDING) return PathError("lock", path, Win32Error(e));
      if (expired()) return Error::From(kErrLocked);
      pause();
    }
  }
}

Result<Lock> AcquireInstanceLock(const std::string& path) {
  std::string dir = ParentDir(path);
  if (!dir.empty() && dir != ".") PELLIX_RETURN_IF_ERROR(RealFs().MkdirAll(dir, 0700));
  Result<FileLock> lock = LockFile(path);
  if (!lock.ok() && Is(lock.error(), kErrLocked)) return Error::From(kErrAnotherCopy);
  return lock;
}

}  // namespace pellix::fsx
