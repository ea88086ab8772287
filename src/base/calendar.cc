/*
 * Converts between dates and day counts with integer arithmetic alone. Both directions start the
 * year on 1 March, which puts the leap day last, and work in eras of 400 years or 146097 days.
 * CivilFromTime splits off the whole days and hands them to CivilFromDays.
 */
#include "base/calendar.h"

namespace pellix {

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Rounds down for negative years too: -1 gives -400 / 400 = -1, which keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // For 29 February m counts as 11: (153 * 11 + 2) / 5 + 29 - 1 = 365, the last day of a leap
  // year.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

CivilDate CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days first: day 1460 gives 1459 / 365 = 3, still the fourth year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  CivilDate out;
  out.day = doy - (153 * mp + 2) / 5 + 1;
  out.month = mp < 10 ? mp + 3 : mp - 9;
  out.year = static_cast<int64_t>(yoe) + era * 400 + (out.month <= 2);
  return out;
}

bool IsLeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool ValidDateTime(int64_t year, int month, int day, int hour, int minute, int second) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  // The month must be checked before it indexes the table.
  int dim = kDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
  return day <= dim && hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 &&
         second <= 59;
}

CivilTime CivilFromTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor, not a cast: times before 1970 round towards the earlier second.
  const auto ns = floor<nanoseconds>(t.time_since_epoch());
  const auto day = floor<days>(ns);
  const auto rest = ns - day;
  const auto secs = duration_cast<seconds>(rest);
  CivilTime out;
  out.date = CivilFromDays(day.count());
  out.hour = static_cast<unsigned>(secs.count() / 3600);
  out.minute = static_cast<unsigned>(secs.count() / 60 % 60);
  out.second = static_cast<unsigned>(secs.count() % 60);
  out.nanosecond = static_cast<uint32_t>((rest - secs).count());
  return out;
}

}  // namespace pellix
