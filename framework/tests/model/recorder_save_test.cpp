// A recorder's part of a save: which sweeps and which samples of which
// fragments a save request's segments select, the ranges recorded in the
// save information, and how failures and aborts end the walk.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "test_recording.h"
#include "testing/model_save_fakes.h"

namespace {

using namespace sorv::model;
using namespace sorv::model::test;
using sorv::testing::FakeSaveRequest;

// An item of a recorder's lists.
struct Item {
  LONG type;  // DataSourceSelect_Continuous or _Sweeps
  double start, interval;
  int64_t count;
};

class RecorderSave : public CountedModelTest {
 protected:
  void Build() override { BuildWith({}); }
  void Reset() override {
    items_.clear();
    if (info_) info_->Release();
    info_ = nullptr;
    recording_ = nullptr;
  }
  // A recording with recorder R holding the items.
  void BuildWith(const std::vector<Item>& items) {
    Reset();
    recording_ = MakeRecording();
    recorder_ = AddRecorder(recording_, u"R");
    for (const Item& item : items)
      items_.push_back(AddSweep(recorder_, item.type, item.start, item.interval, item.count));
    info_ = new SaveInfoBase();
  }
  std::vector<SegmentInfo> Ranges() {
    std::vector<SegmentInfo> ranges;
    for (int i = 0; i < info_->GetRangeCount(); ++i) ranges.push_back(info_->GetRange(i));
    return ranges;
  }
  HRESULT Fill(FakeSaveRequest& request) { return recorder_->FillSaveInfo(&request, info_, nullptr); }

