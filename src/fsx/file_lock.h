// FileLock: an exclusive lock on a file, held through one open handle of
// it, against other processes and against other handles in this one. The
// operating system drops the lock when the handle closes, also when the
// process ends or crashes; the file's content is never read or written.
//
// Windows-specific semantics: without LockOptions::let_others_open the
// file is opened with no sharing at all, so the open handle itself is the
// lock and nobody can open the file while it is held. With it, others may
// open the file (a database's own engine has to) and the lock is a
// byte-range lock on one byte far past any offset a file reaches.
// POSIX-specific semantics: an exclusive flock on the open file either way;
// flock locks belong to the open file description, so a second handle in
// the same process is refused too, and fcntl record locks (SQLite's) do not
// see them.
#ifndef PELLIX_FSX_FILE_LOCK_H_
#define PELLIX_FSX_FILE_LOCK_H_

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace pellix::fsx {

// The lock is held by someone else (for all of LockOptions::wait).
inline constexpr Sentinel kErrLocked{"the file is locked"};

struct LockOptions {
  // How long to keep trying while another holder has the lock; zero tries
  // once.
  std::chrono::milliseconds wait{0};
  // Let other handles open the file while it is locked (see above).
  bool let_others_open = false;
};

// A held lock. Move-only; destroying it releases it. Not for concurrent use
// of one object.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock() { (void)Release(); }
  FileLock(FileLock&& o) noexcept : handle_(o.handle_) { o.handle_ = kNone; }
  FileLock& operator=(FileLock&& o) noexcept {
    if (this != &o) {
      (void)Release();
      handle_ = o.handle_;
      o.handle_ = kNone;
    }
    return *this;
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Gives the lock up and returns the close's error; the file stays.
  // Releasing again, or releasing an empty lock, does nothing.
  Error Release();
  bool Held() const { return handle_ != kNone; }

 private:
  friend Result<FileLock> LockFile(const std::string& path, const LockOptions& options);
  // A file descriptor, or a Windows HANDLE as an integer.
  static constexpr intptr_t kNone = -1;
  explicit FileLock(intptr_t handle) : handle_(handle) {}
  intptr_t handle_ = kNone;
};

// Opens the file at path (creating it, 0600, when missing; never following
// a link in its place) and locks it. A holder that keeps the lock past
// options.wait fails with kErrLocked; an item that is not a plain file
// fails with "open <path>: not a plain file"; other failures are path
// errors.
Result<FileLock> LockFile(const std::string& path, const LockOptions& options = {});

}  // namespace pellix::fsx

#endif  // PELLIX_FSX_FILE_LOCK_H_
