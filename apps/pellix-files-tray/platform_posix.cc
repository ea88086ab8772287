/*
 * Supplies the arguments, program path, output and stop requests through POSIX and Linux calls. A
 * signal passes from onSignal through the pipe to a thread owned by posixWatch, which cancels the
 * context. The handler gets no object pointer, so the pipe's write end is a global, and only one
 * watch can be active.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <thread>

#include "platform.h"

namespace pellix::trayapp {
namespace {

int g_signal_pipe = -1;  // the write end, for the handler

void onSignal(int) {
  if (g_signal_pipe >= 0) {
    char c = 's';
    (void)!write(g_signal_pipe, &c, 1);
  }
}

// A self-pipe: the handler writes one byte, a thread reads it and cancels
// the context; destroying the watch writes a different byte to end it.
class posixWatch : public SignalWatch {
 public:
  explicit posixWatch(const Context& ctx) {
    // On failure both descriptors stay -1, so the destructor returns early and signal handling is
    // unchanged.
    if (pipe2(fds_, O_CLOEXEC) != 0) return;
    // Set before the handlers are installed, so the first signal already finds the pipe.
    g_signal_pipe = fds_[1];
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old_int_);
    sigaction(SIGTERM, &sa, &old_term_);
    int rd = fds_[0];
    thread_ = std::jthread([rd, ctx] {
      char c = 0;
      ssize_t n;
      do {
        n = read(rd, &c, 1);
      } while (n < 0 && errno == EINTR);
      if (n == 1 && c == 's') ctx.Cancel();
    });
  }
  ~posixWatch() override {
    if (fds_[1] < 0) return;
    // Handlers are restored first so that new signals stop using the pipe; the join must precede
    // the closes because the thread reads from it.
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
    g_signal_pipe = -1;
    char c = 'q';
    (void)!write(fds_[1], &c, 1);
    if (thread_.joinable()) thread_.join();
    close(fds_[0]);
    close(fds_[1]);
  }

 private:
  int fds_[2] = {-1, -1};
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  std::jthread thread_;
};

}  // namespace

std::vector<std::string> Args(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
  return out;
}

std::string OwnProgramPath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

void WriteStdout(const std::string& text) {
  fwrite(text.data(), 1, text.size(), stdout);
  fflush(stdout);
}

void WriteStderr(const std::string& text) {
  fwrite(text.data(), 1, text.size(), stderr);
  fflush(stderr);
}

std::unique_ptr<SignalWatch> SignalWatch::Start(const Context& ctx) {
  return std::make_unique<posixWatch>(ctx);
}

}  // namespace pellix::trayapp
