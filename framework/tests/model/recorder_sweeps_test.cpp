// Recorder sweeps: the sample maths (index, count and alignment, with NaN
// and the window just before one past the last sample), end times, the
// searches by time on lists of items of different lengths, insertion by
// start, the default sweep settings and the reader cache.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "source_test_support.h"

namespace {

using namespace sorv::model;
using namespace sorv::model::test;

// The index counts from 0 at the item's first remaining sample and is held between 0 and the last
// one, so times outside the item still give a sample. A position just short of a sample counts as
// that sample: 0.09995 is 0.9995 intervals and gives 1. At 0.99995 the same rounding reaches 10,
// one past the end, and the limit brings it back to 9. kNoSample is kept for timings or times that
// give no usable position.
TEST(SweepMaths, SampleIndexAtTime) {
  const SweepTiming grid{0.0, 0.1, 10, 0};
  struct Case {
    const char* what;
    SweepTiming timing;
    double time;
    int64_t index;
  } cases[] = {
      {"before the start", grid, -1.0, 0},
      {"at the start", grid, 0.0, 0},
      {"0.0999 intervals in", grid, 0.00999, 0},
      {"0.9995 intervals in: the allowance", grid, 0.09995, 1},
      {"between samples", grid, 0.95, 9},
      {"just before one past the last sample", grid, 0.99995, 9},
      {"one past the last sample", grid, 1.0, 9},
      {"far after", grid, 1e300, 9},
      {"NaN time", grid, kNaN, kNoSample},
      {"NaN start", {kNaN, 0.1, 10, 0}, 0.5, kNoSample},
      {"NaN interval", {0.0, kNaN, 10, 0}, 0.5, kNoSample},
      {"zero interval", {0.0, 0.0, 10, 0}, 0.5, kNoSample},
      {"no samples", {0.0, 0.1, 0, 0}, 0.0, kNoSample},
      {"offset: six samples of ten", {0.0, 0.1, 10, 4}, 1.0, 5},
      {"offset takes every sample", {0.0, 0.1, 10, 10}, 0.0, kNoSample},
  };
  for (const Case& c : cases) EXPECT_EQ(c.index, SampleIndexAtTime(c.timing, c.time)) << c.what;
}

// Both ends count, and an interval that is only partly covered brings in the sample at its far
// end: 0 to 0.95 is 9.5 intervals and still gives 11, as 0 to 1.0 does. In the last case the count
// no longer fits an int64_t, so the largest value is expected instead of an overflowed one.
TEST(SweepMaths, SampleCountBetween) {
  const SweepTiming eleven{0.0, 0.1, 11, 0};  // ends at 1.0
  const SweepTiming huge{0.0, 1.0, std::numeric_limits<int64_t>::max(), 0};
  struct Case {
    const char* what;
    SweepTiming timing;
    double t0, t1;
    int64_t count;
  } cases[] = {
      {"0 to 1.0", eleven, 0.0, 1.0, 11},
      {"0 to 0.95", eleven, 0.0, 0.95, 11},
      {"past the end is lowered to it", eleven, 0.0, 2.0, 11},
      {"backwards", eleven, 1.0, 0.0, 0},
      {"NaN", eleven, kNaN, 1.0, 0},
      {"2^63 or more", huge, 0.0, 1e19, std::numeric_limits<int64_t>::max()},
  };
  for (const Case& c : cases) {
    // The time of the last sample, not one interval after it: eleven samples at 0.1 from 0.0 end
    // at 0.0 + 10 * 0.1 = 1.0.
    const double end = c.timing.start + static_cast<double>(c.timing.Samples() - 1) * c.timing.interval;
    EXPECT_EQ(c.count, SampleCountBetween(c.timing, end, c.t0, c.t1)) << c.what;
  }
}

// Aligning up stops at the last sample: 0.95 would go to 1.0, where there is none, so 0.9 is
// expected. 0.29996 is 2.9996 intervals, which the allowance already takes as sample 3; stepping
// up from there would wrongly give 0.4.
TEST(SweepMaths, AlignToSample) {
  const SweepTiming grid{0.0, 0.1, 10, 0};
  struct Case {
    const char* what;
    double time;
    bool up;
    double shift;
    double aligned;
  } cases[] = {
      {"down", 0.25, false, 0.0, 0.2},
      {"up", 0.25, true, 0.0, 0.3},
      {"on a sample", 0.3, true, 0.0, 0.3},
      {"a hair before a sample rounds to it, not past it", 0.29996, true, 0.0, 0.3},
      {"the last sample is not passed", 0.95, true, 0.0, 0.9},
      {"shifted", 0.25, false, 0.05, 0.25},
  };
  for (const Case& c : cases) EXPECT_NEAR(c.aligned, AlignToSample(grid, c.time, c.up, c.shift), 1e-12) << c.what;
  // Checked apart from the table because EXPECT_NEAR fails whenever a value is NaN.
  EXPECT_TRUE(std::isnan(AlignToSample(grid, kNaN, false, 0.0)));
}

class RecorderSweeps : public CountedModelTest {
 protected:
  // A fresh recording with one recorder R.
  void Build() override {
    // The old recording is let go before the next one is made, so the fixture does not hold two at
    // once when a test calls Build for each case.
    recording_ = nullptr;
    recording_ = MakeRecording();
    recorder_ = AddRecorder(recording_, u"R");
  }
  void Reset() override { recording_ = nullptr; }
  // Asked for on each use, because Build replaces the recorder and a list kept from before would
  // belong to the old one.
  DataRecorderSweepsBase* List() { return recorder_->GetSweepList(DataSourceSelect_Sweeps); }
  // Items over whole seconds [start, end] each.
  void AddItems(std::vector<std::pair<int, int>> ranges) {
    // Both ends are samples, hence the + 1: {2, 3} becomes two samples, at 2 and at 3.
    for (auto [start, end] : ranges) AddSweep(recorder_, DataSourceSelect_Sweeps, start, 1.0, end - start + 1);
  }
  // The 1-based number of an item, 0 for null.
  long Number(DataRecorderSweepBase* item) {
    // An item that is not in this list also ends as 0, so a search result of 0 is checked together
    // with the returned pointer where that matters.
    for (long i = 1; i <= List()->GetCount(); ++i)
      if (List()->GetSweep(i) == item) return i;
    return 0;
  }
  ComPtr<TestRecordingObject> recording_;
  // A bare pointer that Reset leaves as it is; use it only after Build has set it again.
  TestRecorder* recorder_ = nullptr;
};

TEST_F(RecorderSweeps, EndTimes) {
  struct Case {
    int64_t count, offset;
    double end;
  } cases[] = {{0, 0, 5.0}, {3, 3, 5.0}, {10, 0, 5.9}, {10, 4, 5.5}};
  for (const Case& c : cases) {
    TestSweep* item = AddSweep(recorder_, DataSourceSelect_Continuous, 5.0, 0.1, c.count);
    // The second argument is the time of the first sample that remains, so the end still counts
    // from 5.0 whatever the offset.
    item->SetFirstSampleOffset(c.offset, 5.0);
    EXPECT_NEAR(c.end, item->GetEndTime(), 1e-12) << c.count << " - " << c.offset;
  }
}

// The first item ending at or after t, also when items differ in length.
// (Bisecting on end times in a list sorted by start found a later item when
// an earlier, longer one also ended after t.) Of three items all ending at 5
// the first is found, not the second that bisection on end times gave.
TEST_F(RecorderSweeps, FindFirstEndingAfter) {
  // In the last case the ends run 1, 9, 3, 5, 7. Bisecting for 4 would look at the third item, see
  // 3, go right and miss the second item, which ends at 9.
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> items;
    double t;
    long number;
  } cases[] = {
      {"empty", {}, 1.0, 0},
      {"[0-1, 2-3, 4-5] at 3", {{0, 1}, {2, 3}, {4, 5}}, 3.0, 2},
      {"[0-1, 2-3, 4-5] at 5.5", {{0, 1}, {2, 3}, {4, 5}}, 5.5, 0},
      {"before everything", {{0, 1}, {2, 3}, {4, 5}}, -1.0, 1},
      {"NaN", {{0, 1}, {2, 3}, {4, 5}}, kNaN, 0},
      {"all ending at 5", {{0, 5}, {1, 5}, {2, 5}}, 5.0, 1},
      {"a long first item", {{0, 10}, {1, 2}, {3, 4}}, 3.0, 1},
      {"a long second item", {{0, 1}, {1, 9}, {2, 3}, {4, 5}, {6, 7}}, 4.0, 2},
  };
  for (const Case& c : cases) {
    Build();
    AddItems(c.items);
    EXPECT_EQ(c.number, Number(List()->FindSweepEndingAfter(c.t))) << c.what;
    ComPtr<IDataSweep> found;
    // Finding nothing is a success with a null item; only the missing out pointer below is an
    // error.
    ASSERT_EQ(S_OK, List()->FindFirstEndingAfter(c.t, &found));
    EXPECT_EQ(c.number != 0, found != nullptr) << c.what;
  }
  EXPECT_EQ(E_POINTER, List()->FindFirstEndingAfter(0.0, nullptr));
}

