/*
 * Takes exclusive locks with flock on a descriptor owned by a FileLock. LockFile opens or creates
 * the file, checks that it is a plain one, then polls until it gets the lock or the wait runs out.
 * AcquireInstanceLock makes the folder first and turns kErrLocked into kErrAnotherCopy.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/os_error.h"
#include "fsx/errors.h"
#include "fsx/file_lock.h"
#include "fsx/fs.h"
#include "fsx/instance_lock.h"

namespace pellix::fsx {

Error FileLock::Release() {
  if (handle_ == kNone) return Error();
  int fd = static_cast<int>(handle_);
  // Cleared before the close, so a second Release does not close a descriptor number the system
  // has since given to another file.
  handle_ = kNone;
  // Closing the only descriptor of the open file drops the flock.
  if (::close(fd) != 0 && errno != EINTR) return ErrnoError("close lock file", errno);
  return Error();
}

Result<FileLock> LockFile(const std::string& path, const LockOptions& options) {
  int fd;
  do {
    // O_NOFOLLOW refuses a link as the last component; O_CLOEXEC keeps programs started later from
    // inheriting the descriptor and with it the lock.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return PathError("open", path, ErrnoError(errno));
  // Owns fd from here on, so the error returns below close it.
  FileLock lock(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return PathError("stat", path, ErrnoError(errno));
  if (!S_ISREG(st.st_mode)) return PathError("open", path, Error::New("not a plain file"));
  const auto deadline = std::chrono::steady_clock::now() + options.wait;
  for (;;) {
    // flock belongs to the open file, not the process, so a second open in this process is refused
    // too.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    int e = errno;
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK) return PathError("lock", path, ErrnoError(e));
    // Checked after a failed try, so a wait of zero still makes one attempt.
    if (std::chrono::steady_clock::now() >= deadline) return Error::From(kErrLocked);
    // flock has no wait with a time limit; a short pause between tries
    // keeps the wait bounded.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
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
