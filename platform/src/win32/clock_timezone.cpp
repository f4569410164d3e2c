// Time zones: the system's zone from the TZ database (localtime_r and its
// tm_gmtoff), zones given as TIME_ZONE_INFORMATION rules, the zone tests
// install, and the conversions between UTC and local time.
//
// Everything reduces to one question, "what is the offset of local time from
// UTC at this instant?", answered by the database or by the rules; local ->
// UTC is solved from it.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "platform/utf.h"
#include "win32/clock_internal.h"
#include "win32/module_internal.h"

namespace platform::clock {
namespace {

// ---- Rules of a TIME_ZONE_INFORMATION ----

bool HasDaylightRules(const TIME_ZONE_INFORMATION& zone) {
  return zone.StandardDate.wMonth != 0 && zone.DaylightDate.wMonth != 0;
}

// The local time (ticks) at which a yearly rule fires in `year`; false for a
// malformed rule.
bool TransitionTicks(const SYSTEMTIME& rule, int64_t year, int64_t* ticks) {
  if (rule.wMonth < 1 || rule.wMonth > 12 || rule.wHour > 23 || rule.wMinute > 59 || rule.wSecond > 59 ||
      rule.wMilliseconds > 999) {
    return false;
  }
  int64_t days;
  if (rule.wYear != 0) {
    // A fixed date; used for the year asked about.
    if (rule.wDay < 1 || rule.wDay > DaysInMonth(year, rule.wMonth)) return false;
    days = DaysFromCivil(year, rule.wMonth, rule.wDay);
  } else {
    if (rule.wDayOfWeek > 6 || rule.wDay < 1 || rule.wDay > 5) return false;
    const int64_t first = DaysFromCivil(year, rule.wMonth, 1);
    int64_t day = 1 + (rule.wDayOfWeek - DayOfWeek(first) + 7) % 7 + 7 * (rule.wDay - 1);
    while (day > DaysInMonth(year, rule.wMonth)) day -= 7;  // 5 = the last one
    days = first + day - 1;
  }
  *ticks = days * kTicksPerDay + rule.wHour * 3600 * kTicksPerSecond + rule.wMinute * kTicksPerMinute +
           rule.wSecond * kTicksPerSecond + rule.wMilliseconds * kTicksPerMillisecond;
  return true;
}

bool ValidRules(const TIME_ZONE_INFORMATION& zone) {
  if (!HasDaylightRules(zone)) return true;
  int64_t ignored;
  const int64_t standardYear = zone.StandardDate.wYear ? zone.StandardDate.wYear : 2000;
  const int64_t daylightYear = zone.DaylightDate.wYear ? zone.DaylightDate.wYear : 2000;
  return TransitionTicks(zone.StandardDate, standardYear, &ignored) &&
         TransitionTicks(zone.DaylightDate, daylightYear, &ignored);
}

int64_t Minutes(int64_t minutes) { return minutes * kTicksPerMinute; }

// Whether daylight time is in effect at `utc` by valid rules.
bool InDaylight(const TIME_ZONE_INFORMATION& zone, int64_t utc) {
  if (!HasDaylightRules(zone)) return false;
  const int64_t standardOffset = Minutes(int64_t{zone.Bias} + zone.StandardBias);
  const int64_t daylightOffset = Minutes(int64_t{zone.Bias} + zone.DaylightBias);
  int64_t year = 0;
  unsigned month = 0, day = 0;
  CivilFromDays(FloorDiv(utc - standardOffset, kTicksPerDay), &year, &month, &day);
  int64_t start = 0, end = 0;
  if (!TransitionTicks(zone.DaylightDate, year, &start) || !TransitionTicks(zone.StandardDate, year, &end)) {
    return false;
  }
  start += standardOffset;  // read on the clock of standard time
  end += daylightOffset;    // read on the clock of daylight time
  if (start < end) return start <= utc && utc < end;
  return !(end <= utc && utc < start);  // southern hemisphere: daylight time spans the new year
}

// ---- The zone tests install ----

struct TestZone {
  std::mutex lock;
  TIME_ZONE_INFORMATION zone{};
  std::atomic<bool> active{false};
};

TestZone& Installed() {
  static TestZone* state = new TestZone;
  return *state;
}

std::optional<TIME_ZONE_INFORMATION> InstalledZone() {
  TestZone& state = Installed();
  if (!state.active.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard guard(state.lock);
  if (!state.active.load(std::memory_order_relaxed)) return std::nullopt;
  return state.zone;
}

// ---- The system's zone ----

// Offset of local time from UTC in seconds at a Unix time, from the TZ
// database; with `tm`, the broken-down local time.
int64_t SystemOffsetSeconds(time_t when, struct tm* out = nullptr) {
  struct tm local{};
  {
    // The C library's zone state is rewritten by tzset; readers and the
    // environment's writers take the same lock.
    std::lock_guard guard(platform::detail::EnvironmentMutex());
    if (!localtime_r(&when, &local)) return 0;
  }
  if (out) *out = local;
  return local.tm_gmtoff;
}

time_t ToUnixSeconds(int64_t ticks) { return static_cast<time_t>(FloorDiv(ticks - kUnixEpochTicks, kTicksPerSecond)); }

// A zone: rules, or the system's database when `rules` is empty.
struct Zone {
  std::optional<TIME_ZONE_INFORMATION> rules;

  // Offset of local time from UTC, in ticks, at the instant `utc`.
  int64_t OffsetAt(int64_t utc) const {
    if (rules) {
      const LONG bias = rules->Bias + (InDaylight(*rules, utc) ? rules->DaylightBias : rules->StandardBias);
      return -Minutes(bias);
    }
    return SystemOffsetSeconds(ToUnixSeconds(utc)) * kTicksPerSecond;
  }

  int64_t ToLocal(int64_t utc) const { return utc + OffsetAt(utc); }

  // The first reading of a repeated local time; the offset before the
  // change for a skipped one.
  int64_t ToUtc(int64_t local) const {
    const int64_t before = OffsetAt(local - kTicksPerDay);
    if (OffsetAt(local - before) == before) return local - before;
    const int64_t after = OffsetAt(local + kTicksPerDay);
    if (OffsetAt(local - after) == after) return local - after;
    return local - before;
  }
};

Zone CurrentZone() {
  Zone zone{InstalledZone()};
  if (!zone.rules) {
    std::lock_guard guard(platform::detail::EnvironmentMutex());
    tzset();  // pick up a changed TZ variable
  }
  return zone;
}

bool InFileTimeRange(int64_t ticks) { return ticks >= 0; }  // the top is guarded by the callers

// Adds a tick offset to a valid FILETIME value; false when the sum leaves
// 0..2^63-1.
bool Shift(uint64_t ticks, int64_t offset, int64_t* out) {
  int64_t sum = 0;
  if (__builtin_add_overflow(static_cast<int64_t>(ticks), offset, &sum) || !InFileTimeRange(sum)) return false;
  *out = sum;
  return true;
}

void CopyName(const char* name, WCHAR (&out)[32]) {
  std::memset(out, 0, sizeof(out));
  if (!name) return;
  std::u16string wide = ToUtf16(name);
  wide.resize(std::min<size_t>(wide.size(), 31));
  std::memcpy(out, wide.data(), wide.size() * sizeof(WCHAR));
}

// A yearly rule (wYear 0) for a change at Unix time `when`, as read on the
// clock just before it (UTC + `offsetBefore` seconds).
SYSTEMTIME RuleFor(time_t when, int64_t offsetBefore) {
  const int64_t localTicks = kUnixEpochTicks + (static_cast<int64_t>(when) + offsetBefore) * kTicksPerSecond;
  SYSTEMTIME date{};
  TicksToSystemTime(localTicks, &date);
  const int daysInMonth = DaysInMonth(date.wYear, date.wMonth);
  date.wDay = date.wDay + 7 > daysInMonth ? 5 : (date.wDay - 1) / 7 + 1;
  date.wYear = 0;
  date.wMilliseconds = 0;
  return date;
}

// The first second at or after `low` whose offset differs from the offset at
// `low`, given that the offset at `high` does.
time_t FindChange(time_t low, time_t high) {
  const int64_t offset = SystemOffsetSeconds(low);
  while (high - low > 1) {
    const time_t middle = low + (high - low) / 2;
    if (SystemOffsetSeconds(middle) == offset) {
      low = middle;
    } else {
      high = middle;
    }
  }
  return high;
}

// Describes the system's zone in the year of `now` (UTC ticks).
DWORD SystemZoneInformation(int64_t now, TIME_ZONE_INFORMATION* info) {
  std::memset(info, 0, sizeof(*info));
  const time_t nowSeconds = ToUnixSeconds(now);
  struct tm local{};
  const int64_t nowOffset = SystemOffsetSeconds(nowSeconds, &local);
  const int64_t year = local.tm_year + 1900;
  const time_t yearStart =
      static_cast<time_t>((DaysFromCivil(year, 1, 1) * kTicksPerDay - kUnixEpochTicks) / kTicksPerSecond);
  const time_t yearEnd =
      static_cast<time_t>((DaysFromCivil(year + 1, 1, 1) * kTicksPerDay - kUnixEpochTicks) / kTicksPerSecond);

  // The two offsets of the year: standard is the smaller, daylight the larger
  // (whatever tm_isdst says: some zones mark their winter time as daylight).
  int64_t low = nowOffset, high = nowOffset;
  struct tm lowTm = local, highTm = local;
  for (time_t t = yearStart; t < yearEnd; t += 86'400) {
    struct tm sample{};
    const int64_t offset = SystemOffsetSeconds(t, &sample);
    if (offset < low) low = offset, lowTm = sample;
    if (offset > high) high = offset, highTm = sample;
  }
  info->Bias = static_cast<LONG>(-low / 60);
  CopyName(lowTm.tm_zone, info->StandardName);
  if (low == high) return TIME_ZONE_ID_UNKNOWN;

  bool haveStart = false, haveEnd = false;
  int64_t previous = SystemOffsetSeconds(yearStart);
  for (time_t t = yearStart; t < yearEnd && !(haveStart && haveEnd); t += 86'400) {
    const int64_t next = SystemOffsetSeconds(t + 86'400);
    if (next != previous) {
      const time_t change = FindChange(t, t + 86'400);
      if (next == high && !haveStart) {
        info->DaylightDate = RuleFor(change, previous);
        haveStart = true;
      } else if (previous == high && !haveEnd) {
        info->StandardDate = RuleFor(change, previous);
        haveEnd = true;
      }
    }
    previous = next;
  }
  if (!haveStart || !haveEnd) {
    // Daylight time began or ended for good this year: no yearly rule fits.
    info->Bias = static_cast<LONG>(-nowOffset / 60);
    info->StandardDate = SYSTEMTIME{};
    info->DaylightDate = SYSTEMTIME{};
    CopyName(local.tm_zone, info->StandardName);
    return TIME_ZONE_ID_UNKNOWN;
  }
  CopyName(highTm.tm_zone, info->DaylightName);
  info->DaylightBias = static_cast<LONG>(-(high - low) / 60);
  return nowOffset == high ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}

bool Fail() {
  SetLastError(ERROR_INVALID_PARAMETER);
  return false;
}

}  // namespace
}  // namespace platform::clock

using namespace platform::clock;

BOOL PlatformSetTimeZoneForTesting(const TIME_ZONE_INFORMATION* zone) {
  if (zone && !ValidRules(*zone)) return Fail();
  TestZone& state = Installed();
  std::lock_guard guard(state.lock);
  state.zone = zone ? *zone : TIME_ZONE_INFORMATION{};
  state.active.store(zone != nullptr, std::memory_order_release);
  return TRUE;
}

DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION lpTimeZoneInformation) {
  if (!lpTimeZoneInformation) {
    Fail();
    return TIME_ZONE_ID_INVALID;
  }
  const int64_t now = NowTicks();
  Zone zone = CurrentZone();
  if (!zone.rules) return SystemZoneInformation(now, lpTimeZoneInformation);
  *lpTimeZoneInformation = *zone.rules;
  if (!HasDaylightRules(*zone.rules)) return TIME_ZONE_ID_UNKNOWN;
  return InDaylight(*zone.rules, now) ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}

void GetLocalTime(LPSYSTEMTIME lpSystemTime) {
  if (!lpSystemTime) return;
  const int64_t now = NowTicks();
  int64_t local = CurrentZone().ToLocal(now);
  if (local < 0) local = 0;
  if (static_cast<uint64_t>(local) > kMaxFileTime) local = static_cast<int64_t>(kMaxFileTime);
  TicksToSystemTime(local, lpSystemTime);
}

BOOL FileTimeToLocalFileTime(const FILETIME* lpFileTime, LPFILETIME lpLocalFileTime) {
  if (!lpFileTime || !lpLocalFileTime) return Fail();
  const uint64_t ticks = FromFileTime(*lpFileTime);
  int64_t local = 0;
  if (ticks > kMaxFileTime || !Shift(ticks, CurrentZone().OffsetAt(NowTicks()), &local)) return Fail();
  *lpLocalFileTime = ToFileTime(local);
  return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME* lpLocalFileTime, LPFILETIME lpFileTime) {
  if (!lpLocalFileTime || !lpFileTime) return Fail();
  const uint64_t ticks = FromFileTime(*lpLocalFileTime);
  int64_t utc = 0;
  if (ticks > kMaxFileTime || !Shift(ticks, -CurrentZone().OffsetAt(NowTicks()), &utc)) return Fail();
  *lpFileTime = ToFileTime(utc);
  return TRUE;
}

namespace {

// The zone a Tz... function names: the given rules, or the current zone.
bool ZoneFor(const TIME_ZONE_INFORMATION* given, Zone* zone) {
  if (!given) {
    *zone = CurrentZone();
    return true;
  }
  if (!ValidRules(*given)) return false;
  zone->rules = *given;
  return true;
}

}  // namespace

BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* lpTimeZoneInformation,
                                     const SYSTEMTIME* lpUniversalTime, LPSYSTEMTIME lpLocalTime) {
  int64_t utc = 0, local = 0;
  Zone zone;
  if (!lpUniversalTime || !lpLocalTime || !SystemTimeToTicks(*lpUniversalTime, &utc) ||
      !ZoneFor(lpTimeZoneInformation, &zone) || !Shift(utc, zone.OffsetAt(utc), &local)) {
    return Fail();
  }
  TicksToSystemTime(local, lpLocalTime);
  return TRUE;
}

BOOL TzSpecificLocalTimeToSystemTime(const TIME_ZONE_INFORMATION* lpTimeZoneInformation, const SYSTEMTIME* lpLocalTime,
                                     LPSYSTEMTIME lpUniversalTime) {
  int64_t local = 0;
  Zone zone;
  if (!lpLocalTime || !lpUniversalTime || !SystemTimeToTicks(*lpLocalTime, &local) ||
      !ZoneFor(lpTimeZoneInformation, &zone)) {
    return Fail();
  }
  const int64_t utc = zone.ToUtc(local);
  if (!InFileTimeRange(utc)) return Fail();
  TicksToSystemTime(utc, lpUniversalTime);
  return TRUE;
}
