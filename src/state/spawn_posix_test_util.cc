// Child processes for the store's tests, POSIX half.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "base/os_error.h"
#include "state/store_test_util.h"

// POSIX leaves this declaration to the program.
extern char** environ;

namespace pellix::state::testing {

// Once reaped is set, the system may give the pid to another process, so it must not be signalled
// or waited for again.
struct Child::Handle {
  pid_t pid = -1;
  bool reaped = false;
};

Child::Child(std::unique_ptr<Handle> h) : h_(std::move(h)) {}

Child::~Child() {
  if (!h_->reaped) Kill();
}

Result<std::unique_ptr<Child>> Child::Start(const std::string& mode,
                                            const std::string& argument) {
  char self[4096];
  // readlink adds no terminating zero, so one byte is kept free for it.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return ErrnoError("readlink /proc/self/exe", errno);
  self[n] = 0;
  std::string var = std::string(kChildVariable) + "=" + mode + "|" + argument;
  std::vector<char*> env;
  for (char** e = environ; *e; e++) {
    // An inherited value is dropped, so the child finds just the one added below.
    if (std::strncmp(*e, kChildVariable, std::strlen(kChildVariable)) != 0) env.push_back(*e);
  }
  env.push_back(var.data());
  env.push_back(nullptr);
  char* argv[] = {self, nullptr};
  auto h = std::make_unique<Handle>();
  // posix_spawn returns its error number instead of setting errno.
  int rc = ::posix_spawn(&h->pid, self, nullptr, nullptr, argv, env.data());
  if (rc != 0) return ErrnoError("posix_spawn", rc);
  return std::unique_ptr<Child>(new Child(std::move(h)));
}

// Polls, so even a limit of zero checks once. -1 stands for a timeout, a child ended by a signal,
// a failed wait or one already reaped; after a timeout the call may be repeated.
int Child::Wait(std::chrono::milliseconds limit) {
  if (h_->reaped) return -1;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(h_->pid, &status, WNOHANG);
    if (r == h_->pid) {
      h_->reaped = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void Child::Kill() {
  if (h_->reaped) return;
  ::kill(h_->pid, SIGKILL);
  int status = 0;
  // Blocks until the killed child is collected, starting again when a signal interrupts the wait.
  while (::waitpid(h_->pid, &status, 0) < 0 && errno == EINTR) {
  }
  h_->reaped = true;
}

}  // namespace pellix::state::testing
