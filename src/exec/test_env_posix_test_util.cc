#include <cstdlib>

#include "base/crypto.h"
#include "exec/test_env_test_util.h"
#include "fsx/fs.h"

namespace pellix::exec::testing {

std::string MakeTempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/tmp";
  std::string dir = fsx::JoinPath(base, "exec-test-" + HexEncode(RandomString(8).value()));
  (void)fsx::RealFs().MkdirAll(dir, 0700);
  return dir;
}

// Made on first use (every fixture asks before its first test), not at
// start-up: the crash test's children are copies of this program that are
// killed before they could remove one of their own, and they inherit their
// parent's anyway.
std::string PrivateDataHome() {
  static const std::string dir = [] {
    std::string d = MakeTempDir();
    setenv("XDG_DATA_HOME", d.c_str(), 1);
    return d;
  }();
  // Registered after dir is made, so it runs before dir is destroyed.
  static const bool removed_at_exit =
      std::atexit([] { (void)fsx::RealFs().RemoveAll(PrivateDataHome()); }) == 0;
  (void)removed_at_exit;
  return dir;
}

}  // namespace pellix::exec::testing
