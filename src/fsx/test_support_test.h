// Helpers for this layer's own tests (test_support_<platform>_test.cc).
#ifndef PELLIX_FSX_TEST_SUPPORT_TEST_H_
#define PELLIX_FSX_TEST_SUPPORT_TEST_H_

#include <string>
#include <vector>

namespace pellix::fsx::testing {

// "/" or "C:\".
std::string NativeRoot();
// A new empty folder under the system's temporary folder (absolute).
std::string MakeTempDir();
bool OnWine();
// POSIX: the private $XDG_DATA_HOME every test of this program uses, so
// nothing lands in the user's own trash.
std::string PrivateDataHome();
// Sets (or with an empty value, clears) an environment variable.
void SetEnv(const std::string& name, const std::string& value);
// Runs this test program again with only the given test, with one extra
// environment variable; returns its exit code (-1 when it could not start).
int RunSelf(const std::string& gtest_filter, const std::string& env_name,
            const std::string& env_value);

}  // namespace pellix::fsx::testing

#endif  // PELLIX_FSX_TEST_SUPPORT_TEST_H_
