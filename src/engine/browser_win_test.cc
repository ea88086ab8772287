// The sign-in's browser opener against a planted rundll32.exe.
#include <gtest/gtest.h>

#include "engine/browser.h"
#include "testsupport/planted_win.h"

namespace pellix::engine {
namespace {

// Windows looks in the program's folder and the current folder before the
// system folder for a program started by its bare name; the opener names
// the system's own rundll32.exe. The address leads nowhere (a closed
// loopback port), so the real handler shows nothing.
TEST(BrowserOpener, PlantedRundll32NeverRuns) {
  testsupport::PlantedPrograms planted({"rundll32.exe"});
  ASSERT_TRUE(planted.status().ok()) << planted.status().Text();
  Error err = openBrowser("http://127.0.0.1:9/start/x");
  EXPECT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(planted.Ran(), std::vector<std::string>{});
}

}  // namespace
}  // namespace pellix::engine
