// Mainframes of SZRF recordings: which recorders load (and with which
// number and group), and the trigger records of "TriggerInfo".
#include <gtest/gtest.h>

#include <cmath>

#include "platform/atl.h"
#include "testing/szrf_fixture.h"

namespace {

using namespace sorv::testing;
using ATL::ComPtr;

SzrfRecorder NamedRecorder(const std::u16string& physical, const std::u16string& name, const std::u16string& serial) {
  SzrfRecorder recorder = MinimalRecording().mainframes[0].recorders[0];
  recorder.physicalName = physical;
  recorder.name = name;
  recorder.serial = serial;
  return recorder;
}

SzrfTimemark SuspendedEvent(int32_t recorder, double time) { return TimemarkOf(105, time, {recorder}); }

std::vector<std::u16string> EventTexts(IDataRecorder* recorder) {
  std::vector<std::u16string> texts;
  for (const MarkSeen& mark : MarksOf(recorder))
    if (mark.type == TimeMarkType_EventMark && mark.eventType == EventMark_RecordingSuspended)
      texts.push_back(mark.text);
  return texts;
}

using SzrfMainframes = SzrfLoaderTest;

// A recorder's number is its position in "MainframeInfo.xml", also when an
// earlier recorder has no storage.
TEST_F(SzrfMainframes, RecorderNumbersCountEveryRecorderElement) {
  SzrfRecording recording = MinimalRecording();
  SzrfMainframe& mainframe = recording.mainframes[0];
  mainframe.recorders = {NamedRecorder(u"R1", u"First", u"1"), NamedRecorder(u"R2", u"Second", u"2"),
                         NamedRecorder(u"R3", u"Third", u"3")};
  mainframe.recorders[1].storage = false;
  mainframe.timemarks = {SuspendedEvent(2, 0.001), SuspendedEvent(3, 0.002)};
  ComPtr<IRecording> loaded = Load(Write(recording));
  const auto recorders = RecordersOf(loaded);
  ASSERT_EQ(2u, recorders.size());
  EXPECT_EQ(u"First", NameOf(recorders[0]));
  EXPECT_EQ(u"Third", NameOf(recorders[1]));
  EXPECT_EQ((std::vector<std::u16string>{u"The recording of recorder '(unknown)' was suspended.",
                                         u"The recording of recorder 'Third' was suspended."}),
            EventTexts(recorders[0]));
}

// Which "MainframeInfo.xml" recorders "RecordingInfo.xml" lists, and the
// group each one joins.
TEST_F(SzrfMainframes, RecordersAreMatchedAgainstTheRecordingInfo) {
  auto recording = [](auto change) {
    SzrfRecording r = MinimalRecording();
    change(r.mainframes[0].recorders[0]);
    return r;
  };
  SzrfRecording secondMainframe = recording([](SzrfRecorder& r) { r.group = u"10.0.0.17"; });
  SzrfMainframe external;
  external.storageName = u"Remote";
  external.location = u"External";
  external.storage = false;
  secondMainframe.mainframes.insert(secondMainframe.mainframes.begin(), external);
  const struct {
    const char* name;
    SzrfRecording recording;
    std::vector<std::u16string> groups;  // of the loaded recorders
  } cases[] = {
      {"listed", recording([](SzrfRecorder&) {}), {u"Group A"}},
      {"listed under another mainframe", recording([](SzrfRecorder& r) { r.listedMainframe = u"Elsewhere"; }),
       {u"Group A"}},
      {"listed under another physical name", recording([](SzrfRecorder& r) { r.listedPhysicalName = u"Other"; }),
       {u"Group A"}},
      {"not listed, nothing listed", recording([](SzrfRecorder& r) { r.listed = false; }), {u"Group1"}},
      {"address-like group name", recording([](SzrfRecorder& r) { r.group = u"10.0.0.17"; }), {u"Group1"}},
      {"address-like group on mainframe 2", secondMainframe, {u"Group2"}},
      {"four dots", recording([](SzrfRecorder& r) { r.group = u"a.b.c.d.e"; }), {u"a.b.c.d.e"}},
      {"empty group name", recording([](SzrfRecorder& r) { r.group = u""; }), {u"Group1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ComPtr<IRecording> loaded = Load(Write(c.recording, std::string(c.name) + ".szrf"));
    std::vector<std::u16string> groups;
    for (const auto& recorder : RecordersOf(loaded)) groups.push_back(GroupNameOf(recorder));
    EXPECT_EQ(c.groups, groups);
  }
  // A recorder the list does not hold when it holds others is not loaded.
  SzrfRecording unlisted = MinimalRecording();
  unlisted.mainframes[0].recorders.push_back(NamedRecorder(u"R2", u"Second", u"S2"));
  unlisted.mainframes[0].recorders[1].listed = false;
  EXPECT_EQ(1u, RecordersOf(Load(Write(unlisted, "unlisted.szrf"))).size());
}

// "TriggerInfo": records of the property word's size (24 when 0), a match
// time that is the trigger time for 24-byte records and NaN match times,
// no internal time in records of 32 bytes and less, no trigger for source 0.
TEST_F(SzrfMainframes, TriggerRecords) {
  SzrfTrigger early;
  early.time = 0.001;
  early.source = 1;
  early.internalTime = 11;
  SzrfTrigger none = early;
  none.time = 0.004;
  none.source = 0;
  SzrfTrigger late = early;
  late.time = 0.008;
  late.source = 2;
  late.internalTime = 12;
  const struct {
    const char* name;
    int32_t size, word;
    std::vector<double> internal;  // of the triggers seen; NaN for none
  } cases[] = {
      {"24-byte records, word 0", 24, 0, {NAN, NAN}},
      {"32-byte records", 32, 32, {NAN, NAN}},
      {"40-byte records", 40, 40, {11, 12}},
      {"48-byte records", 48, 48, {11, 12}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SzrfRecording recording = MinimalRecording();
    recording.mainframes[0].triggers = {early, none, late};
    recording.mainframes[0].triggerRecordSize = c.size;
    recording.mainframes[0].triggerWord = c.word;
    ComPtr<IRecording> loaded = Load(Write(recording, std::string(c.name) + ".szrf"));
    const auto recorders = RecordersOf(loaded);
    ASSERT_EQ(1u, recorders.size());
    ComPtr<ITriggers> triggers;
    ASSERT_EQ(S_OK, recorders[0]->get_Triggers(&triggers));
    LONG count = 0;
    triggers->get_Count(&count);
    ASSERT_EQ(static_cast<LONG>(c.internal.size()), count);
    for (LONG i = 1; i <= count; ++i) {
      ComPtr<ITimeMark> mark;
      ComPtr<ITimeMarkEx> extended;
      ASSERT_EQ(S_OK, triggers->get_Item(i, &mark));
      ASSERT_EQ(S_OK, mark->QueryInterface(IID_ITimeMarkEx, reinterpret_cast<void**>(&extended)));
      double internal = 0;
      extended->get_InternalTime(&internal);
      if (std::isnan(c.internal[i - 1]))
        EXPECT_TRUE(std::isnan(internal));
      else
        EXPECT_EQ(c.internal[i - 1], internal);
    }
  }
}

// A NaN match time in "TriggerInfo" is the trigger time, so the sweep's
// trigger at that time is the same trigger; a record of the wrong size is
// not read at all.
TEST_F(SzrfMainframes, TriggerInfoMatchTimesAndRefusedSizes) {
  SzrfRecording recording = TypicalRecording();
  SzrfMainframe& mainframe = recording.mainframes[0];
  mainframe.triggerRecordSize = 40;
  mainframe.triggerWord = 40;
  mainframe.triggers[0].matchTime = kNaN;
  EXPECT_EQ(1u, TriggersOf(RecordersOf(Load(Write(recording, "nan.szrf")))[0]).size());
  mainframe.triggerWord = 20;
  EXPECT_EQ(1u, TriggersOf(RecordersOf(Load(Write(recording, "refused.szrf")))[0]).size());  // the sweep's own
  mainframe.triggers.clear();
  EXPECT_EQ(1u, TriggersOf(RecordersOf(Load(Write(recording, "sweep.szrf")))[0]).size());
}

// Mended: the records were read from position 0, inside the discarded head.
TEST_F(SzrfMainframes, TriggerRecordsStartAfterTheDiscardedHead) {
  SzrfRecording recording = MinimalRecording();
  SzrfTrigger discarded, kept;
  discarded.time = 0.002;
  discarded.source = 1;
  kept.time = 0.006;
  kept.source = 2;
  recording.mainframes[0].triggers = {discarded, kept};
  SzrfTree tree = BuildSzrfTree(recording);
  tree.At("Mainframe1/Administration/TriggerInfo").discarded = 24;
  const auto triggers = TriggersOf(RecordersOf(Load(Write(tree)))[0]);
  ASSERT_EQ(1u, triggers.size());
  EXPECT_DOUBLE_EQ(0.006, triggers[0].time);
}

// In ABA mode (storage mode 4) the second and later records of a mainframe
// carry TriggerSource_NoData. Mended: the flag stayed in the record for the
// recorders that followed, so a recorder that is not ABA got it too.
TEST_F(SzrfMainframes, AbaMarksStayWithTheirRecorder) {
  SzrfRecording recording = MinimalRecording();
  SzrfMainframe& mainframe = recording.mainframes[0];
  mainframe.recorders = {NamedRecorder(u"R1", u"ABA", u"1"), NamedRecorder(u"R2", u"Plain", u"2")};
  mainframe.recorders[0].storageMode = 4;
  SzrfTrigger first, second;
  first.time = 0.001;
  first.source = 1;
  second.time = 0.005;
  second.source = 1;
  mainframe.triggers = {first, second};
  const auto recorders = RecordersOf(Load(Write(recording)));
  ASSERT_EQ(2u, recorders.size());
  // The plain recorder added last: both triggers are its, with data.
  for (const TriggerSeen& trigger : TriggersOf(recorders[1]))
    EXPECT_EQ(0, trigger.source & TriggerSource_NoData) << trigger.time;
  const auto plain = TriggersOf(recorders[1]);
  ASSERT_EQ(2u, plain.size());
  // The ABA recorder alone.
  mainframe.recorders.pop_back();
  const auto aba = TriggersOf(RecordersOf(Load(Write(recording, "aba.szrf")))[0]);
  ASSERT_EQ(2u, aba.size());
  EXPECT_EQ(0, aba[0].source & TriggerSource_NoData);
  EXPECT_NE(0, aba[1].source & TriggerSource_NoData);
}

// A channel trigger names a channel of the recorder its reference names;
// recorder number 0 is the recorder that reads the record.
TEST_F(SzrfMainframes, ChannelTriggersNameTheirChannel) {
  SzrfRecording recording = MinimalRecording();
  SzrfMainframe& mainframe = recording.mainframes[0];
  mainframe.recorders = {NamedRecorder(u"R1", u"One", u"1"), NamedRecorder(u"R2", u"Two", u"2")};
  for (int r = 0; r < 2; ++r) {
    auto& channels = mainframe.recorders[r].channels;
    channels.clear();
    for (int c = 1; c <= 4; ++c) {
      SzrfChannel channel;
      channel.name = u"R" + std::u16string(1, u'1' + r) + u"C" + std::u16string(1, u'0' + c);
      channel.physicalName = channel.name;
      channels.push_back(channel);
    }
  }
  SzrfTrigger own;
  own.time = 0.002;
  own.source = 7;
  own.channel = 0x00000004;
  SzrfTrigger other = own;
  other.time = 0.006;
  other.channel = 0x00010002;  // recorder 1, channel 2
  mainframe.triggers = {own, other};
  const auto recorders = RecordersOf(Load(Write(recording)));
  ASSERT_EQ(2u, recorders.size());
  const auto triggers = TriggersOf(recorders[1]);
  ASSERT_EQ(2u, triggers.size());
  // Both recorders add the trigger at the same time: one trigger, two names.
  EXPECT_EQ(u"R1C4\nR2C4", triggers[0].name);
  EXPECT_EQ(u"R1C2", triggers[1].name);
}

}  // namespace
