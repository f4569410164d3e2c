/*
 * Checks the conversion between a double date and SYSTEMTIME in both directions. The whole part of
 * the date counts days from 1899-12-30 and the fraction is the time of day, which runs forward
 * even when the date is negative. Reading a date rounds to the millisecond and may carry into the
 * next day, while writing one drops the milliseconds. The limits are the years 100 and 9999, and
 * both calls report failure through their return value.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "platform/oleauto.h"
#include "testing/platform_values.h"

namespace {

using sorv::testing::SystemTime;

// Leaves out wDayOfWeek, which RoundTrips compares on its own. The date serves only to label a
// failure.
void ExpectSame(const SYSTEMTIME& want, const SYSTEMTIME& got, double date) {
  EXPECT_EQ(want.wYear, got.wYear) << date;
  EXPECT_EQ(want.wMonth, got.wMonth) << date;
  EXPECT_EQ(want.wDay, got.wDay) << date;
  EXPECT_EQ(want.wHour, got.wHour) << date;
  EXPECT_EQ(want.wMinute, got.wMinute) << date;
  EXPECT_EQ(want.wSecond, got.wSecond) << date;
  EXPECT_EQ(want.wMilliseconds, got.wMilliseconds) << date;
}

TEST(VarTime, RoundTrips) {
  // 36526.75 is 2000-01-01 plus three quarters of 24 hours, so 18:00. -1.25 is day -1, 1899-12-29,
  // plus a quarter of a day, so 06:00. The last two rows are the last and first valid days.
  const struct {
    double date;
    SYSTEMTIME time;
    WORD dayOfWeek;  // Sunday = 0
  } cases[] = {
      {0.0, SystemTime(1899, 12, 30), 6},        {0.5, SystemTime(1899, 12, 30, 12), 6},
      {2.0, SystemTime(1900, 1, 1), 1},          {36526.0, SystemTime(2000, 1, 1), 6},
      {36526.75, SystemTime(2000, 1, 1, 18), 6}, {-1.0, SystemTime(1899, 12, 29), 5},
      {-1.5, SystemTime(1899, 12, 29, 12), 5},   {-1.25, SystemTime(1899, 12, 29, 6), 5},
      {45292.0, SystemTime(2024, 1, 1), 1},      {2958465.0, SystemTime(9999, 12, 31), 5},
      {-657434.0, SystemTime(100, 1, 1), 5},
  };
  for (const auto& c : cases) {
    SYSTEMTIME got = {};
    ASSERT_TRUE(VariantTimeToSystemTime(c.date, &got)) << c.date;
    ExpectSame(c.time, got, c.date);
    EXPECT_EQ(c.dayOfWeek, got.wDayOfWeek) << c.date;
    SYSTEMTIME in = c.time;
    double back = 0;
    ASSERT_TRUE(SystemTimeToVariantTime(&in, &back)) << c.date;
    // Exact comparison works because the fractions are halves and quarters, which a double holds
    // without error.
    EXPECT_EQ(c.date, back);
  }
}

TEST(VarTime, NegativeDatesCountTheTimeForward) {
  // Day 0 and "minus day 0" are the same day: -0.25 is 1899-12-30 06:00, like 0.25.
  SYSTEMTIME got = {};
  ASSERT_TRUE(VariantTimeToSystemTime(-0.25, &got));
  ExpectSame(SystemTime(1899, 12, 30, 6), got, -0.25);
  // Day -2 is 1899-12-28, and 0.75 of a day forward from its midnight is 18:00.
  ASSERT_TRUE(VariantTimeToSystemTime(-2.75, &got));
  ExpectSame(SystemTime(1899, 12, 28, 18), got, -2.75);
}

TEST(VarTime, RoundsToTheMillisecond) {
  const double second = 1.0 / 86400;
  SYSTEMTIME got = {};
  ASSERT_TRUE(VariantTimeToSystemTime(36526 + 1.5 * second, &got));
  ExpectSame(SystemTime(2000, 1, 1, 0, 0, 1, 500), got, 0);
  // 0.4 ms rounds down to midnight.
  ASSERT_TRUE(VariantTimeToSystemTime(36526 + 0.0004 * second, &got));
  ExpectSame(SystemTime(2000, 1, 1), got, 0);
  // 86399.9996 seconds round to 86400.000, a full day, so the date has to move as well as the
  // time.
  ASSERT_TRUE(VariantTimeToSystemTime(36526 + (86400 - 0.0004) * second, &got));
  ExpectSame(SystemTime(2000, 1, 2), got, 0);  // carried into the next day
  // The same carry on a negative date: 1899-12-29 at 23:59:59.9996 becomes day 0, not day -2.
  ASSERT_TRUE(VariantTimeToSystemTime(-1 - (86400 - 0.0004) * second, &got));
  ExpectSame(SystemTime(1899, 12, 30), got, 0);
  ASSERT_TRUE(VariantTimeToSystemTime(36526 + (3600 + 0.123) * second, &got));
  ExpectSame(SystemTime(2000, 1, 1, 1, 0, 0, 123), got, 0);
}

TEST(VarTime, SystemTimeMillisecondsAreIgnored) {
  SYSTEMTIME with = SystemTime(2000, 1, 1, 12, 0, 0, 999);
  SYSTEMTIME without = SystemTime(2000, 1, 1, 12);
  double a = 0, b = 0;
  ASSERT_TRUE(SystemTimeToVariantTime(&with, &a));
  ASSERT_TRUE(SystemTimeToVariantTime(&without, &b));
  // 999 ms are neither added nor rounded up to the next second.
  EXPECT_EQ(b, a);
  EXPECT_EQ(36526.5, a);
}

TEST(VarTime, OutOfRange) {
  SYSTEMTIME got;
  // The huge values fit no integer type, so the range has to be checked before the day number is
  // converted.
  for (double date : {2958466.0, -657435.0, -657435.5, 1e300, -1e300}) {
    EXPECT_FALSE(VariantTimeToSystemTime(date, &got)) << date;
  }
  // The first day runs from -657434.0 to -657434.999...: its time counts forward.
  ASSERT_TRUE(VariantTimeToSystemTime(-657434.5, &got));
  ExpectSame(SystemTime(100, 1, 1, 12), got, -657434.5);
  // NAN compares false with both limits, so a test for "below the minimum or above the maximum"
  // alone would let it through.
  EXPECT_FALSE(VariantTimeToSystemTime(NAN, &got));
  EXPECT_FALSE(VariantTimeToSystemTime(INFINITY, &got));
  // The last millisecond of 9999 is fine; rounding past it is not.
  EXPECT_TRUE(VariantTimeToSystemTime(2958465 + 86399.999 / 86400, &got));
  // 86399.9999 seconds round up to midnight of 10000-01-01, which is out of range.
  EXPECT_FALSE(VariantTimeToSystemTime(2958465 + 86399.9999 / 86400, &got));

  // Each entry breaks one field. 1900 is divisible by 100 but not by 400, so it has no 29
  // February.
  const SYSTEMTIME bad[] = {SystemTime(99, 12, 31),         SystemTime(10000, 1, 1),    SystemTime(2000, 0, 1),
                            SystemTime(2000, 13, 1),         SystemTime(2000, 1, 0),     SystemTime(2000, 1, 32),
                            SystemTime(1900, 2, 29),         SystemTime(2000, 1, 1, 24), SystemTime(2000, 1, 1, 0, 60),
                            SystemTime(2000, 1, 1, 0, 0, 60)};
  for (SYSTEMTIME st : bad) {
    double date = 0;
    EXPECT_FALSE(SystemTimeToVariantTime(&st, &date)) << st.wYear << "-" << st.wMonth << "-" << st.wDay;
  }
  SYSTEMTIME leap = SystemTime(2000, 2, 29);
  double date = 0;
  EXPECT_TRUE(SystemTimeToVariantTime(&leap, &date));
  // 36526 is 1 January, and 31 days of January plus 28 of February make 36585.
  EXPECT_EQ(36585.0, date);
  EXPECT_FALSE(SystemTimeToVariantTime(nullptr, &date));
  EXPECT_FALSE(VariantTimeToSystemTime(0, nullptr));
}

}  // namespace
