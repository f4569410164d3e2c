// The time-marks source of a recorder: the marks of a range from every
// collection, and its other answers.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "source_test_support.h"

namespace {

using namespace sorv::model;
using namespace sorv::model::test;

// Asks the recorder for its time-marks source through the public interface, so the tests cover
// both making the source and reading from it.
class TimemarksSource : public SourceTest {
 protected:
  void Build() override {
    SourceTest::Build();
    // Makes TestRecorder pass the request on to the framework instead of returning a
    // TestDataSource. It must be set before the first Source() call, because the source is made
    // once and kept.
    recorder_->frameworkTimeMarksSource = true;
  }
  ComPtr<IDataSrc> Source() {
    ComPtr<IDataSrc> source;
    EXPECT_EQ(S_OK, recorder_->get_DataSource(DataSourceSelect_Timemarks, &source));
    return source;
  }
  // The times of the marks of Data(a, b).
  std::vector<double> MarkTimes(double a, double b) {
    Variant answer;
    EXPECT_EQ(S_OK, Source()->Data(a, b, &answer));
    ComPtr<ITimeMarks> marks;
    if (answer.vt == VT_DISPATCH) answer.pdispVal->QueryInterface(IID_ITimeMarks, reinterpret_cast<void**>(&marks));
    std::vector<double> times;
    // An answer without a collection counts as no marks, so callers see an empty list in both
    // cases.
    if (!marks) return times;
    LONG count = 0;
    marks->get_Count(&count);
    // Items are numbered from 1 to count inclusive.
    for (LONG i = 1; i <= count; ++i) {
      ComPtr<ITimeMark> mark;
      marks->get_Item(i, &mark);
      double t = 0;
      mark->get_Time(&t);
      times.push_back(t);
    }
    return times;
  }
};

TEST_F(TimemarksSource, DataGivesTheMarksOfTheRange) {
  for (double t : {1.0, 2.0, 4.0, 5.0}) ASSERT_EQ(S_OK, recording_->AddBookMark(t, u"b"));
  EXPECT_EQ((std::vector<double>{2, 4}), MarkTimes(2, 4));
  // No bookmark lies at 3 yet. The same range is asked again below, once a trigger is there.
  EXPECT_EQ(std::vector<double>{}, MarkTimes(3, 3));
  recorder_->AddTrigger(3, TriggerSource_Manual, u"T", 3, 3);
  ASSERT_NE(nullptr, recording_->GetMarkers());
  // The cast selects the Add of the IMarkers interface.
  static_cast<IMarkers*>(recording_->GetMarkers())->Add(3.5);
  // The trigger at 3 is found, and the marker at 3.5 stays outside the range.
  EXPECT_EQ((std::vector<double>{3}), MarkTimes(3, 3));
  EXPECT_EQ((std::vector<double>{2, 3, 3.5, 4}), MarkTimes(2, 4)) << "triggers and every kind, by time";
}

TEST_F(TimemarksSource, ItsOtherAnswers) {
  ComPtr<IDataSrc> source = Source();
  ASSERT_TRUE(source);
  Bstr name;
  source->get_Name(&name);
  BSTR expected = recorder_->GetTimeMarksSourceName();
  EXPECT_EQ(std::u16string(expected), std::u16string(name));
  // The name is handed over as a BSTR that the caller must free.
  SysFreeString(expected);
  DataSourceDataType type;
  source->get_DataType(&type);
  EXPECT_EQ(DataSourceDataType_TimeMarks, type);
  Variant value;
  // A type set beforehand shows that the call really clears the output to empty.
  value.vt = VT_I4;
  EXPECT_EQ(S_OK, source->GetValueAtTime(1, &value));
  EXPECT_EQ(VT_EMPTY, value.vt);
  ComPtr<IDataSrc> again = Source();
  // The first source is still held here, so equal pointers mean the same object and not a reused
  // address.
  EXPECT_EQ(source.Get(), again.Get()) << "made once";
  EXPECT_EQ(1, recorder_->timeMarksSourcesMade.load());
}

// Without a recording the UTC time is answered as unset. (The outputs were
// left as they were.)
TEST_F(TimemarksSource, UtcTimeWithoutRecordingIsUnset) {
  // A null parent leaves the source with no channel through which to reach a recording.
  auto* lonely = ParentChildImpl<DataSourceTimemarksBase, DataChannelBase>::Create(nullptr, u"x.TimeMarks");
  ASSERT_NE(nullptr, lonely);
  ExpectUnsetUtc(lonely);
  Variant answer;
  // Data succeeds with an empty answer when there is no recording to take marks from.
  EXPECT_EQ(S_OK, lonely->Data(0, 10, &answer));
  EXPECT_EQ(VT_EMPTY, answer.vt);
  lonely->InternalRelease();
}

}  // namespace
