// Shared by the clock and time-zone code: tick units, the current time and
// calendar arithmetic on FILETIME ticks (100 ns since 1601-01-01 UTC).
#pragma once

#include <cstdint>

#include "platform/clock.h"

namespace platform::clock {

constexpr int64_t kTicksPerMillisecond = 10'000;
constexpr int64_t kTicksPerSecond = 10'000'000;
constexpr int64_t kTicksPerMinute = 60 * kTicksPerSecond;
constexpr int64_t kTicksPerDay = 86'400 * kTicksPerSecond;
// 1970-01-01 00:00 UTC.
constexpr int64_t kUnixEpochTicks = 116'444'736'000'000'000;
constexpr uint64_t kMaxFileTime = 0x7FFF'FFFF'FFFF'FFFF;

// The current UTC time in ticks (the test clock when one is installed).
int64_t NowTicks();
// The monotonic clock in ticks (the test clock when one is installed).
uint64_t MonotonicTicks();

inline FILETIME ToFileTime(int64_t ticks) {
  uint64_t value = static_cast<uint64_t>(ticks);
  return FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}

inline uint64_t FromFileTime(const FILETIME& time) {
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Floor division, for ticks and days before 1601.
inline int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

inline bool IsLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

inline int DaysInMonth(int64_t year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1601-01-01 to the given date of the proleptic Gregorian calendar
// (the civil-from-days algorithm in reverse, with March-based years).
inline int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  const int64_t era = FloorDiv(year, 400);
  const int64_t yearOfEra = year - era * 400;
  const int64_t m = month;
  const int64_t dayOfYear = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146'097 + dayOfEra - 584'694;  // 584694: days from 0000-03-01 to 1601-01-01
}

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

// Whether the fields of a SYSTEMTIME are in range (wDayOfWeek not checked);
// with `ticks`, its value.
inline bool SystemTimeToTicks(const SYSTEMTIME& time, int64_t* ticks) {
  if (time.wYear < 1601 || time.wYear > 30827 || time.wMonth < 1 || time.wMonth > 12 || time.wDay < 1 ||
      time.wDay > DaysInMonth(time.wYear, time.wMonth) || time.wHour > 23 || time.wMinute > 59 || time.wSecond > 59 ||
      time.wMilliseconds > 999) {
    return false;
  }
  const int64_t days = DaysFromCivil(time.wYear, time.wMonth, time.wDay);
  *ticks = days * kTicksPerDay + time.wHour * 3600 * kTicksPerSecond + time.wMinute * kTicksPerMinute +
           time.wSecond * kTicksPerSecond + time.wMilliseconds * kTicksPerMillisecond;
  return true;
}

// For 0 <= ticks <= kMaxFileTime.
inline void TicksToSystemTime(int64_t ticks, SYSTEMTIME* time) {
  const int64_t days = FloorDiv(ticks, kTicksPerDay);
  int64_t rest = ticks - days * kTicksPerDay;
  int64_t year = 0;
  unsigned month = 0, day = 0;
  CivilFromDays(days, &year, &month, &day);
  time->wYear = static_cast<WORD>(year);
  time->wMonth = static_cast<WORD>(month);
  time->wDay = static_cast<WORD>(day);
  time->wDayOfWeek = static_cast<WORD>(DayOfWeek(days));
  time->wHour = static_cast<WORD>(rest / (3600 * kTicksPerSecond));
  rest %= 3600 * kTicksPerSecond;
  time->wMinute = static_cast<WORD>(rest / kTicksPerMinute);
  rest %= kTicksPerMinute;
  time->wSecond = static_cast<WORD>(rest / kTicksPerSecond);
  rest %= kTicksPerSecond;
  time->wMilliseconds = static_cast<WORD>(rest / kTicksPerMillisecond);
}

}  // namespace platform::clock
