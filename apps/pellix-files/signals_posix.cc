#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/os_error.h"
#include "signals.h"

namespace pellix::cli {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The write end of the self-pipe. A signal handler can reach nothing but
// globals, and writing one byte to a pipe is one of the few things it may
// safely do; the watching thread does the rest.
std::atomic<int> g_wake_fd{-1};

void onSignal(int signo) {
  int saved = errno;
  int fd = g_wake_fd.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(signo);
    [[maybe_unused]] ssize_t n = write(fd, &b, 1);
  }
  errno = saved;
}

class PosixSignalWatcher final : public SignalWatcher {
 public:
  PosixSignalWatcher(Context ctx, int read_fd, int write_fd)
      : ctx_(std::move(ctx)), read_fd_(read_fd), write_fd_(write_fd) {}

  Error Install() {
    g_wake_fd.store(write_fd_);
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kSignals); ++i) {
      if (sigaction(kSignals[i], &sa, &old_[i]) != 0) {
        Error err = ErrnoError("sigaction", errno);
        for (size_t j = 0; j < i; ++j) sigaction(kSignals[j], &old_[j], nullptr);
        g_wake_fd.store(-1);
        return err;
      }
      installed_ = i + 1;
    }
    thread_ = std::jthread([this] { watch(); });
    return Error();
  }

  ~PosixSignalWatcher() override {
    for (size_t i = 0; i < installed_; ++i) sigaction(kSignals[i], &old_[i], nullptr);
    g_wake_fd.store(-1);
    if (thread_.joinable()) {
      unsigned char stop = 0;  // no signal has number 0
      while (write(write_fd_, &stop, 1) < 0 && errno == EINTR) {
      }
      thread_.join();
    }
    close(read_fd_);
    close(write_fd_);
  }

 private:
  void watch() {
    for (;;) {
      unsigned char b = 0;
      ssize_t n = read(read_fd_, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == 0) return;
      ctx_.Cancel();
    }
  }

  Context ctx_;
  int read_fd_;
  int write_fd_;
  struct sigaction old_[std::size(kSignals)] = {};
  size_t installed_ = 0;
  std::jthread thread_;
};

}  // namespace

Result<std::unique_ptr<SignalWatcher>> SignalWatcher::Start(const Context& ctx) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return ErrnoError("pipe", errno);
  // The handler must never block, even if the pipe somehow filled up.
  fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  auto w = std::make_unique<PosixSignalWatcher>(ctx, fds[0], fds[1]);
  PELLIX_RETURN_IF_ERROR(w->Install());
  return std::unique_ptr<SignalWatcher>(std::move(w));
}

}  // namespace pellix::cli
