// Triggers: merging the reports of several recorders within their slave
// delays, the source rule of a merge, names, ABA annotations, and every
// collection that holds a trigger staying in time order when a merge moves
// it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_recording.h"

namespace {

using namespace sorv::model;
using namespace sorv::model::test;

std::vector<double> Times(DataTimeMarksBase* marks) {
  std::vector<double> times;
  for (long i = 1; marks && i <= marks->GetCount(); ++i) times.push_back(marks->GetMark(i)->GetTime());
  return times;
}

std::u16string Names(DataTriggerBase* trigger) {
  Bstr names;
  EXPECT_EQ(S_OK, trigger->get_Name(&names));
  return names ? std::u16string(names.View()) : u"<null>";
}

class Triggers : public CountedModelTest {
 protected:
  // A recording with recorders A (slave delay 0) and B (slave delay 1 ms).
  void Build() override {
    recording_ = nullptr;
    recording_ = MakeRecording();
    a_ = AddRecorder(recording_, u"A", 1, 1);
    b_ = AddRecorder(recording_, u"B", 1, 2);
    b_->SetSlaveDelay(0.001);
  }
  void Reset() override { recording_ = nullptr; }
  ComPtr<TestRecordingObject> recording_;
  TestRecorder* a_ = nullptr;
  TestRecorder* b_ = nullptr;
};

TEST_F(Triggers, ReportsWithinTheSlaveDelaysMergeIntoOne) {
  struct Case {
    const char* what;
    double secondMatch;
    size_t triggers;
    int secondResult;
  } cases[] = {
      {"0.5 ms apart: one trigger", 10.0005, 1, kTriggerUpdated},
      {"5 ms apart: two triggers", 10.005, 2, kTriggerAdded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Build();
    int result = -1;
    DataTriggerBase* first = a_->AddTrigger(10.0, TriggerSource_Channel, u"A", 10.0, 10.0, &result);
    EXPECT_EQ(kTriggerAdded, result);
    DataTriggerBase* second = b_->AddTrigger(c.secondMatch, TriggerSource_Channel, u"B", c.secondMatch,
                                             c.secondMatch, &result);
    EXPECT_EQ(c.secondResult, result);
    EXPECT_EQ(c.triggers, Times(recording_->GetTriggers()).size());
    if (c.triggers == 1) {
      EXPECT_EQ(first, second);
      EXPECT_EQ(u"A\nB", Names(first));
    }
  }
}

TEST_F(Triggers, AReportWithASmallerSourceChangesNothing) {
  DataTriggerBase* trigger = a_->AddTrigger(10.0, TriggerSource_External, u"A", 10.0, 10.0);
  int result = -1;
  EXPECT_EQ(trigger, b_->AddTrigger(12.0, TriggerSource_Manual, u"B", 10.0, 12.0, &result));
  EXPECT_EQ(kTriggerUnchanged, result);
  EXPECT_EQ(10.0, trigger->GetTime());
  EXPECT_EQ(TriggerSource_External, trigger->GetSource());
  EXPECT_EQ(u"A", Names(trigger)) << "the new name is not added";
}

TEST_F(Triggers, NamesAreJoinedAndKeptOnce) {
  DataTriggerBase* trigger = a_->AddTrigger(1.0, TriggerSource_Manual, u"A", 1.0, 1.0);
  trigger->AddName(u"B");
  trigger->AddName(u"A");
  double time = 0;
  TriggerSourceInfo source = TriggerSource_NoTrigger;
  Bstr names;
  ASSERT_EQ(S_OK, trigger->TriggerInfo(&time, &source, &names));
  EXPECT_EQ(1.0, time);
  EXPECT_EQ(TriggerSource_Manual, source);
  EXPECT_EQ(u"A\nB", std::u16string(names.View()));
  EXPECT_EQ(S_OK, trigger->TriggerInfo(nullptr, nullptr, nullptr));
  EXPECT_EQ(E_NOTIMPL, trigger->Delete());
}

// A merge moves the trigger to its new time in the recording's collection and
// in every recorder's collection that holds it. (It kept its place before,
// and recorders appended their triggers, so the collections that
// FindNearTrigger, ItemAtTime and the time-marks source bisect fell out of
// order.)
TEST_F(Triggers, AMergedTriggerMovesInEveryCollectionThatHoldsIt) {
  a_->AddTrigger(1.0, TriggerSource_Unknown, u"A1", 1.0, 1.0);
  b_->AddTrigger(2.0, TriggerSource_Unknown, u"B2", 2.0, 2.0);
  a_->AddTrigger(3.0, TriggerSource_Unknown, u"A3", 3.0, 3.0);
  int result = -1;
  b_->AddTrigger(4.0, TriggerSource_External, u"B4", 1.0004, 4.0, &result);
  ASSERT_EQ(kTriggerUpdated, result);
  EXPECT_EQ((std::vector<double>{2, 3, 4}), Times(recording_->GetTriggers()));
  EXPECT_EQ((std::vector<double>{3, 4}), Times(a_->GetTriggerCollection()));
  EXPECT_EQ((std::vector<double>{2, 4}), Times(b_->GetTriggerCollection()));
  // A recorder's own trigger reported earlier than its last one goes before
  // it.
  b_->AddTrigger(0.5, TriggerSource_Unknown, u"B0", 0.5, 0.5);
  EXPECT_EQ((std::vector<double>{0.5, 2, 4}), Times(b_->GetTriggerCollection()));
}

TEST_F(Triggers, NoTriggerIsRefusedAndAbaRecordersAnnotateFromTheThird) {
  int result = -1;
  EXPECT_EQ(nullptr, a_->AddTrigger(1.0, TriggerSource_NoTrigger, u"A", 1.0, 1.0, &result));
  EXPECT_EQ(kTriggerUnchanged, result);
  a_->aba = true;
  std::vector<LONG> sources;
  std::vector<LONG> types;
  for (double t : {1.0, 2.0, 3.0, 4.0}) {
    DataTriggerBase* trigger = a_->AddTrigger(t, TriggerSource_Bus, u"A", t, t);
    sources.push_back(trigger->GetSweepTriggerSource());
    types.push_back(trigger->GetMarkType());
  }
  const LONG noData = static_cast<LONG>(TriggerSource_NoData) | TriggerSource_Bus;
  EXPECT_EQ((std::vector<LONG>{TriggerSource_Bus, TriggerSource_Bus, noData, noData}), sources);
  EXPECT_EQ((std::vector<LONG>{TimeMarkType_Trigger, TimeMarkType_Trigger, TimeMarkType_TriggerAnnotation,
                               TimeMarkType_TriggerAnnotation}),
            types);
}

TEST_F(Triggers, ARecorderWithoutTriggersAnswersNull) {
  ComPtr<ITriggers> triggers;
  ASSERT_EQ(S_OK, a_->get_Triggers(&triggers));
  EXPECT_EQ(nullptr, triggers.Get());
  a_->AddTrigger(1.0, TriggerSource_Manual, u"A", 1.0, 1.0);
  ASSERT_EQ(S_OK, a_->get_Triggers(&triggers));
  LONG count = 0;
  triggers->get_Count(&count);
  EXPECT_EQ(1, count);
}

}  // namespace
