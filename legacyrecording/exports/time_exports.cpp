// Recording times: a triple (year, day of the year from 1, seconds of the
// day), UTC unless a function says local. Normalising and differences are
// computed in closed form from day numbers, so no input makes them loop.
#include <cmath>
#include <cstdint>

#include "exports/exports.h"
#include "exports/void_number.h"
#include "platform/clock.h"

namespace sorv::legacy {

namespace {

// Turns a year and day into one running day number, so that carrying days across year ends is
// plain integer arithmetic. MakeValidTime moves whole days out of the seconds and converts the day
// number back; the two local-time conversions shift the seconds by the current bias and finish
// through it. The difference, DATE and SYSTEMTIME conversions work directly on their arguments and
// do not normalise them first.
constexpr double kDay = 86400.0;

// Rounds towards minus infinity where C++ division rounds towards zero: -1 / 4 is 0, but
// FloorDiv(-1, 4) is -1. Day numbers before year 0 depend on this.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool IsLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Days from 1 January of year 0 (proleptic Gregorian) to 1 January of year.
int64_t DaysBeforeYear(int64_t year) {
  return 365 * year + FloorDiv(year + 3, 4) - FloorDiv(year + 99, 100) + FloorDiv(year + 399, 400);
}

// The year and day of the year (from 1) of a day number of DaysBeforeYear.
void YearAndDay(int64_t dayNumber, int64_t* year, int64_t* yearDay) {
  // 400 years have 146097 days, so this estimate lands close to the year and the two loops only
  // correct it. Day number 110668 gives 302, and the second loop moves it to 303, which starts on
  // exactly that day.
  int64_t y = FloorDiv(dayNumber * 400, 146097);
  while (DaysBeforeYear(y) > dayNumber) --y;
  while (DaysBeforeYear(y + 1) <= dayNumber) ++y;
  *year = y;
  *yearDay = dayNumber - DaysBeforeYear(y) + 1;
}

bool FitsLong(int64_t value) { return value >= INT32_MIN && value <= INT32_MAX; }

// The bias of the moment of the call, in seconds: local time = UTC - bias.
double TimeZoneBiasSeconds() {
  // The API counts in minutes, hence the factor 60. A Bias of -60 with a DaylightBias of -60 gives
  // -7200 seconds while daylight time applies.
  TIME_ZONE_INFORMATION zone{};
  switch (GetTimeZoneInformation(&zone)) {
    case TIME_ZONE_ID_STANDARD:
      return (zone.Bias + zone.StandardBias) * 60.0;
    case TIME_ZONE_ID_DAYLIGHT:
      return (zone.Bias + zone.DaylightBias) * 60.0;
    default:
      return zone.Bias * 60.0;
  }
}

HRESULT ShiftAndNormalise(LONG* year, LONG* yearDay, double* time, double shift) {
  // Checked here as well as in MakeValidTime, because the shift writes through time first.
  if (year == nullptr || yearDay == nullptr || time == nullptr) return E_POINTER;
  *time += shift;
  return LegacyRecording::MakeValidTime(year, yearDay, time);
}

}  // namespace

}  // namespace sorv::legacy

using namespace sorv::legacy;

HRESULT STDAPICALLTYPE LegacyRecording::MakeValidTime(LONG* plYear, LONG* plYearDay, DOUBLE* pdTime) {
  if (plYear == nullptr || plYearDay == nullptr || pdTime == nullptr) return E_POINTER;
  double seconds = *pdTime;
  if (!std::isfinite(seconds)) return E_INVALIDARG;
  // floor, not truncation, so that negative seconds borrow a day: -1 becomes day -1 and 86399
  // seconds.
  double days = std::floor(seconds / kDay);
  // Keeps the later cast to int64_t and the multiplication by 400 in YearAndDay within range.
  if (std::fabs(days) > 4.0e9) return E_INVALIDARG;
  seconds -= days * kDay;
  // Rounding may leave the seconds just outside the day.
  if (seconds >= kDay) {
    // With -1e-20 seconds, floor gives day -1 and adding 86400 rounds to exactly 86400; this step
    // brings it back to 0 seconds of day 0.
    seconds -= kDay;
    days += 1;
  } else if (seconds < 0) {
    seconds += kDay;
    days -= 1;
  }
  // The day of the year may lie outside its year: day 0 of 2001 comes out as day 366 of 2000.
  const int64_t dayNumber = DaysBeforeYear(*plYear) + *plYearDay - 1 + static_cast<int64_t>(days);
  int64_t year = 0, yearDay = 0;
  YearAndDay(dayNumber, &year, &yearDay);
  // The last check comes before the first write, so a failing call leaves the caller's three
  // values as they were.
  if (!FitsLong(year)) return E_INVALIDARG;
  *plYear = static_cast<LONG>(year);
  *plYearDay = static_cast<LONG>(yearDay);
  *pdTime = seconds;
  return S_OK;
}

