// Helpers for this layer's own tests (test_support_test_util.cc and its
// platform halves); temporary folders, the environment, child processes and
// the Wine check come from testsupport.
#ifndef PELLIX_FSX_TEST_SUPPORT_TEST_UTIL_H_
#define PELLIX_FSX_TEST_SUPPORT_TEST_UTIL_H_

#include <string>

#include "base/error.h"

namespace pellix::fsx::testing {

// "/" or "C:\".
std::string NativeRoot();
// POSIX: the private $XDG_DATA_HOME every test of this program uses, so
// nothing lands in the user's own trash.
std::string PrivateDataHome();
// Makes a symbolic link at path leading to target.
Error MakeSymlink(const std::string& target, const std::string& path);
// Whether this account may make symbolic links in the folder (Windows asks
// for developer mode or a privilege).
bool CanMakeSymlinks(const std::string& folder);
// Runs this test program again with only the given test, with one extra
// environment variable; returns its exit code (-1 when it could not start).
int RunSelf(const std::string& gtest_filter, const std::string& env_name,
            const std::string& env_value);

}  // namespace pellix::fsx::testing

#endif  // PELLIX_FSX_TEST_SUPPORT_TEST_UTIL_H_
