// Saving wrapped legacy recordings: ZRF files opened by the ZRF Loader (by
// CLSID) are saved by Save Recording through their own saver into the
// outside writer's stand-in (registered by regsvr, logging every call), and
// the saved file, reloaded by the SZRF Loader, gives the source's samples,
// scalings, event bits and UTC start. Failures leave no file and name the
// first failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "RecordingWriter.h"
#include "RecordingWriterControl.h"
#include "platform/atl.h"
#include "platform/com.h"
#include "platform/utf.h"
#include "szrfloader/save_recording.h"
#include "RecordingLoaders.h"
#include "testing/bytes.h"
#include "testing/error_info.h"
#include "testing/foreign_builder.h"
#include "testing/foreign_reader.h"
#include "testing/model_save_fakes.h"
#include "testing/regsvr.h"
#include "testing/writer_stand_in.h"
#include "testing/zrf_builder.h"
#include "testing/zss_fixture.h"

namespace {

using namespace sorv::testing;
using ATL::Bstr;
using ATL::ComPtr;
using sorv::szrf::CLSID_SaveRecording;

constexpr double kWhole = 1e9;

class WrapperSave : public WriterCallLogTest {
 protected:
  static void SetUpTestSuite() {
    WriterCallLogTest::SetUpTestSuite();
    ASSERT_EQ(0, RunRegsvr({"/s", BinFolder() + "/libsorvLegacyRecording.so"}).exitCode);
  }

  // The ZRF file through the ZRF Loader, by CLSID.
  ComPtr<IRecording> LoadZrf(const ZrfDescription& description) {
    WriteZrfCompoundFile(description, dir_.File("source.zrf"));
    return LoadThrough(u"Sorvana.Loaders.ZRF", "source.zrf");
  }

  // A Save Recording object for target with one segment: a sweep by number
  // (sweep > 0) or the time area [from, to].
  ComPtr<ISaveRecording> NewSave(const std::string& target, LONG sweep = 0, double from = -kWhole,
                                 double to = kWhole, SaveRecordingFlags flags = SaveRecordingFlags_Default) {
    ComPtr<ISaveRecording> save;
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_SaveRecording, nullptr, CLSCTX_INPROC_SERVER, IID_ISaveRecording,
                                     reinterpret_cast<void**>(&save)));
    if (!save) return save;
    save->put_Filename(Bstr(platform::ToUtf16(target).c_str()));
    save->put_DataType(SaveDataType_ContinuousAndSweep);
    save->put_Flags(flags);
    ComPtr<ISaveSegment> segment;
    if (sweep > 0) {
      save->CreateSegment(SaveSegmentType_Sweep, &segment);
      segment->put_SweepNumber(sweep);
    } else {
      save->CreateSegment(SaveSegmentType_TimeArea, &segment);
      segment->put_AreaStartTime(from);
      segment->put_AreaEndTime(to);
    }
    return save;
  }

  // The saved file at target, reloaded by the SZRF Loader, gives every
  // channel the source's samples of [from, to]; the number of the source's
  // channels (with every named bit).
  size_t ExpectReloadsWithSamples(IRecording* source, const std::string& target, double from = -kWhole,
                                  double to = kWhole) {
    ComPtr<IRecording> saved = Load(target);
    EXPECT_TRUE(saved) << target;
    if (!saved) return 0;
    const auto expected = AllSamples(source, DataSourceSelect_Mixed, from, to);
    const auto got = AllSamples(saved, DataSourceSelect_Mixed, -kWhole, kWhole);
    for (const auto& [name, values] : expected) {
      const auto found = got.find(name);
      if (found == got.end()) {
        ADD_FAILURE() << "not saved: " << platform::ToUtf8(name);
        continue;
      }
      EXPECT_EQ(values, found->second) << platform::ToUtf8(name) << " from " << from;
    }
    return expected.size();
  }
};

