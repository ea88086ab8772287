/*
 * Switches the process to Berlin time, checks both time texts against one fixed moment, and puts
 * the old zone back for later tests.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "trayui/view.h"

namespace pellix::trayui {
namespace {

TEST(View, TimesInLocalTime) {
  const char* old = std::getenv("TZ");
  // Copied, because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  // 2025-03-07 14:03:09 UTC is 15:03:09 in Berlin.
  status::TimePoint t{std::chrono::seconds(1741356189)};
  EXPECT_EQ(detail::ClockTime(t), "15:03");
  EXPECT_EQ(detail::LongTime(t), "15:03:09 on 7 March 2025");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace pellix::trayui
