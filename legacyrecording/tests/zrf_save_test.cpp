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

constexpr double kVoid = std::bit_cast<double>(0x7FFFFFFFFFFFFFFFull);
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
};

// Every option that keeps the data whole gives the source back: the
// compound file, the ZSS container (16-byte index entries, version
// 0x30000), and the file without reduced stream (the reader folds on the
// fly what it no longer finds stored).
TEST_F(ZrfSave, AWholeSaveGivesTheSourceBack) {
  ComPtr<IRecording> source = OpenCompound(TypicalZrf());
  const std::string expected = Describe(source);
  for (LONG options : {kNone, kZss, kSkipReduced, kSkipAlign}) {
    SCOPED_TRACE(options);
    const std::string out = Out("whole" + std::to_string(options) + ".zrf");
    const SaveOutcome outcome = Save(out, AllChannels(source), kVoid, kVoid, options);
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
}

// What the writer puts into the streams the reader reads leniently.
TEST_F(ZrfSave, StreamsHoldTheWrittenValues) {
  ComPtr<IRecording> source = OpenCompound(TypicalZrf());
  const std::string out = Out();
  ASSERT_EQ(LONG(zelSRS_Ready), Save(out, AllChannels(source), kVoid, kVoid).last());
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
  ASSERT_EQ(LONG(zelSRS_Ready), Save(bare, AllChannels(source), kVoid, kVoid, kSkipReduced).last());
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

}  // namespace
}  // namespace sorv::legacy::testing