// Two groups (three channels, the third an event channel; one channel, whose
// reads give a vector): both passes count the same work, the file reloads
// with the source's samples, bits and UTC start, and the log shows the
// event channel, its bit table and the chunks.
TEST_F(WrapperSave, WholeRecordingReloadsWithTheSourceData) {
  const int32_t frames = 2000;
  ComPtr<IRecording> source = LoadZrf(TypicalZrf(frames));
  ASSERT_TRUE(source);
  RecordingCallback callback;  // outlives the save, which holds it
  const std::string target = dir_.File("saved.szrf");
  ComPtr<ISaveRecording> save = NewSave(target, 0, -kWhole, kWhole, SaveRecordingFlags_SingleFile);
  ASSERT_EQ(S_OK, save->Save(source, &callback));

  // Channels (3 + 1) x 1024, twice the samples of every piece: two norm
  // sets of group 1, one of a tenth as many frames of group 2.
  const LONGLONG work = 4 * 1024 + 2 * (2 * frames + frames / 10);
  EXPECT_EQ(work, callback.Total(SaveStatusValue_ToProcess));
  EXPECT_EQ(work, callback.Total(SaveStatusValue_Processed));

  EXPECT_EQ(1u, Logged("CreateRecording(").size());
  EXPECT_NE(std::string::npos, Logged("CreateRecording(")[0].find("0x40000003"));
  EXPECT_EQ(std::vector<std::string>{"GetChannelByName(IRecordingCh03, 1)"}, Logged("GetChannelByName(IRecordingCh"));
  ASSERT_EQ(1u, Logged("SetEventBits(").size());
  // One element per named bit (colours follow the process-wide cycle).
  std::string names, zeros, ones, numbers;
  for (int bit = 1; bit <= 16; ++bit) {
    const std::string sep = bit > 1 ? "; " : "";
    names += sep + "Bit" + static_cast<char>('A' + bit - 1);
    zeros += sep + "0";
    ones += sep + "1";
    numbers += sep + std::to_string(bit);
  }
  const std::string bits = Logged("SetEventBits(")[0];
  EXPECT_EQ(0u, bits.find("SetEventBits([" + names + "], [" + names + "], [" + zeros + "], [" + ones + "], ["));
  EXPECT_NE(std::string::npos, bits.find("], [" + ones + "], [" + numbers + "], 0, 0)"));
  EXPECT_EQ(2u, Logged("SetMainframeUTCTime(2021, 45, 36000.5)").size());
  // One WriteChannelData per channel and piece: (3 x 2) + 1.
  EXPECT_EQ(7u, Logged("WriteChannelData(").size());
  EXPECT_EQ(4u, Logged("AddScaling(").size());  // Speed's two, Torque's and Temp's one

  ComPtr<IRecording> saved = Load(target);
  ASSERT_TRUE(saved);
  LONG y[2] = {0, 0}, d[2] = {0, 0};
  double s[2] = {0, 0};
  source->GetUTCTime(&y[0], &d[0], &s[0]);
  saved->GetUTCTime(&y[1], &d[1], &s[1]);
  EXPECT_EQ(y[0], y[1]);
  EXPECT_EQ(d[0], d[1]);
  EXPECT_DOUBLE_EQ(s[0], s[1]);
  EXPECT_EQ(19u, ExpectReloadsWithSamples(source, target));  // the analog channels and every named bit
}

// A norm set of 250000 frames goes to the writer in chunks of 100000,
// 100000 and 50000 frames per channel.
TEST_F(WrapperSave, LongPiecesAreWrittenInChunks) {
  ComPtr<IRecording> source = LoadZrf(TypicalZrf(250000));
  ASSERT_TRUE(source);
  ASSERT_EQ(S_OK, NewSave(dir_.File("saved.szrf"))->Save(source, nullptr));
  std::vector<std::string> channel1;
  for (const std::string& line : Logged("WriteChannelData(1,")) channel1.push_back(line);
  // Group 1's two norm sets, then group 2's one of 25000 frames.
  const std::vector<std::string> expected = {"WriteChannelData(1, 100000)", "WriteChannelData(1, 100000)",
                                             "WriteChannelData(1, 50000)",  "WriteChannelData(1, 100000)",
                                             "WriteChannelData(1, 100000)", "WriteChannelData(1, 50000)",
                                             "WriteChannelData(1, 25000)"};
  EXPECT_EQ(expected, channel1);
}

// A writer call that fails does not stop the save: every piece is still
// written, and Save answers the first failure with error info and leaves
// no file. A writer that gives no object where one is needed stops the save
// with E_POINTER.
TEST_F(WrapperSave, WriterFailuresGoOnOrStop) {
  const struct {
    const char16_t* call;
    HRESULT fault;
    HRESULT expected;
    size_t written;  // WriteChannelData calls
  } cases[] = {
      {u"WriteChannelData@Recorder1", E_FAIL, E_FAIL, 7},
      {u"AddItem@Recorder2", E_ACCESSDENIED, E_ACCESSDENIED, 6},  // that piece has no item
      {u"CreateRecorder@Recorder2", S_FALSE, E_POINTER, 6},
      {u"CreateMainframe", S_FALSE, E_POINTER, 0},
      {u"GetChannelByName", S_FALSE, E_POINTER, 0},
  };
  ComPtr<IRecording> source = LoadZrf(TypicalZrf(200));
  ASSERT_TRUE(source);
  for (const auto& c : cases) {
    log_->ClearCallLog();
    ASSERT_EQ(S_OK, log_->SetCallFault(Bstr(c.call), c.fault));
    EXPECT_EQ(c.expected, NewSave(dir_.File("saved.szrf"))->Save(source, nullptr)) << platform::ToUtf8(c.call);
    EXPECT_TRUE(TakeErrorInfo().present) << platform::ToUtf8(c.call);
    EXPECT_EQ(c.written, Logged("WriteChannelData(").size()) << platform::ToUtf8(c.call);
    EXPECT_TRUE(OnlySource()) << platform::ToUtf8(c.call);
  }
}

