/*
 * Checks the date arithmetic against fixed values. Each table row runs in both directions, so
 * matching mistakes in the two conversions cannot cancel out. The time-point test covers the split
 * into fields, including a time before 1970.
 */
#include "base/calendar.h"

#include <gtest/gtest.h>

namespace pellix {
namespace {

using std::chrono::system_clock;

TEST(Calendar, DaysBothWays) {
  struct Case {
    const char* name;
    int64_t y;
    unsigned m, d;
    int64_t days;
  } cases[] = {
      {"epoch", 1970, 1, 1, 0},
      {"day before", 1969, 12, 31, -1},
      {"leap day", 2024, 2, 29, 19782},
      {"century not leap", 2100, 3, 1, 47541},
      {"four centuries", 2000, 2, 29, 11016},
      {"far past", 1601, 1, 1, -134774},  // the Windows FILETIME epoch
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DaysFromCivil(c.y, c.m, c.d), c.days);
    CivilDate back = CivilFromDays(c.days);
    EXPECT_EQ(back.year, c.y);
    EXPECT_EQ(back.month, c.m);
    EXPECT_EQ(back.day, c.d);
  }
}

TEST(Calendar, ValidDateTime) {
  EXPECT_TRUE(ValidDateTime(2024, 2, 29, 23, 59, 59));
  EXPECT_FALSE(ValidDateTime(2023, 2, 29, 0, 0, 0));
  // 1900 divides by 100 but not by 400, so it has no leap day.
  EXPECT_FALSE(ValidDateTime(1900, 2, 29, 0, 0, 0));
  EXPECT_FALSE(ValidDateTime(2024, 4, 31, 0, 0, 0));
  EXPECT_FALSE(ValidDateTime(2024, 13, 1, 0, 0, 0));
  EXPECT_FALSE(ValidDateTime(2024, 1, 1, 24, 0, 0));
  // Leap seconds are refused; 59 is the highest second.
  EXPECT_FALSE(ValidDateTime(2024, 1, 1, 0, 0, 60));
}

TEST(Calendar, CivilFromTime) {
  using namespace std::chrono;
  // 2025-03-07 14:05:09.042000001 UTC.
  auto t = system_clock::time_point(duration_cast<system_clock::duration>(
      milliseconds(1741356309042) + nanoseconds(1)));
  CivilTime c = CivilFromTime(t);
  EXPECT_EQ(c.date.year, 2025);
  EXPECT_EQ(c.date.month, 3u);
  EXPECT_EQ(c.date.day, 7u);
  EXPECT_EQ(c.hour, 14u);
  EXPECT_EQ(c.minute, 5u);
  EXPECT_EQ(c.second, 9u);
  // Compares whole milliseconds only, since the system clock's tick may be coarser than the one
  // nanosecond added above.
  EXPECT_EQ(c.nanosecond / 1000000, 42u);
  EXPECT_EQ(UnixSeconds(2025, 3, 7, 14, 5, 9), 1741356309);
  // Half a second before 1970 belongs to 1969-12-31 23:59:59.
  CivilTime before = CivilFromTime(system_clock::time_point(duration_cast<system_clock::duration>(milliseconds(-500))));
  EXPECT_EQ(before.date.year, 1969);
  EXPECT_EQ(before.date.day, 31u);
  EXPECT_EQ(before.second, 59u);
  // Fractions count forward from the earlier second: -0.5 s is day -1 plus 86399.5 s.
  EXPECT_EQ(before.nanosecond, 500000000u);
}

}  // namespace
}  // namespace pellix
