// The exported data and time functions, called by name from the loaded
// library: time conversions and their closed forms, void numbers, values
// and samples at a time, scaled, resampled and reduced data, the size
// estimate and the searches of mark collections.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>

#include "legacy_test_support.h"
#include "testing/hang_limit.h"

namespace sorv::legacy::testing {
namespace {

using sorv::testing::ZrfDescription;
using sorv::testing::ZrfGroupDescription;

// Checks the exported functions and the group and channel methods against one small recording
// whose results can be worked out by hand. ExportsZrf describes it, the fixture opens it anew for
// each test and looks up its group and three channels, and the tests compare results with values
// computed from the raw samples. Arrays returned by a call belong to the test, which destroys them
// once their elements are copied or checked.
double Void() { return std::bit_cast<double>(0x7FFFFFFFFFFFFFFFull); }

// Analog "A" (two scalings: 1 + 0.5 r, then -2 r from 0.005 s), event "E",
// analog "N" without scaling; set 1 of 10 samples at 1 kHz from 0, set 2 of
// 5 samples from 0.1 s.
ZrfDescription ExportsZrf() {
  // The expected values in the tests below are derived from these numbers, so a change here has to
  // be carried through to them.
  ZrfDescription r = sorv::testing::MinimalZrf();
  ZrfGroupDescription group;
  group.number = 1;
  sorv::testing::ZrfChannelDescription a, e, n;
  a.number = 1;
  a.name = u"A";
  // Each scaling is start time, offset and factor. Sample 6 of set 1 lies at 0.005 s and is the
  // first to use -2 r; set 2 uses it throughout.
  a.vnorms = {{0.0, 1.0, 0.5}, {0.005, 0.0, -2.0}};
  e.number = 2;
  e.event = true;
  e.bitNames[0] = u"first";
  n.number = 3;
  n.name = u"N";
  group.channels = {a, e, n};
  group.hnorms = {{0.0, 0.001, 10}, {0.1, 0.001, 5}};
  const int16_t setA1[10] = {100, 200, 300, 400, 500, 600, 700, 800, 900, 1000};
  const int16_t setE1[10] = {1, 2, 4, 8, 16, 3, 5, 6, 7, 9};
  std::vector<int16_t> one, two;
  // A frame holds one word of each channel in channel order, so set 1 begins 100, 1, 0, 200, 2, 1.
  for (int i = 0; i < 10; ++i) one.insert(one.end(), {setA1[i], setE1[i], static_cast<int16_t>(i)});
  const int16_t setA2[5] = {-32768, -32768, 10, 20, 30};
  for (int i = 0; i < 5; ++i) two.insert(two.end(), {setA2[i], static_cast<int16_t>(i), 0});
  group.frames = {one, two};
  r.groups = {group};
  r.markers = {{0.002, 1}, {0.004, 1}, {0.006, 1}};
  r.bookmarks = {{0.002, u"a"}, {0.004, u"b"}};
  return r;
}

class Exports : public LegacyTest {
 protected:
  // Group and channel positions count from 1, in the order in which the description lists them.
  void SetUp() override {
    LegacyTest::SetUp();
    recording_ = OpenCompound(ExportsZrf());
    group_ = GroupAt(recording_, 1);
    a_ = ChannelAt(group_, 1);
    e_ = ChannelAt(group_, 2);
    n_ = ChannelAt(group_, 3);
  }
  ComPtr<IRecording> recording_;
  ComPtr<IChannelGroup> group_;
  ComPtr<IChannelInfo> a_, e_, n_;
};

TEST_F(Exports, VoidNumbers) {
  auto* isVoid = Export<VARIANT_BOOL(double)>("IsVoidNumber");
  ASSERT_NE(nullptr, isVoid);
  // The cases are given as bits because NaN values can't be told apart by comparison. Both void
  // patterns share the upper half 7FFFFFFF and differ in the lower; the all-ones pattern is a NaN
  // too, but not a void number.
  const struct {
    uint64_t bits;
    VARIANT_BOOL expected;
  } cases[] = {
      {0x7FFFFFFF00000000ull, static_cast<VARIANT_BOOL>(0xFFFF)},
      {0x7FFFFFFFFFFFFFFFull, static_cast<VARIANT_BOOL>(0xFFFF)},
      {0xFFFFFFFFFFFFFFFFull, 0},
      {std::bit_cast<uint64_t>(1.0), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, isVoid(std::bit_cast<double>(c.bits))) << std::hex << c.bits;
}

TEST_F(Exports, RecordingTimes) {
  auto* makeValid = Export<HRESULT(LONG*, LONG*, double*)>("MakeValidTime");
  auto* difference = Export<HRESULT(LONG, LONG, double, LONG, LONG, double, double*)>("TimeDifference");
  auto* toDate = Export<HRESULT(LONG, LONG, double, VARIANT_BOOL, DATE*)>("RecordingTimeToDATE");
  auto* toSystem = Export<HRESULT(LONG, LONG, double, SYSTEMTIME*)>("RecordingTimeToSystemTime");
  auto* toLocal = Export<HRESULT(LONG*, LONG*, double*)>("RecordingTimeToLocalTime");
  auto* fromLocal = Export<HRESULT(LONG*, LONG*, double*)>("LocalTimeToRecordingTime");

  // Day 366 of 2000, a leap year, plus a full day is day 1 of 2001. Day 0 of 2001 is day 366 of
  // 2000, and a second less gives day 365. Day 1000 of 1999 loses 365 and 366 days and becomes day
  // 269 of 2001. Refused input is left unchanged.
  const struct {
    LONG year, day;
    double seconds;
    HRESULT hr;
    LONG wantYear, wantDay;
    double wantSeconds;
  } valid[] = {
      {2000, 366, 86400.0, S_OK, 2001, 1, 0.0},
      {2001, 0, -1.0, S_OK, 2000, 365, 86399.0},
      {2000, 1, 86400.0 * 366 + 5, S_OK, 2001, 1, 5.0},
      {1999, 1000, 0.0, S_OK, 2001, 269, 0.0},
      // Seconds that no number of days holds: refused, not looped over.
      {2000, 1, 1e300, E_INVALIDARG, 2000, 1, 1e300},
      {2000, 1, INFINITY, E_INVALIDARG, 2000, 1, INFINITY},
  };
  for (const auto& c : valid) {
    LONG year = c.year, day = c.day;
    double seconds = c.seconds;
    EXPECT_EQ(c.hr, makeValid(&year, &day, &seconds)) << c.year << " " << c.day << " " << c.seconds;
    EXPECT_EQ(c.wantYear, year);
    EXPECT_EQ(c.wantDay, day);
    EXPECT_EQ(c.wantSeconds, seconds);
  }
  LONG year = 2000, day = 1;
  // NaN is tested apart from the table, whose comparison of the seconds would fail even for an
  // unchanged NaN.
  double seconds = NAN;
  EXPECT_EQ(E_INVALIDARG, makeValid(&year, &day, &seconds));
  EXPECT_EQ(E_POINTER, makeValid(nullptr, &day, &seconds));

  double diff = 0;
  // The result is the first time minus the second: the last day of 1999 comes one day before the
  // first of 2000, hence -86400.
  EXPECT_EQ(S_OK, difference(1999, 365, 0, 2000, 1, 0, &diff));
  EXPECT_EQ(-86400.0, diff);
  EXPECT_EQ(S_OK, difference(2000, 1, 0, 1999, 365, 0, &diff));
  EXPECT_EQ(86400.0, diff);
  // Years far apart: a closed form, at once.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(S_OK, difference(2000000000, 1, 0, -2000000000, 1, 0, &diff));
  EXPECT_LT(std::chrono::steady_clock::now() - start, sorv::testing::kHangLimit);
  // About 1.26e17 seconds, where neighbouring doubles lie 16 apart. The tolerance also covers the
  // mean year length used here.
  EXPECT_NEAR(4e9 * 365.2425 * 86400, diff, 1e9);

  DATE date = -1;
  // Day 364 of 1899 is 30 December, the zero of OLE dates, so noon is 0.5 and 1 January 1900 is
  // 2.0.
  EXPECT_EQ(S_OK, toDate(1899, 364, 43200.0, VARIANT_FALSE, &date));
  EXPECT_DOUBLE_EQ(0.5, date);
  EXPECT_EQ(S_OK, toDate(1900, 1, 0.0, VARIANT_FALSE, &date));
  EXPECT_DOUBLE_EQ(2.0, date);
  // Year 10000 is past the last OLE date. A failure sets the date to 0, and day 0 is refused here,
  // where MakeValidTime would carry it into the year before.
  EXPECT_EQ(E_FAIL, toDate(10000, 1, 0.0, VARIANT_FALSE, &date));
  EXPECT_EQ(0.0, date);
  EXPECT_EQ(E_FAIL, toDate(2000, 0, 0.0, VARIANT_FALSE, &date));
  EXPECT_EQ(E_POINTER, toDate(2000, 1, 0.0, VARIANT_FALSE, nullptr));

  SYSTEMTIME time{};
  // Day 60 of a leap year is 29 February (31 + 29), and 3661.5 s is 01:01:01.500. Day of week 2 is
  // Tuesday, counted from Sunday as 0.
  ASSERT_EQ(S_OK, toSystem(2000, 60, 3661.5, &time));
  EXPECT_EQ(2000, time.wYear);
  EXPECT_EQ(2, time.wMonth);
  EXPECT_EQ(29, time.wDay);
  EXPECT_EQ(1, time.wHour);
  EXPECT_EQ(1, time.wMinute);
  EXPECT_EQ(1, time.wSecond);
  EXPECT_EQ(500, time.wMilliseconds);
  EXPECT_EQ(2, time.wDayOfWeek);
  // A day outside the year leaves month and day as they were.
  time.wMonth = 77;
  ASSERT_EQ(S_OK, toSystem(2001, 366, 0.0, &time));
  EXPECT_EQ(77, time.wMonth);

  // Local and back gives the normalised triple again.
  year = 2010;
  // The last second of a year: in a zone ahead of UTC the local time falls into 2011, so the way
  // back has to cross the year again.
  day = 365;
  seconds = 86399.0;
  ASSERT_EQ(S_OK, toLocal(&year, &day, &seconds));
  ASSERT_EQ(S_OK, fromLocal(&year, &day, &seconds));
  EXPECT_EQ(2010, year);
  EXPECT_EQ(365, day);
  EXPECT_DOUBLE_EQ(86399.0, seconds);
  EXPECT_EQ(E_POINTER, toLocal(&year, nullptr, &seconds));
}

TEST_F(Exports, ValueAndSampleAtTime) {
  double value = 0;
  SHORT sample = 0;
  // On a sample; a quarter of the way from raw 100 to 200.
  EXPECT_EQ(S_OK, a_->GetValueAtTime(0.0, &value));
  EXPECT_DOUBLE_EQ(1 + 0.5 * 100, value);
  EXPECT_EQ(S_OK, a_->GetSampleAtTime(0.00025, &sample));
  EXPECT_EQ(125, sample);
  // Between two samples of different scalings: each scaled by its own.
  EXPECT_EQ(S_OK, a_->GetValueAtTime(0.0045, &value));
  // Raw 500 scales to 251 and raw 600 to -1200, which gives -474.5 halfway. Interpolating the raw
  // values first would give 550 and a wrong scale for one side.
  EXPECT_NEAR((1 + 0.5 * 500 + (-2.0 * 600)) / 2, value, 1e-9);
  // Raw 0x8000 in a valid scaling is a value; interpolated -32768 is -32767.
  EXPECT_EQ(S_OK, a_->GetSampleAtTime(0.1, &sample));
  EXPECT_EQ(-32768, sample);
  EXPECT_EQ(S_OK, a_->GetSampleAtTime(0.1005, &sample));
  EXPECT_EQ(-32767, sample);
  EXPECT_EQ(S_OK, a_->GetValueAtTime(0.1, &value));
  EXPECT_DOUBLE_EQ(-2.0 * -32768, value);
  // An event channel: no value, its raw word.
  EXPECT_EQ(S_OK, e_->GetValueAtTime(0.002, &value));
  EXPECT_TRUE(IsVoid(value));
  // Halfway between the words 4 and 8 the earlier one is returned; event bits are not interpolated
  // to 6.
  EXPECT_EQ(S_OK, e_->GetSampleAtTime(0.0025, &sample));
  EXPECT_EQ(4, sample);
  // Outside the data, and a channel without scaling: S_OK and nothing.
  EXPECT_EQ(S_OK, a_->GetValueAtTime(0.05, &value));
  EXPECT_TRUE(IsVoid(value));
  EXPECT_EQ(S_OK, a_->GetSampleAtTime(-1.0, &sample));
  EXPECT_EQ(-32768, sample);
  EXPECT_EQ(S_OK, n_->GetValueAtTime(0.002, &value));
  EXPECT_TRUE(IsVoid(value));
}

TEST_F(Exports, ScaledMuxData) {
  auto list = ChannelList({a_, e_, n_});
  SAFEARRAY* result = nullptr;
  // Four samples of set 1 from sample 4 on, with step 1. The channel index runs fastest, so
  // values[3] is channel A of sample 5 and values[7] is the event word of sample 6.
  ASSERT_EQ(S_OK, group_->GetScaledMuxData(&list.m_psa, 1, 4, 4, 1, &result));
  EXPECT_EQ((Range{0, 3}), Bounds(result, 1));
  EXPECT_EQ((Range{0, 4}), Bounds(result, 2));
  const std::vector<double> values = Elements<double>(result);
  SafeArrayDestroy(result);
  // Samples 4 and 5 before the scaling change, 6 and 7 after it.
  EXPECT_DOUBLE_EQ(1 + 0.5 * 400, values[0]);
  EXPECT_DOUBLE_EQ(1 + 0.5 * 500, values[3]);
  EXPECT_DOUBLE_EQ(-2.0 * 600, values[6]);
  EXPECT_DOUBLE_EQ(-2.0 * 700, values[9]);
  // Event words in the two low bytes; the channel without scaling void.
  EXPECT_EQ(8u, std::bit_cast<uint64_t>(values[1]));
  EXPECT_EQ(3u, std::bit_cast<uint64_t>(values[7]));
  EXPECT_TRUE(IsVoid(values[2]));

  // Reduced pairs: a negative step keeps the larger value first.
  auto one = ChannelList({a_});
  // One pair over the three samples 6 to 8, scaled to -1200, -1400 and -1600. The larger, -1200,
  // comes from the smallest raw value.
  ASSERT_EQ(S_OK, group_->GetScaledMuxData(&one.m_psa, 1, 6, 1, 3, &result));
  const std::vector<double> pair = Elements<double>(result);
  SafeArrayDestroy(result);
  ASSERT_EQ(2u, pair.size());
  EXPECT_DOUBLE_EQ(-2.0 * 600, pair[0]);
  EXPECT_DOUBLE_EQ(-2.0 * 800, pair[1]);
  // No samples: error 10104.
  EXPECT_EQ(static_cast<HRESULT>(0x80042778), group_->GetScaledMuxData(&one.m_psa, 1, 1, 0, 1, &result));
  EXPECT_EQ(nullptr, result);
}

TEST_F(Exports, ResampledAndReducedMuxData) {
  auto one = ChannelList({a_});
  SAFEARRAY* result = nullptr;
  // Every third sample from the first: 1, 4, 7 and 10. The 100 asked for reaches past the set, and
  // the result stops at its last sample without an error.
  ASSERT_EQ(S_OK, group_->GetResampledMuxData(&one.m_psa, 1, 1, 100, 3, &result));
  EXPECT_EQ(std::vector<int16_t>({100, 400, 700, 1000}), Elements<int16_t>(result));
  SafeArrayDestroy(result);
  result = nullptr;
  EXPECT_EQ(S_FALSE, group_->GetResampledMuxData(&one.m_psa, 1, 1, 0, 3, &result));

  auto* reduced =
      Export<HRESULT(IChannelGroup*, SAFEARRAY**, LONG, LONG, LONG, LONG, LONG, SAFEARRAY**)>("GetReducedMuxData");
  // One sample for a pair is refused; the call below asks for two pairs of five samples.
  EXPECT_EQ(E_INVALIDARG, reduced(group_, &one.m_psa, 1, 1, 10, 1, 1, &result));
  auto events = ChannelList({e_});
  ASSERT_EQ(S_OK, reduced(group_, &events.m_psa, 1, 1, 2, 5, 1, &result));
  EXPECT_EQ((Range{1, 2}), Bounds(result, 2));
  // For events a pair holds the OR and the AND of its words instead of largest and smallest: 31
  // and 0 for the first five samples, 15 and 0 for the rest.
  EXPECT_EQ(std::vector<int16_t>({1 | 2 | 4 | 8 | 16, 0, 3 | 5 | 6 | 7 | 9, 3 & 5 & 6 & 7 & 9}),
            Elements<int16_t>(result));
  SafeArrayDestroy(result);
}

TEST_F(Exports, DisplayData) {
  SAFEARRAY* result = nullptr;
  // A single column and a range that runs backwards are both refused, and no array is returned.
  EXPECT_EQ(E_INVALIDARG, group_->GetDisplayData(a_, 0.0, 1.0, 1, &result));
  EXPECT_EQ(E_INVALIDARG, group_->GetDisplayData(a_, 1.0, 0.0, 10, &result));
  EXPECT_EQ(nullptr, result);
  // Two samples a column: (max, min) of the scaled values of each column.
  ASSERT_EQ(S_OK, group_->GetDisplayData(a_, 0.001, 0.009, 5, &result));
  const std::vector<float> columns = Elements<float>(result);
  SafeArrayDestroy(result);
  ASSERT_EQ(10u, columns.size());
  // Both values of the first column are 101, so raw 200, the sample at 0.001 s, is its largest and
  // its smallest.
  EXPECT_FLOAT_EQ(1 + 0.5 * 200, columns[0]);
  EXPECT_FLOAT_EQ(1 + 0.5 * 200, columns[1]);
  // Columns after the last norm set are not produced.
  ASSERT_EQ(S_OK, group_->GetDisplayData(a_, 0.1, 0.2, 11, &result));
  // The eleven columns are 10 ms apart, but set 2 ends at 0.104 s, so fewer come back.
  EXPECT_GT(11u, result->rgsabound[0].cElements);
  SafeArrayDestroy(result);
  // More columns than samples: interpolated.
  ASSERT_EQ(S_OK, group_->GetDisplayData(a_, 0.0, 0.001, 3, &result));
  const std::vector<float> fine = Elements<float>(result);
  SafeArrayDestroy(result);
  ASSERT_EQ(6u, fine.size());
  // The second column lies at 0.0005 s, halfway between raw 100 and 200, and its first value is 1
  // + 0.5 x 150 = 76.
  EXPECT_FLOAT_EQ(1 + 0.5 * 150, fine[2]);
}

TEST_F(Exports, EstimatedTotalSize) {
  auto* size = Export<HRESULT(IRecording*, double, double, LONG*)>("GetEstimatedTotalSize");
  LONG kb = -1;
  // Void limits take in the whole recording, so both sets are counted. The sum is 88 + 64 + 40 +
  // 92 + 90 = 374 bytes, which rounds up to 1 KB.
  ASSERT_EQ(S_OK, size(recording_, Void(), Void(), &kb));
  // 3 channels: 40 + 24 x sets each; 2 norm sets of 46; (10 + 5) frames of
  // 3 channels of 2 bytes.
  const double bytes = (40 + 48) + (40 + 24) + 40 + 2 * 46 + 15 * 3 * 2;
  EXPECT_EQ(static_cast<LONG>(std::ceil(bytes / 1024)), kb);
  ZrfDescription none = sorv::testing::MinimalZrf();
  none.groups.clear();
  ComPtr<IRecording> empty = Open(WriteCompound(none, "empty.zrf"));
  ASSERT_EQ(S_OK, size(empty, -1e200, 1e200, &kb));
  EXPECT_EQ(0, kb);
}

TEST_F(Exports, MarkSearches) {
  auto* find =
      Export<HRESULT(IRecording*, zelRecordingCollection, double, LONG, IUnknown**)>("FindItemFromTimeCollection");
  auto* times = Export<HRESULT(IRecording*, zelRecordingCollection, double, double, LONG, SAFEARRAY**)>(
      "GetEventTimesFromCollection");
  // Gives -1 for a null item or one without ITimemark, the same value that stands for no match in
  // the table.
  auto timeOf = [](IUnknown* item) {
    ComPtr<ITimemark> mark;
    double t = -1;
    if (item && SUCCEEDED(item->QueryInterface(IID_ITimemark, reinterpret_cast<void**>(&mark)))) mark->get_Time(&t);
    return t;
  };
  // Direction 0 wants the exact time, a positive one the next later mark and a negative one the
  // next earlier; 7 and -3 show that its size doesn't matter. A mark at the given time is skipped
  // when a direction is set. A search without a match still returns S_OK.
  const struct {
    zelRecordingCollection collection;
    double time;
    LONG direction;
    double found;  // -1: none
  } cases[] = {
      {zelRecColMarkers, 0.004, 0, 0.004},    {zelRecColMarkers, 0.0035, 0, -1}, {zelRecColMarkers, 0.004, 1, 0.006},
      {zelRecColMarkers, 0.0035, 7, 0.004},   {zelRecColMarkers, 0.006, 1, -1},  {zelRecColMarkers, 0.004, -1, 0.002},
      {zelRecColMarkers, 0.09, -3, 0.006},    {zelRecColMarkers, 0.001, -1, -1}, {zelRecColBookmarks, 0.003, 1, 0.004},
      {zelRecColBookmarks, 0.003, -1, 0.002}, {zelRecColTriggers, 0.003, 1, -1},
  };
  for (const auto& c : cases) {
    ComPtr<IUnknown> item;
    EXPECT_EQ(S_OK, find(recording_, c.collection, c.time, c.direction, &item));
    EXPECT_EQ(c.found, item ? timeOf(item) : -1.0) << c.collection << " " << c.time << " " << c.direction;
  }
  SAFEARRAY* found = nullptr;
  // A negative count is refused. A count of 1 below keeps the earliest mark in the range.
  EXPECT_EQ(E_INVALIDARG, times(recording_, zelRecColMarkers, 0.0, 3.0, -1, &found));
  ASSERT_EQ(S_OK, times(recording_, zelRecColMarkers, 0.003, 0.05, 10, &found));
  EXPECT_EQ(std::vector<double>({0.004, 0.006}), Elements<double>(found));
  SafeArrayDestroy(found);
  ASSERT_EQ(S_OK, times(recording_, zelRecColBookmarks, 0.0, 0.05, 1, &found));
  EXPECT_EQ(std::vector<double>({0.002}), Elements<double>(found));
  SafeArrayDestroy(found);
  // Cleared because it still holds the address of the destroyed array. Without triggers the call
  // succeeds and leaves no array.
  found = nullptr;
  ASSERT_EQ(S_OK, times(recording_, zelRecColTriggers, 0.0, 3.0, 10, &found));
  EXPECT_EQ(nullptr, found);
}

}  // namespace
}  // namespace sorv::legacy::testing
