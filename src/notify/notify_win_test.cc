// The toast path with the real scripting host. Wine's powershell.exe is a
// stand-in that cannot show toasts, so there the run only has to end within
// its time limit and leave the notifier in a consistent state.
#include <gtest/gtest.h>

#include "notify/notify.h"
#include "notify/notify_internal.h"
#include "testsupport/planted_win.h"

namespace pellix::notify {
namespace {

TEST(ToastHost, SendEndsAndAFailureIsLoggedOnce) {
  std::vector<std::string> lines;
  Notifier n([&](std::string_view s) { lines.emplace_back(s); });
  n.Send("Pellix Files", "A test notification.");
  if (!n.Broken()) {
    EXPECT_TRUE(lines.empty());
    return;
  }
  ASSERT_EQ(lines.size(), 1u);
  n.Send("Pellix Files", "Second.");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("(not shown, this computer has no working notifications)"),
            std::string::npos);
}

// A powershell.exe planted in the program's folder or the current folder
// never runs in place of the system's own: the toast is sent to the one in
// the system folder (Wine has a stand-in there), and send waits for it.
TEST(ToastHost, PlantedScriptingHostNeverRuns) {
  // send waits for its scripting host, so the planted one must not wait.
  testsupport::PlantedPrograms planted({"powershell.exe"}, false);
  ASSERT_TRUE(planted.status().ok()) << planted.status().Text();
  Error err = detail::send(Context::WithTimeout(Context::Background(), std::chrono::minutes(2)),
                           "Pellix Files", "A test notification.");
  EXPECT_EQ(planted.Ran(), std::vector<std::string>{}) << err.Text();
  // Whatever the stand-in made of the script, it was found and started.
  EXPECT_EQ(err.Text().find("start powershell.exe"), std::string::npos) << err.Text();
}

}  // namespace
}  // namespace pellix::notify
