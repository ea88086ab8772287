// Starting and stopping pellix-local-server as a child process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/text.h"
#include "server_process.h"

#ifndef PELLIX_LOCAL_SERVER_BIN
#error "PELLIX_LOCAL_SERVER_BIN must name the pellix-local-server program"
#endif

namespace pellix::localserver::testing {

namespace {

// Reads lines from fd until "ready", the end of output, or the time limit.
Error readStartLines(int fd, std::vector<std::string>* lines) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string buf;
  for (;;) {
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (line == "ready") return Error();
      lines->push_back(line);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return Error::New("pellix-local-server did not become ready in 30s");
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) continue;
    char tmp[4096];
    ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error::New("pellix-local-server exited before it was ready");
    buf.append(tmp, static_cast<size_t>(n));
  }
}

}  // namespace

Error ServerProcess::spawn(const std::vector<std::string>& args) {
  if (data_dir_.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/pellix-test-server-XXXXXX";
    if (!mkdtemp(templ.data())) return Error::New("mkdtemp: " + std::string(std::strerror(errno)));
    data_dir_ = templ;
    remove_data_ = true;
    args_ = args;
  }
  std::vector<std::string> argv_s = {PELLIX_LOCAL_SERVER_BIN, "--data", data_dir_};
  bool has_port = false;
  for (const std::string& a : args) has_port |= HasPrefix(a, "--port");
  if (!has_port) argv_s.push_back("--port=0");
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Error::New("pipe: " + std::string(std::strerror(errno)));
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return Error::New("fork: " + std::string(std::strerror(errno)));
  }
  if (pid == 0) {
    // The server must not outlive a test program that crashes.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) _exit(127);
    ::dup2(out[1], 1);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  ::close(out[1]);
  pid_ = pid;
  std::vector<std::string> lines;
  Error e = readStartLines(out[0], &lines);
  ::close(out[0]);
  if (!e.ok()) {
    stop();
    return e;
  }
  for (const std::string& l : lines) {
    if (HasPrefix(l, "listening ")) url_ = l.substr(10);
    if (HasPrefix(l, "admin-token ")) admin_token_ = l.substr(12);
    if (HasPrefix(l, "pairing-code ")) pairing_code_ = l.substr(13);
  }
  if (url_.empty() || admin_token_.empty()) {
    stop();
    return Error::New("pellix-local-server did not print its address and admin token");
  }
  size_t colon = url_.rfind(':');
  port_ = std::atoi(url_.c_str() + colon + 1);
  return Error();
}

void ServerProcess::stop() {
  if (pid_ > 0) {
    pid_t pid = static_cast<pid_t>(pid_);
    ::kill(pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    for (;;) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid || (r < 0 && errno != EINTR)) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      // Reaping a child process: there is no descriptor to wait on here.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = 0;
  }
  if (remove_data_ && !attached_ && destroying_) {
    std::error_code ec;
    std::filesystem::remove_all(data_dir_, ec);
  }
}

}  // namespace pellix::localserver::testing
