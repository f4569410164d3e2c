// SaveRecording's files, reopened through ZrfLoader and compared with their
// sources over the saved range: whole recordings into compound files and
// ZSS containers, ranges, several sources on one time base, each option,
// and the values of the recording-level streams and reduced data that the
// reader cannot tell apart by itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "platform/storage.h"
#include "platform/utf.h"
#include "save_test_support.h"
#include "testing/bytes.h"
#include "testing/child_process.h"

namespace sorv::legacy::testing {
namespace {

using sorv::testing::MinimalZrf;
using sorv::testing::TypicalZrf;
using sorv::testing::ZrfDescription;

constexpr LONG kNone = 0;
constexpr LONG kSkipReduced = zelSRF_SkipReducedStream;
constexpr LONG kSkipAlign = zelSRF_SkipAbsoluteTimeAlign;
constexpr LONG kTriggered = zelSRF_TriggeredSegmentOnly;
constexpr LONG kZss = zelSRF_UseZSS;

// The bytes of a stream of a saved compound file ("Data/ChGroup1/Config01");
// empty with *found false when it is not there.
std::vector<uint8_t> StreamOf(const std::string& file, const std::vector<std::u16string>& path, bool* found) {
  *found = false;
  ComPtr<IStorage> storage;
  if (FAILED(StgOpenStorage(platform::ToUtf16(file).c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0,
                            &storage))) {
    return {};
  }
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    ComPtr<IStorage> child;
    if (FAILED(storage->OpenStorage(path[i].c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, &child)))
      return {};
    storage = child;
  }
  ComPtr<IStream> stream;
  if (FAILED(storage->OpenStream(path.back().c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &stream)))
    return {};
  *found = true;
  std::vector<uint8_t> bytes;
  uint8_t buffer[4096];
  ULONG got = 0;
  while (SUCCEEDED(stream->Read(buffer, sizeof buffer, &got)) && got > 0) bytes.insert(bytes.end(), buffer, buffer + got);
  return bytes;
}

template <class T>
T At(const std::vector<uint8_t>& bytes, size_t offset) {
  T value{};
  if (offset + sizeof(T) <= bytes.size()) std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

class ZrfSave : public LegacySaveTest {
 protected:
  std::string Out(const std::string& name = "out.zrf") { return dir_.File(name); }

  // A whole save of source into out with options reopens as expected
  // describes it, in the container the options ask for.
  void ExpectWholeSaveGivesBack(IRecording* source, const std::string& expected, LONG options, const std::string& out) {
    const SaveOutcome outcome = Save(out, AllChannels(source), kWhole, kWhole, options);
    ASSERT_EQ(S_OK, outcome.start);
    ASSERT_EQ(LONG(zelSRS_Ready), outcome.last());
    EXPECT_EQ(0, outcome.error);
    EXPECT_FALSE(std::filesystem::exists(out + ".saving"));
    ComPtr<IRecording> saved = Open(out);
    ASSERT_TRUE(saved);
    EXPECT_EQ(expected, Describe(saved));
    saved = nullptr;
    bool compound = false;
    StreamOf(out, {u"Data", u"Intern01"}, &compound);
    EXPECT_EQ(!(options & kZss), compound);
  }
};

// Every option that keeps the data whole gives the source back: the
// compound file and the file without reduced stream (the reader folds on
// the fly what it no longer finds stored). The ZSS container's case is
// below.
TEST_F(ZrfSave, AWholeSaveGivesTheSourceBack) {
  ComPtr<IRecording> source = OpenCompound(TypicalZrf());
  const std::string expected = Describe(source);
  for (LONG options : {kNone, kSkipReduced, kSkipAlign}) {
    SCOPED_TRACE(options);
    ExpectWholeSaveGivesBack(source.Get(), expected, options, Out("whole" + std::to_string(options) + ".zrf"));
  }
}

// A whole save into a ZSS container (16-byte index entries, version
// 0x30000) gives the source back, save after save: the group workers write
// sibling storages of one container at once (two groups with the writer
// thread, seven on five workers without it), and a write of one that
// reaches the file while another grows it stays.
TEST_F(ZrfSave, AWholeZssSaveGivesTheSourceBack) {
  ZrfDescription seven = TypicalZrf();
  for (int32_t number = 3; number <= 7; ++number) {
    seven.groups.push_back(seven.groups[number % 2]);
    seven.groups.back().number = number;
  }
  struct Case {
    ZrfDescription recording;
    int saves;
  };
  for (const Case& c : {Case{TypicalZrf(), 20}, Case{seven, 5}}) {
    SCOPED_TRACE(c.recording.groups.size());
    ComPtr<IRecording> source =
        Open(WriteCompound(c.recording, "source" + std::to_string(c.recording.groups.size()) + ".zrf"));
    const std::string expected = Describe(source);
    for (int save = 0; save < c.saves; ++save) {
      SCOPED_TRACE(save);
      ExpectWholeSaveGivesBack(source.Get(), expected, kZss, Out("whole-zss.zrf"));
    }
  }
}


// What the writer puts into the streams the reader reads leniently.
TEST_F(ZrfSave, StreamsHoldTheWrittenValues) {
  ComPtr<IRecording> source = OpenCompound(TypicalZrf());
  const std::string out = Out();
  ASSERT_EQ(LONG(zelSRS_Ready), Save(out, AllChannels(source), kWhole, kWhole).last());
  bool found = false;
  // Channel ids in ascending order, -1, then item 0x4000 = 500.
  const auto config = StreamOf(out, {u"Data", u"ChGroup1", u"Config01"}, &found);
  ASSERT_EQ(26u, config.size());
  EXPECT_EQ((std::vector<int32_t>{At<int32_t>(config, 0), At<int32_t>(config, 4), At<int32_t>(config, 8), -1}),
            (std::vector<int32_t>{1, 2, 3, At<int32_t>(config, 12)}));
  EXPECT_EQ(0x4000, At<int16_t>(config, 16));
  EXPECT_EQ(4, At<int32_t>(config, 18));
  EXPECT_EQ(500, At<int32_t>(config, 22));
  // Recording items 1 = -1 and 20 = 0x20000; groups 1, 2.
  const auto intern = StreamOf(out, {u"Data", u"Intern01"}, &found);
  EXPECT_EQ(1, At<int16_t>(intern, 0));
  EXPECT_EQ(-1, At<int32_t>(intern, 6));
  EXPECT_EQ(0x20000, At<int32_t>(intern, intern.size() - 6));
  EXPECT_EQ(-1, At<int16_t>(intern, intern.size() - 2));
  const auto groups = StreamOf(out, {u"Data", u"Config01"}, &found);
  EXPECT_EQ((std::vector<uint8_t>{1, 0, 0, 0, 2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}), groups);
  // Triggers: the one on a channel names its saved group and channel id,
  // the external one -1, -1.
  const auto triggers = StreamOf(out, {u"Data", u"Triggers01"}, &found);
  ASSERT_EQ(2, At<int32_t>(triggers, 0));
  const int32_t first = At<int32_t>(triggers, 4);
  EXPECT_EQ(26 + 2 * 2, first);
  EXPECT_EQ(3, At<int32_t>(triggers, 8));
  EXPECT_EQ(1, At<int32_t>(triggers, 20));
  EXPECT_EQ(1, At<int32_t>(triggers, 24));
  EXPECT_EQ(1, At<int32_t>(triggers, 4 + first + 4));
  EXPECT_EQ(-1, At<int32_t>(triggers, 4 + first + 16));
  EXPECT_EQ(-1, At<int32_t>(triggers, 4 + first + 20));
  // 16-bit stereo voice samples: 50 frames in 200 bytes; event channel
  // flag -1 in its Intern01.
  EXPECT_EQ(200u, StreamOf(out, {u"Data", u"Voicemarks", u"Voicemark2"}, &found).size());
  const auto eventIntern = StreamOf(out, {u"Data", u"ChGroup1", u"Channel3", u"Intern01"}, &found);
  EXPECT_EQ(101, At<int16_t>(eventIntern, 0));
  EXPECT_EQ(100, At<int16_t>(eventIntern, 10));
  EXPECT_EQ(102, At<int16_t>(eventIntern, 18));
  EXPECT_EQ(-1, At<int32_t>(eventIntern, 24));
  // Without reduced stream: no "MuxData500" and nothing after the list.
  const std::string bare = Out("bare.zrf");
  ASSERT_EQ(LONG(zelSRS_Ready), Save(bare, AllChannels(source), kWhole, kWhole, kSkipReduced).last());
  EXPECT_EQ(16u, StreamOf(bare, {u"Data", u"ChGroup1", u"Config01"}, &found).size());
  StreamOf(bare, {u"Data", u"ChGroup1", u"MuxData500"}, &found);
  EXPECT_FALSE(found);
}

// A range that starts 2.5 sample periods into a norm set skips 2 samples;
// the set ends at the range end; marks outside the range stay behind.
TEST_F(ZrfSave, ARangeSkipsWholeSamples) {
  ComPtr<IRecording> source = OpenCompound(TypicalZrf());
  const std::string out = Out();
  ASSERT_EQ(LONG(zelSRS_Ready), Save(out, {ChannelAt(GroupAt(source, 1), 1)}, 0.0025, 1.2).last());
  ComPtr<IRecording> saved = Open(out);
  ComPtr<IChannelGroup> group = GroupAt(saved, 1);
  ComPtr<IHNorm> set = HNormAt(group, 1);
  double start = 0;
  LONG length = 0;
  set->get_StartTime(&start);
  set->get_Length(&length);
  EXPECT_DOUBLE_EQ(0.002, start);
  EXPECT_EQ(1199, length);
  ATL::SafeArray<IDispatch*> list = ListOf({ChannelAt(group, 1)});
  SAFEARRAY* raw = nullptr;
  ASSERT_EQ(S_OK, group->GetMuxData(&list.m_psa, 1, 1, 3, 1, &raw));
  EXPECT_EQ((std::vector<int16_t>{sorv::testing::ZrfTypicalSample(1, 0, 0, 2), sorv::testing::ZrfTypicalSample(1, 0, 0, 3),
                                  sorv::testing::ZrfTypicalSample(1, 0, 0, 4)}),
            Elements<int16_t>(raw));
  SafeArrayDestroy(raw);
  ComPtr<IHNorms> hnorms;
  group->get_HNorms(&hnorms);
  EXPECT_EQ(1, CountOf(hnorms.Get()));
  // Marks within [0.0025, 1.2]: bookmark 0.25 no (before? no: inside), markers 0.5 only.
  const std::string text = Describe(saved);
  EXPECT_NE(std::string::npos, text.find("marker 0.5\n"));
  EXPECT_EQ(std::string::npos, text.find("marker 2.5\n"));
  EXPECT_NE(std::string::npos, text.find("bookmark 0.25 start\n"));
  EXPECT_EQ(std::string::npos, text.find("later"));
  EXPECT_NE(std::string::npos, text.find("trigger 1 3 T1 on Speed\n"));
  // The scaling change at 1.0 s is kept; none starts after the range.
  EXPECT_NE(std::string::npos, text.find("Speed event 0 unit km/h [0 0 0.01] [1 5 0.02]\n")) << text;
}

// Two recordings that start a day and 10 s apart share the earlier one's
// time base (offsets 0 and 86410); without alignment both keep their own.
TEST_F(ZrfSave, SourcesAreAlignedOnTheEarliestStart) {
  ZrfDescription early = MinimalZrf(), late = MinimalZrf();
  late.utcStart = {2020, 101, 3610};
  ComPtr<IRecording> first = Open(WriteCompound(early, "early.zrf"));
  ComPtr<IRecording> second = Open(WriteCompound(late, "late.zrf"));
  const std::vector<ComPtr<IChannelInfo>> channels = {ChannelAt(GroupAt(second, 1), 1),
                                                      ChannelAt(GroupAt(first, 1), 1)};
  struct Case {
    LONG options;
    double secondStart;
  };
  for (const Case& c : {Case{kNone, 86410.0}, Case{kSkipAlign, 0.0}}) {
    const std::string out = Out("two" + std::to_string(c.options) + ".zrf");
    ASSERT_EQ(LONG(zelSRS_Ready), Save(out, channels, kWhole, kWhole, c.options).last());
    ComPtr<IRecording> saved = Open(out);
    short year = 0, day = 0;
    double seconds = 0, start = 0;
    saved->get_UTCYear(&year);
    saved->get_UTCYearDay(&day);
    saved->get_UTCTimeOfDay(&seconds);
    EXPECT_EQ(2020, year);
    EXPECT_EQ(100, day);
    EXPECT_EQ(3600.0, seconds);
    // Groups in order of first appearance: the later recording's first.
    HNormAt(GroupAt(saved, 1), 1)->get_StartTime(&start);
    EXPECT_EQ(c.secondStart, start) << c.options;
    HNormAt(GroupAt(saved, 2), 1)->get_StartTime(&start);
    EXPECT_EQ(0.0, start);
  }
}

// Only the norm set that holds the start time, whole; the recording's
// range is that of the sets, for the marks too.
TEST_F(ZrfSave, TriggeredSegmentOnlyTakesTheWholeSet) {
  ComPtr<IRecording> source = OpenCompound(TypicalZrf());
  const std::string out = Out();
  ASSERT_EQ(LONG(zelSRS_Ready), Save(out, {ChannelAt(GroupAt(source, 1), 2)}, 3.5, 3.6, kTriggered).last());
  ComPtr<IRecording> saved = Open(out);
  ComPtr<IHNorms> hnorms;
  GroupAt(saved, 1)->get_HNorms(&hnorms);
  ASSERT_EQ(1, CountOf(hnorms.Get()));
  double start = 0;
  LONG length = 0;
  HNormAt(GroupAt(saved, 1), 1)->get_StartTime(&start);
  HNormAt(GroupAt(saved, 1), 1)->get_Length(&length);
  EXPECT_EQ(3.0, start);
  EXPECT_EQ(sorv::testing::kZrfTypicalFrames, length);
  const std::string text = Describe(saved);
  EXPECT_NE(std::string::npos, text.find("bookmark 3.5 later\n"));
  EXPECT_NE(std::string::npos, text.find("trigger 3.2 1 ext on -\n"));
  EXPECT_EQ(std::string::npos, text.find("marker"));
}

// A set of 1001 frames has 3 reduced items, the last of one frame; an
// event channel's items are the OR and AND of its words; 16-bit stereo
// voice samples of 1000 frames take 4000 bytes.
TEST_F(ZrfSave, ShortReducedItemsEventPairsAndVoiceSamples) {
  ZrfDescription r = MinimalZrf();
  auto& group = r.groups[0];
  group.factor = 500;
  sorv::testing::ZrfChannelDescription event;
  event.number = 2;
  event.event = true;
  event.bitNames[0] = u"Armed";
  group.channels.push_back(event);
  group.hnorms = {{0.0, 0.001, 1001}};
  group.frames = {{}};
  for (int f = 0; f < 1001; ++f) {
    group.frames[0].push_back(static_cast<int16_t>(f * 3 - 1500));
    group.frames[0].push_back(static_cast<int16_t>(f == 0 ? 7 : f == 1 ? 1 : 3));
  }
  std::vector<uint8_t> voice(4000);
  for (size_t i = 0; i < voice.size(); ++i) voice[i] = static_cast<uint8_t>(i * 7);
  r.voiceMarks.push_back({1, 8000, 16, 2, 1000, 0.002, voice});
  ComPtr<IRecording> source = OpenCompound(r);
  const std::string out = Out();
  ASSERT_EQ(LONG(zelSRS_Ready), Save(out, AllChannels(source), kWhole, kWhole).last());
  ComPtr<IRecording> saved = Open(out);
  EXPECT_EQ(Describe(source), Describe(saved));
  {
    ComPtr<IChannelGroup> savedGroup = GroupAt(saved, 1);
    ATL::SafeArray<IDispatch*> list = ListOf({ChannelAt(savedGroup, 2)});
    SAFEARRAY* pairs = nullptr;
    ASSERT_EQ(S_OK, savedGroup->GetMuxData(&list.m_psa, 1, 1, 3, 500, &pairs));
    EXPECT_EQ((std::vector<int16_t>{7, 1, 3, 3, 3, 3}), Elements<int16_t>(pairs));
    SafeArrayDestroy(pairs);
  }
  saved = nullptr;
  bool found = false;
  EXPECT_EQ(voice, StreamOf(out, {u"Data", u"Voicemarks", u"Voicemark1"}, &found));
  const auto reduced = StreamOf(out, {u"Data", u"ChGroup1", u"MuxData500"}, &found);
  EXPECT_EQ(4u + 8u + 3u * 2u * 4u, reduced.size());
}

// An independent reader (olefile) reads every saved compound file.
TEST_F(ZrfSave, OlefileReadsTheSavedFile) {
  if (sorv::testing::RunProgram("/usr/bin/python3", {"-c", "import olefile"}).exitCode != 0) {
    GTEST_SKIP() << "olefile is not installed";
  }
  ComPtr<IRecording> source = OpenCompound(TypicalZrf());
  const std::string out = Out();
  ASSERT_EQ(LONG(zelSRS_Ready), Save(out, AllChannels(source), kWhole, kWhole).last());
  const char* script =
      "import olefile, sys\n"
      "ole = olefile.OleFileIO(sys.argv[1], raise_defects=olefile.DEFECT_INCORRECT)\n"
      "for path in sorted(ole.listdir(streams=True, storages=False)):\n"
      "    print('/'.join(path), len(ole.openstream(path).read()))\n"
      "print('comment', ole.get_metadata().comments)\n";
  const auto result = sorv::testing::RunProgram("/usr/bin/python3", {"-c", script, out});
  ASSERT_EQ(0, result.exitCode) << result.err;
  for (const char* line : {"Data/ChGroup1/MuxData02 24020\n", "Data/ChGroup1/MuxData500 116\n",
                           "Data/ChGroup2/Channel1/Intern01", "Data/Voicemarks/Voicemark2 200\n",
                           "comment b'typical'\n"}) {
    EXPECT_NE(std::string::npos, result.out.find(line)) << line << "\n" << result.out;
  }
}

// A norm set the source answers short of (its data ends after 60 of 100
// frames) is filled with invalid samples, in the reduced stream too, so the
// next set is still where its index points.
TEST_F(ZrfSave, AShortNormSetIsFilledWithInvalidSamples) {
  ZrfDescription r = MinimalZrf();
  auto& group = r.groups[0];
  group.hnorms = {{0.0, 0.001, 100}, {1.0, 0.001, 50}};
  group.frames = {{}, {}};
  for (int16_t f = 0; f < 60; ++f) group.frames[0].push_back(f);
  for (int16_t f = 0; f < 50; ++f) group.frames[1].push_back(static_cast<int16_t>(1000 + f));
  ComPtr<IRecording> source = OpenCompound(r);
  const std::string out = Out();
  ASSERT_EQ(LONG(zelSRS_Ready), Save(out, AllChannels(source), kWhole, kWhole).last());
  ComPtr<IRecording> saved = Open(out);
  ComPtr<IChannelGroup> savedGroup = GroupAt(saved, 1);
  ATL::SafeArray<IDispatch*> list = ListOf({ChannelAt(savedGroup, 1)});
  std::vector<int16_t> first = group.frames[0];
  first.resize(100, -32768);
  struct Read {
    LONG set, count, reduction;
    std::vector<int16_t> expected;
  };
  for (const Read& read : {Read{1, 100, 1, first}, Read{2, 50, 1, group.frames[1]}, Read{1, 1, 500, {59, -32768}},
                           Read{2, 1, 500, {1049, 1000}}}) {
    SAFEARRAY* values = nullptr;
    ASSERT_EQ(S_OK, savedGroup->GetMuxData(&list.m_psa, read.set, 1, read.count, read.reduction, &values));
    EXPECT_EQ(read.expected, Elements<int16_t>(values)) << read.set << " " << read.reduction;
    SafeArrayDestroy(values);
  }
}

}  // namespace
}  // namespace sorv::legacy::testing
