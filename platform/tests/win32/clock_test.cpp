// Counters, FILETIME/SYSTEMTIME conversions and the injected clock.
#include <gtest/gtest.h>

#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <random>

#include "platform/clock.h"
#include "platform/sync.h"
#include "testing/platform_values.h"

namespace {

// Checks the conversions between FILETIME and SYSTEMTIME, then the counters and wall clock, first
// on the real machine and then on a clock moved by hand. Times are handled as 64-bit counts of 100
// ns ticks since 1601; this constant is 1970 on that scale. The conversion tests compare against
// fixed dates and the C library. The fixture at the end installs its fake clock and zone before a
// test and must remove them afterwards, because the installed clock points into the fixture.
constexpr uint64_t kUnixEpoch = 116444736000000000ull;
// One tick is 100 ns, so a millisecond is 10,000 ticks, the factor used throughout these tests.
constexpr uint64_t kTicksPerSecond = 10000000ull;

using sorv::testing::SystemTime;

// The casts keep the low 32 bits of each half: 0x100000000 becomes low 0, high 1.
FILETIME Ft(uint64_t ticks) { return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)}; }
// The high word is widened before the shift; shifting a 32-bit value by 32 would be undefined.
uint64_t Ticks(const FILETIME& ft) { return (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime; }

// Leaves out wDayOfWeek, which callers check on their own where it matters.
void ExpectSame(const SYSTEMTIME& want, const SYSTEMTIME& got) {
  EXPECT_EQ(want.wYear, got.wYear);
  EXPECT_EQ(want.wMonth, got.wMonth);
  EXPECT_EQ(want.wDay, got.wDay);
  EXPECT_EQ(want.wHour, got.wHour);
  EXPECT_EQ(want.wMinute, got.wMinute);
  EXPECT_EQ(want.wSecond, got.wSecond);
  EXPECT_EQ(want.wMilliseconds, got.wMilliseconds);
}

TEST(FileTime, KnownDatesBothWays) {
  struct Case {
    SYSTEMTIME time;
    uint64_t ticks;
    WORD dayOfWeek;
  } cases[] = {
      {SystemTime(1601, 1, 1), 0, 1},  // a Monday
      {SystemTime(1601, 1, 1, 0, 0, 0, 1), 10000, 1},
      {SystemTime(1970, 1, 1), kUnixEpoch, 4},
      {SystemTime(2000, 2, 29, 12, 34, 56, 789), 125963012967890000ull, 2},
      {SystemTime(2024, 12, 31, 23, 59, 59, 999), 133801631999990000ull, 2},
      {SystemTime(30827, 12, 31, 23, 59, 59, 999), 0x7FFF35F4F06C58F0ull, 5},
  };
  for (const Case& c : cases) {
    // Names the failing case by its tick count, since the cases share the same assertions.
    SCOPED_TRACE(c.ticks);
    FILETIME ft{};
    ASSERT_TRUE(SystemTimeToFileTime(&c.time, &ft));
    EXPECT_EQ(c.ticks, Ticks(ft));
    SYSTEMTIME back{};
    FILETIME in = Ft(c.ticks);
    ASSERT_TRUE(FileTimeToSystemTime(&in, &back));
    ExpectSame(c.time, back);
    EXPECT_EQ(c.dayOfWeek, back.wDayOfWeek);
  }
}

TEST(FileTime, TheLargestValueAndBeyond) {
  FILETIME top = Ft(0x7FFFFFFFFFFFFFFFull);
  SYSTEMTIME st{};
  // This value has a valid date in year 30828, although the opposite conversion stops at the end
  // of 30827.
  ASSERT_TRUE(FileTimeToSystemTime(&top, &st));
  ExpectSame(SystemTime(30828, 9, 14, 2, 48, 5, 477), st);
  EXPECT_FALSE(SystemTimeToFileTime(&st, &top));  // years past 30827 are not accepted back

  FILETIME beyond = Ft(0x8000000000000000ull);
  // A recognisable date, to show that a refused conversion leaves the output as it was.
  SYSTEMTIME untouched = SystemTime(2000, 1, 1);
  SetLastError(0);
  EXPECT_FALSE(FileTimeToSystemTime(&beyond, &untouched));
  EXPECT_EQ(DWORD{ERROR_INVALID_PARAMETER}, GetLastError());
  EXPECT_EQ(2000, untouched.wYear);
}

TEST(FileTime, RejectsOutOfRangeFields) {
  // Each entry breaks one limit, most by a single step. 1900 is not a leap year because centuries
  // must divide by 400.
  const SYSTEMTIME bad[] = {
      SystemTime(1600, 12, 31),         SystemTime(30828, 1, 1),
      SystemTime(2024, 0, 1),           SystemTime(2024, 13, 1),
      SystemTime(2024, 1, 0),           SystemTime(2024, 1, 32),
      SystemTime(2023, 2, 29),          SystemTime(1900, 2, 29),
      SystemTime(2024, 2, 30),          SystemTime(2024, 4, 31),
      SystemTime(2024, 1, 1, 24),       SystemTime(2024, 1, 1, 0, 60),
      SystemTime(2024, 1, 1, 0, 0, 60), SystemTime(2024, 1, 1, 0, 0, 0, 1000),
  };
  for (const SYSTEMTIME& st : bad) {
    SCOPED_TRACE(testing::Message() << st.wYear << "-" << st.wMonth << "-" << st.wDay << " " << st.wHour << ":"
                                    << st.wMinute << ":" << st.wSecond << "." << st.wMilliseconds);
    FILETIME ft = Ft(12345);
    // Clear the error first, so that a code left by an earlier call cannot satisfy the check.
    SetLastError(0);
    EXPECT_FALSE(SystemTimeToFileTime(&st, &ft));
    EXPECT_EQ(DWORD{ERROR_INVALID_PARAMETER}, GetLastError());
    EXPECT_EQ(12345u, Ticks(ft));
  }
  // Leap days that exist; the day of the week is not checked.
  for (SYSTEMTIME good : {SystemTime(2000, 2, 29), SystemTime(2024, 2, 29), SystemTime(1604, 2, 29)}) {
    good.wDayOfWeek = 9;
    FILETIME ft{};
    EXPECT_TRUE(SystemTimeToFileTime(&good, &ft));
  }
  FILETIME ft{};
  SYSTEMTIME st{};
  EXPECT_FALSE(SystemTimeToFileTime(nullptr, &ft));
  EXPECT_FALSE(SystemTimeToFileTime(&st, nullptr));
  EXPECT_FALSE(FileTimeToSystemTime(nullptr, &st));
}

TEST(FileTime, AgreesWithTheCLibraryAndRoundTrips) {
  // A fixed seed repeats the same 20,000 values in each run, so a failure can be reproduced.
  std::mt19937_64 random(1601);
  for (int i = 0; i < 20000; ++i) {
    // Seconds from 1601 up to past 2400, plus odd milliseconds.
    const int64_t unixSeconds = static_cast<int64_t>(random() % 25'000'000'000ull) - 11'644'473'600LL;
    const uint64_t ms = random() % 1000;
    // Seconds before 1970 are negative; adding them to the unsigned epoch wraps to the right
    // result. With -1 s and 500 ms the sum is the epoch minus 5,000,000 ticks.
    const uint64_t ticks = kUnixEpoch + unixSeconds * static_cast<int64_t>(kTicksPerSecond) + ms * 10000;
    FILETIME ft = Ft(ticks);
    SYSTEMTIME st{};
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));

    time_t seconds = static_cast<time_t>(unixSeconds);
    struct tm utc{};
    // gmtime_r is the independent reference. It counts years from 1900 and months from 0, hence
    // the offsets below, while its weekdays start at Sunday = 0 as in SYSTEMTIME.
    ASSERT_NE(nullptr, gmtime_r(&seconds, &utc));
    ASSERT_EQ(utc.tm_year + 1900, st.wYear);
    ASSERT_EQ(utc.tm_mon + 1, st.wMonth);
    ASSERT_EQ(utc.tm_mday, st.wDay);
    ASSERT_EQ(utc.tm_wday, st.wDayOfWeek);
    ASSERT_EQ(utc.tm_hour, st.wHour);
    ASSERT_EQ(utc.tm_min, st.wMinute);
    ASSERT_EQ(utc.tm_sec, st.wSecond);
    ASSERT_EQ(ms, st.wMilliseconds);

    FILETIME back{};
    ASSERT_TRUE(SystemTimeToFileTime(&st, &back));
    // Exact equality holds because the ticks were built from whole milliseconds.
    ASSERT_EQ(ticks, Ticks(back));
  }
}

