// POSIX child processes for the process tests: fork, exec, and both output
// pipes drained with poll so neither can fill up and stall the child.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "child_test_util.h"

extern char** environ;

namespace pellix::cli::testing {

const char* const kSystemWord = "linux";

std::string CliProgram() { return PELLIX_FILES_EXE; }

namespace {

std::vector<std::string> childEnv(const EnvVars& env, const std::vector<std::string>& unset) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string name = kv.substr(0, kv.find('='));
    bool drop = name.rfind("PELLIX_", 0) == 0;
    for (const std::string& u : unset) drop = drop || name == u;
    for (const auto& [k, v] : env) drop = drop || name == k;
    if (!drop) env_strings.push_back(kv);
  }
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  return env_strings;
}

class posixBackground final : public BackgroundChild {
 public:
  explicit posixBackground(pid_t pid) : pid_(pid) {}
  ~posixBackground() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      (void)Wait(std::chrono::seconds(30));
    }
  }
  int Wait(std::chrono::milliseconds limit) override {
    auto until = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      pid_t got = waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        pid_ = -1;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      if (std::chrono::steady_clock::now() >= until) return -1;
      // waitpid has no time limit of its own; a short pause between looks.
      usleep(10000);
    }
    return code_;
  }
  bool Interrupt() override { return pid_ > 0 && kill(pid_, SIGINT) == 0; }

 private:
  pid_t pid_;
  int code_ = -1;
};

}  // namespace

bool BackgroundChild::InterruptSupported() { return true; }

std::unique_ptr<BackgroundChild> BackgroundChild::Start(const std::string& program,
                                                        const std::vector<std::string>& args,
                                                        const EnvVars& env,
                                                        const std::string& output_file,
                                                        std::string* failure) {
  std::vector<std::string> env_strings = childEnv(env, {});
  std::vector<char*> envp;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings = {program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  int out = open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    *failure = std::string("open: ") + std::strerror(errno);
    return nullptr;
  }
  pid_t pid = fork();
  if (pid < 0) {
    *failure = std::string("fork: ") + std::strerror(errno);
    close(out);
    return nullptr;
  }
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(out, 1);
    dup2(out, 2);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(out);
  return std::make_unique<posixBackground>(pid);
}

ChildResult RunChild(const std::string& program, const std::vector<std::string>& args,
                     const EnvVars& env, const std::vector<std::string>& unset) {
  ChildResult r;
  std::vector<std::string> env_strings = childEnv(env, unset);
  std::vector<char*> envp;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings = {program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    r.failure = std::string("pipe: ") + std::strerror(errno);
    return r;
  }
  pid_t pid = fork();
  if (pid < 0) {
    r.failure = std::string("fork: ") + std::strerror(errno);
    return r;
  }
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_count = 2;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      r.failure = "the child did not finish";
      break;
    }
    int n = poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    r.exitCode = WEXITSTATUS(status);
  } else if (r.failure.empty()) {
    r.failure = "the child was killed by signal " + std::to_string(WTERMSIG(status));
  }
  return r;
}

}  // namespace pellix::cli::testing
