// POSIX children: posix_spawn, SIGKILL, waitpid; captured output read by a
// thread per stream so neither pipe can fill up and stall the child.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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
  std::jthread out_reader;
  std::jthread err_reader;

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

// Closes what the parent no longer needs once the child has its copies.
struct fdSet {
  std::vector<int> fds;
  ~fdSet() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
};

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

  const std::string& program = options.args[0];
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  fdSet parent_ends;  // closed when Start returns
  int out_read = -1, err_read = -1;
  using Output = ChildOptions::Output;
  if (options.output != Output::kInherit) {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (options.output == Output::kAppendFile || options.output == Output::kTruncateFile) {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC |
                (options.output == Output::kAppendFile ? O_APPEND : O_TRUNC);
    int fd = ::open(options.output_file.c_str(), flags, 0600);
    if (fd < 0) {
      posix_spawn_file_actions_destroy(&fa);
      return ErrnoError("open " + options.output_file, errno);
    }
    parent_ends.fds.push_back(fd);
    posix_spawn_file_actions_adddup2(&fa, fd, 1);
    posix_spawn_file_actions_adddup2(&fa, fd, 2);
  } else if (options.output == Output::kCapture) {
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
      posix_spawn_file_actions_destroy(&fa);
      return ErrnoError("pipe", errno);
    }
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
      int e = errno;
      ::close(out_pipe[0]);
      ::close(out_pipe[1]);
      posix_spawn_file_actions_destroy(&fa);
      return ErrnoError("pipe", e);
    }
    out_read = out_pipe[0];
    err_read = err_pipe[0];
    parent_ends.fds.push_back(out_pipe[1]);
    parent_ends.fds.push_back(err_pipe[1]);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  }
  std::unique_ptr<Child> child(new Child());
  int rc = ::posix_spawn(&child->impl_->pid, program.c_str(), &fa, nullptr, argv.data(),
                         envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    if (out_read >= 0) ::close(out_read);
    if (err_read >= 0) ::close(err_read);
    child->impl_->ended = true;
    return ErrnoError("start " + program, rc);
  }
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

std::string SelfProgram() {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "/proc/self/exe";
  return std::string(self, static_cast<size_t>(n));
}

}  // namespace pellix::testsupport
