// Time with the platform's names: the performance counter, tick counts,
// system and local time, FILETIME and SYSTEMTIME conversions and time zones.
//
// FILETIME counts 100 ns intervals since 1601-01-01 00:00 UTC. SYSTEMTIME
// fields are checked wherever one is taken: year 1601..30827, month 1..12,
// day within the month, hour < 24, minute and second < 60, milliseconds
// < 1000 (wDayOfWeek is ignored on input and filled in on output).
//
// Local time follows the TZ database of the system (the TZ variable, else
// /etc/localtime). Tests fix both the clock and the time zone with the
// Platform...ForTesting functions at the end. Every function may be called
// from any thread.
#pragma once

#include "platform/hresult.h"

typedef struct _TIME_ZONE_INFORMATION {
  // UTC = local time + Bias (minutes); plus StandardBias or DaylightBias
  // while standard or daylight time is in effect.
  LONG Bias;
  WCHAR StandardName[32];
  // When daylight time ends, as read on the clock just before. wYear 0: a
  // yearly rule, wDay = the wDayOfWeek's occurrence in wMonth (1..4, 5 =
  // last). wMonth 0: the zone has no daylight time.
  SYSTEMTIME StandardDate;
  LONG StandardBias;
  WCHAR DaylightName[32];
  // When daylight time starts, in the same form.
  SYSTEMTIME DaylightDate;
  LONG DaylightBias;
} TIME_ZONE_INFORMATION, *PTIME_ZONE_INFORMATION, *LPTIME_ZONE_INFORMATION;

#define TIME_ZONE_ID_UNKNOWN 0u
#define TIME_ZONE_ID_STANDARD 1u
#define TIME_ZONE_ID_DAYLIGHT 2u
#define TIME_ZONE_ID_INVALID 0xFFFFFFFFu

// ---- Counters --------------------------------------------------------------

// The monotonic clock in units of 1/QueryPerformanceFrequency seconds.
// Return TRUE; FALSE with ERROR_INVALID_PARAMETER for a null pointer.
PLATFORM_API BOOL QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);
// Always 10,000,000 (100 ns units), as on current versions of the platform.
PLATFORM_API BOOL QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);
// Milliseconds of the monotonic clock; the 32-bit forms wrap after 49.7 days.
PLATFORM_API DWORD GetTickCount();
PLATFORM_API ULONGLONG GetTickCount64();
PLATFORM_API DWORD timeGetTime();

// ---- Current time ----------------------------------------------------------

// The current time as UTC or as local time. Null pointers are ignored.
PLATFORM_API void GetSystemTime(LPSYSTEMTIME lpSystemTime);
PLATFORM_API void GetLocalTime(LPSYSTEMTIME lpSystemTime);
PLATFORM_API void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime);
PLATFORM_API void GetSystemTimePreciseAsFileTime(LPFILETIME lpSystemTimeAsFileTime);

// ---- Conversions -----------------------------------------------------------
// All return TRUE, or FALSE with ERROR_INVALID_PARAMETER for null pointers,
// out-of-range fields or results outside 0 <= FILETIME < 2^63; the output
// is then left unchanged.

// Any FILETIME below 2^63 (up to the year 30828).
PLATFORM_API BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime);
PLATFORM_API BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime);
// Shift by the offset in effect now, whatever the date converted (the
// platform's documented behaviour: a summer date converted in winter is off
// by the daylight difference). Use the Tz functions for the exact offset.
PLATFORM_API BOOL FileTimeToLocalFileTime(const FILETIME* lpFileTime, LPFILETIME lpLocalFileTime);
PLATFORM_API BOOL LocalFileTimeToFileTime(const FILETIME* lpLocalFileTime, LPFILETIME lpFileTime);
// -1, 0 or 1 as *lpFileTime1 is earlier than, equal to or later than
// *lpFileTime2.
PLATFORM_API LONG CompareFileTime(const FILETIME* lpFileTime1, const FILETIME* lpFileTime2);

// ---- Time zones ------------------------------------------------------------

// Describes the current time zone: its offsets, abbreviations and this
// year's changes between standard and daylight time as yearly rules. Returns
// TIME_ZONE_ID_STANDARD or TIME_ZONE_ID_DAYLIGHT for what is in effect now,
// TIME_ZONE_ID_UNKNOWN for a zone without daylight time, or
// TIME_ZONE_ID_INVALID with ERROR_INVALID_PARAMETER for a null pointer.
PLATFORM_API DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION lpTimeZoneInformation);

// UTC -> local time of lpTimeZoneInformation, with the offset in effect at
// that moment. Null zone: the current zone with its full history from the TZ
// database (or the test zone when one is set).
PLATFORM_API BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* lpTimeZoneInformation,
                                                  const SYSTEMTIME* lpUniversalTime, LPSYSTEMTIME lpLocalTime);
// Local time -> UTC. A local time that occurs twice (when clocks go back)
// is read as the first occurrence; one that never occurs (when clocks go
// forward) is read with the offset before the change, so 02:30 in a
// 02:00 -> 03:00 gap is 03:30 daylight time.
PLATFORM_API BOOL TzSpecificLocalTimeToSystemTime(const TIME_ZONE_INFORMATION* lpTimeZoneInformation,
                                                  const SYSTEMTIME* lpLocalTime, LPSYSTEMTIME lpUniversalTime);

// ---- For tests -------------------------------------------------------------

// A clock for tests. Each function receives `context`; a null function
// leaves that part on the real clock.
typedef struct PlatformTestClock {
  // The current time as FILETIME ticks (100 ns since 1601-01-01 UTC), below
  // 2^63. Read by GetSystemTime*, GetLocalTime, the local-time conversions
  // and GetTimeZoneInformation ("now").
  ULONGLONG (*systemTime)(void* context);
  // A monotonic count of 100 ns ticks from any start. Read by
  // QueryPerformanceCounter, GetTickCount*, timeGetTime.
  ULONGLONG (*monotonic)(void* context);
  void* context;
} PlatformTestClock;

// Installs a copy of *clock for the whole process (the context it points to
// must outlive its use); nullptr restores the real clock. Waits, Sleep and
// time-outs keep using real time.
PLATFORM_API void PlatformSetClockForTesting(const PlatformTestClock* clock);

// Makes *zone the current time zone for the whole process, with its yearly
// rules as the only history; nullptr restores the system's zone. Fails with
// FALSE and ERROR_INVALID_PARAMETER (keeping the previous zone) when a
// transition rule is malformed.
PLATFORM_API BOOL PlatformSetTimeZoneForTesting(const TIME_ZONE_INFORMATION* zone);
