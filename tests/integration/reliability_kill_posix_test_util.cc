// POSIX processes for the kill loop: posix_spawn, SIGKILL, waitpid.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "reliability_kill_test_util.h"
#include "testsupport/wait.h"

extern char** environ;

namespace pellix::reliability {
namespace {

class posixChild final : public Child {
 public:
  explicit posixChild(pid_t pid) : pid_(pid) {}
  ~posixChild() override {
    if (pid_ > 0) {
      Kill();
      (void)Wait(std::chrono::seconds(30));
    }
  }
  void Kill() override {
    if (pid_ > 0) kill(pid_, SIGKILL);
  }
  int Wait(std::chrono::milliseconds limit) override {
    if (pid_ <= 0) return code_;
    // waitpid has no time limit of its own: look without blocking until the
    // child has ended or the limit has passed.
    (void)testsupport::WaitUntil(
        [&] {
          int status = 0;
          if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
          pid_ = -1;
          code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
          return true;
        },
        limit);
    return pid_ > 0 ? -1 : code_;
  }

 private:
  pid_t pid_;
  int code_ = -1;
};

}  // namespace

std::unique_ptr<Child> Child::Start(const std::vector<std::string>& args,
                                    const std::vector<std::string>& env, const std::string& out) {
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("PELLIX_", 0) != 0) envs.push_back(*e);
  }
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char*> argv, envp;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return nullptr;
  return std::make_unique<posixChild>(pid);
}

std::string FilesProgram() { return PELLIX_FILES_EXE; }

// A private trash (the XDG one below the test's folder) and a home that is
// the test's own.
std::vector<std::string> SystemEnv(const std::string& dir) {
  return {"XDG_DATA_HOME=" + dir + "/xdg", "HOME=" + dir};
}

std::vector<std::string> TrashFolders(const std::string& dir) { return {dir + "/xdg"}; }

uint64_t DefaultCycles() { return 100; }

std::chrono::milliseconds StartWindow() { return std::chrono::milliseconds(700); }

std::chrono::milliseconds PassWindow() { return std::chrono::milliseconds(60); }

}  // namespace pellix::reliability
