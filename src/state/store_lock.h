// The lock that keeps a second Store off an open database file, in this
// process or another. Internal to the state store.
//
// The lock is taken on the database file itself, apart from SQLite's own
// locks: POSIX uses flock() on a separate open file description, which
// fcntl() record locks (SQLite's) do not see; Windows locks one byte far
// beyond any offset SQLite reads or writes. Either way a second open handle
// — another process or another Store in this one — is refused, and the
// operating system drops the lock when the process ends.
#ifndef PELLIX_STATE_STORE_LOCK_H_
#define PELLIX_STATE_STORE_LOCK_H_

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace pellix::state::detail {

// The lock was not free within the wait.
inline constexpr Sentinel kErrLockBusy{"the database file is locked"};

class FileLock {
 public:
  FileLock() = default;
  ~FileLock() { Release(); }
  FileLock(FileLock&& o) noexcept : handle_(o.handle_) { o.handle_ = kNone; }
  FileLock& operator=(FileLock&& o) noexcept {
    if (this != &o) {
      Release();
      handle_ = o.handle_;
      o.handle_ = kNone;
    }
    return *this;
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  void Release();
  bool Held() const { return handle_ != kNone; }

  explicit FileLock(intptr_t handle) : handle_(handle) {}

 private:
  static constexpr intptr_t kNone = -1;
  intptr_t handle_ = kNone;
};

// Opens the database file (creating an empty one, mode 0600, when missing)
// and locks it, retrying for up to `wait`. Fails with kErrLockBusy when the
// lock stays taken; with another error when the item is not a plain file (a
// folder, a link) or cannot be opened.
Result<FileLock> LockDatabaseFile(const std::string& path, std::chrono::milliseconds wait);

}  // namespace pellix::state::detail

#endif  // PELLIX_STATE_STORE_LOCK_H_
