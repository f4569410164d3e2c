// A script-style client walks the model through IDispatch alone
// (GetIDsOfNames and Invoke by name): recorders, groups, channels, values,
// sources and their properties and sweeps, triggers and every kind of mark,
// with Item by number and by name and _NewEnum on every collection. The type
// information comes from the tables linked into the framework; the carrier
// is not registered here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_recording.h"

namespace {

using namespace sorv::model;
using namespace sorv::model::test;

std::u16string NameOf(IDispatch* object) {
  Variant name = Invoke(object, u"Name");
  return name.vt == VT_BSTR && name.bstrVal ? std::u16string(name.bstrVal) : u"<none>";
}

// Count, Item(1) .. Item(Count) and _NewEnum agree; returns the items.
std::vector<ComPtr<IDispatch>> Items(IDispatch* collection) {
  // Read through lVal, so Count has to arrive as a 32-bit integer; the same value then bounds the
  // Item calls, which are numbered from 1.
  const LONG count = Invoke(collection, u"Count").lVal;
  std::vector<ComPtr<IDispatch>> items;
  for (LONG i = 1; i <= count; ++i) items.push_back(AsDispatch(Invoke(collection, u"Item", {Variant(i)})));
  Variant enumerator = Invoke(collection, u"_NewEnum");
  std::vector<Variant> enumerated = Enumerate(enumerator.punkVal);
  // EXPECT and not ASSERT, since ASSERT can't be used in a function that returns a value. The test
  // goes on after a mismatch, which is why the loop below is bounded by both sizes.
  EXPECT_EQ(static_cast<size_t>(count), enumerated.size());
  for (size_t i = 0; i < enumerated.size() && i < items.size(); ++i) {
    // COM guarantees a stable pointer just for IUnknown. Two IDispatch pointers to one object may
    // differ, so both sides are asked for IUnknown before they are compared.
    ComPtr<IUnknown> a, b;
    items[i]->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a));
    enumerated[i].pdispVal->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b));
    EXPECT_EQ(a.Get(), b.Get()) << "item " << i + 1;
  }
  return items;
}

// Goes through Items, so every check of names also checks that Count, Item and _NewEnum agree on
// that collection.
std::vector<std::u16string> Names(IDispatch* collection) {
  std::vector<std::u16string> names;
  for (const ComPtr<IDispatch>& item : Items(collection)) names.push_back(NameOf(item));
  return names;
}

// Keeps the sample recording as a plain IDispatch, from which the tests reach its recorders,
// channels, groups and values by name.
class ModelDispatch : public SampleRecordingTest {
 protected:
  void Build() override {
    SampleRecordingTest::Build();
    // The cast to IRecording states which base supplies the IDispatch pointer; the inner cast
    // first brings the held object to TestRecording.
    recording_ = static_cast<IRecording*>(static_cast<TestRecording*>(sample_.recording));
  }
  void Reset() override {
    // Released before the base class resets, because a reference still held here would keep the
    // recording alive through that step.
    recording_ = nullptr;
    SampleRecordingTest::Reset();
  }
  ComPtr<IDispatch> recording_;
};

