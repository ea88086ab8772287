#include "fsx/user_dirs.h"

#include <gtest/gtest.h>

#include "fsx/fs.h"
#include "fsx/test_support_test.h"

namespace pellix::fsx {
namespace {

// Restores an environment variable when the test ends.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    const char* v = std::getenv(name);
    had_ = v != nullptr;
    if (v) old_ = v;
  }
  ~EnvGuard() { testing::SetEnv(name_, had_ ? old_ : ""); }

 private:
  std::string name_, old_;
  bool had_ = false;
};

TEST(UserDirs, LocalAppDataWins) {
  EnvGuard g("LOCALAPPDATA");
  std::string base = JoinPath(testing::NativeRoot(), "local");
  testing::SetEnv("LOCALAPPDATA", base);
  EXPECT_EQ(ConfigDir().value(), JoinPath(base, "PellixFiles"));
  EXPECT_EQ(LogDir().value(), JoinPath(JoinPath(base, "PellixFiles"), "logs"));
}

TEST(UserDirs, HostnameFallback) {
  struct Case {
    std::string reported, want;
  } cases[] = {{"", "computer"}, {"   ", "computer"}, {"\t\n", "computer"}, {"LAPTOP", "LAPTOP"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reported);
    EXPECT_EQ(detail::hostnameOr(c.reported), c.want);
  }
  EXPECT_FALSE(Hostname().empty());
}

}  // namespace
}  // namespace pellix::fsx
