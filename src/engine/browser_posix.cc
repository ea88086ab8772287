/*
 * Starts xdg-open on an address in a detached process, and formats a time as a local calendar
 * date. The program is looked up before any fork; the opener then reports a failed exec through a
 * pipe, and the process between reports a failed second fork through its exit code. Success means
 * the opener was started, not that a page appeared.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "base/os_error.h"
#include "base/text.h"
#include "engine/browser.h"

namespace pellix::engine {
namespace {

// The program's full path along PATH, so nothing but exec runs after fork.
std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    // An empty PATH entry, as in "/bin::/usr/bin", is skipped rather than read as the current
    // folder.
    if (!dir.empty()) {
      std::string full = dir + "/" + name;
      if (::access(full.c_str(), X_OK) == 0) return full;
    }
    start = end + 1;
  }
  return "";
}

}  // namespace

Error openBrowser(const std::string& address) {
  std::string prog = findProgram("xdg-open");
  if (prog.empty()) return Error::New("could not open the browser: xdg-open was not found");
  // The opener runs as a grandchild that nobody waits for; a pipe closed on
  // exec tells whether the exec itself worked.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return ErrnoError("could not open the browser", errno);
  pid_t child = ::fork();
  if (child < 0) {
    // Saved first, since close may change errno.
    int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return ErrnoError("could not open the browser", e);
  }
  if (child == 0) {
    ::close(fds[0]);
    ::setsid();
    pid_t grand = ::fork();
    // The middle process exits at once, so the waitpid below is short and the opener is not left
    // as this program's zombie.
    if (grand != 0) ::_exit(grand < 0 ? 1 : 0);
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    char* argv[] = {const_cast<char*>(prog.c_str()), const_cast<char*>(address.c_str()), nullptr};
    ::execv(prog.c_str(), argv);
    int e = errno;
    (void)!::write(fds[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(fds[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int exec_err = 0;
  ssize_t n;
  while ((n = ::read(fds[0], &exec_err, sizeof exec_err)) < 0 && errno == EINTR) {
  }
  ::close(fds[0]);
  // A whole int is the errno of a failed exec. A successful exec closes the write end, so read
  // returns 0.
  if (n == static_cast<ssize_t>(sizeof exec_err)) {
    return ErrnoError("could not open the browser", exec_err);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Error::New("could not open the browser: the helper process failed");
  }
  return Error();
}

std::string localDate(Clock::TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  // tm_year counts from 1900 and tm_mon from 0: 124, 0, 5 gives 2024-01-05.
  return StrFormat("%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

}  // namespace pellix::engine
