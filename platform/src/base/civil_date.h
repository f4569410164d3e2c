// Arithmetic of the proleptic Gregorian calendar on day counts from
// 1601-01-01 (the FILETIME epoch), for any year, those before the epoch
// included. Shared by the clock, DATE and the XML typed values.
#pragma once

#include <cstdint>

namespace platform {

// Floor division, for counts before the epoch.
inline int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

inline bool IsLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The days of month (1..12) in year.
inline unsigned DaysInMonth(int64_t year, unsigned month) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1601-01-01 to the given date (the civil-from-days algorithm in
// reverse, with March-based years).
inline int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  const int64_t era = FloorDiv(year, 400);
  const int64_t yearOfEra = year - era * 400;
  const int64_t m = month;
  const int64_t dayOfYear = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146'097 + dayOfEra - 584'694;  // 584694: days from 0000-03-01 to 1601-01-01
}

// The date `days` after 1601-01-01.
inline void CivilFromDays(int64_t days, int64_t* year, unsigned* month, unsigned* day) {
  days += 584'694;
  const int64_t era = FloorDiv(days, 146'097);
  const int64_t dayOfEra = days - era * 146'097;
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36'524 - dayOfEra / 146'096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t mp = (5 * dayOfYear + 2) / 153;
  *day = static_cast<unsigned>(dayOfYear - (153 * mp + 2) / 5 + 1);
  *month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  *year = yearOfEra + era * 400 + (*month <= 2);
}

// 0 = Sunday, as wDayOfWeek counts; 1601-01-01 was a Monday.
inline int DayOfWeek(int64_t days) { return static_cast<int>(((days + 1) % 7 + 7) % 7); }

}  // namespace platform
