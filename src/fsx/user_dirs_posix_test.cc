/*
 * Pins the order in which the configuration folder is looked for on Linux: an absolute XDG folder
 * first, then .config under the home folder.
 */
#include <gtest/gtest.h>

#include "fsx/user_dirs.h"
#include "testsupport/scoped_env.h"

namespace pellix::fsx {
namespace {

TEST(UserDirsPosix, XdgConfigAndHome) {
  // ConfigDir prefers LOCALAPPDATA, so a value left in the environment would keep the XDG rules
  // below from being reached.
  testsupport::ScopedEnv local("LOCALAPPDATA", std::nullopt);
  testsupport::ScopedEnv home("HOME", "/home/u");
  testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", "/cfg");
  EXPECT_EQ(ConfigDir().value(), "/cfg/PellixFiles");
  testsupport::SetEnv("XDG_CONFIG_HOME", "relative");  // not absolute: ignored
  EXPECT_EQ(ConfigDir().value(), "/home/u/.config/PellixFiles");
  testsupport::SetEnv("XDG_CONFIG_HOME", std::nullopt);
  // An unset variable and a relative one must lead to the same folder.
  EXPECT_EQ(ConfigDir().value(), "/home/u/.config/PellixFiles");
  EXPECT_EQ(LogDir().value(), "/home/u/.config/PellixFiles/logs");
  EXPECT_EQ(DefaultSyncRoot().value(), "/home/u/Pellix Files");
}

// Linux computers sign in under their own name, not the Windows build's.
TEST(UserDirsPosix, DeviceNameIsTheHostName) {
  EXPECT_EQ(DeviceName(), Hostname());
  EXPECT_NE(DeviceName(), "Windows PC");
}

}  // namespace
}  // namespace pellix::fsx