TEST_F(ModelDispatch, RecordersGroupsAndChannelsByNumberAndName) {
  ComPtr<IDispatch> recorders = AsDispatch(Invoke(recording_, u"Recorders"));
  EXPECT_EQ((std::vector<std::u16string>{u"A", u"B"}), Names(recorders));
  ComPtr<IDispatch> b = AsDispatch(Invoke(recorders, u"Item", {Variant(u"B")}));
  EXPECT_EQ(u"B", NameOf(b));
  // A name that isn't found gives a null object, not a failed call.
  EXPECT_EQ(nullptr, AsDispatch(Invoke(recorders, u"Item", {Variant(u"b")})).Get()) << "names keep their case";
  EXPECT_EQ(u"s", std::u16string(Invoke(b, u"XUnits").bstrVal));

  ComPtr<IDispatch> a = AsDispatch(Invoke(recorders, u"Item", {Variant(1)}));
  ComPtr<IDispatch> channels = AsDispatch(Invoke(a, u"Channels"));
  EXPECT_EQ((std::vector<std::u16string>{u"a1", u"a2", u"bit5"}), Names(channels));
  ComPtr<IDispatch> a2 = AsDispatch(Invoke(channels, u"Item", {Variant(u"a2")}));
  EXPECT_EQ(u"A", NameOf(AsDispatch(Invoke(a2, u"Recorder"))));
  EXPECT_EQ(DataChannelType_Analog, Invoke(a2, u"ChannelType").lVal);
  EXPECT_EQ(0.0, Invoke(a2, u"TimeShift").dblVal);

  ComPtr<IDispatch> all = AsDispatch(Invoke(recording_, u"Channels"));
  // The recording's list runs through the recorders in order: the three channels of A, then the
  // one of B.
  EXPECT_EQ((std::vector<std::u16string>{u"a1", u"a2", u"bit5", u"b1"}), Names(all));

  ComPtr<IDispatch> groups = AsDispatch(Invoke(recording_, u"Groups"));
  EXPECT_EQ((std::vector<std::u16string>{u"G"}), Names(groups));
  ComPtr<IDispatch> g = AsDispatch(Invoke(groups, u"Item", {Variant(u"G")}));
  // The group hands out its recorders as a collection of the same form, so Names checks it like
  // the others.
  EXPECT_EQ((std::vector<std::u16string>{u"A", u"B"}), Names(AsDispatch(Invoke(g, u"Recorders"))));
}

TEST_F(ModelDispatch, ValuesSourcesPropertiesAndSweeps) {
  ComPtr<IDispatch> values = AsDispatch(Invoke(recording_, u"DataValues"));
  EXPECT_EQ((std::vector<std::u16string>{u"Gain", u"Comment"}), Names(values));
  ComPtr<IDispatch> gain = AsDispatch(Invoke(values, u"Item", {Variant(u"Gain")}));
  EXPECT_EQ(2.5, Invoke(gain, u"Value").dblVal);
  EXPECT_EQ(u"dB", std::u16string(Invoke(gain, u"Units").bstrVal));

  // Start, interval and sample count: ten samples at 0.1 from 0.0, then ten more from 2.0.
  AddSweep(sample_.a, DataSourceSelect_Sweeps, 0.0, 0.1, 10);
  AddSweep(sample_.a, DataSourceSelect_Sweeps, 2.0, 0.1, 10);
  AddSource(sample_.a1, DataSourceSelect_Sweeps);
  // The enumerator is turned into an int so that the variant carries a plain integer. The source
  // was added for Sweeps and is found here through a request for Mixed.
  ComPtr<IDispatch> source = AsDispatch(Invoke(sample_.a1, u"DataSource", {Variant(int{DataSourceSelect_Mixed})}));
  EXPECT_EQ(u"a1", NameOf(source));
  EXPECT_EQ(u"V", std::u16string(Invoke(source, u"YUnit").bstrVal));
  ComPtr<IDispatch> properties = AsDispatch(Invoke(source, u"Properties"));
  EXPECT_EQ((std::vector<std::u16string>{u"RecordingFile", u"TimeMarksDS"}), Names(properties));
  ComPtr<IDispatch> sweeps = AsDispatch(Invoke(source, u"Sweeps"));
  std::vector<ComPtr<IDispatch>> items = Items(sweeps);
  ASSERT_EQ(2u, items.size());
  // The end is the time of the last sample, not one interval after it: 2.0 + 9 * 0.1 = 2.9.
  EXPECT_DOUBLE_EQ(2.9, Invoke(items[1], u"EndTime").dblVal);
  // The sweeps start at 0.0 and 2.0, both before 2.5, and the later one is the answer.
  EXPECT_EQ(2.0, Invoke(AsDispatch(Invoke(sweeps, u"FindLastStartingBefore", {Variant(2.5)})), u"StartTime").dblVal);
}

