/*
 * Opens the database file without following a link, then tries a non-blocking exclusive flock
 * about 20 ms apart until it is granted or the wait runs out.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/os_error.h"
#include "state/store_lock.h"

namespace pellix::state::detail {

void FileLock::Release() {
  if (handle_ == kNone) return;
  // Closing the descriptor drops the flock.
  ::close(static_cast<int>(handle_));
  handle_ = kNone;
}

Result<FileLock> LockDatabaseFile(const std::string& path, std::chrono::milliseconds wait) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError("open " + path, errno);
  // From here on the FileLock owns fd, so the error returns below also close it.
  FileLock lock(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return ErrnoError("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return Error::New("open " + path + ": not a plain file");
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) return ErrnoError("lock " + path, err);
    // Checked only after a failed try, so a wait of zero still makes one attempt.
    if (std::chrono::steady_clock::now() >= deadline) return Error::From(kErrLockBusy);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace pellix::state::detail
