/*
 * Checks the version line with fixed parts, with and without a commit, and the real build's values
 * only as far as they are the same everywhere.
 */
#include "version/version.h"

#include <gtest/gtest.h>

namespace pellix::version {
namespace {

TEST(Version, LineAndProductToken) {
  EXPECT_EQ(FullWith("df6d338e43", "windows", "amd64", "gcc 12"),
            "pellix-files 1.0.1 (df6d338e43) windows/amd64 gcc 12");
  EXPECT_EQ(FullWith("", "windows", "amd64", "gcc 12"), "pellix-files 1.0.1 windows/amd64 gcc 12");
  EXPECT_EQ(UserAgent(), "PellixFilesDesktop/1.0.1 (" + System() + "; amd64)");
  const std::string c = Commit();
  // The commit differs from build to build, so only its length is checked.
  EXPECT_TRUE(c.empty() || c.size() == 10) << c;
  EXPECT_NE(Full().find(" " + System() + "/amd64 "), std::string::npos);
}

}  // namespace
}  // namespace pellix::version
