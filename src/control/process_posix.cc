/*
 * Answers, through POSIX calls, which process this is, whether a given pid is a running process
 * this user may signal, and whether a path belongs to this user alone.
 */
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "base/os_error.h"
#include "control/control_internal.h"

namespace pellix::control::detail {

int64_t currentPid() { return static_cast<int64_t>(::getpid()); }

bool processExists(int64_t pid) {
  // To kill, zero and negative numbers mean process groups, so they must not get through.
  if (pid < 1 || pid > INT32_MAX) return false;
  // EPERM means the process belongs to someone else: not a daemon of ours.
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

Error checkOwnerOnly(const std::string& path) {
  struct stat st {};
  // lstat examines a symbolic link itself, not its target.
  if (::lstat(path.c_str(), &st) != 0) return ErrnoError("stat " + path, errno);
  if (st.st_uid != ::geteuid()) return Error::New(path + " belongs to another user");
  // Mode 0640 leaves 040 under the mask and is refused; 0600 leaves 0.
  if ((st.st_mode & 077) != 0) return Error::New(path + " can be read by other users");
  return Error();
}

}  // namespace pellix::control::detail
