// The autostart entry read back from a private configuration folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "autostart/autostart.h"

namespace pellix::autostart {
namespace {

namespace fs = std::filesystem;

// Points XDG_CONFIG_HOME at a fresh temporary folder for each test, so the user's own entry stays
// untouched, and puts the old state back afterwards.
class AutostartFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "pellix-autostart-XXXXXX").string();
    // mkdtemp writes the final name over the X's in tmpl, so the folder's path can be taken only
    // after this call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // The text is copied before setenv, which may invalidate getenv's pointer. had_ tells a
    // variable set to empty from one that was not set.
    if (const char* old = getenv("XDG_CONFIG_HOME")) old_ = old, had_ = true;
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (had_) {
      setenv("XDG_CONFIG_HOME", old_.c_str(), 1);
    } else {
      unsetenv("XDG_CONFIG_HOME");
    }
    fs::remove_all(dir_);
  }
  std::string read(const std::string& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::string dir_, old_;
  bool had_ = false;
};

TEST_F(AutostartFile, EnableDisableRoundTrip) {
  const std::string file = dir_ + "/autostart/pellix-files-tray.desktop";
  EXPECT_EQ(Where(), file);
  auto on = Enabled();
  ASSERT_TRUE(on.ok());
  EXPECT_FALSE(*on);
  // Not even the autostart folder exists at this point.
  EXPECT_TRUE(Disable().ok()) << "disabling what was never set is fine";

  ASSERT_TRUE(Enable("/opt/Pellix Files/pellix-files-tray", {}).ok());
  on = Enabled();
  ASSERT_TRUE(on.ok());
  EXPECT_TRUE(*on);
  std::string text = read(file);
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
  // The leading newline ties the match to a line start, so a TryExec line cannot satisfy it.
  EXPECT_NE(text.find("\nExec=\"/opt/Pellix Files/pellix-files-tray\"\n"), std::string::npos);
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);

  ASSERT_TRUE(Disable().ok());
  EXPECT_FALSE(fs::exists(file));
  on = Enabled();
  ASSERT_TRUE(on.ok());
  EXPECT_FALSE(*on);
}

TEST_F(AutostartFile, BlankCommandCountsAsOff) {
  fs::create_directories(dir_ + "/autostart");
  // The temporary stream closes at the end of this statement, so the text is on disk before
  // Enabled reads it.
  std::ofstream(dir_ + "/autostart/pellix-files-tray.desktop") << "[Desktop Entry]\nExec=  \n";
  auto on = Enabled();
  ASSERT_TRUE(on.ok());
  EXPECT_FALSE(*on);
}

}  // namespace
}  // namespace pellix::autostart
