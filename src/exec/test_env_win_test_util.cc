#include "exec/test_env_test_util.h"

namespace pellix::exec::testing {

// The scripts that run tests under Wine point its trash at a private folder;
// on Windows the Recycle Bin is the user's own.
std::string PrivateDataHome() { return std::string(); }

}  // namespace pellix::exec::testing
