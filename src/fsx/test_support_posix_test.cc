/*
 * Gives the tests temporary folders, environment changes and a way to run one test in a fresh
 * process on POSIX systems. A namespace-scope constant redirects XDG_DATA_HOME to a new folder
 * while the program initialises, so code that reads the variable later sees the private place.
 * Child processes get a copy of the current environment and so inherit that setting too.
 */
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/crypto.h"
#include "fsx/fs.h"
#include "fsx/test_support_test.h"

extern char** environ;

namespace pellix::fsx::testing {

std::string NativeRoot() { return "/"; }

std::string MakeTempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/tmp";
  std::string dir = JoinPath(base, "fsx-test-" + HexEncode(RandomString(8).value()));
  (void)RealFs().MkdirAll(dir, 0700);
  return dir;
}

bool OnWine() { return false; }

namespace {
// Every test of this program trashes into a private home trash, never into
// the user's own: set before any test runs, removed at exit.
std::string privateDataHome() {
  // The function's static runs the lambda once; later calls return the same folder.
  static std::string dir = [] {
    std::string d = MakeTempDir();
    setenv("XDG_DATA_HOME", d.c_str(), 1);
    std::atexit([] { (void)RealFs().RemoveAll(privateDataHome()); });
    return d;
  }();
  return dir;
}
const std::string kDataHome = privateDataHome();
}  // namespace

std::string PrivateDataHome() { return kDataHome; }

void SetEnv(const std::string& name, const std::string& value) {
  if (value.empty()) {
    unsetenv(name.c_str());
  } else {
    setenv(name.c_str(), value.c_str(), 1);
  }
}

int RunSelf(const std::string& gtest_filter, const std::string& env_name, const std::string& env_value) {
  std::string filter = "--gtest_filter=" + gtest_filter;
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back(env_name + "=" + env_value);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  // Until the new program is loaded, the spawned process still runs this one, so the link resolves
  // to the same test binary.
  char self[] = "/proc/self/exe";
  char* argv[] = {self, filter.data(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  // A child ended by a signal has no exit code and yields -1, the same as one that never started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace pellix::fsx::testing