  ComPtr<TestRecordingObject> recording_;
  TestRecorder* recorder_ = nullptr;
  std::vector<TestSweep*> items_;
  SaveInfoBase* info_ = nullptr;
};

// An area saves the samples at or before its two ends, by the rule of the
// sample index, so grid times keep their sample. (Truncating without the
// allowance lost the last sample or shifted the first.)
TEST_F(RecorderSave, AnAreaSavesTheSamplesFromItsStartToItsEnd) {
  struct Case {
    const char* what;
    Item item;
    double areaStart, areaEnd;
    std::vector<SaveCall> saves;
    double savedStart, savedEnd;
  } cases[] = {
      {"grid 0.3 to 1.0: 8 samples", {1, 0.0, 0.1, 20}, 0.3, 1.0, {{1, 4, 8}}, 0.3, 1.0},
      {"from 0.7, area 0.8 to 1.0: samples 2-4", {2, 0.7, 0.1, 10}, 0.8, 1.0, {{2, 2, 3}}, 0.8, 1.0},
      {"from 0.7, area 0.8 to 0.9: two samples", {2, 0.7, 0.1, 10}, 0.8, 0.9, {{2, 2, 2}}, 0.8, 0.9},
      {"5.0 by 0.001, 6.0 to 7.0", {1, 5.0, 0.001, 10000}, 6.0, 7.0, {{1, 1001, 1001}}, 6.0, 7.0},
      {"5.0 by 0.001, between samples", {1, 5.0, 0.001, 10000}, 5.0005, 5.0015, {{1, 1, 2}}, 5.0, 5.001},
      {"5.0 by 0.001, past the end", {1, 5.0, 0.001, 10000}, 14.0, 20.0, {{1, 9001, 1000}}, 14.0, 14.999},
      {"5.0 by 0.001, ending at the start", {1, 5.0, 0.001, 10000}, 0.0, 5.0, {{1, 1, 1}}, 5.0, 5.0},
      {"5.0 by 0.001, before the start", {1, 5.0, 0.001, 10000}, 0.0, 4.9, {}, 0, 0},
      {"NaN area", {1, 5.0, 0.001, 10000}, std::nan(""), 7.0, {}, 0, 0},
      {"an empty item", {1, 5.0, 0.001, 0}, 5.0, 7.0, {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BuildWith({c.item});
    FakeSaveRequest request;
    request.AddArea(c.areaStart, c.areaEnd);
    ASSERT_EQ(S_OK, Fill(request));
    EXPECT_EQ(c.saves, items_[0]->saves);
    std::vector<SegmentInfo> ranges = Ranges();
    ASSERT_EQ(c.saves.size(), ranges.size());
    if (ranges.empty()) continue;
    EXPECT_NEAR(c.savedStart, ranges[0].start, 1e-9);
    EXPECT_NEAR(c.savedEnd, ranges[0].end, 1e-9);
    EXPECT_EQ(kTimeRangeIndex, ranges[0].sweepIndex);
    EXPECT_EQ(1, ranges[0].saveSegment);
  }
}

TEST_F(RecorderSave, TheDataTypeSelectsTheLists) {
  struct Case {
    SaveDataType type;
    size_t fragmentSaves, sweepSaves;
  } cases[] = {{SaveDataType_Continuous, 1, 0}, {SaveDataType_Sweep, 0, 1}, {SaveDataType_ContinuousAndSweep, 1, 1}};
  for (const Case& c : cases) {
    BuildWith({{1, 0.0, 1.0, 10}, {2, 0.0, 1.0, 10}});
    FakeSaveRequest request;
    request.dataType = c.type;
    request.AddArea(2.0, 4.0);
    ASSERT_EQ(S_OK, Fill(request));
    EXPECT_EQ(c.fragmentSaves, items_[0]->saves.size()) << c.type;
    EXPECT_EQ(c.sweepSaves, items_[1]->saves.size()) << c.type;
  }
}

TEST_F(RecorderSave, SweepsAreSavedWholeByNumberAndTriggerTime) {
  DataTriggerBase* trigger = recorder_->AddTrigger(10.5, TriggerSource_Manual, u"T", 10.5, 10.5);
  items_.push_back(AddSweep(recorder_, DataSourceSelect_Sweeps, 0.0, 0.5, 4));
  items_.push_back(AddSweep(recorder_, DataSourceSelect_Sweeps, 10.0, 0.5, 6, trigger));
  items_.push_back(AddSweep(recorder_, DataSourceSelect_Sweeps, 20.0, 0.5, 4));
  items_[1]->SetFirstSampleOffset(2, 11.0);
  FakeSaveRequest request;
  request.dataType = SaveDataType_Sweep;
  request.AddSweep(2, 10.5);
  request.AddSweep(1, 99.0);  // another trigger time: nothing
  request.AddSweep(7);        // no such sweep: nothing
  request.AddArea(0.0, 30.0);  // areas continue after the last saved sweep
  ASSERT_EQ(S_OK, Fill(request));
  EXPECT_EQ((std::vector<SaveCall>{{2, 1, 4}}), items_[1]->saves) << "its count less its offset";
  EXPECT_TRUE(items_[0]->saves.empty());
  EXPECT_EQ((std::vector<SaveCall>{{2, 1, 4}}), items_[2]->saves);
  std::vector<SegmentInfo> ranges = Ranges();
  ASSERT_EQ(2u, ranges.size());
  EXPECT_EQ(2, ranges[0].sweepIndex);
  EXPECT_EQ(11.0, ranges[0].start);
  EXPECT_EQ(12.5, ranges[0].end);
  EXPECT_EQ(4, ranges[1].saveSegment);
}

TEST_F(RecorderSave, TheFirstFailingSaveEndsTheWalkAndIsReturned) {
  BuildWith({{1, 0.0, 1.0, 5}, {1, 10.0, 1.0, 5}, {1, 20.0, 1.0, 5}});
  items_[1]->failWith = E_FAIL;
  FakeSaveRequest request;
  request.AddArea(0.0, 30.0);
  request.AddArea(0.0, 30.0);
  EXPECT_EQ(E_FAIL, Fill(request));
  EXPECT_EQ(1u, items_[0]->saves.size());
  EXPECT_EQ(1u, items_[1]->saves.size());
  EXPECT_TRUE(items_[2]->saves.empty());
}

TEST_F(RecorderSave, AnAbortStopsAfterTheSegmentInHand) {
  BuildWith({{1, 0.0, 1.0, 5}});
  FakeSaveRequest request;
  request.abortAfter = 1;
  request.AddArea(0.0, 1.0);
  request.AddArea(2.0, 3.0);
  ASSERT_EQ(S_OK, Fill(request));
  EXPECT_EQ((std::vector<SaveCall>{{1, 1, 2}}), items_[0]->saves);
}

// An ABA recorder saves everything between its channels' first and last
// times for sweep 1, from the first item of each list. (The walk started at
// position 0, where there is no item.)
TEST_F(RecorderSave, AnAbaRecorderSavesItsWholeRangeForSweepOne) {
  recorder_->aba = true;
  TestChannel* channel = AddChannel(recorder_, 1, u"c");
  items_.push_back(AddSweep(recorder_, DataSourceSelect_Sweeps, 0.0, 1.0, 3));
  items_.push_back(AddSweep(recorder_, DataSourceSelect_Continuous, 1.0, 1.0, 6));
  AddSource(channel, DataSourceSelect_Sweeps);
  AddSource(channel, DataSourceSelect_Continuous);
  FakeSaveRequest request;
  request.dataType = SaveDataType_Sweep;
  request.AddSweep(2);  // asserted, nothing saved
  request.AddSweep(1);
  ASSERT_EQ(S_OK, Fill(request));
  EXPECT_EQ((std::vector<SaveCall>{{2, 1, 3}}), items_[0]->saves);
  EXPECT_EQ((std::vector<SaveCall>{{1, 1, 2}}), items_[1]->saves) << "the Mixed source is the sweeps': 0 to 2";
  std::vector<SegmentInfo> ranges = Ranges();
  ASSERT_FALSE(ranges.empty());
  EXPECT_EQ(1, ranges[0].sweepIndex);
  EXPECT_EQ(0.0, ranges[0].start);
  EXPECT_EQ(2.0, ranges[0].end);
}

TEST_F(RecorderSave, TheDefaultSweepSettingsGoIntoTheSaveInformation) {
  DataTriggerBase* trigger = recorder_->AddTrigger(10.2, TriggerSource_Manual, u"T", 10.2, 10.2);
  AddSweep(recorder_, DataSourceSelect_Sweeps, 10.0, 0.1, 11, trigger);
  FakeSaveRequest request;
  ASSERT_EQ(S_OK, Fill(request));
  EXPECT_NEAR(1.0, info_->GetSweepDuration(), 1e-9);
  EXPECT_NEAR(0.2, info_->GetTriggerPosition(), 1e-9);
}

// A recorder without lists saves nothing and does not fail. (The area walk
// was called without checking for a list.)
TEST_F(RecorderSave, ARecorderWithoutListsSavesNothing) {
  auto* bare = Recorder::Create(recording_->GetOrCreateRecorders());
  FakeSaveRequest request;
  request.AddArea(0.0, 1.0);
  request.AddSweep(1);
  EXPECT_EQ(S_OK, bare->FillSaveInfo(&request, info_, nullptr));
  EXPECT_EQ(0, info_->GetRangeCount());
  EXPECT_EQ(E_POINTER, bare->FillSaveInfo(nullptr, info_, nullptr));
  EXPECT_EQ(E_POINTER, bare->FillSaveInfo(&request, nullptr, nullptr));
  bare->InternalRelease();
}

}  // namespace