TEST_F(ModelDispatch, TriggersAndEveryKindOfMark) {
  TestRecording* recording = sample_.recording;
  sample_.a->AddTrigger(1.0, TriggerSource_External, u"ext", 1.0, 1.0);
  // Added out of time order on purpose: 5 comes before 1, and the script adds 3 further down. The
  // collection must then read one, three, five.
  recording->AddBookMark(5, u"five");
  recording->AddBookMark(1, u"one");
  recording->AddEventMark(2, EventMark_SyncLost, u"lost");
  recording->AddMarker(3);
  // This variable first holds recorder A, the first item of Recorders, and the next line replaces
  // it with that recorder's triggers.
  ComPtr<IDispatch> triggers = AsDispatch(Invoke(AsDispatch(Invoke(recording_, u"Recorders", {})), u"Item", {Variant(1)}));
  triggers = AsDispatch(Invoke(triggers, u"Triggers"));
  std::vector<ComPtr<IDispatch>> trigger = Items(triggers);
  ASSERT_EQ(1u, trigger.size());
  EXPECT_EQ(u"ext", NameOf(trigger[0]));
  EXPECT_EQ(TriggerSource_External, Invoke(trigger[0], u"TriggerSource").lVal);

  ComPtr<IDispatch> bookmarks(static_cast<IBookMarks*>(recording->GetBookMarks()));
  // Added by name as a script would do it; the mark must land between the two that were added
  // through C++.
  Invoke(bookmarks, u"Add", {Variant(3.0), Variant(u"three")});
  std::vector<ComPtr<IDispatch>> marks = Items(bookmarks);
  ASSERT_EQ(3u, marks.size());
  EXPECT_EQ(u"one", std::u16string(Invoke(marks[0], u"Text").bstrVal));
  EXPECT_EQ(u"three", std::u16string(Invoke(marks[1], u"Text").bstrVal));
  // The third mark is the one at time 5, which was added first.
  EXPECT_EQ(TimeMarkType_BookMark, Invoke(marks[2], u"MarkType").lVal);
  // Takes a time and a type of mark; at 1.0 the bookmark is "one".
  EXPECT_EQ(u"one", std::u16string(Invoke(AsDispatch(Invoke(bookmarks, u"ItemAtTime", {Variant(1.0), Variant(int{TimeMarkType_BookMark})})), u"Text").bstrVal));

  ComPtr<IDispatch> events(static_cast<IEventMarks*>(recording->GetEventMarks()));
  // at(0) throws on an empty collection, so a missing mark fails the test instead of reading past
  // the end.
  ComPtr<IDispatch> event = Items(events).at(0);
  EXPECT_EQ(EventMark_SyncLost, Invoke(event, u"EventType").lVal);
  EXPECT_EQ(u"lost", std::u16string(Invoke(event, u"EventInfo").bstrVal));

  ComPtr<IDispatch> markers(static_cast<IMarkers*>(recording->GetMarkers()));
  EXPECT_EQ(3.0, Invoke(Items(markers).at(0), u"Time").dblVal);

  ComPtr<IDispatch> voice(static_cast<IVoiceMarks*>(recording->GetVoiceMarks()));
  ComPtr<IVoiceMark> added;
  // Made through the C++ interface and then read back by name, which shows that both routes reach
  // the same collection.
  ASSERT_EQ(S_OK, recording->GetVoiceMarks()->Add(4.0, 8000, 16, 2, &added));
  EXPECT_EQ(8000, Invoke(Items(voice).at(0), u"SamplesPerSec").lVal);

  // The video marks are walked through ITimeMarks, unlike the other kinds, which use an interface
  // of their own.
  ComPtr<IDispatch> video(static_cast<ITimeMarks*>(recording->GetVideoMarks()));
  ComPtr<IVideoMark> madeVideo;
  ASSERT_EQ(S_OK, recording->GetVideoMarks()->AddVideoMark(6.0, &madeVideo));
  ComPtr<IDispatch> mark = Items(video).at(0);
  EXPECT_EQ(6.0, Invoke(mark, u"MarkerTime").dblVal);
  // The format was not passed to AddVideoMark, so this is the value a new mark starts with.
  EXPECT_EQ(VideoMarkFormat_Avi, Invoke(mark, u"VideoFormat").lVal);
}

}  // namespace