// The recording's own file is refused before the writer is asked; a
// missing request fails Save but not Initialize.
TEST_F(WrapperSave, RefusesItsOwnFileAndAMissingRequest) {
  ComPtr<IRecording> source = LoadZrf(TypicalZrf(200));
  ASSERT_TRUE(source);
  EXPECT_EQ(E_INVALIDARG, NewSave(dir_.File("source.zrf"))->Save(source, nullptr));
  EXPECT_TRUE(TakeErrorInfo().present);
  EXPECT_TRUE(Logged("CreateRecording(").empty());
  ComPtr<ISupportSave> saver;
  ASSERT_EQ(S_OK, source->QueryInterface(IID_ISupportSave, reinterpret_cast<void**>(&saver)));
  EXPECT_EQ(S_OK, saver->Initialize(nullptr, nullptr));
  EXPECT_EQ(E_INVALIDARG, saver->Save(nullptr, nullptr, nullptr));
}

// Abort during the first recorder's pieces: S_OK, the second recorder is
// not written, no file.
TEST_F(WrapperSave, AbortLeavesNoFile) {
  ComPtr<IRecording> source = LoadZrf(TypicalZrf(200));
  ASSERT_TRUE(source);
  RecordingCallback callback;  // outlives the save, which holds it
  ComPtr<ISaveRecording> save = NewSave(dir_.File("saved.szrf"));
  int processed = 0;
  callback.onIncrement = [&] {
    // The recorder's channels, then its first piece.
    if (callback.calls.back().kind == SaveStatusValue_Processed && ++processed == 2) save->Abort();
  };
  EXPECT_EQ(S_OK, save->Save(source, &callback));
  EXPECT_EQ(3u, Logged("WriteChannelData(").size());
  EXPECT_TRUE(OnlySource());
}

// A read the reader library fails (group 1's GetMuxData) ends that piece
// only: group 2's piece is written, Save answers the failure with error
// info and leaves no file. The recording comes through IRecordingWrapper.
TEST_F(WrapperSave, FailingReadEndsOnlyItsPiece) {
  static ForeignReaderLibrary reader(u"BasZelRecording.dll");
  ASSERT_TRUE(reader.loaded());
  ForeignDescription d;
  for (int g = 0; g < 2; ++g) {
    ForeignGroupDescription group;
    group.channels.push_back({u"A" + std::u16string(1, static_cast<char16_t>(u'0' + g)), u"V", false, {}, {}});
    group.normSets.push_back({0.0, 0.001, 100, std::vector<int16_t>(100, 7), std::nullopt});
    d.groups.push_back(group);
  }
  d.misbehaviour.push_back({kForeignFailMuxData, 1, static_cast<int32_t>(E_ACCESSDENIED)});
  const std::string path = dir_.File("source.raw");
  WriteFileBytes(path, BuildForeignFile(d));
  ComPtr<LegacyRecording::IRecording> legacy = reader.Open(path);
  ASSERT_TRUE(legacy);
  ComPtr<IIRecordingWrapper> wrapper;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_IRecordingWrapper, nullptr, CLSCTX_INPROC_SERVER, IID_IIRecordingWrapper,
                                   reinterpret_cast<void**>(&wrapper)));
  ComPtr<IRecording> source;
  ASSERT_EQ(S_OK, wrapper->CreateWrapper(legacy.Get(), &source));

  EXPECT_EQ(E_ACCESSDENIED, NewSave(dir_.File("saved.szrf"))->Save(source, nullptr));
  EXPECT_TRUE(TakeErrorInfo().present);
  EXPECT_EQ(std::vector<std::string>{"WriteChannelData(1, 100)"}, Logged("WriteChannelData("));
  EXPECT_TRUE(OnlySource());
}

