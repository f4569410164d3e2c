// Time zones: rules given as TIME_ZONE_INFORMATION, the test zone, and the
// system's zone from the TZ database (driven by the TZ variable, so the
// machine's own zone never matters).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "platform/clock.h"
#include "testing/platform_values.h"

namespace {

using sorv::testing::SystemTime;

// A yearly rule: the `week`th (5 = last) `dayOfWeek` of `month` at hour:minute.
SYSTEMTIME Rule(WORD month, WORD week, WORD dayOfWeek, WORD hour, WORD minute = 0) {
  // The year stays 0, which marks a rule that recurs yearly instead of a single date. In that form
  // wDay holds the week of the month, not a day.
  SYSTEMTIME t{};
  t.wMonth = month;
  t.wDay = week;
  t.wDayOfWeek = dayOfWeek;
  t.wHour = hour;
  t.wMinute = minute;
  return t;
}

// Offsets are minutes to add to local time to get UTC, and daylightBias is added on top: 300 and
// -60 give 240, or UTC-4. Daylight start comes before standard start; both have the same type, so
// swapping them would still compile.
TIME_ZONE_INFORMATION Zone(LONG bias, LONG daylightBias, SYSTEMTIME daylightDate, SYSTEMTIME standardDate) {
  TIME_ZONE_INFORMATION zone{};
  zone.Bias = bias;
  zone.DaylightBias = daylightBias;
  zone.DaylightDate = daylightDate;
  zone.StandardDate = standardDate;
  return zone;
}

// US Eastern: second Sunday of March 02:00 to first Sunday of November 02:00.
const TIME_ZONE_INFORMATION kEastern = Zone(300, -60, Rule(3, 2, 0, 2), Rule(11, 1, 0, 2));
// Central Europe: last Sunday of March 02:00 to last Sunday of October 03:00.
const TIME_ZONE_INFORMATION kCentral = Zone(-60, -60, Rule(3, 5, 0, 2), Rule(10, 5, 0, 3));
// Sydney: daylight time from the first Sunday of October to the first Sunday of April.
const TIME_ZONE_INFORMATION kSydney = Zone(-600, -60, Rule(10, 1, 0, 2), Rule(4, 1, 0, 3));

// Fixed-width text lets a whole time be compared and printed as one string. The day of the week is
// left out, so these comparisons do not cover it.
std::string Text(const SYSTEMTIME& t) {
  // With all seven fields at the WORD maximum of 65535 the text has 41 characters, so it fits.
  char buffer[64];
  snprintf(buffer, sizeof(buffer), "%04u-%02u-%02u %02u:%02u:%02u.%03u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
           t.wSecond, t.wMilliseconds);
  return buffer;
}

// Turns a refused conversion into "failed", so refusals can be expected in the same way as
// results. A null zone means the current one.
std::string ToLocal(const TIME_ZONE_INFORMATION* zone, const SYSTEMTIME& utc) {
  SYSTEMTIME local{};
  if (!SystemTimeToTzSpecificLocalTime(zone, &utc, &local)) return "failed";
  return Text(local);
}

// The opposite direction of ToLocal, with the same handling of failure and of a null zone.
std::string ToUtc(const TIME_ZONE_INFORMATION* zone, const SYSTEMTIME& local) {
  SYSTEMTIME utc{};
  if (!TzSpecificLocalTimeToSystemTime(zone, &local, &utc)) return "failed";
  return Text(utc);
}

// One expected pair: a UTC time and the text ToLocal should produce for it.
struct Conversion {
  SYSTEMTIME utc;
  const char* local;
};

void ExpectConversions(const TIME_ZONE_INFORMATION* zone, std::initializer_list<Conversion> cases) {
  for (const Conversion& c : cases) {
    // The UTC input is printed on failure, because the cases of a table share this one line.
    EXPECT_EQ(c.local, ToLocal(zone, c.utc)) << Text(c.utc);
  }
}

// Shared by the explicit zone, the test zone and the system zone, which must agree on the same
// results. Pass null to check whichever zone is current.
void ExpectEasternRules(const TIME_ZONE_INFORMATION* zone) {
  // The table probes both sides of each change. On 10 March 07:00 UTC would be 02:00 standard
  // time, so the clock shows 03:00; on 3 November 06:00 UTC would be 02:00 daylight time, so it
  // shows 01:00 again.
  ExpectConversions(zone, {
                              {SystemTime(2024, 1, 15, 12), "2024-01-15 07:00:00.000"},
                              {SystemTime(2024, 3, 10, 6, 59, 59, 999), "2024-03-10 01:59:59.999"},
                              {SystemTime(2024, 3, 10, 7), "2024-03-10 03:00:00.000"},
                              {SystemTime(2024, 7, 1, 12), "2024-07-01 08:00:00.000"},
                              {SystemTime(2024, 11, 3, 5, 59, 59), "2024-11-03 01:59:59.000"},
                              {SystemTime(2024, 11, 3, 6), "2024-11-03 01:00:00.000"},
                              {SystemTime(2024, 1, 1, 3), "2023-12-31 22:00:00.000"},
                              {SystemTime(2023, 3, 12, 7), "2023-03-12 03:00:00.000"},  // other years follow the rule
                          });
  // 01:30 on the day clocks go back happens twice: the first is meant.
  EXPECT_EQ("2024-11-03 05:30:00.000", ToUtc(zone, SystemTime(2024, 11, 3, 1, 30)));
  // 02:30 on the day clocks go forward never happens: read as standard time.
  EXPECT_EQ("2024-03-10 07:30:00.000", ToUtc(zone, SystemTime(2024, 3, 10, 2, 30)));
  // Away from the changes the offset is plain: four hours in summer, five in winter.
  EXPECT_EQ("2024-07-01 12:00:00.000", ToUtc(zone, SystemTime(2024, 7, 1, 8)));
  EXPECT_EQ("2024-01-15 12:00:00.000", ToUtc(zone, SystemTime(2024, 1, 15, 7)));
}

class TimeZone : public ::testing::Test {
 protected:
  void SetUp() override {
    // An unset TZ leaves savedTz_ empty, which differs from TZ set to an empty string. TearDown
    // needs the difference to restore the right state.
    if (const char* tz = getenv("TZ")) savedTz_ = tz;
  }
  void TearDown() override {
    // The installed clock points at now_, so it has to go before the fixture does.
    PlatformSetClockForTesting(nullptr);
    PlatformSetTimeZoneForTesting(nullptr);
    if (savedTz_) {
      setenv("TZ", savedTz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The C library caches the zone, so it must read the restored variable again.
    tzset();
  }

  // Fixes "now" for the system-time and time-zone functions.
  void SetNow(const SYSTEMTIME& utc) {
    FILETIME ft{};
    ASSERT_TRUE(SystemTimeToFileTime(&utc, &ft));
    // Kept in a member because the clock reads it through a pointer long after this method
    // returns. A later SetNow overwrites it.
    now_ = (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
    // The monotonic part stays null, so the tick counters keep running on the real clock.
    PlatformTestClock clock{};
    clock.systemTime = [](void* c) -> ULONGLONG { return *static_cast<uint64_t*>(c); };
    clock.context = &now_;
    PlatformSetClockForTesting(&clock);
  }

  void SetSystemZone(const char* tz) {
    // The variable must be set before tzset, which reads it.
    setenv("TZ", tz, 1);
    tzset();
  }

  std::optional<std::string> savedTz_;
  // The fixed time as FILETIME ticks since 1601.
  uint64_t now_ = 0;
};

TEST_F(TimeZone, ExplicitRulesNorthernHemisphere) {
  ExpectEasternRules(&kEastern);
  // Both changes fall at 01:00 UTC. The October rule says 03:00 because it is read on the daylight
  // clock: 03:00 at UTC+2 is 01:00 UTC, and the clock then shows 02:00.
  ExpectConversions(&kCentral, {
                                   {SystemTime(2024, 3, 31, 0, 59), "2024-03-31 01:59:00.000"},
                                   {SystemTime(2024, 3, 31, 1), "2024-03-31 03:00:00.000"},
                                   {SystemTime(2024, 10, 27, 0, 59), "2024-10-27 02:59:00.000"},
                                   {SystemTime(2024, 10, 27, 1), "2024-10-27 02:00:00.000"},
                                   {SystemTime(2021, 3, 28, 1), "2021-03-28 03:00:00.000"},  // last Sunday is the 28th
                               });
}

TEST_F(TimeZone, ExplicitRulesSouthernHemisphere) {
  // Daylight time starts in October and ends in April, so it spans the new year and January is at
  // UTC+11. On 6 April 16:00 UTC would be 03:00 daylight time the next morning, and the clock goes
  // back to 02:00.
  ExpectConversions(&kSydney, {
                                  {SystemTime(2024, 1, 15), "2024-01-15 11:00:00.000"},
                                  {SystemTime(2024, 4, 6, 15, 59), "2024-04-07 02:59:00.000"},
                                  {SystemTime(2024, 4, 6, 16), "2024-04-07 02:00:00.000"},
                                  {SystemTime(2024, 7, 15), "2024-07-15 10:00:00.000"},
                                  {SystemTime(2024, 10, 5, 15, 59), "2024-10-06 01:59:00.000"},
                                  {SystemTime(2024, 10, 5, 16), "2024-10-06 03:00:00.000"},
                                  {SystemTime(2024, 12, 31, 13), "2025-01-01 00:00:00.000"},
                              });
  EXPECT_EQ("2024-01-14 13:00:00.000", ToUtc(&kSydney, SystemTime(2024, 1, 15)));
}

TEST_F(TimeZone, FixedOffsetAndRangeLimits) {
  // Both rule dates keep month 0, which means the zone has no daylight time and Bias applies all
  // year.
  TIME_ZONE_INFORMATION fixed{};
  fixed.Bias = -345;  // UTC+5:45
  ExpectConversions(&fixed, {{SystemTime(2024, 6, 1, 18, 15), "2024-06-02 00:00:00.000"}});
  EXPECT_EQ("2024-06-01 18:15:00.000", ToUtc(&fixed, SystemTime(2024, 6, 2)));
  // Results before 1601 do not exist.
  EXPECT_EQ("failed", ToUtc(&fixed, SystemTime(1601, 1, 1, 1)));
  fixed.Bias = 60;
  // One hour behind UTC, the first moment of 1601 would fall in 1600, so this direction has the
  // same lower limit.
  EXPECT_EQ("failed", ToLocal(&fixed, SystemTime(1601, 1, 1)));
}

TEST_F(TimeZone, MalformedRulesAreRejected) {
  // Each zone has one bad field in one of its two rules; the rest is valid, so a refusal can be
  // traced to that field.
  const TIME_ZONE_INFORMATION bad[] = {
      Zone(0, -60, Rule(13, 1, 0, 2), Rule(10, 5, 0, 3)),  // month
      Zone(0, -60, Rule(3, 6, 0, 2), Rule(10, 5, 0, 3)),   // week
      Zone(0, -60, Rule(3, 0, 0, 2), Rule(10, 5, 0, 3)),
      Zone(0, -60, Rule(3, 5, 7, 2), Rule(10, 5, 0, 3)),   // day of week
      Zone(0, -60, Rule(3, 5, 0, 24), Rule(10, 5, 0, 3)),  // hour
      Zone(0, -60, Rule(3, 5, 0, 2), Rule(10, 5, 0, 3, 60)),
  };
  for (const TIME_ZONE_INFORMATION& zone : bad) {
    // A recognisable year, to show that neither failed call writes its output.
    SYSTEMTIME out = SystemTime(1999, 1, 1);
    SYSTEMTIME in = SystemTime(2024, 1, 1);
    SetLastError(0);
    EXPECT_FALSE(SystemTimeToTzSpecificLocalTime(&zone, &in, &out));
    EXPECT_EQ(DWORD{ERROR_INVALID_PARAMETER}, GetLastError());
    EXPECT_FALSE(TzSpecificLocalTimeToSystemTime(&zone, &in, &out));
    EXPECT_EQ(1999, out.wYear);
    // The test zone is checked when it is set, so a bad rule cannot become the current zone.
    EXPECT_FALSE(PlatformSetTimeZoneForTesting(&zone));
  }
  // A bad time is rejected as well.
  SYSTEMTIME out{}, in = SystemTime(2024, 2, 30);
  // The zone is good here, so the refusal comes from 30 February.
  EXPECT_FALSE(SystemTimeToTzSpecificLocalTime(&kEastern, &in, &out));
  EXPECT_FALSE(TzSpecificLocalTimeToSystemTime(&kEastern, &in, &out));
  EXPECT_EQ(TIME_ZONE_ID_INVALID, GetTimeZoneInformation(nullptr));
}

TEST_F(TimeZone, TestZoneIsTheCurrentZone) {
  SetSystemZone("UTC0");  // the test zone must win over the system's
  ASSERT_TRUE(PlatformSetTimeZoneForTesting(&kEastern));
  // A null zone now has to give the Eastern results, which the UTC system zone could not.
  ExpectEasternRules(nullptr);

  TIME_ZONE_INFORMATION info{};
  // The status and the local time depend on the current moment, so fix it in summer here and in
  // winter below.
  SetNow(SystemTime(2024, 7, 1, 12));
  EXPECT_EQ(TIME_ZONE_ID_DAYLIGHT, GetTimeZoneInformation(&info));
  EXPECT_EQ(300, info.Bias);
  EXPECT_EQ(-60, info.DaylightBias);
  SYSTEMTIME local{};
  GetLocalTime(&local);
  EXPECT_EQ("2024-07-01 08:00:00.000", Text(local));

  SetNow(SystemTime(2024, 1, 15, 12));
  EXPECT_EQ(TIME_ZONE_ID_STANDARD, GetTimeZoneInformation(&info));
  GetLocalTime(&local);
  EXPECT_EQ("2024-01-15 07:00:00.000", Text(local));

  TIME_ZONE_INFORMATION fixed{};
  fixed.Bias = -120;
  ASSERT_TRUE(PlatformSetTimeZoneForTesting(&fixed));
  // Without daylight rules the answer is "unknown", although the offset itself is known and
  // reported in Bias.
  EXPECT_EQ(TIME_ZONE_ID_UNKNOWN, GetTimeZoneInformation(&info));
  EXPECT_EQ(-120, info.Bias);
}

TEST_F(TimeZone, LocalFileTimeUsesTheOffsetInEffectNow) {
  ASSERT_TRUE(PlatformSetTimeZoneForTesting(&kEastern));
  SYSTEMTIME winter = SystemTime(2024, 1, 15, 12);
  FILETIME utc{}, local{}, back{};
  ASSERT_TRUE(SystemTimeToFileTime(&winter, &utc));

  SetNow(SystemTime(2024, 7, 1));  // summer: UTC-4 applies to every date
  ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
  SYSTEMTIME st{};
  ASSERT_TRUE(FileTimeToSystemTime(&local, &st));
  // Noon UTC becomes 08:00 with July's four hours. The conversion that follows the date's own rule
  // would give 07:00 for this January day.
  EXPECT_EQ("2024-01-15 08:00:00.000", Text(st));
  // The round trip works because "now" has not moved. Between two calls with different offsets the
  // result would be an hour off.
  ASSERT_TRUE(LocalFileTimeToFileTime(&local, &back));
  EXPECT_EQ(0, CompareFileTime(&utc, &back));

  SetNow(SystemTime(2024, 12, 1));  // winter: UTC-5
  ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
  ASSERT_TRUE(FileTimeToSystemTime(&local, &st));
  EXPECT_EQ("2024-01-15 07:00:00.000", Text(st));

  // Out of range either way.
  FILETIME zero{0, 0}, top{0xFFFFFFFFu, 0x7FFFFFFFu}, out{};
  SetLastError(0);
  // Time zero is the start of 1601, and going to local time takes five hours off it.
  EXPECT_FALSE(FileTimeToLocalFileTime(&zero, &out));
  EXPECT_EQ(DWORD{ERROR_INVALID_PARAMETER}, GetLastError());
  // The opposite limit: five hours are added to the largest accepted value.
  EXPECT_FALSE(LocalFileTimeToFileTime(&top, &out));
  FILETIME negative{0, 0x80000000u};
  // With the top bit set the value is already out of range before an offset is applied.
  EXPECT_FALSE(FileTimeToLocalFileTime(&negative, &out));
  EXPECT_FALSE(FileTimeToLocalFileTime(nullptr, &out));
}

TEST_F(TimeZone, SystemZoneFromPosixRules) {
  // POSIX form: five hours behind UTC, daylight time from the second Sunday of March to the first
  // Sunday of November. M3.2.0 is month, week and weekday. Changes without a time happen at 02:00,
  // and daylight time is one hour ahead by default.
  SetSystemZone("EST5EDT,M3.2.0,M11.1.0");
  SetNow(SystemTime(2024, 7, 1, 12));
  TIME_ZONE_INFORMATION info{};
  ASSERT_EQ(TIME_ZONE_ID_DAYLIGHT, GetTimeZoneInformation(&info));
  EXPECT_EQ(300, info.Bias);
  EXPECT_EQ(0, info.StandardBias);
  EXPECT_EQ(-60, info.DaylightBias);
  // Wrapping the array in a string compares characters, not addresses.
  EXPECT_EQ(u"EST", std::u16string(info.StandardName));
  EXPECT_EQ(u"EDT", std::u16string(info.DaylightName));
  const SYSTEMTIME& on = info.DaylightDate;
  // Joined into one text, this also checks that the year is 0 and that wDay holds week 2, as a
  // yearly rule needs.
  EXPECT_EQ("0-3-2 dow0 2:00", std::to_string(on.wYear) + "-" + std::to_string(on.wMonth) + "-" +
                                   std::to_string(on.wDay) + " dow" + std::to_string(on.wDayOfWeek) + " " +
                                   std::to_string(on.wHour) + ":" + (on.wMinute < 10 ? "0" : "") +
                                   std::to_string(on.wMinute));
  const SYSTEMTIME& off = info.StandardDate;
  EXPECT_EQ(11, off.wMonth);
  EXPECT_EQ(1, off.wDay);
  EXPECT_EQ(0, off.wDayOfWeek);
  EXPECT_EQ(2, off.wHour);

  // The description is a working zone of its own.
  ExpectEasternRules(&info);
  // And the system zone itself converts the same way.
  ExpectEasternRules(nullptr);
  SYSTEMTIME local{};
  GetLocalTime(&local);
  EXPECT_EQ("2024-07-01 08:00:00.000", Text(local));

  SetNow(SystemTime(2024, 1, 15));
  EXPECT_EQ(TIME_ZONE_ID_STANDARD, GetTimeZoneInformation(&info));
}

TEST_F(TimeZone, SystemZonesWithoutDaylightTime) {
  struct Case {
    const char* tz;
    LONG bias;
    const char16_t* name;
  } cases[] = {{"UTC0", 0, u"UTC"}, {"<+0530>-5:30", -330, u"+0530"}, {"<-03>3", 180, u"-03"}};
  // July, when a zone with northern daylight rules would report daylight time.
  SetNow(SystemTime(2024, 7, 1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    SetSystemZone(c.tz);
    TIME_ZONE_INFORMATION info{};
    EXPECT_EQ(TIME_ZONE_ID_UNKNOWN, GetTimeZoneInformation(&info));
    // POSIX offsets have the same sign as Bias, so -5:30 is -(5 * 60 + 30) = -330 and 3 is 180.
    // The angle brackets allow digits and signs in a name and are not part of it.
    EXPECT_EQ(c.bias, info.Bias);
    EXPECT_EQ(c.name, std::u16string(info.StandardName));
    // Month 0 in both dates says that there are no changes.
    EXPECT_EQ(0, info.StandardDate.wMonth);
    EXPECT_EQ(0, info.DaylightDate.wMonth);
  }
}

TEST_F(TimeZone, SystemZoneSouthernHemisphere) {
  // The /3 moves the April change to 03:00; the October one has no time and stays at the default
  // 02:00.
  SetSystemZone("AEST-10AEDT,M10.1.0,M4.1.0/3");
  SetNow(SystemTime(2024, 1, 15));
  TIME_ZONE_INFORMATION info{};
  // January is summer here, so daylight time is in effect at the start of the year.
  ASSERT_EQ(TIME_ZONE_ID_DAYLIGHT, GetTimeZoneInformation(&info));
  EXPECT_EQ(-600, info.Bias);
  EXPECT_EQ(-60, info.DaylightBias);
  EXPECT_EQ(10, info.DaylightDate.wMonth);
  EXPECT_EQ(1, info.DaylightDate.wDay);
  EXPECT_EQ(2, info.DaylightDate.wHour);
  EXPECT_EQ(4, info.StandardDate.wMonth);
  EXPECT_EQ(1, info.StandardDate.wDay);
  EXPECT_EQ(3, info.StandardDate.wHour);  // read on the daylight clock
  SetNow(SystemTime(2024, 7, 15));
  EXPECT_EQ(TIME_ZONE_ID_STANDARD, GetTimeZoneInformation(&info));
}

TEST_F(TimeZone, SystemZoneWhoseWinterTimeIsMarkedDaylight) {
  // Irish time in the TZ database: summer time is "standard", winter is a
  // negative daylight saving. The platform describes it the other way round.
  SetSystemZone("IST-1GMT0,M10.5.0,M3.5.0/1");
  SetNow(SystemTime(2024, 7, 1));
  TIME_ZONE_INFORMATION info{};
  // The string calls the winter time daylight, yet July must be reported as daylight, with the
  // smaller offset, GMT, as the base.
  ASSERT_EQ(TIME_ZONE_ID_DAYLIGHT, GetTimeZoneInformation(&info));
  EXPECT_EQ(0, info.Bias);
  EXPECT_EQ(-60, info.DaylightBias);
  EXPECT_EQ(u"GMT", std::u16string(info.StandardName));
  EXPECT_EQ(u"IST", std::u16string(info.DaylightName));
  // This is the end rule of the string: the last Sunday of March at 01:00, read on the GMT clock
  // in use until then.
  EXPECT_EQ(3, info.DaylightDate.wMonth);
  EXPECT_EQ(5, info.DaylightDate.wDay);
  EXPECT_EQ(1, info.DaylightDate.wHour);
  EXPECT_EQ(10, info.StandardDate.wMonth);
  EXPECT_EQ(5, info.StandardDate.wDay);
  // The string's start rule gives no time, so 02:00 applies, read on the summer clock that is
  // ending.
  EXPECT_EQ(2, info.StandardDate.wHour);
  SetNow(SystemTime(2024, 12, 1));
  EXPECT_EQ(TIME_ZONE_ID_STANDARD, GetTimeZoneInformation(&info));
}

TEST_F(TimeZone, SystemZoneKeepsItsHistory) {
  // Berlin kept no daylight time from 1950 to 1979; its rules today would
  // give summer 1975 UTC+2.
  if (access("/usr/share/zoneinfo/Europe/Berlin", R_OK) != 0) GTEST_SKIP() << "no TZ database installed";
  SetSystemZone("Europe/Berlin");
  // One hour ahead in 1975 and two in 2024, both in July. One pair of yearly rules cannot express
  // this, so a null zone must consult the database for the year asked about.
  EXPECT_EQ("1975-07-01 13:00:00.000", ToLocal(nullptr, SystemTime(1975, 7, 1, 12)));
  EXPECT_EQ("2024-07-01 14:00:00.000", ToLocal(nullptr, SystemTime(2024, 7, 1, 12)));
  // The way back must use the offset of 1975 too; today's rules would give 11:00.
  EXPECT_EQ("1975-07-01 12:00:00.000", ToUtc(nullptr, SystemTime(1975, 7, 1, 13)));
}

}  // namespace