HRESULT STDAPICALLTYPE LegacyRecording::TimeDifference(LONG Year1, LONG Day1, DOUBLE Time1, LONG Year2, LONG Day2,
                                                       DOUBLE Time2, DOUBLE* Difference) {
  if (Difference == nullptr) return E_POINTER;
  // Both day numbers are one too high, since the days count from 1, and the subtraction cancels
  // that. Day 366 of 2000 minus day 1 of 2001 is -1 day.
  const int64_t days = (DaysBeforeYear(Year1) + Day1) - (DaysBeforeYear(Year2) + Day2);
  *Difference = (Time1 - Time2) + kDay * static_cast<double>(days);
  return S_OK;
}

// Before day zero an OLE date keeps its time of day as a magnitude, so the fraction is subtracted
// there: day -1 at 21600 seconds is -1.25.
HRESULT STDAPICALLTYPE LegacyRecording::RecordingTimeToDATE(LONG Year, LONG YearDay, DOUBLE Time, VARIANT_BOOL Local,
                                                            DATE* Date) {
  if (Date == nullptr) return E_POINTER;
  *Date = 0.0;
  if (Year < 0 || Year > 9999 || YearDay < 1 || YearDay > 366) return E_FAIL;
  const int64_t y = Year;
  // The quotients count leap years up to and including y, so a leap y takes its own leap day off
  // again. The constant sets zero at 30 December 1899: day 1 of 1900 gives 693960 + 1 - 693959 =
  // 2.
  const int64_t days = 365 * y + y / 4 - y / 100 + y / 400 + YearDay - (IsLeapYear(y) ? 1 : 0) - 693959;
  if (Local != VARIANT_FALSE) Time -= TimeZoneBiasSeconds();
  *Date = days < 0 ? days - Time / kDay : days + Time / kDay;
  return S_OK;
}

// The sign follows from local = UTC - bias. With a bias of -7200, 82800 seconds become 90000,
// which normalises to 3600 seconds of the next day.
HRESULT STDAPICALLTYPE LegacyRecording::RecordingTimeToLocalTime(LONG* Year, LONG* YearDay, DOUBLE* Time) {
  return ShiftAndNormalise(Year, YearDay, Time, -TimeZoneBiasSeconds());
}

HRESULT STDAPICALLTYPE LegacyRecording::LocalTimeToRecordingTime(LONG* Year, LONG* YearDay, DOUBLE* Time) {
  return ShiftAndNormalise(Year, YearDay, Time, TimeZoneBiasSeconds());
}

VARIANT_BOOL STDAPICALLTYPE LegacyRecording::IsVoidNumber(DOUBLE dValue) {
  // 0xFFFF as a 16-bit value is -1, the VARIANT_TRUE that COM callers expect.
  return IsVoidValue(dValue) ? static_cast<VARIANT_BOOL>(0xFFFF) : 0;
}

HRESULT STDAPICALLTYPE LegacyRecording::RecordingTimeToSystemTime(LONG Year, LONG YearDay, DOUBLE Time,
                                                            SYSTEMTIME* Result) {
  if (Result == nullptr) return E_POINTER;
  // Seconds must already lie within one day; MakeValidTime brings them there.
  if (!std::isfinite(Time) || Time < 0 || Time >= kDay) return E_INVALIDARG;
  static constexpr int kMonthEnds[12] = {31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
  const bool leap = IsLeapYear(Year);
  Result->wYear = static_cast<WORD>(Year);
  const int64_t s = static_cast<int64_t>(std::trunc(Time));
  Result->wHour = static_cast<WORD>(s / 3600);
  Result->wMinute = static_cast<WORD>((s % 3600) / 60);
  Result->wSecond = static_cast<WORD>(s % 60);
  // Cut off like the seconds, not rounded, so 1.9996 gives 1 second and 999 milliseconds and never
  // 1000.
  Result->wMilliseconds = static_cast<WORD>(static_cast<int64_t>(std::trunc(Time * 1000)) % 1000);
  for (int month = 0; month < 12; ++month) {
    // The leap day moves the month ends from February on, but the month starts only from March on.
    // Day 60 is therefore 29 February in a leap year and 1 March in others.
    const int end = kMonthEnds[month] + (leap && month >= 1 ? 1 : 0);
    if (YearDay <= end && YearDay >= 1) {
      const int before = month == 0 ? 0 : kMonthEnds[month - 1] + (leap && month >= 2 ? 1 : 0);
      Result->wMonth = static_cast<WORD>(month + 1);
      Result->wDay = static_cast<WORD>(YearDay - before);
      break;
    }
  }
  // Day numbers count from 1 January of year 0; 1 January 2000 was a
  // Saturday (6).
  const int64_t fromSaturday = DaysBeforeYear(Year) + YearDay - 1 - DaysBeforeYear(2000);
  // The remainder of a negative number is negative in C++, so 7 is added before the second
  // remainder. 1 January 1999 is 365 days earlier: -359 % 7 is -2, which becomes 5, a Friday.
  Result->wDayOfWeek = static_cast<WORD>(((fromSaturday + 6) % 7 + 7) % 7);
  return S_OK;
}
