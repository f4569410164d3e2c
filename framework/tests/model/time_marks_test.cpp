// Time marks: collections kept in time order, lookups by time and type, the
// generic kinds, and marks that move when their time changes (a video mark's
// MarkerTime moves it in every collection that holds it).
#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "test_recording.h"

namespace {

using namespace sorv::model;
using namespace sorv::model::test;

// Times and types as TimesAndTypes gives them.
std::vector<std::pair<double, LONG>> TimesAndTypes(DataTimeMarksBase* marks) {
  // The arrays are handed to the caller, who must destroy both.
  SAFEARRAY* times = nullptr;
  SAFEARRAY* types = nullptr;
  EXPECT_EQ(S_OK, marks->TimesAndTypesOf(&times, &types));
  std::vector<std::pair<double, LONG>> result;
  // An empty collection gives no arrays at all, so both pointers must be null together.
  if (times == nullptr) {
    EXPECT_EQ(nullptr, types);
    return result;
  }
  // The two arrays run in parallel: element i of each describes the same mark, and the length of
  // times serves for both.
  for (LONG i = 0; i < static_cast<LONG>(times->rgsabound[0].cElements); ++i) {
    double t = 0;
    LONG type = 0;
    SafeArrayGetElement(times, &i, &t);
    SafeArrayGetElement(types, &i, &type);
    result.emplace_back(t, type);
  }
  SafeArrayDestroy(times);
  SafeArrayDestroy(types);
  return result;
}

// Each test starts with an empty recording, and the base class checks the lock count after it is
// let go.
class TimeMarks : public CountedModelTest {
 protected:
  void Build() override { recording_ = MakeRecording(); }
  // Must drop the last reference, or TearDown finds locks still held. Tests release what they
  // create themselves before this runs.
  void Reset() override { recording_ = nullptr; }
  ComPtr<TestRecordingObject> recording_;
};

// Added as 5, 1, 3 and listed as 1, 3, 5; the 4 in each pair is the bookmark type.
TEST_F(TimeMarks, MarksAddedOutOfOrderListInTimeOrder) {
  for (double t : {5.0, 1.0, 3.0}) ASSERT_EQ(S_OK, recording_->AddBookMark(t, u"b"));
  EXPECT_EQ((std::vector<std::pair<double, LONG>>{{1, 4}, {3, 4}, {5, 4}}), TimesAndTypes(recording_->GetBookMarks()));
  EXPECT_TRUE(TimesAndTypes(recording_->GetMarkers()).empty()) << "an empty collection gives two null arrays";
}

// The time must be equal, without tolerance, so 3.0000001 misses the mark at 3. The mask may
// combine types and matches if the mark's type is among them. NaN equals no time and finds
// nothing.
TEST_F(TimeMarks, ItemAtTimeMatchesTheExactTimeAndTheMask) {
  recording_->AddBookMark(3.0, u"b");
  recording_->AddBookMark(1.0, u"a");
  struct Case {
    double time;
    LONG mask;
    bool found;
  } cases[] = {
      {3.0, TimeMarkType_BookMark, true},
      {3.0000001, TimeMarkType_BookMark, false},
      {3.0, TimeMarkType_Marker, false},
      {3.0, TimeMarkType_Marker | TimeMarkType_BookMark, true},
      {std::nan(""), TimeMarkType_BookMark, false},
  };
  for (const Case& c : cases) {
    ComPtr<ITimeMark> mark;
    // A miss is not an error: the call still answers S_OK and leaves the mark null.
    ASSERT_EQ(S_OK, recording_->GetBookMarks()->ItemAtTimeOf(c.time, static_cast<TimeMarkType>(c.mask), &mark));
    EXPECT_EQ(c.found, mark != nullptr) << c.time << " mask " << c.mask;
  }
}

TEST_F(TimeMarks, ItemByNumberIsOneBasedAndDeleteOfABookmarkIsRefused) {
  recording_->AddBookMark(2.0, u"b");
  DataBookMarksBase* marks = recording_->GetBookMarks();
  // With one mark stored, 0 and 2 lie just outside the valid range on either side. Both answer
  // S_OK with a null mark.
  for (LONG number : {0L, 2L}) {
    ComPtr<ITimeMark> none;
    EXPECT_EQ(S_OK, marks->get_Item(number, &none));
    EXPECT_EQ(nullptr, none.Get());
  }
  ComPtr<ITimeMark> mark;
  ASSERT_EQ(S_OK, marks->get_Item(1, &mark));
  // The refusal must also leave the collection as it was, hence the count below.
  EXPECT_EQ(E_NOTIMPL, mark->Delete());
  LONG count = 0;
  marks->get_Count(&count);
  EXPECT_EQ(1, count);
  ComPtr<ITimeMarkEx> extended;
  ASSERT_EQ(S_OK, mark.QueryInterface(&extended));
  double internal = 0;
  EXPECT_EQ(S_OK, extended->get_InternalTime(&internal));
  // A bookmark has no internal time and reports NaN for it.
  EXPECT_TRUE(std::isnan(internal));
  EXPECT_EQ(S_OK, extended->get_InternalTime(nullptr)) << "null out pointers are skipped";
}

TEST_F(TimeMarks, VoiceMarksAreMadeByTheRecording) {
  DataVoiceMarksBase* voice = recording_->GetVoiceMarks();
  // Without somewhere to put the new mark the call is refused before anything is stored, as the
  // count of 0 shows.
  EXPECT_EQ(E_INVALIDARG, voice->Add(1.0, 8000, 16, 1, nullptr));
  EXPECT_EQ(0, voice->GetCount());
  ComPtr<IVoiceMark> mark;
  // Add takes rate, bits and channels in that order, while GetInfo gives length, channels, rate
  // and bits. The different values 8000, 16 and 2 would expose a mix-up.
  ASSERT_EQ(S_OK, voice->Add(1.0, 8000, 16, 2, &mark));
  LONG length = -1, channels = 0, rate = 0, bits = 0;
  ASSERT_EQ(S_OK, mark->GetInfo(&length, &channels, &rate, &bits));
  // No samples have been appended yet.
  EXPECT_EQ(0, length);
  EXPECT_EQ(2, channels);
  EXPECT_EQ(8000, rate);
  EXPECT_EQ(16, bits);
  // Remove and Delete are different calls: the first is not implemented, the second takes the mark
  // out of its collection.
  EXPECT_EQ(E_NOTIMPL, mark->Remove());
  ASSERT_EQ(S_OK, mark->Delete());
  EXPECT_EQ(0, voice->GetCount());
}

TEST_F(TimeMarks, VideoFormatMarksAChangeOnlyWhenItDiffers) {
  ComPtr<IVideoMark> mark;
  ASSERT_EQ(S_OK, recording_->GetVideoMarks()->AddVideoMark(2.0, &mark));
  // The interface does not show the changed flag, so the test reaches the object itself. GetMark
  // counts from 1.
  auto* video = static_cast<DataVideoMarkBase*>(recording_->GetVideoMarks()->GetMark(1));
  // A new mark already has the Avi format, so setting it again changes nothing. The 0 below also
  // shows that adding the mark sent no notification.
  EXPECT_EQ(S_OK, mark->put_VideoFormat(VideoMarkFormat_Avi));
  EXPECT_FALSE(video->IsChanged());
  EXPECT_EQ(0, recording_->marksChanged.load());
  // A format that differs sets the flag and notifies the recording once.
  EXPECT_EQ(S_OK, mark->put_VideoFormat(VideoMarkFormat_Mpg));
  EXPECT_TRUE(video->IsChanged());
  EXPECT_EQ(1, recording_->marksChanged.load());
}

// Changing a video mark's time moves it to its new place, so lookups by time
// find it there. (A mark left at its old place broke the order that
// ItemAtTime and the time-marks source rely on.)
TEST_F(TimeMarks, MarkerTimeMovesTheMarkInEveryCollectionThatHoldsIt) {
  DataVideoMarksBase* marks = recording_->GetVideoMarks();
  ComPtr<IVideoMark> first, second, third;
  marks->AddVideoMark(1.0, &first);
  marks->AddVideoMark(2.0, &second);
  marks->AddVideoMark(3.0, &third);
  // A second collection holding the same marks, as the time-marks source's
  // results do.
  auto* copy = ParentChildImpl<DataTimeMarks, DataRecordingBase>::Create(recording_);
  // The copy holds the same mark objects, not duplicates, which is what lets one time change
  // affect both collections.
  EXPECT_EQ(3, marks->CopyMarksBetween(0.0, 10.0, copy));

  // Moving from 1 to 2.5 passes the mark at 2, so the order becomes 2, 2.5, 3. The 64 in the
  // expected pairs is the video mark type.
  ASSERT_EQ(S_OK, first->put_MarkerTime(2.5));
  const std::vector<std::pair<double, LONG>> expected = {{2, 64}, {2.5, 64}, {3, 64}};
  EXPECT_EQ(expected, TimesAndTypes(marks));
  EXPECT_EQ(expected, TimesAndTypes(copy));
  for (DataTimeMarksBase* collection : {static_cast<DataTimeMarksBase*>(marks), static_cast<DataTimeMarksBase*>(copy)}) {
    ComPtr<ITimeMark> found;
    ASSERT_EQ(S_OK, collection->ItemAtTimeOf(2.5, TimeMarkType_VideoMark, &found));
    // COM promises equal pointers for one object when both are asked for IUnknown; ITimeMark and
    // IVideoMark pointers to it may differ.
    ComPtr<IUnknown> a, b;
    found.QueryInterface(&a);
    first.QueryInterface(&b);
    EXPECT_EQ(a.Get(), b.Get());
  }
  // One change gives one notification, although two collections reordered.
  EXPECT_EQ(1, recording_->marksChanged.load());

  // Deleting takes it out of its own collection only.
  ASSERT_EQ(S_OK, second->Delete());
  EXPECT_EQ(2, marks->GetCount());
  // The copy still holds its reference to the deleted mark.
  EXPECT_EQ(3, copy->GetCount());
  // A move after the deletion still reaches both collections: 3 becomes 0.5 and goes to the front
  // of each, while the deleted mark at 2 remains in the copy.
  ASSERT_EQ(S_OK, third->put_MarkerTime(0.5));
  EXPECT_EQ((std::vector<std::pair<double, LONG>>{{0.5, 64}, {2.5, 64}}), TimesAndTypes(marks));
  EXPECT_EQ((std::vector<std::pair<double, LONG>>{{0.5, 64}, {2, 64}, {2.5, 64}}), TimesAndTypes(copy));
  // Releases the reference from Create, which the lock count check would otherwise find.
  copy->InternalRelease();
}

// Both ends belong to the range, so 2..4 takes the marks at 2 and 4, and 5..5 takes the one at 5.
// The range 3..3 falls between marks and 6..9 lies after the last; both give nothing.
TEST_F(TimeMarks, CopyTakesTheMarksOfAClosedRange) {
  for (double t : {1.0, 2.0, 4.0, 5.0}) recording_->AddMarker(t);
  struct Case {
    double start, end;
    std::vector<double> times;
  } cases[] = {{2, 4, {2, 4}}, {3, 3, {}}, {5, 5, {5}}, {6, 9, {}}};
  for (const Case& c : cases) {
    // A new collection for each case, so marks from an earlier range do not add up.
    auto* copy = ParentChildImpl<DataTimeMarks, DataRecordingBase>::Create(recording_);
    recording_->GetMarkers()->CopyMarksBetween(c.start, c.end, copy);
    std::vector<double> times;
    for (const auto& [t, type] : TimesAndTypes(copy)) times.push_back(t);
    EXPECT_EQ(c.times, times) << c.start << ".." << c.end;
    copy->InternalRelease();
  }
}

}  // namespace
