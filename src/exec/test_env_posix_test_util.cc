#include "exec/test_env_test_util.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace pellix::exec::testing {

// Made on first use (every fixture asks before its first test), not at
// start-up: the crash test's children are copies of this program that are
// killed before they could remove one of their own, and they inherit their
// parent's anyway. Removed at exit.
std::string PrivateDataHome() {
  static const testsupport::TempDir dir;
  static const bool set = [] {
    testsupport::SetEnv("XDG_DATA_HOME", dir.Path());
    return true;
  }();
  (void)set;
  return dir.Path();
}

}  // namespace pellix::exec::testing
