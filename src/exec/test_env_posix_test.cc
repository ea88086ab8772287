/*
 * Makes a randomly named folder under the temporary directory and points XDG_DATA_HOME at it, once
 * per process through the static in privateDataHome.
 */
#include <cstdlib>

#include "base/crypto.h"
#include "exec/test_env_test.h"
#include "fsx/fs.h"

namespace pellix::exec::testing {

std::string MakeTempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/tmp";
  std::string dir = fsx::JoinPath(base, "exec-test-" + HexEncode(RandomString(8).value()));
  (void)fsx::RealFs().MkdirAll(dir, 0700);
  return dir;
}

bool OnWine() { return false; }

namespace {
std::string privateDataHome() {
  static std::string dir = [] {
    std::string d = MakeTempDir();
    setenv("XDG_DATA_HOME", d.c_str(), 1);
    std::atexit([] { (void)fsx::RealFs().RemoveAll(privateDataHome()); });
    return d;
  }();
  return dir;
}
// Calling it from a namespace-scope initializer sets the variable at start-up, before any test
// body runs.
const std::string kDataHome = privateDataHome();
}  // namespace

std::string PrivateDataHome() { return kDataHome; }

}  // namespace pellix::exec::testing
