// Shared by the clock and time-zone code: tick units, the current time and
// calendar arithmetic on FILETIME ticks (100 ns since 1601-01-01 UTC).
#pragma once

#include <cstdint>

#include "base/civil_date.h"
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