TEST(FileTime, SubMillisecondTicksAreDropped) {
  FILETIME ft = Ft(kUnixEpoch + 12'345);  // 1.2345 ms
  SYSTEMTIME st{};
  ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
  EXPECT_EQ(1, st.wMilliseconds);
  FILETIME back{};
  ASSERT_TRUE(SystemTimeToFileTime(&st, &back));
  // Of the 12,345 ticks, 2,345 do not fill a millisecond and are lost on the way back.
  EXPECT_EQ(kUnixEpoch + 10'000, Ticks(back));
}

TEST(FileTime, Compare) {
  // The low word of a is larger but its high word is smaller, so the high words must decide.
  FILETIME a = Ft(5), b = Ft(0x100000000ull), c = Ft(0x100000000ull);
  EXPECT_EQ(-1, CompareFileTime(&a, &b));
  EXPECT_EQ(1, CompareFileTime(&b, &a));
  EXPECT_EQ(0, CompareFileTime(&b, &c));
  FILETIME high = Ft(0xFFFFFFFF00000000ull), low = Ft(0x00000000FFFFFFFFull);
  EXPECT_EQ(1, CompareFileTime(&high, &low));  // compared as unsigned 64-bit values
}

TEST(Counters, RealClocksMoveForwardTogether) {
  LARGE_INTEGER frequency{}, first{}, second{};
  ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
  EXPECT_EQ(10'000'000, frequency.QuadPart);
  ASSERT_TRUE(QueryPerformanceCounter(&first));
  const ULONGLONG tick = GetTickCount64();
  // Gives the fine counter time to advance, so it is compared strictly. The tick count is only
  // required not to go back.
  Sleep(2);
  ASSERT_TRUE(QueryPerformanceCounter(&second));
  EXPECT_GT(second.QuadPart, first.QuadPart);
  EXPECT_GE(GetTickCount64(), tick);
  // The order of these three reads matters: each later value has the earlier one subtracted, and a
  // swap could turn a small negative difference into a huge unsigned one.
  const DWORD tick32 = GetTickCount();
  const DWORD time32 = timeGetTime();
  const DWORD tick64 = static_cast<DWORD>(GetTickCount64());
  EXPECT_LT(time32 - tick32, 1000u);  // read one after the other from the same clock (wrap-safe)
  EXPECT_LT(tick64 - time32, 1000u);

  SetLastError(0);
  EXPECT_FALSE(QueryPerformanceCounter(nullptr));
  EXPECT_EQ(DWORD{ERROR_INVALID_PARAMETER}, GetLastError());
  EXPECT_FALSE(QueryPerformanceFrequency(nullptr));
}

TEST(Counters, SystemTimeIsTheWallClock) {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  const int64_t unixNow = static_cast<int64_t>(time(nullptr));
  const int64_t seconds = static_cast<int64_t>((Ticks(now) - kUnixEpoch) / kTicksPerSecond);
  // The two clocks are read one after the other and time() has whole seconds, so allow two seconds
  // of difference.
  EXPECT_LE(std::llabs(seconds - unixNow), 2);
  SYSTEMTIME st{};
  GetSystemTime(&st);
  FILETIME fromSt{};
  ASSERT_TRUE(SystemTimeToFileTime(&st, &fromSt));
  // The unsigned difference is made signed before llabs, so a small step backwards also counts as
  // small.
  EXPECT_LE(std::llabs(static_cast<long long>(Ticks(fromSt) - Ticks(now))),
            2 * static_cast<long long>(kTicksPerSecond));
  GetSystemTime(nullptr);  // ignored
  GetSystemTimeAsFileTime(nullptr);
}

// A clock the test moves by hand.
struct FakeClock {
  // Wall clock in FILETIME ticks since 1601.
  uint64_t system = 0;
  // Elapsed time, also in 100 ns units; the tick counts are this divided by 10,000.
  uint64_t monotonic = 0;
};

class InjectedClock : public ::testing::Test {
 protected:
  void SetUp() override {
    PlatformTestClock clock{};
    clock.systemTime = [](void* c) -> ULONGLONG { return static_cast<FakeClock*>(c)->system; };
    clock.monotonic = [](void* c) -> ULONGLONG { return static_cast<FakeClock*>(c)->monotonic; };
    // The lambdas capture nothing and reach the fake through this pointer, so a changed field
    // shows at the next read without installing the clock again.
    clock.context = &fake_;
    PlatformSetClockForTesting(&clock);
    TIME_ZONE_INFORMATION zone{};
    // Bias is in minutes and is added to local time to get UTC, so zones east of Greenwich are
    // negative.
    zone.Bias = -90;  // UTC+1:30, no daylight time
    ASSERT_TRUE(PlatformSetTimeZoneForTesting(&zone));
  }
  void TearDown() override {
    // Null brings back the real clock. Left installed, the fake would be read through a dangling
    // pointer once the fixture is gone.
    PlatformSetClockForTesting(nullptr);
    PlatformSetTimeZoneForTesting(nullptr);
  }

  FakeClock fake_;
};

TEST_F(InjectedClock, EveryTimeFunctionReadsIt) {
  SYSTEMTIME when = SystemTime(2024, 7, 15, 22, 45, 10, 250);
  FILETIME ft{};
  ASSERT_TRUE(SystemTimeToFileTime(&when, &ft));
  fake_.system = Ticks(ft);
  fake_.monotonic = 123'456'789;  // 12.3456789 s

  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  EXPECT_EQ(fake_.system, Ticks(now));
  GetSystemTimePreciseAsFileTime(&now);
  EXPECT_EQ(fake_.system, Ticks(now));
  SYSTEMTIME st{};
  GetSystemTime(&st);
  ExpectSame(when, st);
  EXPECT_EQ(1, st.wDayOfWeek);
  GetLocalTime(&st);
  ExpectSame(SystemTime(2024, 7, 16, 0, 15, 10, 250), st);  // across midnight with the zone's 1:30

  LARGE_INTEGER counter{};
  ASSERT_TRUE(QueryPerformanceCounter(&counter));
  EXPECT_EQ(123'456'789, counter.QuadPart);
  // 123,456,789 / 10,000 is 12,345.6789, and the fraction is cut off, not rounded.
  EXPECT_EQ(12'345u, GetTickCount());
  EXPECT_EQ(12'345u, GetTickCount64());
  EXPECT_EQ(12'345u, timeGetTime());

  // Moving the fake moves them all.
  fake_.system += 60 * kTicksPerSecond;
  // 10,000 units are one millisecond, which moves the tick count from 12,345 to 12,346.
  fake_.monotonic += 10'000;
  GetSystemTime(&st);
  EXPECT_EQ(46, st.wMinute);
  EXPECT_EQ(12'346u, GetTickCount());
}

TEST_F(InjectedClock, TickCountWrapsAfterFortyNineDays) {
  fake_.monotonic = ((uint64_t{1} << 32) + 5) * 10'000;  // 2^32 + 5 ms
  // The 32-bit counters keep the low half of the milliseconds, so 2^32 + 5 reads as 5; 2^32 ms is
  // about 49.7 days.
  EXPECT_EQ(5u, GetTickCount());
  EXPECT_EQ(5u, timeGetTime());
  EXPECT_EQ((uint64_t{1} << 32) + 5, GetTickCount64());
}

TEST_F(InjectedClock, HalfInjectedAndRestored) {
  // A clock with only a monotonic part leaves the wall clock real.
  PlatformTestClock partial{};
  partial.monotonic = [](void*) -> ULONGLONG { return 70'000; };
  PlatformSetClockForTesting(&partial);
  // 70,000 units of 100 ns are 7 ms.
  EXPECT_EQ(7u, GetTickCount());
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  EXPECT_LE(std::llabs(static_cast<long long>((Ticks(now) - kUnixEpoch) / kTicksPerSecond) - time(nullptr)), 2);

  PlatformSetClockForTesting(nullptr);
  EXPECT_GT(GetTickCount64(), 7u);  // the machine has been up longer than 7 ms
}

}  // namespace
