#include <gtest/gtest.h>

#include <cstdlib>

#include "fsx/test_support_test.h"
#include "fsx/user_dirs.h"

namespace pellix::fsx {
namespace {

TEST(UserDirsPosix, XdgConfigAndHome) {
  struct Saved {
    const char* name;
    std::string value;
    bool had;
  } saved[] = {{"LOCALAPPDATA", "", false}, {"XDG_CONFIG_HOME", "", false}, {"HOME", "", false}};
  for (Saved& s : saved) {
    if (const char* v = std::getenv(s.name)) {
      s.value = v;
      s.had = true;
    }
  }
  testing::SetEnv("LOCALAPPDATA", "");
  testing::SetEnv("HOME", "/home/u");
  testing::SetEnv("XDG_CONFIG_HOME", "/cfg");
  EXPECT_EQ(ConfigDir().value(), "/cfg/PellixFiles");
  testing::SetEnv("XDG_CONFIG_HOME", "relative");  // not absolute: ignored
  EXPECT_EQ(ConfigDir().value(), "/home/u/.config/PellixFiles");
  testing::SetEnv("XDG_CONFIG_HOME", "");
  EXPECT_EQ(ConfigDir().value(), "/home/u/.config/PellixFiles");
  EXPECT_EQ(LogDir().value(), "/home/u/.config/PellixFiles/logs");
  EXPECT_EQ(DefaultSyncRoot().value(), "/home/u/Pellix Files");
  for (const Saved& s : saved) testing::SetEnv(s.name, s.had ? s.value : "");
}

}  // namespace
}  // namespace pellix::fsx
