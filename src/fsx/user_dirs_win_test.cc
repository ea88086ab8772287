#include <gtest/gtest.h>

#include <cstdlib>

#include "fsx/test_support_test.h"
#include "fsx/user_dirs.h"

namespace pellix::fsx {
namespace {

TEST(UserDirsWin, RoamingFolderAndProfile) {
  struct Saved {
    const char* name;
    std::string value;
    bool had;
  } saved[] = {{"LOCALAPPDATA", "", false}, {"APPDATA", "", false}, {"USERPROFILE", "", false}};
  for (Saved& s : saved) {
    if (const char* v = std::getenv(s.name)) {
      s.value = v;
      s.had = true;
    }
  }
  testing::SetEnv("LOCALAPPDATA", "");
  testing::SetEnv("APPDATA", "C:\\Users\\u\\AppData\\Roaming");
  testing::SetEnv("USERPROFILE", "C:\\Users\\u");
  EXPECT_EQ(ConfigDir().value(), "C:\\Users\\u\\AppData\\Roaming\\PellixFiles");
  EXPECT_EQ(LogDir().value(), "C:\\Users\\u\\AppData\\Roaming\\PellixFiles\\logs");
  EXPECT_EQ(DefaultSyncRoot().value(), "C:\\Users\\u\\Pellix Files");
  testing::SetEnv("APPDATA", "");
  EXPECT_FALSE(ConfigDir().ok());
  for (const Saved& s : saved) testing::SetEnv(s.name, s.had ? s.value : "");
}

}  // namespace
}  // namespace pellix::fsx
