// The toast path with the real scripting host. Wine's powershell.exe is a
// stand-in that cannot show toasts, so there the run only has to end within
// its time limit and leave the notifier in a consistent state.
#include <gtest/gtest.h>

#include "notify/notify.h"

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

}  // namespace
}  // namespace pellix::notify
