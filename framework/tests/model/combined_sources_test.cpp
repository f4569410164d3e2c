// Combined (Mixed) sources: sweep segments with the continuous data that
// fills the time around them, the fitting of the pieces, values at a time,
// their sweep collections (plain and ABA), and the sources they hold.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "source_test_support.h"
#include "testing/model_save_fakes.h"

namespace {

using namespace sorv::model;
using namespace sorv::model::test;

constexpr SegmentRelation kNone = SegmentRelation_None;
constexpr SegmentRelation kContinuous = SegmentRelation_Continuous;

// Values equal to their times (interval 1 from 0).
std::vector<int16_t> Times(int n, int16_t from = 0) { return Ramp(n, from); }

// Continuous data from 0 to 10; sweeps added by the tests.
class CombinedSources : public SourceTest {
 protected:
  void Build() override {
    SourceTest::Build();
    AddEntry(-100);
    sweeps_ = AddTypedSource(DataSourceSelect_Sweeps);
    continuous_ = AddTypedSource(DataSourceSelect_Continuous);
    AddData(DataSourceSelect_Continuous, 0, 1, Times(11));
  }
  DataSourceBase* Mixed() {
    if (!mixed_) mixed_ = channel_->CreateMixedDataSource();
    return mixed_;
  }
  void Reset() override {
    mixed_ = nullptr;
    SourceTest::Reset();
  }
  // The values of each segment of Mixed()->Data(a, b).
  std::vector<std::vector<double>> Values(double a, double b) {
    std::vector<std::vector<double>> values;
    ComPtr<IDataSegments> segments = SegmentsOf(Face(Mixed()), a, b);
    LONG count = 0;
    if (segments) segments->get_Count(&count);
    for (LONG i = 1; i <= count; ++i) {
      ComPtr<IDataSegment> segment;
      segments->get_Item(i, &segment);
      LONG n = 0;
      segment->get_NumberOfSamples(&n);
      values.push_back(WaveformOf(segment, DataSourceResultType_Original, 1, n));
    }
    return values;
  }
  DataSourceBase* sweeps_ = nullptr;
  DataSourceBase* continuous_ = nullptr;
  DataSourceBase* mixed_ = nullptr;
};

// Every continuous piece that shares a sample time with a sweep segment
// loses that sample; all pieces after the first continue the one before.
TEST_F(CombinedSources, SweepsAndTheContinuousDataAroundThem) {
  AddData(DataSourceSelect_Sweeps, 2, 1, Times(2, 100));
  AddData(DataSourceSelect_Sweeps, 5, 1, Times(2, 200));
  EXPECT_EQ((std::vector<SegmentRow>{{0, 1, 2, kNone},
                                     {2, 3, 2, kContinuous},
                                     {4, 4, 1, kContinuous},
                                     {5, 6, 2, kContinuous},
                                     {7, 10, 4, kContinuous}}),
            Rows(Face(Mixed()), 0, 10));
  EXPECT_EQ((std::vector<std::vector<double>>{{0, 1}, {100, 101}, {4}, {200, 201}, {7, 8, 9, 10}}), Values(0, 10))
      << "a trimmed piece reads from the wrapped segment's later samples";
}

TEST_F(CombinedSources, OneSourceAloneIsWrapped) {
  EXPECT_EQ((std::vector<SegmentRow>{{2, 8, 7, kNone}}), Rows(Face(Mixed()), 2, 8)) << "no sweeps: the continuous data";
  channel_->SetDataSource(DataSourceSelect_Continuous, nullptr);
  AddData(DataSourceSelect_Sweeps, 2, 1, Times(2, 100));
  channel_->RefreshMixedDataSource();
  EXPECT_EQ((std::vector<SegmentRow>{{2, 3, 2, kNone}}), Rows(Face(Mixed()), 0, 10)) << "no continuous source";
}

// A piece shortened to no samples goes, and its neighbours are fitted
// again; a piece trimmed in two rounds skips all it lost. (The second round
// replaced the first round's trim, and the piece read a sample too early.)
TEST_F(CombinedSources, PiecesLeftEmptyAreRemovedAndTheRestFittedAgain) {
  AddData(DataSourceSelect_Sweeps, 2, 1, Times(2, 100));
  AddData(DataSourceSelect_Sweeps, 4, 1, Times(3, 200));
  EXPECT_EQ((std::vector<SegmentRow>{{0, 1, 2, kNone}, {2, 3, 2, kContinuous}, {4, 6, 3, kContinuous},
                                     {7, 10, 4, kContinuous}}),
            Rows(Face(Mixed()), 0, 10));

  Reset();
  Build();
  AddData(DataSourceSelect_Sweeps, 0, 1, Times(7, 100));
  // A sweep whose reader holds none of its samples: from 6.5 to 5.5, no
  // samples; the piece before it goes, and the piece after it is fitted
  // against the first sweep in a second round.
  TestSweep* empty = AddSweep(recorder_, DataSourceSelect_Sweeps, 6.5, 1.0, 3);
  empty->CacheReader(0, MakeSweepReader(std::vector<int16_t>{}, 6.5, 1.0));
  EXPECT_EQ((std::vector<SegmentRow>{{0, 6, 7, kNone}, {7, 10, 4, kContinuous}}), Rows(Face(Mixed()), 0, 10));
  EXPECT_EQ(7, WaveformOf(SegmentOf(Face(Mixed()), 0, 10, 2), DataSourceResultType_Original, 1, 1).at(0));
}

// The interval of a one-sample piece is its wrapped segment's. (It was 1 s,
// which fitted its neighbours by whole seconds.)
TEST_F(CombinedSources, AOneSamplePieceKeepsItsInterval) {
  AddData(DataSourceSelect_Sweeps, 20, 0.25, Times(1, 7));
  ComPtr<IDataSegment> segment = SegmentOf(Face(Mixed()), 20, 20);
  ASSERT_TRUE(segment);
  double own = 0, wrapped = 0;
  dynamic_cast<DataSegmentBase*>(segment.Get())->GetSampleInterval(&own);
  segment->get_SampleInterval(&wrapped);
  EXPECT_EQ(0.25, own);
  EXPECT_EQ(0.25, wrapped);
}

TEST_F(CombinedSources, ValuesComeFromTheSweepsElseFromTheContinuousData) {
  AddData(DataSourceSelect_Sweeps, 2, 1, Times(2, 100));
  struct Case {
    double t, value;
  } cases[] = {{2.5, 100.5}, {3, 101}, {3.5, 3.5}, {0, 0}, {11, kNaN}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    Variant value;
    EXPECT_EQ(S_OK, Mixed()->GetValueAtTime(c.t, &value));
    if (std::isnan(c.value))
      EXPECT_EQ(VT_EMPTY, value.vt);
    else
      EXPECT_EQ(c.value, value.dblVal);
  }
}

TEST_F(CombinedSources, TheSweepsAreTheSweepSourcesWithTheTimesOfBoth) {
  DataTriggerBase* trigger = recorder_->AddTrigger(2.5, TriggerSource_Manual, u"T", 2.5, 2.5);
  AddSweep(recorder_, DataSourceSelect_Sweeps, 2, 1, 2, trigger);
  ComPtr<IDataSweeps> sweeps;
  ASSERT_EQ(S_OK, Face(Mixed())->get_Sweeps(&sweeps));
  ASSERT_TRUE(sweeps);
  LONG count = 0;
  sweeps->get_Count(&count);
  EXPECT_EQ(1, count);
  double start = 0, end = 0, duration = 0, position = 0;
  sweeps->GetStartAndEndTime(&start, &end);
  EXPECT_EQ(0, start);
  EXPECT_EQ(10, end);
  sweeps->GetSweepSettings(&duration, &position);
  EXPECT_EQ(1, duration);
  EXPECT_EQ(0.5, position);
  ComPtr<IDataSweeps> again;
  Face(Mixed())->get_Sweeps(&again);
  EXPECT_EQ(sweeps.Get(), again.Get()) << "one container, made once";
  EXPECT_EQ(0, Mixed()->GetDataStartTime());
  EXPECT_EQ(10, Mixed()->GetDataEndTime());
}

// A source without sweeps answers the unset value for its first and last
// times, and the combined source skips it. (It answered 0.)
TEST_F(CombinedSources, ASourceWithoutSweepsHasNoTimes) {
  AddData(DataSourceSelect_Sweeps, 2, 1, Times(4, 100));
  continuous_->SetSourceType(DataSourceSelect_Mixed);  // a type without a list
  EXPECT_TRUE(std::isnan(continuous_->GetDataStartTime()));
  EXPECT_TRUE(std::isnan(continuous_->GetDataEndTime()));
  EXPECT_EQ(2, Mixed()->GetDataStartTime());
  EXPECT_EQ(5, Mixed()->GetDataEndTime());
}

// Without sources the combined source answers its own UTC start. (The outputs
// were left as they were.)
TEST_F(CombinedSources, UtcTimeWithoutSourcesIsSet) {
  DataSourceBase* alone = CreateCombinedDataSource(channel_, false, nullptr, nullptr);
  ExpectUnsetUtc(alone);
  InternalReleaseOf(alone);
}

// The combined source holds its sources: one the channel lets go stays
// usable until the source is given others.
TEST_F(CombinedSources, TheSourcesAreHeld) {
  AddData(DataSourceSelect_Sweeps, 2, 1, Times(2, 100));
  DataSourceBase* mixed = Mixed();
  ComPtr<IDataSweeps> sweeps;
  Face(mixed)->get_Sweeps(&sweeps);
  channel_->SetDataSource(DataSourceSelect_Sweeps, nullptr);
  EXPECT_EQ(3u, Rows(Face(mixed), 0, 10).size()) << "the released sweep source is still held";
  LONG count = 0;
  sweeps->get_Count(&count);
  EXPECT_EQ(1, count);
  channel_->RefreshMixedDataSource();
  EXPECT_EQ((std::vector<SegmentRow>{{0, 10, 11, kNone}}), Rows(Face(mixed), 0, 10));
  sweeps->get_Count(&count);
  EXPECT_EQ(0, count) << "the container asks for the current sources";
}

// The ABA combiner's one sweep appears once there is a sweep and spans both
// sources; its DataAdded events wait for it.
TEST_F(CombinedSources, AbaSweepsAndAnnouncements) {
  recorder_->aba = true;
  DataSourceBase* mixed = Mixed();
  ASSERT_TRUE(dynamic_cast<DataSourceCombinerABABase*>(mixed));
  EventSink sink;
  DWORD cookie = 0;
  ASSERT_EQ(S_OK, sink.Advise(static_cast<IDataSrc*>(mixed), &cookie));
  ComPtr<IDataSweeps> sweeps;
  Face(mixed)->get_Sweeps(&sweeps);
  LONG count = -1;
  sweeps->get_Count(&count);
  EXPECT_EQ(0, count);
  mixed->OnDataAdded(3, 5);
  mixed->OnDataAdded(1, 6);
  EXPECT_TRUE(sink.Events(2).empty());
  AddData(DataSourceSelect_Sweeps, 12, 1, Times(3, 100));
  mixed->OnDataAdded(6, 14);
  ASSERT_EQ(1u, sink.Events(2).size());
  EXPECT_EQ((std::vector<double>{1, 14}), sink.Events(2)[0].args);
  sweeps->get_Count(&count);
  EXPECT_EQ(1, count);
  Variant first;
  first.vt = VT_I4;
  first.lVal = 1;
  ComPtr<IDataSweep> sweep;
  sweeps->get_Item(first, &sweep);
  ASSERT_TRUE(sweep);
  double start = 0, end = 0;
  VARIANT_BOOL finished = VARIANT_FALSE;
  sweep->GetInfo(&start, &end, nullptr, nullptr, &finished);
  EXPECT_EQ(0, start);
  EXPECT_EQ(14, end);
  EXPECT_EQ(VARIANT_TRUE, finished);
}

// An ABA recorder saves everything between its channels' first and last
// times; a channel whose Mixed source has no times does not widen the range.
// (Sources without sweeps answered 0.)
TEST_F(CombinedSources, AnAbaSaveCoversTheChannelsData) {
  recorder_->aba = true;
  channel_->SetDataSource(DataSourceSelect_Continuous, nullptr);  // the sweeps stand for both
  AddData(DataSourceSelect_Sweeps, 12, 1, Times(3, 100));
  Mixed();
  TestChannel* other = AddChannel(recorder_, 2, u"d");
  auto* loose = ParentChildImpl<DataSourceBase, DataChannelBase>::Create(other);
  loose->SetSourceType(DataSourceSelect_Mixed);  // no list of its type
  other->SetDataSource(DataSourceSelect_Continuous, loose);
  other->CreateMixedDataSource();
  SaveInfoBase* info = new SaveInfoBase();
  sorv::testing::FakeSaveRequest request;
  request.dataType = SaveDataType_Sweep;
  request.AddSweep(1);
  ASSERT_EQ(S_OK, recorder_->FillSaveInfo(&request, info, nullptr));
  ASSERT_LT(0, info->GetRangeCount());
  EXPECT_EQ(12, info->GetRange(0).start);
  EXPECT_EQ(14, info->GetRange(0).end);
  info->Release();
}

}  // namespace
