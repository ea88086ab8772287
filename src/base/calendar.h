// Civil dates and UTC times of day for the program's own time texts (log
// lines, stored names, JSON times, server and HTTP dates).
//
// Proleptic Gregorian calendar, computed directly (H. Hinnant's day
// algorithms): no C library time-zone state and no 32-bit time_t, which the
// Windows C runtime still has in places. Pure and thread-safe.
#ifndef PELLIX_BASE_CALENDAR_H_
#define PELLIX_BASE_CALENDAR_H_

#include <chrono>
#include <cstdint>

namespace pellix {

// Days since 1970-01-01 of a civil date (month 1-12, day 1-31; no check).
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day);

struct CivilDate {
  int64_t year = 1970;
  unsigned month = 1;  // 1-12
  unsigned day = 1;    // 1-31
};
// The civil date of a day count since 1970-01-01 (negative counts too).
CivilDate CivilFromDays(int64_t days);

bool IsLeapYear(int64_t year);
// True for a real date and a time of day 00:00:00 to 23:59:59.
bool ValidDateTime(int64_t year, int month, int day, int hour, int minute, int second);

// A time point split into UTC fields.
struct CivilTime {
  CivilDate date;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  uint32_t nanosecond = 0;  // 0-999,999,999
};
CivilTime CivilFromTime(std::chrono::system_clock::time_point t);

// Seconds since 1970-01-01 UTC of a civil date and time of day.
inline int64_t UnixSeconds(int64_t year, unsigned month, unsigned day, int64_t hour, int64_t minute,
                           int64_t second) {
  return DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

}  // namespace pellix

#endif  // PELLIX_BASE_CALENDAR_H_