TEST_F(RecorderSweeps, AGrowingLastItemIsFoundByItsNewEnd) {
  AddItems({{0, 1}, {2, 3}});
  TestSweep* last = static_cast<TestSweep*>(List()->GetSweep(2));
  // This search has to come before the item grows: an end time remembered from it would be out of
  // date for the next search.
  EXPECT_EQ(0, Number(List()->FindSweepEndingAfter(6.0)));
  last->SetSampleCount(6);  // now 2..7
  EXPECT_EQ(2, Number(List()->FindSweepEndingAfter(6.0)));
}

// The last item starting at or before t; of three items all starting at 5
// the last is found (bisection that stops early gave the second).
TEST_F(RecorderSweeps, FindLastStartingBefore) {
  // Only starts count here, and a start equal to t qualifies.
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> items;
    double t;
    long number;
  } cases[] = {
      {"before the first", {{0, 1}, {2, 3}, {4, 5}}, -1.0, 0},
      {"at a start", {{0, 1}, {2, 3}, {4, 5}}, 2.0, 2},
      {"between", {{0, 1}, {2, 3}, {4, 5}}, 3.0, 2},
      {"all starting at 5", {{5, 6}, {5, 7}, {5, 8}}, 5.0, 3},
      {"NaN", {{0, 1}}, kNaN, 0},
  };
  for (const Case& c : cases) {
    Build();
    AddItems(c.items);
    EXPECT_EQ(c.number, Number(List()->FindSweepStartingBefore(c.t))) << c.what;
  }
}

