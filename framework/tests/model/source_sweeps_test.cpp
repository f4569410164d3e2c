// Source sweeps: a source's own sweep collection, its searches, its start
// and end from the items' fields, and its default sweep settings.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "source_test_support.h"

namespace {

using namespace sorv::model;
using namespace sorv::model::test;

// Checks how a source's sweep collection finds sweeps and derives times from their fields. Build
// hangs a container on a new source, and Fill turns SweepFields rows into sweeps with an interval
// of 1.0, so a sweep's last sample lies at start + count - offset - 1. The tests compare results
// with tables in which NaN stands for no sweep or no setting. Reset gives the container back
// before the recording goes.
struct SweepFields {
  double start;
  int64_t count, offset;
  double trigger;
  bool finished;
};

class SourceSweeps : public SourceTest {
 protected:
  void Build() override {
    SourceTest::Build();
    source_ = AddTypedSource(DataSourceSelect_Sweeps);
    container_ = ParentChildImpl<DataSweepsContainer, DataSourceBase>::Create(source_);
    sweeps_ = container_->GetCollection();
  }
  void Reset() override {
    if (container_) container_->ReleaseCreation();
    container_ = nullptr;
    SourceTest::Reset();
  }
  void Fill(const std::vector<SweepFields>& fields) {
    for (const SweepFields& f : fields) {
      auto* sweep = ParentChildImpl<DataSweepBase, DataSweepsBase>::Create(sweeps_);
      sweep->SetInfo(f.start, 1.0, f.count, f.offset, f.trigger, TriggerSource_Manual, f.finished);
      ASSERT_TRUE(sweeps_->Add(sweep));
      // The collection keeps the sweep after Add, so the reference from Create is given back here.
      sweep->InternalRelease();
    }
  }
  // The start of the sweep found (NaN: none).
  static double StartOf(const ComPtr<IDataSweep>& sweep) {
    double start = kNaN;
    if (sweep) sweep->get_StartTime(&start);
    return start;
  }
  DataSourceBase* source_ = nullptr;
  DataSweepsContainerBase* container_ = nullptr;
  DataSweepsBase* sweeps_ = nullptr;
};

TEST_F(SourceSweeps, AnEmptyCollectionFindsNothing) {
  EXPECT_EQ(sweeps_, container_->GetCollection()) << "made once";
  double start = 0, end = 0;
  sweeps_->GetStartAndEndTime(&start, &end);
  EXPECT_TRUE(std::isnan(start));
  EXPECT_TRUE(std::isnan(end));
  ComPtr<IDataSweep> found;
  EXPECT_EQ(S_OK, sweeps_->FindFirstEndingAfter(0, &found));
  EXPECT_FALSE(found);
  EXPECT_EQ(S_OK, sweeps_->FindLastStartingBefore(0, &found));
  EXPECT_FALSE(found);
}

TEST_F(SourceSweeps, SearchesFindSweepsByTheirEndsAndStarts) {
  Fill({{0, 5, 0, kNaN, true}, {5, 5, 0, kNaN, true}, {10, 5, 0, kNaN, true}, {15, 7, 2, kNaN, true}});
  // Equality counts in both searches: at 4 the first sweep (samples 0 to 4) still ends "after",
  // and at 5 the second already starts "before". At 4.5, between the two, the answers part into 5
  // and 0.
  struct Case {
    double t, endingAfter, startingBefore;
  } cases[] = {{4, 0, 0}, {4.5, 5, 0}, {5, 5, 5}, {19, 15, 15}, {19.5, kNaN, 15}, {-5, 0, kNaN}, {100, kNaN, 15}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    ComPtr<IDataSweep> ending, starting;
    sweeps_->FindFirstEndingAfter(c.t, &ending);
    sweeps_->FindLastStartingBefore(c.t, &starting);
    // NaN equals nothing, so an expected NaN passes only through the second half, which wants a
    // null pointer.
    EXPECT_TRUE(StartOf(ending) == c.endingAfter || (std::isnan(c.endingAfter) && !ending));
    EXPECT_TRUE(StartOf(starting) == c.startingBefore || (std::isnan(c.startingBefore) && !starting));
  }
  double start = 0, end = 0;
  sweeps_->GetStartAndEndTime(&start, &end);
  EXPECT_EQ(0, start);
  EXPECT_EQ(19, end) << "the last sweep's own samples: 7 less an offset of 2";
  Variant name(u"x");
  ComPtr<IDataSweep> none;
  EXPECT_EQ(S_OK, sweeps_->get_Item(name, &none));
  EXPECT_FALSE(none) << "sweeps have no names";
  // With four sweeps, 0 and 5 lie just outside the indexes 1 to 4.
  for (LONG n : {0L, 5L}) {
    Variant index;
    index.vt = VT_I4;
    index.lVal = n;
    sweeps_->get_Item(index, &none);
    EXPECT_FALSE(none);
  }
}

TEST_F(SourceSweeps, DefaultSettingsComeFromTheFinishedSweeps) {
  // In the second case the first sweep has 1 before its trigger and 3 after, the next 2 and 0,
  // giving 2 + 3; the unfinished one is left out. In the third, the sweep from 10 to 12 with its
  // trigger at 9 gives length 2 and position -1, although the last sweep is wider.
  struct Case {
    const char* what;
    std::vector<SweepFields> sweeps;
    double duration, position;
  } cases[] = {
      {"only unfinished sweeps", {{0, 5, 0, 1, false}}, kNaN, kNaN},
      {"the widest pre- and post-trigger times", {{0, 5, 0, 1, true}, {10, 3, 0, 12, true}, {20, 5, 0, 23, false}},
       2 + 3, 2},
      {"a trigger before its sweep decides", {{0, 5, 0, 1, true}, {10, 3, 0, 9, true}, {20, 9, 0, 22, true}}, 2, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    Build();
    Fill(c.sweeps);
    double duration = 0, position = 0;
    EXPECT_EQ(S_OK, sweeps_->GetSweepSettings(&duration, &position));
    EXPECT_TRUE(duration == c.duration || (std::isnan(duration) && std::isnan(c.duration))) << duration;
    EXPECT_TRUE(position == c.position || (std::isnan(position) && std::isnan(c.position))) << position;
  }
}

}  // namespace