// Parts of pieces: a time area inside the norm sets and one sweep reload
// with the source's samples there; an area saves nothing else.
TEST_F(WrapperSave, AreasAndSweepsReloadWithTheirSamples) {
  ComPtr<IRecording> source = LoadZrf(TypicalZrf(2000));
  ASSERT_TRUE(source);
  const struct {
    LONG sweep;
    double from, to;
  } cases[] = {{0, 0.5, 1.5}, {0, 3.25, 3.75}, {1, 0.0, 1.999}};  // sweep 1: the norm sets from 0 s
  for (const auto& c : cases) {
    const std::string target = dir_.File("saved" + std::to_string(&c - cases) + ".szrf");
    ASSERT_EQ(S_OK, NewSave(target, c.sweep, c.from, c.to)->Save(source, nullptr));
    EXPECT_LT(0u, ExpectReloadsWithSamples(source, target, c.from, c.to)) << c.from;
  }
}

// Groups of three and five analog channels (GetMuxData frames of odd
// widths, split by channel position): each recorder reports its channels'
// units (3072, 5120) and then twice the samples of its piece, the same
// numbers in both passes, and the file reloads with the source's samples.
TEST_F(WrapperSave, GroupsOfThreeAndFiveChannelsCountAndReload) {
  ZrfDescription d;
  d.version = 0x20000;
  d.utcStart = {2022, 10, 60.0};
  const int widths[] = {3, 5};
  const int32_t frames[] = {1500, 700};
  int32_t number = 1;
  for (int g = 0; g < 2; ++g) {
    ZrfGroupDescription group;
    group.number = g + 1;
    for (int c = 0; c < widths[g]; ++c, ++number) {
      ZrfChannelDescription channel;
      channel.number = number;
      channel.name = u"C" + std::u16string(1, static_cast<char16_t>(u'0' + number));
      channel.units = u"V";
      channel.vnorms = {{0.0, 0.5 * c, 0.01}};
      group.channels.push_back(channel);
    }
    group.hnorms = {{0.0, 0.001, frames[g]}};
    std::vector<int16_t> values;
    for (int32_t f = 0; f < frames[g]; ++f)
      for (int c = 0; c < widths[g]; ++c)
        values.push_back(static_cast<int16_t>((f * 31 + c * 1009 + g * 7) % 20000 - 10000));
    group.frames.push_back(values);
    d.groups.push_back(group);
  }
  ComPtr<IRecording> source = LoadZrf(d);
  ASSERT_TRUE(source);
  RecordingCallback callback;  // outlives the save, which holds it
  const std::string target = dir_.File("saved.szrf");
  ASSERT_EQ(S_OK, NewSave(target)->Save(source, &callback));

  std::vector<LONGLONG> counted, done;
  for (const auto& call : callback.calls)
    (call.kind == SaveStatusValue_ToProcess ? counted : done).push_back(call.count);
  const std::vector<LONGLONG> expected = {3 * 1024, 2 * frames[0], 5 * 1024, 2 * frames[1]};
  EXPECT_EQ(expected, counted);
  EXPECT_EQ(expected, done);
  EXPECT_EQ(3u + 5u, Logged("WriteChannelData(").size());  // one chunk per channel
  EXPECT_EQ(8u, ExpectReloadsWithSamples(source, target));
}

// An abort that arrives while a long piece is written (after its first
// chunk): the piece's later chunks are not written, Save answers S_OK, the
// target and its temporary file are removed and the source is untouched.
TEST_F(WrapperSave, AbortInsideAPieceStopsItsChunks) {
  ComPtr<IRecording> source = LoadZrf(TypicalZrf(250000));
  ASSERT_TRUE(source);
  const std::string sourcePath = dir_.File("source.zrf");
  const std::vector<BYTE> before = FileBytes(sourcePath);
  ASSERT_FALSE(before.empty());
  FakeSaveRequest request;
  request.AddArea(-kWhole, kWhole);
  request.filename = platform::ToUtf16(dir_.File("saved.szrf"));
  request.abortWhen = [&] { return !Logged("WriteChannelData(").empty(); };
  ComPtr<ISupportSave> saver;
  ASSERT_EQ(S_OK, source->QueryInterface(IID_ISupportSave, reinterpret_cast<void**>(&saver)));
  EXPECT_EQ(S_OK, saver->Save(&request, nullptr, nullptr));
  // Group 1's first chunk of 100000 frames, for its three channels.
  EXPECT_EQ((std::vector<std::string>{"WriteChannelData(1, 100000)", "WriteChannelData(2, 100000)",
                                      "WriteChannelData(3, 100000)"}),
            Logged("WriteChannelData("));
  EXPECT_TRUE(OnlySource());
  EXPECT_EQ(before, FileBytes(sourcePath));
}

}  // namespace
