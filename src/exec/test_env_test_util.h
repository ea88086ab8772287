// Platform helpers for the executor's tests (test_env_<platform>_test_util.cc).
#ifndef PELLIX_EXEC_TEST_ENV_TEST_UTIL_H_
#define PELLIX_EXEC_TEST_ENV_TEST_UTIL_H_

#include <string>

namespace pellix::exec::testing {

// POSIX: the private $XDG_DATA_HOME every test of this program trashes
// into, so nothing lands in the user's own trash. Empty on Windows.
std::string PrivateDataHome();

}  // namespace pellix::exec::testing

#endif  // PELLIX_EXEC_TEST_ENV_TEST_UTIL_H_
