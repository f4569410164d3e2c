// "Timemarks" records of SZRF mainframes: the kinds and their texts, heads
// of 28 and 32 bytes, values of the wrong type, and damaged records that
// must neither hang nor crash the load.
#include <gtest/gtest.h>

#include "ErrorCodes.h"
#include "platform/atl.h"
#include "testing/error_info.h"
#include "testing/szrf_fixture.h"

namespace {

using namespace sorv::testing;
using ATL::ComPtr;

SzrfTimemark Mark(int32_t kind, std::vector<SzrfValue> values, double time = 0.001) {
  return TimemarkOf(kind, time, std::move(values));
}

// A recording whose recorder has channels 1 .. 4 ("A1" .. "A4") and an
// event channel 5 with the bits 0, 1 and 2, on mainframe "MF1".
SzrfRecording EventRecording() {
  SzrfRecording recording = MinimalRecording();
  SzrfRecorder& recorder = recording.mainframes[0].recorders[0];
  recorder.channels.clear();
  for (char16_t c = u'1'; c <= u'4'; ++c) {
    SzrfChannel channel;
    channel.name = std::u16string(u"A") + c;
    channel.physicalName = channel.name;
    recorder.channels.push_back(channel);
  }
  SzrfChannel events;
  events.type = 1;
  events.name = u"Events";
  events.physicalName = u"Events";
  events.extraXml =
      u"<EventBit><Name>Bit0</Name><StartBit>0</StartBit></EventBit>"
      u"<EventBit><Name>Bit1</Name><StartBit>1</StartBit></EventBit>"
      u"<EventBit><Name>Bit2</Name><StartBit>2</StartBit></EventBit>";
  recorder.channels.push_back(events);
  return recording;
}

// (event type or 0 for a bookmark, text) of every bookmark and event mark
// but the recording's start and end.
std::vector<std::pair<LONG, std::u16string>> Marks(IRecording* recording) {
  std::vector<std::pair<LONG, std::u16string>> result;
  const auto recorders = RecordersOf(recording);
  if (recorders.empty()) return result;
  for (const MarkSeen& mark : MarksOf(recorders[0])) {
    if (mark.type == TimeMarkType_BookMark) result.emplace_back(0, mark.text);
    if (mark.type == TimeMarkType_EventMark && mark.eventType > EventMark_RecordingEnd)
      result.emplace_back(mark.eventType, mark.text);
  }
  return result;
}

using SzrfTimemarks = SzrfLoaderTest;

TEST_F(SzrfTimemarks, KindsAndTheirTexts) {
  const std::u16string gps = u"Mainframe 'MF1' GPS module found enough satellites and is in GPS synchronized mode.";
  const struct {
    const char* name;
    SzrfTimemark mark;
    std::vector<std::pair<LONG, std::u16string>> marks;
  } cases[] = {
      {"bookmark of a text", Mark(1, {std::u16string(u"note")}), {{0, u"note"}}},
      {"bookmark of a number", Mark(1, {int32_t{42}}), {{0, u"42"}}},
      {"clock 13", Mark(100, {int32_t{13}}), {{3, u"The clock of mainframe MF1 is no longer synchronized with XPT7000."}}},
      {"clock 17", Mark(100, {int32_t{17}}), {{3, u"The clock of mainframe MF1 is no longer synchronized with unknown."}}},
      {"clock restored", Mark(101, {int32_t{0}}), {{4, u"The RTC clock synchronization of mainframe MF1 has been restored."}}},
      {"channel 5 of recorder 1", Mark(102, {int32_t{0x00010003}}), {{5, u"Channel: A3"}}},
      {"bit channel 2 (start bit 1) of channel 5", Mark(103, {int32_t{0x00010205}}), {{6, u"Channel: Bit1"}}},
      {"unknown channel", Mark(104, {int32_t{0x00010009}}), {{7, u"Channel: (unknown)"}}},
      {"suspended", Mark(105, {int32_t{1}}), {{9, u"The recording of recorder 'Recorder A' was suspended."}}},
      {"paused", Mark(106, {}), {{10, u"The recording was paused."}}},
      {"overload end", Mark(112, {int32_t{0x00010001}}), {{12, u"Channel: A1"}}},
      {"cycle detection", Mark(127, {int32_t{0x00010001}}), {{20, u"Channel: A1"}}},
      {"time jump", Mark(136, {int32_t{0x00010002}}), {{26, u"Channel: A2"}}},
      {"PTP master", Mark(141, {std::u16string(u"AB-CD")}), {{28, u"Mainframe MF1 uses new PTP master: AB-CD"}}},
      {"reference pulse", Mark(145, {int32_t{0x00010004}}), {{32, u"Channel: A4"}}},
      {"inaccurate master", Mark(146, {std::u16string(u"M")}),
       {{33, u"The PTP master clock \u2018M\u2019, used by Mainframe \u2018MF1\u2019, is not of clock class 7 or better"}}},
      {"satellites", Mark(148, {}), {{35, gps}}},
      {"not the VKL200", Mark(150, {std::u16string(u"M")}),
       {{37, u"The PTP master clock \u2018M\u2019, used by Mainframe \u2018MF1\u2019, is not the requested VKL200."}}},
      // Values of the wrong type, and kinds without a mark, add nothing.
      {"PTP master as a number", Mark(140, {int32_t{5}}), {}},
      {"channel as a text", Mark(102, {std::u16string(u"A1")}), {}},
      {"clock as a double", Mark(100, {double{2}}), {}},
      {"kind 2", Mark(2, {double{3}}), {}},
      {"kind 999", Mark(999, {int32_t{1}}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SzrfRecording recording = EventRecording();
    recording.mainframes[0].timemarks = {c.mark};
    ComPtr<IRecording> loaded = Load(Write(recording, std::string(c.name) + ".szrf"));
    EXPECT_EQ(c.marks, Marks(loaded));
  }
}

// Heads of 32 bytes: the values start at 32. Several values make an array,
// whose text is the bookmark's.
TEST_F(SzrfTimemarks, HeadsOf32Bytes) {
  SzrfRecording recording = EventRecording();
  recording.mainframes[0].timemarkHeadSize = 32;
  recording.mainframes[0].timemarkWord = 32;
  recording.mainframes[0].timemarks = {Mark(1, {std::u16string(u"first")}, 0.001),
                                       Mark(106, {}, 0.002), Mark(1, {std::u16string(u"last")}, 0.003)};
  EXPECT_EQ((std::vector<std::pair<LONG, std::u16string>>{{0, u"first"}, {10, u"The recording was paused."}, {0, u"last"}}),
            Marks(Load(Write(recording))));
}

// Mended: a record length of 0 read the same record for ever, a negative
// one went backwards, one shorter than the head made records overlap, and
// value counts and string lengths were taken as they came. A length that
// breaks the chain ends the reading (the records before it stay); values
// that do not fit their record lose that record's mark only. Error info
// says so.
TEST_F(SzrfTimemarks, DamagedRecordsEndOrSkipWithErrorInfo) {
  auto damaged = [](auto change) {
    SzrfTimemark mark = Mark(1, {std::u16string(u"middle")}, 0.002);
    change(mark);
    return mark;
  };
  const std::pair<LONG, std::u16string> first{0, u"first"}, last{0, u"last"};
  const struct {
    const char* name;
    SzrfTimemark mark;
    std::vector<std::pair<LONG, std::u16string>> marks;
  } cases[] = {
      {"sound", damaged([](SzrfTimemark&) {}), {first, {0, u"middle"}, last}},
      {"length 0", damaged([](SzrfTimemark& m) { m.length = 0; }), {first}},
      {"negative length", damaged([](SzrfTimemark& m) { m.length = -40; }), {first}},
      {"length shorter than the head", damaged([](SzrfTimemark& m) { m.length = 20; }), {first}},
      {"length beyond the stream", damaged([](SzrfTimemark& m) { m.length = 0x7FFFFFF0; }), {first}},
      {"huge value count", damaged([](SzrfTimemark& m) { m.valueCount = 0x7FFFFFFF; }), {first, last}},
      {"negative value count", damaged([](SzrfTimemark& m) { m.valueCount = -3; }), {first, last}},
      {"more values than the record holds", damaged([](SzrfTimemark& m) { m.valueCount = 2; }), {first, last}},
      {"string longer than the record",
       damaged([](SzrfTimemark& m) { m.values = {SzrfTag{8}, int32_t{100000}}; m.valueCount = 1; }), {first, last}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SzrfRecording recording = EventRecording();
    recording.mainframes[0].timemarks = {Mark(1, {std::u16string(u"first")}, 0.001), c.mark,
                                         Mark(1, {std::u16string(u"last")}, 0.003)};
    ComPtr<IRecording> loaded = Load(Write(recording, std::string(c.name) + ".szrf"));
    TakeErrorInfo();
    ComPtr<IDataRecorders> recorders;
    ASSERT_EQ(S_OK, loaded->get_Recorders(&recorders));
    const TakenErrorInfo info = TakeErrorInfo();
    const bool sound = c.marks.size() == 3;
    EXPECT_EQ(!sound, info.present);
    if (!sound) { EXPECT_EQ(static_cast<DWORD>(RecordingError_BadSampleLayout), info.helpContext); }
    EXPECT_EQ(c.marks, Marks(loaded));
  }
  // Head sizes other than 28 and more are refused: no marks at all.
  SzrfRecording recording = EventRecording();
  recording.mainframes[0].timemarks = {Mark(1, {std::u16string(u"first")}, 0.001)};
  recording.mainframes[0].timemarkWord = 8;
  EXPECT_TRUE(Marks(Load(Write(recording, "head.szrf"))).empty());
}

}  // namespace