TEST_F(RecorderSweeps, AddSortedInsertsAfterTheLastThatStartsNoLater) {
  std::vector<TestSweep*> made;
  for (double start : {5.0, 1.0, 3.0, 3.0}) {
    auto* item = Sweep::Create(List());
    // The start must be set before AddSorted, which places the item by it.
    item->SetTiming(start, 1.0, 1, nullptr);
    ASSERT_TRUE(List()->AddSorted(item));
    // The test gives up its own reference once the list has the item; the pointers in made are
    // only compared afterwards.
    item->InternalRelease();
    made.push_back(item);
  }
  std::vector<DataRecorderSweepBase*> order;
  for (long i = 1; i <= List()->GetCount(); ++i) order.push_back(List()->GetSweep(i));
  // The two items starting at 3.0 stay in the order they were added.
  EXPECT_EQ((std::vector<DataRecorderSweepBase*>{made[1], made[2], made[3], made[0]}), order);
  double start = 0, end = 0;
  List()->GetStartAndEndTime(&start, &end);
  EXPECT_EQ(1.0, start);
  EXPECT_EQ(5.0, end);
}

// Position is the time from start to trigger, and duration adds the time from trigger to end. In
// the last case the items give 0.2 + 0.8 and 0.5 + 1.5; the longest of each make 0.5 + 1.5 = 2.0.
// With a trigger before its item, the first item's own values are expected, -0.5 + 1.5 = 1.0, not
// the 2.0 that combining both items would give.
TEST_F(RecorderSweeps, SweepSettingsComeFromTheFinishedItems) {
  struct Item {
    double start;
    int64_t count;  // at 0.1 s
    double trigger;  // NaN: none
    bool finished;
  };
  struct Case {
    const char* what;
    std::vector<Item> items;
    double duration, position;
  } cases[] = {
      {"no finished item", {{10.0, 11, 10.2, false}}, kNaN, kNaN},
      {"one item", {{10.0, 11, 10.2, true}}, 1.0, 0.2},
      {"a trigger before its item", {{10.0, 11, 9.5, true}, {20.0, 11, 20.5, true}}, 1.0, -0.5},
      {"the longest pre and post times", {{0.0, 11, 0.2, true}, {5.0, 21, 5.5, true}}, 2.0, 0.5},
  };
  for (const Case& c : cases) {
    Build();
    for (const Item& item : c.items) {
      DataTriggerBase* trigger = std::isnan(item.trigger)
                                     ? nullptr
                                     : recorder_->AddTrigger(item.trigger, TriggerSource_Manual, u"T", item.trigger,
                                                             item.trigger);
      AddSweep(recorder_, DataSourceSelect_Sweeps, item.start, 0.1, item.count, trigger)->SetFinished(item.finished);
    }
    // Starting from 0 shows that the NaN results are written by the call and not left over.
    double duration = 0, position = 0;
    ASSERT_EQ(S_OK, List()->GetSweepSettings(&duration, &position));
    if (std::isnan(c.duration)) {
      EXPECT_TRUE(std::isnan(duration) && std::isnan(position)) << c.what;
    } else {
      EXPECT_NEAR(c.duration, duration, 1e-9) << c.what;
      EXPECT_NEAR(c.position, position, 1e-9) << c.what;
    }
  }
}

