// POSIX children: fork and exec, SIGKILL, waitpid; captured output read by a
// thread per stream so neither pipe can fill up and stall the child. fork
// rather than posix_spawn: a child that ends with its parent needs prctl
// between the two, and the child runs only async-signal-safe calls before
// exec.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "base/os_error.h"
#include "testsupport/child.h"
#include "testsupport/wait.h"

extern char** environ;

namespace pellix::testsupport {

struct Child::Impl {
  pid_t pid = -1;
  bool ended = false;
  int code = -1;
  int report = -1;  // the read end of the report pipe
  std::jthread out_reader;
  std::jthread err_reader;

  ~Impl() {
    if (report >= 0) ::close(report);
  }

  // Records how the program ended from a waitpid status.
  void ending(int status) {
    ended = true;
    code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // The pipes reach their end once the program (and any child of its that
    // kept them) has gone.
    if (out_reader.joinable()) out_reader.join();
    if (err_reader.joinable()) err_reader.join();
  }
};

namespace {

void drain(int fd, std::string* sink) {
  char buf[4096];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0) {
      sink->append(buf, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
}

// Descriptors the parent closes when Start returns.
struct fdSet {
  std::vector<int> fds;
  ~fdSet() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
};

// A bare name is looked up on the search path here, before fork: the child
// may not allocate.
std::string resolve(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    if (colon == std::string::npos) colon = dirs.size();
    std::string dir = dirs.substr(start, colon - start);
    std::string full = (dir.empty() ? "." : dir) + "/" + program;
    if (::access(full.c_str(), X_OK) == 0) return full;
    start = colon + 1;
  }
  return program;
}

bool makePipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

}  // namespace

Child::Child() : impl_(std::make_unique<Impl>()) {}

Child::~Child() {
  if (!impl_->ended) Kill();
}

Result<std::unique_ptr<Child>> Child::Start(const ChildOptions& options) {
  if (options.args.empty()) return Error::New("start a child: no program");
  std::vector<std::string> parent;
  for (char** e = environ; *e != nullptr; ++e) parent.emplace_back(*e);
  std::vector<std::string> env = detail::ChildEnvironment(parent, options, false);
  std::vector<char*> argv, envp;
  for (const std::string& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string program = resolve(options.args[0]);

  using Output = ChildOptions::Output;
  fdSet child_ends;  // the child's copies, closed here once it has them
  int in = -1, out = -1, err = -1, report = -1;
  int out_read = -1, err_read = -1, report_read = -1;
  auto failed = [&](const std::string& what, int e) -> Result<std::unique_ptr<Child>> {
    for (int fd : {out_read, err_read, report_read}) {
      if (fd >= 0) ::close(fd);
    }
    return ErrnoError(what, e);
  };
  if (options.output != Output::kInherit) {
    in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in < 0) return failed("open /dev/null", errno);
    child_ends.fds.push_back(in);
  }
  if (options.output == Output::kNull) {
    out = err = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (out < 0) return failed("open /dev/null", errno);
    child_ends.fds.push_back(out);
  } else if (options.output == Output::kAppendFile || options.output == Output::kTruncateFile) {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC |
                (options.output == Output::kAppendFile ? O_APPEND : O_TRUNC);
    out = err = ::open(options.output_file.c_str(), flags, 0600);
    if (out < 0) return failed("open " + options.output_file, errno);
    child_ends.fds.push_back(out);
  } else if (options.output == Output::kCapture) {
    int p[2];
    if (!makePipe(p)) return failed("pipe", errno);
    out_read = p[0];
    out = p[1];
    child_ends.fds.push_back(out);
    if (!makePipe(p)) return failed("pipe", errno);
    err_read = p[0];
    err = p[1];
    child_ends.fds.push_back(err);
  }
  if (options.report != ChildOptions::Report::kNone) {
    int p[2];
    if (!makePipe(p)) return failed("pipe", errno);
    report_read = p[0];
    report = p[1];
    child_ends.fds.push_back(report);
  }

  // Closed by a successful exec; a failed one writes its errno here first.
  int exec_status[2];
  if (!makePipe(exec_status)) return failed("pipe", errno);
  const bool end_with_parent = options.end_with_parent;
  const int report_fd = options.report == ChildOptions::Report::kStdout ? 1 : 3;
  const pid_t parent_pid = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(exec_status[0]);
    ::close(exec_status[1]);
    return failed("start " + program, e);
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    if (end_with_parent) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent_pid) ::_exit(1);
    }
    // dup2 leaves the copies open across exec; the originals close there.
    if (in >= 0) ::dup2(in, 0);
    if (out >= 0) ::dup2(out, 1);
    if (err >= 0) ::dup2(err, 2);
    if (report >= 0) {
      int at = report_fd;
      if (report == at) {
        ::fcntl(at, F_SETFD, 0);  // already in place: only keep it open across exec
      } else {
        ::dup2(report, at);
      }
    }
    // The signals a test thread blocked are not the program's to inherit.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    int e = errno;
    (void)!::write(exec_status[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(exec_status[1]);
  int exec_errno = 0;
  ssize_t n;
  while ((n = ::read(exec_status[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  ::close(exec_status[0]);
  if (n > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return failed("start " + program, exec_errno);
  }
  std::unique_ptr<Child> child(new Child());
  child->impl_->pid = pid;
  child->impl_->report = report_read;
  if (out_read >= 0) child->impl_->out_reader = std::jthread(drain, out_read, &child->out_);
  if (err_read >= 0) child->impl_->err_reader = std::jthread(drain, err_read, &child->err_);
  return child;
}

std::optional<int> Child::Wait(std::chrono::milliseconds limit) {
  Impl& h = *impl_;
  if (h.ended) return h.code;
  // waitpid has no time limit of its own: look without blocking until the
  // program has ended or the limit has passed.
  (void)WaitUntil(
      [&] {
        int status = 0;
        pid_t r = ::waitpid(h.pid, &status, WNOHANG);
        if (r != h.pid) return false;
        h.ending(status);
        return true;
      },
      limit);
  if (!h.ended) return std::nullopt;
  return h.code;
}

void Child::Kill() {
  Impl& h = *impl_;
  if (h.ended) return;
  ::kill(h.pid, SIGKILL);
  int status = 0;
  while (::waitpid(h.pid, &status, 0) < 0 && errno == EINTR) {
  }
  h.ending(status);
}

bool Child::Interrupt() { return !impl_->ended && ::kill(impl_->pid, SIGINT) == 0; }

bool Child::InterruptSupported() { return true; }

void Child::CloseReport() {
  if (impl_->report >= 0) ::close(impl_->report);
  impl_->report = -1;
}

bool Child::Terminate() { return !impl_->ended && ::kill(impl_->pid, SIGTERM) == 0; }

std::string Child::ReadReport(char until, std::chrono::milliseconds limit) {
  std::string got;
  int fd = impl_->report;
  if (fd < 0) return got;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char c = 0;
    ssize_t r = ::read(fd, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got.push_back(c);
    if (c == until) break;
  }
  return got;
}

std::string SelfProgram() {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "/proc/self/exe";
  return std::string(self, static_cast<size_t>(n));
}

}  // namespace pellix::testsupport
