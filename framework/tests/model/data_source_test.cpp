// Data sources: how Data cuts a range into segments (sweeps, VNorm entries,
// the 0x40000000-sample limit, relations, the channel's delay) and how
// GetValueAtTime reads one value.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "source_test_support.h"

namespace {

using namespace sorv::model;
using namespace sorv::model::test;

constexpr SegmentRelation kNone = SegmentRelation_None;
constexpr SegmentRelation kContinuous = SegmentRelation_Continuous;
constexpr SegmentRelation kOverlapped = SegmentRelation_Overlapped;

class DataSources : public SourceTest {
 protected:
  void Build() override {
    SourceTest::Build();
    source_ = AddTypedSource(DataSourceSelect_Sweeps);
  }
  DataSourceBase* source_ = nullptr;
};

struct SweepLayout {
  double start, interval;
  int count;
};

TEST_F(DataSources, DataCutsARangeIntoOneSegmentPerSweep) {
  struct Case {
    const char* what;
    std::vector<SweepLayout> sweeps;
    double from, to;
    std::vector<SegmentRow> rows;
  } cases[] = {
      {"continuing sweeps", {{0, 1, 5}, {5, 1, 5}}, 0, 20, {{0, 4, 5, kNone}, {5, 9, 5, kContinuous}}},
      {"overlapping sweeps", {{0, 1, 5}, {4, 1, 5}}, 0, 20, {{0, 4, 5, kNone}, {4, 8, 5, kOverlapped}}},
      {"a gap within 1.0001 intervals", {{0, 1, 5}, {5.00005, 1, 5}}, 0, 20,
       {{0, 4, 5, kNone}, {5.00005, 5.00005 + 4, 5, kContinuous}}},
      {"a gap of more", {{0, 1, 5}, {5.001, 1, 5}}, 0, 20, {{0, 4, 5, kNone}, {5.001, 5.001 + 4, 5, kNone}}},
      {"a range inside a sweep", {{0, 1, 10}}, 2.5, 6.5, {{2, 7, 6, kNone}}},
      {"a point between samples", {{0, 1, 5}}, 2.5, 2.5, {{2, 3, 2, kNone}}},
      {"a point on a sample", {{0, 1, 5}}, 2, 2, {{2, 2, 1, kNone}}},
      {"a point on the sweep's start", {{0, 1, 5}}, 0, 0, {}},
      {"a one-sample sweep ending at the start", {{3, 1, 1}}, 3, 10, {{3, 3, 1, kNone}}},
      {"a range that meets no sweep", {{0, 1, 5}}, 20, 30, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    Build();
    AddEntry(-100);
    for (const SweepLayout& s : c.sweeps) AddData(DataSourceSelect_Sweeps, s.start, s.interval, Ramp(s.count));
    bool empty = true;
    EXPECT_TRUE(SegmentsOf(Face(source_), c.from, c.to, &empty)) << "a collection, also when it is empty";
    EXPECT_EQ(c.rows, Rows(Face(source_), c.from, c.to));
  }
}

TEST_F(DataSources, DataAnswersNothingWithoutRangeSweepsOrScaling) {
  bool empty = false;
  AddData(DataSourceSelect_Sweeps, 0, 1, Ramp(5));
  EXPECT_FALSE(SegmentsOf(Face(source_), 0, 10, &empty)) << "no VNorm entry";
  EXPECT_TRUE(empty);
  AddEntry(0);
  EXPECT_FALSE(SegmentsOf(Face(source_), 5, 4, &empty)) << "an inverted range";
  EXPECT_TRUE(empty);
  EXPECT_FALSE(SegmentsOf(Face(source_), kNaN, 4, &empty)) << "a NaN range";
  DataSourceBase* continuous = AddTypedSource(DataSourceSelect_Continuous);
  EXPECT_FALSE(SegmentsOf(Face(continuous), 0, 10, &empty)) << "no fragments";
  EXPECT_TRUE(empty);
}

// VNorm entries cut sweeps: one that starts on a sample ends the earlier
// segment one interval before it; one between samples lets the earlier
// segment end on the sample after its start; an invalid entry gives no
// segment; the last entry reaches past any range.
TEST_F(DataSources, VNormEntriesCutTheSweeps) {
  struct Entry {
    double start;
    bool valid;
  };
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    SweepLayout sweep;
    double from, to;
    std::vector<SegmentRow> rows;
  } cases[] = {
      {"an entry on a sample", {{0, true}, {4, true}}, {0, 1, 10}, 0, 20, {{0, 3, 4, kNone}, {4, 9, 6, kContinuous}}},
      {"an entry between samples", {{0, true}, {4.5, true}}, {0, 1, 10}, 0, 20,
       {{0, 5, 6, kNone}, {6, 9, 4, kContinuous}}},
      {"an invalid entry", {{0, true}, {4, false}, {7, true}}, {0, 1, 10}, 0, 20,
       {{0, 3, 4, kNone}, {7, 9, 3, kNone}}},
      {"data before the first entry", {{3, true}}, {0, 1, 10}, 0, 20, {{3, 9, 7, kNone}}},
      {"the last entry and a negative range", {{-100, true}}, {-10, 1, 10}, -20, -5, {{-10, -5, 6, kNone}}},
      {"the last entry and a positive range", {{-100, true}}, {0, 1, 100}, 0, 99, {{0, 99, 100, kNone}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    Build();
    for (const Entry& e : c.entries) AddEntry(e.start, e.start, 1.0, e.valid);
    AddData(DataSourceSelect_Sweeps, c.sweep.start, c.sweep.interval, Ramp(c.sweep.count));
    EXPECT_EQ(c.rows, Rows(Face(source_), c.from, c.to));
  }
  // The later segment of a cut has the new entry's scaling.
  Reset();
  Build();
  AddEntry(0, 0.0, 1.0);
  AddEntry(4, 100.0, 2.0);
  AddData(DataSourceSelect_Sweeps, 0, 1, Ramp(10, 10));
  ComPtr<IDataSegment> later = SegmentOf(Face(source_), 0, 20, 2);
  ASSERT_TRUE(later);
  EXPECT_EQ((std::vector<double>{14 * 2.0 + 100, 15 * 2.0 + 100}),
            WaveformOf(later, DataSourceResultType_Double64, 1, 2));
}

TEST_F(DataSources, LongSweepsAreSplitAt0x40000000Samples) {
  AddEntry(0);
  const int64_t count = 3 * kMaxSegmentSamples + 5;
  TestSweep* sweep = AddSweep(recorder_, DataSourceSelect_Sweeps, 0.0, 1.0, count);
  sweep->CacheReader(0, new CRefCountedObjectImpl<StubReader>());  // count not known
  const double m = static_cast<double>(kMaxSegmentSamples);
  EXPECT_EQ((std::vector<SegmentRow>{{0, m - 1, 0x40000000, kNone},
                                     {m, 2 * m - 1, 0x40000000, kContinuous},
                                     {2 * m, 3 * m - 1, 0x40000000, kContinuous},
                                     {3 * m, 3 * m + 4, 5, kContinuous}}),
            Rows(Face(source_), 0, 4 * m));
}

// Sweeps whose interval is not a positive number are left out. (They made
// about 2^33 segments, or none by luck.)
TEST_F(DataSources, SweepsWithoutUsableIntervalAreSkipped) {
  AddEntry(0);
  AddData(DataSourceSelect_Sweeps, 0, 0.0, Ramp(5));
  AddData(DataSourceSelect_Sweeps, 1, kNaN, Ramp(5));
  AddData(DataSourceSelect_Sweeps, 2, 1.0, Ramp(3));
  EXPECT_EQ((std::vector<SegmentRow>{{2, 4, 3, kNone}}), Rows(Face(source_), 0, 10));
}

// A channel's delay moves its data to source times, sweeps and VNorm
// entries alike. (Sweeps and entries were compared in recording times with
// source times: the first sample of a delayed channel was lost and its cuts
// lay off by the delay.)
TEST_F(DataSources, TheChannelsDelayShiftsSweepsAndEntriesAlike) {
  channel_->SetTimeShift(0.3);
  AddEntry(0, 0.0, 1.0);
  AddEntry(2, 50.0, 1.0);
  AddData(DataSourceSelect_Sweeps, 0, 1, Ramp(5, 10));
  const std::vector<SegmentRow> rows = Rows(Face(source_), -10, 10);
  ASSERT_EQ(2u, rows.size());
  EXPECT_DOUBLE_EQ(-0.3, rows[0].start);
  EXPECT_DOUBLE_EQ(0.7, rows[0].end);
  EXPECT_EQ(2, rows[0].count) << "the first sample is kept";
  EXPECT_DOUBLE_EQ(1.7, rows[1].start);
  EXPECT_EQ(3, rows[1].count);
  EXPECT_EQ(kContinuous, rows[1].relation);
  EXPECT_EQ((std::vector<double>{10, 11}), WaveformOf(SegmentOf(Face(source_), -10, 10, 1), DataSourceResultType_Double64, 1, 2));
  EXPECT_EQ((std::vector<double>{62, 63, 64}), WaveformOf(SegmentOf(Face(source_), -10, 10, 2), DataSourceResultType_Double64, 1, 3));
}

TEST_F(DataSources, SegmentsTellTheirPositions) {
  AddEntry(0);
  for (double start : {0.0, 10.0, 20.0}) AddData(DataSourceSelect_Sweeps, start, 0.5, Ramp(4));
  ComPtr<IDataSegments> segments = SegmentsOf(Face(source_), 0, 100);
  ASSERT_TRUE(segments);
  SAFEARRAY *starts = nullptr, *ends = nullptr, *counts = nullptr;
  ASSERT_EQ(S_OK, segments->Positions(&starts, &ends, &counts));
  Variant s, e, n;
  s.vt = VT_ARRAY | VT_R8, s.parray = starts;
  e.vt = VT_ARRAY | VT_R8, e.parray = ends;
  n.vt = VT_ARRAY | VT_I4, n.parray = counts;
  EXPECT_EQ((std::vector<double>{0, 10, 20}), NumbersOf(s));
  EXPECT_EQ((std::vector<double>{1.5, 11.5, 21.5}), NumbersOf(e));
  EXPECT_EQ((std::vector<double>{4, 4, 4}), NumbersOf(n));
  for (LONG index : {0L, 4L}) {
    ComPtr<IDataSegment> none;
    EXPECT_EQ(S_OK, segments->get_Item(index, &none));
    EXPECT_FALSE(none);
  }
  ComPtr<IUnknown> enumerator;
  ASSERT_EQ(S_OK, segments->get__NewEnum(&enumerator));
  EXPECT_EQ(3u, Enumerate(enumerator).size());
}

// A client's segment keeps the collection, the source, the channel and the
// recording alive.
TEST_F(DataSources, ASegmentHoldsItsSource) {
  AddEntry(0);
  AddData(DataSourceSelect_Sweeps, 0, 1, Ramp(5, 7));
  ComPtr<IDataSegment> segment = SegmentOf(Face(source_), 0, 10);
  Reset();  // the test lets the recording go
  ASSERT_TRUE(segment);
  EXPECT_EQ((std::vector<double>{7, 8}), WaveformOf(segment, DataSourceResultType_Original, 1, 2));
}

Variant ValueAt(DataSourceBase* source, double t) {
  Variant value;
  EXPECT_EQ(S_OK, source->GetValueAtTime(t, &value));
  return value;
}

// A source's own sweeps and entries (AddSweep, AddVNormEntry) go through the
// same cut and the same reads as the channel's: the same layout gives the
// same segments, samples and values. The readers hold two samples before
// each sweep (an own sweep's samples start where its reader puts its start).
TEST_F(DataSources, OwnSweepsAndEntriesAreCutAsTheChannelsAre) {
  DataSourceBase* own = AddTypedSource(DataSourceSelect_Continuous);
  const struct {
    double start;
    double y0, yStep;
    bool valid;
  } entries[] = {{-100, 1.0, 0.5, true}, {4.5, 0.0, 2.0, true}, {12, 9.0, 9.0, false}, {13, 0.0, 3.0, true}};
  for (const auto& e : entries) {
    AddEntry(e.start, e.y0, e.yStep, e.valid);
    auto entry = std::make_unique<CDataVNorm>();
    entry->StartTime = e.start;
    entry->Y0 = e.y0;
    entry->YStep = e.yStep;
    entry->Valid = e.valid ? -1 : 0;
    ASSERT_EQ(S_OK, own->AddVNormEntry(std::move(entry)));
  }
  const SweepLayout sweeps[] = {{0, 1, 8}, {8, 1, 3}, {11.5, 0.5, 6}};
  for (const SweepLayout& s : sweeps) {
    const std::vector<int16_t> samples = Ramp(s.count + 2, static_cast<int16_t>(s.start * 10));
    AddData(DataSourceSelect_Sweeps, s.start, s.interval, samples, 2);
    EXPECT_TRUE(own->AddSweep(s.start, s.interval, s.count, s.start, TriggerSource_NoTrigger,
                              MakeSweepReader(samples, s.start, s.interval, 2).get()));
  }
  for (const auto& range : {std::pair{-10.0, 100.0}, std::pair{3.2, 12.2}, std::pair{8.0, 8.0}}) {
    SCOPED_TRACE(range.first);
    const std::vector<SegmentRow> rows = Rows(Face(source_), range.first, range.second);
    ASSERT_EQ(rows, Rows(Face(own), range.first, range.second));
    for (LONG n = 1; n <= static_cast<LONG>(rows.size()); ++n)
      EXPECT_EQ(WaveformOf(SegmentOf(Face(source_), range.first, range.second, n), DataSourceResultType_Double64, 1,
                           rows[n - 1].count),
                WaveformOf(SegmentOf(Face(own), range.first, range.second, n), DataSourceResultType_Double64, 1,
                           rows[n - 1].count));
  }
  EXPECT_EQ(5u, Rows(Face(own), -10, 100).size());
  for (double t : {-1.0, 0.0, 2.5, 4.5, 7.0, 7.5, 8.0, 10.0, 11.75, 12.5, 13.0, 14.0}) {
    const Variant expected = ValueAt(source_, t), got = ValueAt(own, t);
    ASSERT_EQ(expected.vt, got.vt) << t;
    if (expected.vt == VT_R8) {
      EXPECT_DOUBLE_EQ(expected.dblVal, got.dblVal) << t;
    }
  }
}

TEST_F(DataSources, GetValueAtTimeReadsTheScaledValueOfItsSweep) {
  AddEntry(0, 1.0, 0.5);
  AddData(DataSourceSelect_Sweeps, 0, 1, Ramp(5, 0, 10));   // 0, 10, .. 40 at 0 .. 4
  AddData(DataSourceSelect_Sweeps, 10, 1, Ramp(3, 100, 10));  // 100, 110, 120 at 10 .. 12
  struct Case {
    double t, value;  // NaN: VT_EMPTY
  } cases[] = {{2, 11}, {2.5, 13.5}, {4, 21}, {0, 1}, {10, 51}, {12, 61}, {4.5, kNaN}, {9.9999999, kNaN},
               {-1, kNaN}, {13, kNaN}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    const Variant value = ValueAt(source_, c.t);
    if (std::isnan(c.value)) {
      EXPECT_EQ(VT_EMPTY, value.vt);
    } else {
      ASSERT_EQ(VT_R8, value.vt);
      EXPECT_DOUBLE_EQ(c.value, value.dblVal);
    }
  }
}

TEST_F(DataSources, GetValueAtTimeUsesTheEntryInForce) {
  RegisteredNormCalculator calculator;  // not used: values are linearized by the source itself
  AddEntry(2, 0.0, 1.0, true, LinearizationRecord(1, {1.0, 2.0}));
  AddEntry(5, 0.0, 1.0, false);
  AddData(DataSourceSelect_Sweeps, 0, 1, Ramp(8, 10));
  EXPECT_EQ(VT_EMPTY, ValueAt(source_, 1).vt) << "before the first entry";
  EXPECT_DOUBLE_EQ(1 + 2 * 13.5, ValueAt(source_, 3.5).dblVal) << "both samples linearized, then interpolated";
  EXPECT_EQ(VT_EMPTY, ValueAt(source_, 6).vt) << "an invalid entry";
}

// At a sweep's last sample only that sample is read. (With a first-sample
// offset the comparison used the reader's count and asked for one sample
// past the end.)
TEST_F(DataSources, TheLastSampleIsReadAlone) {
  channel_->SetTimeShift(0.25);
  AddEntry(-10);
  TestSweep* sweep = AddData(DataSourceSelect_Sweeps, 0, 1, std::vector<int16_t>{90, 91, 5, 6, 7}, 2);
  auto* reader = static_cast<SweepReader<int16_t>*>(sweep->GetCachedReader(0).get());
  reader->TakeCalls();
  EXPECT_DOUBLE_EQ(7, ValueAt(source_, 1.75).dblVal);
  EXPECT_EQ((std::vector<ReadCall>{{5, 1, 1}}), reader->TakeCalls());
  EXPECT_DOUBLE_EQ(5.5, ValueAt(source_, -0.25 + 0.5).dblVal) << "the delay applies";
  EXPECT_EQ((std::vector<ReadCall>{{3, 2, 1}}), reader->TakeCalls());
}

}  // namespace
