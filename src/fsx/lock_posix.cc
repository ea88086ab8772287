#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"
#include "fsx/errors.h"
#include "fsx/fs.h"
#include "fsx/instance_lock.h"

namespace pellix::fsx {

Error instanceLock::release() {
  if (handle_ < 0) return Error();
  int fd = static_cast<int>(handle_);
  handle_ = -1;
  // Closing the only descriptor of the open file drops the flock.
  if (close(fd) != 0) return ErrnoError("close lock file", errno);
  return Error();
}

bool instanceLock::held() const { return handle_ >= 0; }

Result<Lock> AcquireInstanceLock(const std::string& path) {
  std::string dir = ParentDir(path);
  if (!dir.empty()) PELLIX_RETURN_IF_ERROR(RealFs().MkdirAll(dir, 0700));
  int fd = -1;
  do {
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return PathError("open", path, ErrnoError(errno));
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int e = errno;
    close(fd);
    if (e == EWOULDBLOCK) return Error::From(kErrAnotherCopy);
    return PathError("lock", path, ErrnoError(e));
  }
  return Lock(std::make_unique<instanceLock>(fd));
}

}  // namespace pellix::fsx
