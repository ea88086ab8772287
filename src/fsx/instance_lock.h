// The single-instance lock: only one copy of the program runs on one
// settings folder.
//
// Windows: the lock file is opened with no sharing at all; the open handle is
// the lock. POSIX: an exclusive, non-blocking flock on the open file; flock
// locks belong to the open file description, so a second attempt inside the
// same process is refused just like one from another process. Either way the
// operating system drops the lock when the process ends, even after a
// crash, and the file's content is never read or written.
#ifndef PELLIX_FSX_INSTANCE_LOCK_H_
#define PELLIX_FSX_INSTANCE_LOCK_H_

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace pellix::fsx {

inline constexpr Sentinel kErrAnotherCopy{
    "another copy of Pellix Files is already running on this computer"};
// The same sentinel under the name the rest of the program knows it by.
inline constexpr const Sentinel& ErrAnotherCopy = kErrAnotherCopy;

// One held OS handle (a file descriptor, or a Windows HANDLE as an integer).
class instanceLock {
 public:
  explicit instanceLock(intptr_t handle) : handle_(handle) {}
  ~instanceLock() { (void)release(); }
  instanceLock(const instanceLock&) = delete;
  instanceLock& operator=(const instanceLock&) = delete;

  // Closes the handle once; later calls do nothing.
  Error release();
  bool held() const;

 private:
  intptr_t handle_;
};

// A held instance lock. Move-only; destroying it releases it. Not for
// concurrent use of one object.
class Lock {
 public:
  Lock() = default;
  explicit Lock(std::unique_ptr<instanceLock> l) : lock_(std::move(l)) {}
  Lock(Lock&&) noexcept = default;
  Lock& operator=(Lock&&) noexcept = default;

  // Gives the lock up and returns the close's error; the lock file stays.
  // Releasing again, or releasing an absent lock, does nothing.
  Error Release() { return lock_ ? lock_->release() : Error(); }
  bool Held() const { return lock_ && lock_->held(); }

 private:
  std::unique_ptr<instanceLock> lock_;
};

// Takes the lock on the file at path, creating the file (and its folder,
// 0700) when missing. Another holder fails with ErrAnotherCopy; other
// failures are returned as they are.
Result<Lock> AcquireInstanceLock(const std::string& path);

}  // namespace pellix::fsx

#endif  // PELLIX_FSX_INSTANCE_LOCK_H_
