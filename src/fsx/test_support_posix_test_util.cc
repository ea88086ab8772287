#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/os_error.h"

#include "fsx/test_support_test_util.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

extern char** environ;

namespace pellix::fsx::testing {

std::string NativeRoot() { return "/"; }

namespace {
// Every test of this program trashes into a private home trash, never into
// the user's own: made before any test runs, removed at exit.
struct privateDataHome {
  testsupport::TempDir dir;
  privateDataHome() { testsupport::SetEnv("XDG_DATA_HOME", dir.Path()); }
};
const privateDataHome kDataHome;
}  // namespace

std::string PrivateDataHome() { return kDataHome.dir.Path(); }

Error MakeSymlink(const std::string& target, const std::string& path) {
  if (::symlink(target.c_str(), path.c_str()) != 0) return ErrnoError("symlink " + path, errno);
  return Error();
}

bool CanMakeSymlinks(const std::string&) { return true; }

int RunSelf(const std::string& gtest_filter, const std::string& env_name, const std::string& env_value) {
  std::string filter = "--gtest_filter=" + gtest_filter;
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back(env_name + "=" + env_value);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  char self[] = "/proc/self/exe";
  char* argv[] = {self, filter.data(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace pellix::fsx::testing
