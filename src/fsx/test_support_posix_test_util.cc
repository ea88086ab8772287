#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"

#include "fsx/test_support_test_util.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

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

}  // namespace pellix::fsx::testing
