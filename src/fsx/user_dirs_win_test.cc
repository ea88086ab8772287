/*
 * Checks the Windows roots: the roaming folder for settings and logs, and the profile folder for
 * the default sync root.
 */
#include <gtest/gtest.h>

#include "fsx/user_dirs.h"
#include "testsupport/scoped_env.h"

namespace pellix::fsx {
namespace {

TEST(UserDirsWin, RoamingFolderAndProfile) {
  testsupport::ScopedEnv local("LOCALAPPDATA", std::nullopt);
  testsupport::ScopedEnv roaming("APPDATA", "C:\\Users\\u\\AppData\\Roaming");
  testsupport::ScopedEnv profile("USERPROFILE", "C:\\Users\\u");
  EXPECT_EQ(ConfigDir().value(), "C:\\Users\\u\\AppData\\Roaming\\PellixFiles");
  EXPECT_EQ(LogDir().value(), "C:\\Users\\u\\AppData\\Roaming\\PellixFiles\\logs");
  EXPECT_EQ(DefaultSyncRoot().value(), "C:\\Users\\u\\Pellix Files");
  testsupport::SetEnv("APPDATA", std::nullopt);
  // With neither variable set there is no root left, and ConfigDir must fail rather than return a
  // bare "PellixFiles".
  EXPECT_FALSE(ConfigDir().ok());
}

TEST(UserDirsWin, DeviceName) { EXPECT_EQ(DeviceName(), "Windows PC"); }

}  // namespace
}  // namespace pellix::fsx