TEST_F(RecorderSweeps, InfoOfAnItemWithAndWithoutTrigger) {
  DataTriggerBase* trigger = recorder_->AddTrigger(1.5, TriggerSource_External, u"T", 1.5, 1.5);
  TestSweep* triggered = AddSweep(recorder_, DataSourceSelect_Sweeps, 1.0, 0.5, 3, trigger);
  TestSweep* plain = AddSweep(recorder_, DataSourceSelect_Continuous, 0.0, 0.5, 3);
  plain->SetFinished(false);
  double time = 0;
  TriggerSourceInfo source = TriggerSource_Unknown;
  VARIANT_BOOL finished = VARIANT_FALSE;
  ASSERT_EQ(S_OK, triggered->GetInfo(nullptr, nullptr, &time, &source, &finished));
  EXPECT_EQ(1.5, time);
  EXPECT_EQ(TriggerSource_External, source);
  EXPECT_EQ(VARIANT_TRUE, finished);
  // The variables still hold the triggered item's values, so each one must be overwritten for the
  // checks below to pass.
  ASSERT_EQ(S_OK, plain->GetInfo(nullptr, nullptr, &time, &source, &finished));
  EXPECT_TRUE(std::isnan(time));
  EXPECT_EQ(TriggerSource_NoTrigger, source);
  EXPECT_EQ(VARIANT_FALSE, finished);
  // NaN asks for an item without a trigger. Other times must be equal exactly, with no allowance
  // as in the sample maths.
  EXPECT_TRUE(DataRecorderBase::MatchesSweepTriggerTime(kNaN, plain));
  EXPECT_TRUE(DataRecorderBase::MatchesSweepTriggerTime(1.5, triggered));
  EXPECT_FALSE(DataRecorderBase::MatchesSweepTriggerTime(1.5000001, triggered));
}

// A reader as the loaders cache them: counts the readers alive.
class CountedReader : public StubReader {
 public:
  explicit CountedReader(int* alive) : alive_(alive) { ++*alive_; }
  ~CountedReader() override { --*alive_; }

 private:
  // The counter must outlive the reader, whose destructor writes to it.
  int* alive_;
};

TEST_F(RecorderSweeps, ReaderCacheHoldsOneReaderPerSlotUntilReleased) {
  TestSweep* item = AddSweep(recorder_, DataSourceSelect_Sweeps, 0.0, 1.0, 5);
  int alive = 0;
  {
    // The inner block ends the test's own hold on the reader, so the count of 1 after it is owed
    // to the cache alone.
    CRefCountedPtr<DataReaderBase> reader(new CRefCountedObjectImpl<CountedReader>(&alive));
    EXPECT_FALSE(item->CacheReader(-1, reader));
    ASSERT_TRUE(item->CacheReader(3, reader));
  }
  EXPECT_EQ(1, alive);
  // The slots on either side stay empty: a lookup does not fall back to a neighbour.
  EXPECT_FALSE(item->GetCachedReader(2));
  EXPECT_TRUE(item->GetCachedReader(3));
  EXPECT_FALSE(item->GetCachedReader(4));
  // Releasing must both let the reader go and empty its slot, while the item itself stays in use.
  item->ReleaseReaders();
  EXPECT_EQ(0, alive);
  EXPECT_FALSE(item->GetCachedReader(3));
}

}  // namespace
