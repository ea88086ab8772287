/*
 * Tests the rules that do not depend on the platform: LOCALAPPDATA decides the settings and log
 * folders, and a blank host name is replaced.
 */
#include "fsx/user_dirs.h"

#include <gtest/gtest.h>

#include "fsx/fs.h"
#include "fsx/test_support_test_util.h"
#include "testsupport/scoped_env.h"

namespace pellix::fsx {
namespace {

TEST(UserDirs, LocalAppDataWins) {
  std::string base = JoinPath(testing::NativeRoot(), "local");
  testsupport::ScopedEnv local("LOCALAPPDATA", base);
  EXPECT_EQ(ConfigDir().value(), JoinPath(base, "PellixFiles"));
  EXPECT_EQ(LogDir().value(), JoinPath(JoinPath(base, "PellixFiles"), "logs"));
}

TEST(UserDirs, HostnameFallback) {
  struct Case {
    std::string reported, want;
  } cases[] = {{"", "computer"}, {"   ", "computer"}, {"\t\n", "computer"}, {"LAPTOP", "LAPTOP"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reported);
    // The rule is called directly because a test cannot choose what the system reports; the real
    // Hostname is only checked for not being empty.
    EXPECT_EQ(detail::hostnameOr(c.reported), c.want);
  }
  EXPECT_FALSE(Hostname().empty());
}

}  // namespace
}  // namespace pellix::fsx
