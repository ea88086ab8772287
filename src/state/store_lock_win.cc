#include <windows.h>

#include <thread>

#include "base/os_error.h"
#include "base/win/wide.h"
#include "fsx/long_path.h"
#include "state/store_lock.h"

namespace pellix::state::detail {
namespace {

// SQLite's own lock bytes sit at 1 GiB; this one is far past any offset a
// database file reaches, so the mandatory byte-range lock never blocks
// SQLite's reads or writes.
constexpr DWORD kLockOffsetHigh = 0x40000000;  // 2^62

}  // namespace

void FileLock::Release() {
  if (handle_ == kNone) return;
  // Closing the handle drops the byte-range lock.
  ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = kNone;
}

Result<FileLock> LockDatabaseFile(const std::string& path, std::chrono::milliseconds wait) {
  std::wstring wpath = win::Widen(fsx::longPath(path));
  // Opening the reparse point itself, so that a link in the file's place is
  // seen rather than followed.
  HANDLE h = ::CreateFileW(wpath.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) return Win32Error("open " + path, ::GetLastError());
  FileLock lock(reinterpret_cast<intptr_t>(h));
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) {
    return Win32Error("stat " + path, ::GetLastError());
  }
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
    return Error::New("open " + path + ": not a plain file");
  }
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    OVERLAPPED ov = {};
    ov.Offset = 0;
    ov.OffsetHigh = kLockOffsetHigh;
    if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
      return lock;
    }
    DWORD err = ::GetLastError();
    if (err != ERROR_LOCK_VIOLATION && err != ERROR_IO_PENDING) {
      return Win32Error("lock " + path, err);
    }
    if (std::chrono::steady_clock::now() >= deadline) return Error::From(kErrLockBusy);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace pellix::state::detail
