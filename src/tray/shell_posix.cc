// Starting programs on Linux without waiting for them: a double fork, so
// the started program belongs to init and never lingers as a zombie of
// ours, with a close-on-exec pipe telling whether the program really
// started.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/os_error.h"
#include "tray/controller_internal.h"

namespace pellix::tray::detail {
namespace {

// The program's full path: as given when it names a folder, else the first
// executable match on the search path.
std::string findProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (!dir.empty()) {
      std::string full = dir + "/" + program;
      if (access(full.c_str(), X_OK) == 0) return full;
    }
    if (colon == std::string_view::npos) break;
    rest = rest.substr(colon + 1);
  }
  return "";
}

}  // namespace

Error startProcess(const std::string& program, const std::vector<std::string>& args) {
  std::string full = findProgram(program);
  if (full.empty()) return Error::New("start " + program + ": not found");
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return ErrnoError("start " + program, errno);
  pid_t child = fork();
  if (child < 0) {
    int e = errno;
    close(fds[0]);
    close(fds[1]);
    return ErrnoError("start " + program, e);
  }
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    close(fds[0]);
    setsid();
    pid_t grandchild = fork();
    if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    execv(full.c_str(), argv.data());
    int e = errno;
    (void)!write(fds[1], &e, sizeof(e));
    _exit(127);
  }
  close(fds[1]);
  int status = 0;
  waitpid(child, &status, 0);
  int exec_err = 0;
  ssize_t n;
  do {
    n = read(fds[0], &exec_err, sizeof(exec_err));
  } while (n < 0 && errno == EINTR);
  close(fds[0]);
  if (n == static_cast<ssize_t>(sizeof(exec_err))) return ErrnoError("start " + program, exec_err);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Error::New("start " + program + ": could not start a process");
  }
  return Error();
}

std::vector<std::string> appWindowCandidates() {
  return {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable",
          "microsoft-edge", "brave-browser"};
}

Error openWithSystem(const std::string& target, bool) {
  return startProcess("xdg-open", {target});
}

}  // namespace pellix::tray::detail
