// The QRF loader as a client meets it: registered by regsvr in a temporary
// registry, created by CLSID or ProgID, loading the minimal, typical and
// full fixtures and hostile variants of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <chrono>
#include <memory>
#include <thread>
#include <bit>
#include <cmath>
#include <limits>

#include "QRFLoader.h"
#include "RecordingInterface.h"
#include "platform/atl.h"
#include "platform/com.h"
#include "platform/files.h"
#include "platform/oleauto.h"
#include "platform/utf.h"
#include "testing/child_process.h"
#include "testing/error_info.h"
#include "testing/qrf_builder.h"
#include "testing/qrf_fixture.h"
#include "testing/qrf_fuzz_input.h"
#include "testing/bytes.h"
#include "testing/registry_keys.h"
#include "testing/szrf_fixture.h"
#include "testing/temp_dir.h"
#include "testing/temp_registry.h"

namespace sorv::qrf {
namespace {

using ATL::Bstr;
using ATL::ComPtr;
using ATL::Variant;
using namespace sorv::testing;

constexpr HRESULT kNotReadable = static_cast<HRESULT>(0x81048005u);

// ---- Helpers -------------------------------------------------------------------------

std::u16string Text(const Bstr& text) { return std::u16string(text.View()); }

std::vector<std::u16string> GroupNames(IRecording* recording) {
  std::vector<std::u16string> names;
  ComPtr<IDataGroups> groups;
  recording->get_Groups(&groups);
  LONG count = 0;
  if (groups) groups->get_Count(&count);
  for (LONG i = 1; i <= count; ++i) {
    ComPtr<IDataGroup> group;
    groups->get_Item(Variant(i), &group);
    Bstr name;
    if (group) group->get_Name(&name);
    names.push_back(Text(name));
  }
  return names;
}

// ---- Registration and the loader's answers ---------------------------------------------

TEST_F(QrfLoaderTest, RegisteredByProgIdAndClsidOnly) {
  ComPtr<IRecordingLoader> byClsid;
  EXPECT_EQ(S_OK, CoCreateInstance(CLSID_CQRFRecordingLoader, nullptr, CLSCTX_INPROC_SERVER, IID_IRecordingLoader,
                                   reinterpret_cast<void**>(&byClsid)));
  CLSID clsid{};
  ASSERT_EQ(S_OK, CLSIDFromProgID(u"Sorvana.Loaders.QRF", &clsid));
  EXPECT_TRUE(IsEqualGUID(clsid, CLSID_CQRFRecordingLoader));
  ASSERT_EQ(S_OK, CLSIDFromProgID(u"Sorvana.Loaders.QRF.1", &clsid));
  EXPECT_TRUE(IsEqualGUID(clsid, CLSID_CQRFRecordingLoader));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT,
                         u"CLSID\\{8098371E-98AD-006A-BEF3-21B9A51D6B3E}\\Implemented Categories"));
  Bstr text;
  EXPECT_EQ(S_OK, loader_->get_Extension(&text));
  EXPECT_EQ(u"QRF", Text(text));
  EXPECT_EQ(S_OK, loader_->get_Description(&text));
  EXPECT_EQ(u"Movrand Recording File", Text(text));
}

// The loader makes a placeholder of the Jss interface library when it can
// and works the same when it cannot.
TEST_F(QrfLoaderTest, LoadsWithAndWithoutThePlaceholderLibrary) {
  for (bool registered : {false, true}) {
    if (registered) {
      const ChildResult result = RunTool("regsvr", {"/s", BinFolder() + "/libJssStgInterface.so"});
      ASSERT_EQ(0, result.exitCode) << result.out << result.err;
    }
    ComPtr<IRecordingLoader> loader;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_CQRFRecordingLoader, nullptr, CLSCTX_INPROC_SERVER, IID_IRecordingLoader,
                                     reinterpret_cast<void**>(&loader)));
    ComPtr<IRecording> recording;
    EXPECT_EQ(S_OK, loader->LoadRecording(Bstr(platform::ToUtf16(Write(TypicalQrf())).c_str()), &recording));
    EXPECT_EQ(1u, RecordersOf(recording).size()) << registered;
  }
}

TEST_F(QrfLoaderTest, NullOutPointersAnswerEPointer) {
  EXPECT_EQ(E_POINTER, loader_->get_Description(nullptr));
  EXPECT_EQ(E_POINTER, loader_->get_Extension(nullptr));
  EXPECT_EQ(E_POINTER, loader_->CanLoadRecording(Bstr(u"a.qrf"), nullptr));
  EXPECT_EQ(E_POINTER, loader_->LoadRecording(Bstr(u"a.qrf"), nullptr));
  EXPECT_EQ(E_POINTER, loader_->LoadRecordingFromInterface(nullptr, nullptr));
  ComPtr<IRecording> recording;
  EXPECT_EQ(E_FAIL, loader_->LoadRecordingFromInterface(nullptr, &recording));
  EXPECT_EQ(E_NOINTERFACE, loader_->LoadRecordingFromInterface(loader_.Get(), &recording));
  EXPECT_FALSE(recording);
}

TEST_F(QrfLoaderTest, ConfidenceComesFromTheExtensionAlone) {
  const struct {
    const char16_t* name;
    LONG expected;
  } cases[] = {
      {u"/no/such/folder/run.qrf", 100}, {u"C:\\data\\RUN.QRF", 100}, {u"run.QrF", 100},
      {u"/data/x.QRF/run.txt", 0},       {u"/data/x.QRF\\run", 0},     {u"noextension", 0},
      {u"run.qrf.bak", 0},               {u"", 0},
  };
  for (const auto& c : cases) {
    LONG result = -1;
    EXPECT_EQ(S_OK, loader_->CanLoadRecording(Bstr(c.name), &result));
    EXPECT_EQ(c.expected, result) << platform::ToUtf8(c.name);
  }
  LONG result = -1;
  EXPECT_EQ(S_OK, loader_->CanLoadRecording(nullptr, &result));
  EXPECT_EQ(0, result);
}

TEST_F(QrfLoaderTest, MissingFileGivesTheDriversFailureAfterItsAttempts) {
  ComPtr<IRecording> recording;
  const HRESULT hr = TryLoad(dir_.File("missing.qrf"), std::addressof(recording));
  EXPECT_TRUE(FAILED(hr));
  EXPECT_FALSE(recording);
}

// A file another handle holds without sharing: opened once it is let go
// (after 300 ms, well inside the 20 attempts 100 ms apart), refused with
// the driver's failure while it stays held.
TEST_F(QrfLoaderTest, AFileHeldByItsWriterOpensOnceLetGo) {
  const std::string path = Write(TypicalQrf());
  const std::u16string name = platform::ToUtf16(path);
  HANDLE held = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, held);
  std::thread release([held] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    CloseHandle(held);
  });
  ComPtr<IRecording> recording;
  EXPECT_EQ(S_OK, TryLoad(path, std::addressof(recording)));
  release.join();
  EXPECT_EQ(1u, RecordersOf(recording).size());
  recording = nullptr;  // the recording's own handle shares reading only
  HANDLE kept = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, kept);
  ComPtr<IRecording> refused;
  EXPECT_EQ(E_ACCESSDENIED, TryLoad(path, std::addressof(refused)));
  EXPECT_FALSE(refused);
  CloseHandle(kept);
}

// ---- The fixtures' trees ---------------------------------------------------------------

TEST_F(QrfLoaderTest, MinimalRecordingHasNoRecorders) {
  ComPtr<IRecording> recording = Load(MinimalQrf());
  ASSERT_TRUE(recording);
  EXPECT_TRUE(RecordersOf(recording).empty());
  Bstr title, comment;
  recording->get_Title(&title);
  recording->get_Comment(&comment);
  EXPECT_EQ(u"recording", Text(title));
  EXPECT_EQ(u"", Text(comment));
  UtcSeen utc = UtcOf(recording);
  EXPECT_TRUE(std::isnan(utc.seconds));
}

TEST_F(QrfLoaderTest, TypicalRecordingTree) {
  ComPtr<IRecording> recording = Load(TypicalQrf());
  ASSERT_TRUE(recording);
  Bstr comment;
  recording->get_Comment(&comment);
  EXPECT_EQ(u"T-7;bench run", Text(comment));
  const UtcSeen utc = UtcOf(recording);
  EXPECT_EQ(2024, utc.year);
  EXPECT_EQ(45, utc.day);
  EXPECT_EQ(3600.5, utc.seconds);
  auto recorders = RecordersOf(recording);
  ASSERT_EQ(1u, recorders.size());
  EXPECT_EQ(u"Rec1", NameOf(recorders[0]));
  EXPECT_EQ(u"Movrand 4i", GroupNameOf(recorders[0]));
  auto channels = ChannelsOf(recorders[0]);
  ASSERT_EQ(2u, channels.size());
  EXPECT_EQ(u"Ch1", NameOf(channels[0]));
  EXPECT_EQ(u"Ch2", NameOf(channels[1]));
  const auto sweeps = SweepsOf(channels[0], DataSourceSelect_Continuous);
  ASSERT_EQ(1u, sweeps.size());
  EXPECT_EQ(0.0, sweeps[0].start);
  EXPECT_NEAR((kQrfTypicalSamples - 1) * 0.001, sweeps[0].end, 1e-9);
  const auto triggers = TriggersOf(recorders[0]);
  ASSERT_EQ(1u, triggers.size());
  EXPECT_EQ(1.5, triggers[0].time);
  EXPECT_EQ(TriggerSource_Channel, triggers[0].source);
  EXPECT_EQ(u"2", triggers[0].name);
  // The recording's marks: start, trigger and end at the last sample.
  const auto marks = MarksOf(recorders[0]);
  std::vector<LONG> events;
  for (const MarkSeen& mark : marks)
    if (mark.type == TimeMarkType_EventMark) {
      events.push_back(mark.eventType);
      EXPECT_EQ(u"recording", mark.text);
    }
  EXPECT_EQ((std::vector<LONG>{EventMark_RecordingStart, EventMark_RecordingEnd}), events);
}

TEST_F(QrfLoaderTest, TypicalValuesAreTheScaledSamples) {
  ComPtr<IRecording> recording = Load(TypicalQrf());
  auto channels = ChannelsOf(RecordersOf(recording).at(0));
  ASSERT_EQ(2u, channels.size());
  // Ch1: raw x 2 + 1; Ch2: factor 2 folded into offset 2 and gain 1.
  const struct {
    int channel;
    double gain, offset;
  } cases[] = {{1, 2.0, 1.0}, {2, 1.0, 2.0}};
  for (const auto& c : cases) {
    const std::vector<double> values = SamplesOf(channels[c.channel - 1], DataSourceSelect_Continuous, 0, 100);
    ASSERT_EQ(static_cast<size_t>(kQrfTypicalSamples), values.size());
    for (int i = 0; i < kQrfTypicalSamples; i += 997)
      EXPECT_DOUBLE_EQ(QrfTypicalSample(c.channel, i) * c.gain + c.offset, values[static_cast<size_t>(i)]) << i;
    ComPtr<IDataSrc> source;
    channels[c.channel - 1]->get_DataSource(DataSourceSelect_Continuous, &source);
    Variant at;
    ASSERT_EQ(S_OK, source->GetValueAtTime((kQrfTypicalSamples - 1) * 0.001, &at));
    ASSERT_EQ(VT_R8, at.vt);
    EXPECT_NEAR(QrfTypicalSample(c.channel, kQrfTypicalSamples - 1) * c.gain + c.offset, at.dblVal, 1e-9);
    Variant before;
    ASSERT_EQ(S_OK, source->GetValueAtTime(-1.0, &before));
    EXPECT_EQ(VT_EMPTY, before.vt);
  }
}

TEST_F(QrfLoaderTest, ReducedWaveformsAreMaximumMinimumPairsOfTheSamples) {
  ComPtr<IRecording> recording = Load(TypicalQrf());
  ComPtr<IDataChannel> channel = ChannelsOf(RecordersOf(recording).at(0)).at(0);
  ComPtr<IDataSegment> segment = FirstSegmentOf(channel, 0, 100);
  ASSERT_TRUE(segment);
  for (LONG reduction : {50, 100, 1000, 30, 7}) {
    const LONG pairs = kQrfTypicalSamples / reduction;
    Variant wave;
    ASSERT_EQ(S_OK, segment->Waveform(DataSourceResultType_Double64, 1, pairs, reduction, &wave)) << reduction;
    const std::vector<double> values = ArrayValues(wave);
    ASSERT_EQ(static_cast<size_t>(2 * pairs), values.size()) << reduction;
    for (LONG k = 0; k < pairs; ++k) {
      float hi = -1e30f, lo = 1e30f;
      for (LONG i = k * reduction; i < (k + 1) * reduction; ++i) {
        hi = std::max(hi, QrfTypicalSample(1, i));
        lo = std::min(lo, QrfTypicalSample(1, i));
      }
      ASSERT_DOUBLE_EQ(hi * 2.0 + 1.0, values[static_cast<size_t>(2 * k)]) << reduction << " pair " << k;
      ASSERT_DOUBLE_EQ(lo * 2.0 + 1.0, values[static_cast<size_t>(2 * k + 1)]) << reduction << " pair " << k;
    }
  }
  const struct {
    LONG asked, best;
  } best[] = {{250, 200}, {1000, 1000}, {5, 5}, {30, 30}};
  for (const auto& b : best) {
    LONG reduction = b.asked;
    EXPECT_EQ(S_OK, segment->BestReductionFactor(&reduction));
    EXPECT_EQ(b.best, reduction) << b.asked;
  }
}

TEST_F(QrfLoaderTest, FullRecordingTree) {
  ComPtr<IRecording> recording = Load(FullQrf());
  ASSERT_TRUE(recording);
  auto recorders = RecordersOf(recording);
  ASSERT_EQ(2u, recorders.size());
  EXPECT_EQ(u"Fast", NameOf(recorders[0]));
  EXPECT_EQ(u"Slow", NameOf(recorders[1]));
  EXPECT_EQ((std::vector<std::u16string>{u"Movrand 4i Fast", u"Movrand 4i Slow"}), GroupNames(recording));
  // Channel 13 has no stream and is gone.
  auto fast = ChannelsOf(recorders[0]);
  ASSERT_EQ(2u, fast.size());
  EXPECT_EQ(u"Packed", NameOf(fast[0]));
  EXPECT_EQ(u"Short", NameOf(fast[1]));
  // Packed 12-bit samples, sign-extended, behind a head of one word.
  ComPtr<IDataSegment> packed = FirstSegmentOf(fast[0], 0, 100);
  ASSERT_TRUE(packed);
  LONG count = 0;
  packed->get_NumberOfSamples(&count);
  ASSERT_EQ(static_cast<LONG>(kQrfFullPacked.size()), count);
  Variant raw;
  ASSERT_EQ(S_OK, packed->Waveform(DataSourceResultType_Double64, 1, count, 1, &raw));
  const std::vector<double> values = ArrayValues(raw);
  ASSERT_EQ(kQrfFullPacked.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(kQrfFullPacked[i], values[i]) << i;
  // Int16 samples are not read.
  ComPtr<IDataSegment> shorts = FirstSegmentOf(fast[1], 0, 100);
  ASSERT_TRUE(shorts);
  Variant none;
  EXPECT_EQ(kNotReadable, shorts->Waveform(DataSourceResultType_Double64, 1, 4, 1, &none));
  EXPECT_EQ(VT_EMPTY, none.vt);
  // The sweep recorder: two sweeps, values x 2, the trigger of record 2.
  auto slow = ChannelsOf(recorders[1]);
  ASSERT_EQ(1u, slow.size());
  const auto sweeps = SweepsOf(slow[0], DataSourceSelect_Continuous);
  ASSERT_EQ(2u, sweeps.size());
  EXPECT_EQ(2.0, sweeps[1].start);
  EXPECT_EQ(2.0, sweeps[1].triggerTime);
  EXPECT_EQ(sweeps[0].start, sweeps[0].triggerTime);
  const std::vector<double> floats = SamplesOf(slow[0], DataSourceSelect_Continuous, 0, 10);
  ASSERT_EQ(100u, floats.size());
  EXPECT_EQ(200.0, floats[0]);
  EXPECT_EQ(2 * 249.0, floats[99]);
  const auto triggers = TriggersOf(recorders[1]);
  ASSERT_EQ(1u, triggers.size());
  EXPECT_EQ(u"Setting21", triggers[0].name);
  EXPECT_EQ(TriggerSource_External, triggers[0].source);
}

TEST_F(QrfLoaderTest, FullRecordingMarks) {
  ComPtr<IRecording> recording = Load(FullQrf());
  auto recorders = RecordersOf(recording);
  ASSERT_EQ(2u, recorders.size());
  std::vector<std::u16string> bookmarks;
  for (const MarkSeen& mark : MarksOf(recorders[0]))
    if (mark.type == TimeMarkType_BookMark) bookmarks.push_back(mark.text);
  EXPECT_EQ((std::vector<std::u16string>{u"first", u"second"}), bookmarks);
  // The voice mark reads its 16-bit samples.
  MarksOf(recorders[0]);
  ComPtr<IDataSrc> marksSource;
  ASSERT_EQ(S_OK, recorders[0]->get_DataSource(DataSourceSelect_Timemarks, &marksSource));
  ASSERT_TRUE(marksSource);
  Variant data;
  ASSERT_EQ(S_OK, marksSource->Data(-1e30, 1e30, &data));
  ComPtr<ITimeMarks> marks;
  ASSERT_EQ(VT_DISPATCH, data.vt);
  data.pdispVal->QueryInterface(IID_ITimeMarks, reinterpret_cast<void**>(&marks));
  ASSERT_TRUE(marks);
  LONG count = 0;
  marks->get_Count(&count);
  bool found = false;
  for (LONG i = 1; i <= count; ++i) {
    ComPtr<ITimeMark> mark;
    marks->get_Item(i, &mark);
    ComPtr<IVoiceMark> voice;
    if (!mark || FAILED(mark->QueryInterface(IID_IVoiceMark, reinterpret_cast<void**>(&voice))) || !voice) continue;
    found = true;
    Variant samples;
    ASSERT_EQ(S_OK, voice->GetData(0, 100, &samples));
    const std::vector<double> values = ArrayValues(samples);
    ASSERT_EQ(kQrfFullVoice.size(), values.size());
    for (size_t k = 0; k < values.size(); ++k) EXPECT_EQ(kQrfFullVoice[k], values[k]);
    EXPECT_EQ(E_NOTIMPL, voice->Append(Variant(1L)));
  }
  EXPECT_TRUE(found);
}

// The fixtures written through the driver load as those of the
// independent writer do: the same trees and samples.
TEST_F(QrfLoaderTest, FixturesWrittenThroughTheDriverLoadTheSame) {
  for (const QrfRecording& fixture : {MinimalQrf(), TypicalQrf(), FullQrf()}) {
    const std::string path = dir_.File("driver.qrf");
    ASSERT_EQ(S_OK, fixture.WriteThroughDriver(path));
    ComPtr<IRecording> viaDriver, viaBytes;
    ASSERT_EQ(S_OK, TryLoad(path, std::addressof(viaDriver)));
    viaBytes = Load(fixture);
    auto driverRecorders = RecordersOf(viaDriver);
    auto bytesRecorders = RecordersOf(viaBytes);
    ASSERT_EQ(bytesRecorders.size(), driverRecorders.size());
    for (size_t r = 0; r < bytesRecorders.size(); ++r) {
      EXPECT_EQ(NameOf(bytesRecorders[r]), NameOf(driverRecorders[r]));
      auto driverChannels = ChannelsOf(driverRecorders[r]);
      auto bytesChannels = ChannelsOf(bytesRecorders[r]);
      ASSERT_EQ(bytesChannels.size(), driverChannels.size());
      for (size_t c = 0; c < bytesChannels.size(); ++c) {
        const auto expected = SamplesOf(bytesChannels[c], DataSourceSelect_Continuous, -1e9, 1e9);
        EXPECT_EQ(expected, SamplesOf(driverChannels[c], DataSourceSelect_Continuous, -1e9, 1e9));
        EXPECT_EQ(MarksOf(bytesRecorders[r]).size(), MarksOf(driverRecorders[r]).size());
      }
    }
  }
}

// ---- Records written here, byte by byte ----------------------------------------------

TEST_F(QrfLoaderTest, RecordsWrittenByHandAreReadAsWritten) {
  QrfRecording r = TypicalQrf();
  // A sweep record of start 0.5 s, interval 0.002 s, count 100, offset 20:
  // doubles and 64-bit integers, little-endian.
  const QrfBytes sweep = {0,    0, 0, 0, 0, 0, 0xE0, 0x3F,  // 0.5
                          0xFC, 0xA9, 0xF1, 0xD2, 0x4D, 0x62, 0x60, 0x3F,  // 0.002
                          100,  0, 0, 0, 0, 0, 0, 0,  20, 0, 0, 0, 0, 0, 0, 0,
                          0,    0, 0, 0, 0, 0, 0, 0,  0,  0, 0, 0, 0, 0, 0, 0};
  r.AddStream({u"System", u"SweepInfo", u"Group_1"}, sweep);
  // Ch1 scaling: id 1, valid, time 0, offset 0, gain 0.25, user offset 3,
  // factor 1, display -1..1 (80 bytes, default size).
  QrfBytes scaling = {1, 0, 0, 0, 1, 0, 0, 0};
  const double fields[] = {0.0, 0.0, 0.25};
  for (double f : fields)
    for (int b = 0; b < 8; ++b) scaling.push_back(static_cast<uint8_t>(std::bit_cast<uint64_t>(f) >> (8 * b)));
  scaling.resize(48, 0);
  for (double f : {3.0, 1.0, -1.0, 1.0})
    for (int b = 0; b < 8; ++b) scaling.push_back(static_cast<uint8_t>(std::bit_cast<uint64_t>(f) >> (8 * b)));
  r.AddStream({u"System", u"MF1", u"Rec1"}, scaling);
  ComPtr<IRecording> recording = Load(r);
  auto channels = ChannelsOf(RecordersOf(recording).at(0));
  ASSERT_EQ(2u, channels.size());
  const auto sweeps = SweepsOf(channels[0], DataSourceSelect_Continuous);
  ASSERT_EQ(1u, sweeps.size());
  EXPECT_EQ(0.5, sweeps[0].start);
  EXPECT_NEAR(0.5 + 99 * 0.002, sweeps[0].end, 1e-12);
  const std::vector<double> values = SamplesOf(channels[0], DataSourceSelect_Continuous, 0, 10);
  ASSERT_EQ(100u, values.size());
  // A continuous sweep's first sample is stream sample 20.
  for (size_t i = 0; i < values.size(); i += 9)
    EXPECT_DOUBLE_EQ(QrfTypicalSample(1, static_cast<int>(i) + 20) * 0.25 + 3.0, values[i]) << i;
  // Ch2 has no scaling record now: no entry, no data.
  EXPECT_TRUE(SamplesOf(channels[1], DataSourceSelect_Continuous, 0, 10).empty());
}

// ---- Hostile recordings --------------------------------------------------------------

TEST_F(QrfLoaderTest, HostileRecordingsGiveErrorsOrPartialModels) {
  struct Case {
    const char* name;
    std::function<void(QrfRecording&)> damage;
    bool loads;
  };
  const QrfPath sweepInfo = {u"System", u"SweepInfo", u"Group_1"};
  const QrfPath scaling = {u"System", u"MF1", u"Rec1"};
  const QrfPath data1 = {u"Data", u"Continuous Data", u"Channel_1"};
  const QrfPath level = {u"Parameters", u"Continuous Data", u"L10", u"Channel_1"};
  auto setWord = [](QrfRecording& r, const QrfPath& path, int word, uint32_t value) {
    QrfStream* s = r.Find(path);
    for (int b = 0; b < 4; ++b) s->properties[static_cast<size_t>(4 * word + b)] = static_cast<uint8_t>(value >> (8 * b));
  };
  auto interval = [&](double value) {
    return [=](QrfRecording& r) { r.AddStream(sweepInfo, QrfSweepRecord(0.0, value, 0, 0)); };
  };
  const Case cases[] = {
      {"broken xml", [](QrfRecording& r) { r.AddXml({u"System", u"RecordingInfo.xml"}, u"<RecordingInfo><a>"); }, false},
      {"empty xml", [](QrfRecording& r) { r.AddStream({u"System", u"RecordingInfo.xml"}, {}); }, false},
      {"odd-length xml", [](QrfRecording& r) { r.AddStream({u"System", u"RecordingInfo.xml"}, {0xFF, 0xFE, '<'}); },
       false},
      {"no Data", [](QrfRecording& r) {
         QrfRecording fresh;
         fresh.AddXml({u"System", u"RecordingInfo.xml"}, u"<R/>");
         r = fresh;
       }, false},
      {"sweep record size -1", [&](QrfRecording& r) { setWord(r, sweepInfo, 0, 0xFFFFFFFFu); }, true},
      {"sweep record size 8", [&](QrfRecording& r) { setWord(r, sweepInfo, 0, 8); }, true},
      {"sweep record size huge", [&](QrfRecording& r) { setWord(r, sweepInfo, 0, 0x7FFFFFFF); }, true},
      {"scaling record size 40", [&](QrfRecording& r) { setWord(r, scaling, 0, 40); }, true},
      {"trigger record size 4", [&](QrfRecording& r) { setWord(r, {u"System", u"TriggerInfo"}, 0, 4); }, true},
      {"short sweep stream", [&](QrfRecording& r) { r.AddStream(sweepInfo, QrfBytes(47, 0)); }, true},
      {"format 0", [&](QrfRecording& r) { setWord(r, data1, 2, 0); }, true},
      {"packed 0 bits", [&](QrfRecording& r) { setWord(r, data1, 2, 0x3); }, true},
      {"packed 33 bits", [&](QrfRecording& r) { setWord(r, data1, 2, 0x210003); }, true},
      {"level factor 0", [&](QrfRecording& r) { setWord(r, level, 0, 0); }, true},
      {"level factor -10", [&](QrfRecording& r) { setWord(r, level, 0, static_cast<uint32_t>(-10)); }, true},
      {"level unknown format", [&](QrfRecording& r) { setWord(r, level, 1, 0x12345); }, true},
      {"short level", [&](QrfRecording& r) { r.Find(level)->data.resize(13); }, true},
      {"interval NaN", interval(std::numeric_limits<double>::quiet_NaN()), true},
      {"interval negative", interval(-0.001), true},
      {"interval 1e5", interval(1e5), true},
      {"interval 1e-300", interval(1e-300), true},
      {"huge count", [&](QrfRecording& r) { r.AddStream(sweepInfo, QrfSweepRecord(0, 0.001, INT64_MAX, 0)); }, true},
      {"huge offset", [&](QrfRecording& r) { r.AddStream(sweepInfo, QrfSweepRecord(0, 0.001, 5, INT64_MAX)); }, true},
      {"negative count", [&](QrfRecording& r) { r.AddStream(sweepInfo, QrfSweepRecord(0, 0.001, -5, 0)); }, true},
      {"short data stream", [&](QrfRecording& r) { r.Find(data1)->data.resize(6); }, true},
      {"discarded past size", [&](QrfRecording& r) { r.Find(data1)->discarded = 3; }, true},
      {"voice 24 bits", [](QrfRecording& r) {
         r.AddXml({u"System", u"MarkInfo.xml"},
                  u"<M><Voice><Time>1</Time><Length>1</Length><Channels>1</Channels><BitsPerSample>24</BitsPerSample>"
                  u"<SamplesPerSec>8000</SamplesPerSec><VoiceFile>v</VoiceFile></Voice></M>");
         r.AddStream({u"System", u"VoicemarkInfo", u"v"}, QrfBytes(30, 1));
       }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QrfRecording r = TypicalQrf();
    c.damage(r);
    ComPtr<IRecording> recording;
    const HRESULT hr = TryLoad(Write(r), std::addressof(recording));
    if (!c.loads) {
      EXPECT_TRUE(FAILED(hr));
      EXPECT_FALSE(TakeErrorInfo().description.empty());
      continue;
    }
    ASSERT_EQ(S_OK, hr);
    WalkRecording(recording);
  }
}

TEST_F(QrfLoaderTest, BrokenRecordingInfoNamesWhereTheParseFailed) {
  QrfRecording r = MinimalQrf();
  r.AddXml({u"System", u"RecordingInfo.xml"}, u"<RecordingInfo>\n<a></b>");
  ComPtr<IRecording> recording;
  EXPECT_EQ(static_cast<HRESULT>(0x81048004u), TryLoad(Write(r), std::addressof(recording)));
  const std::u16string text = TakeErrorInfo().description;
  EXPECT_NE(std::u16string::npos, text.find(u"line 2")) << platform::ToUtf8(text);
}

TEST_F(QrfLoaderTest, TheCommittedFuzzSeedsAreWhatTheBuilderWritesAndTheyLoad) {
  const std::string folder = std::string(SORV_SOURCE_DIR) + "/fuzz/seeds/qrf_load/";
  for (const auto& [name, bytes] : QrfFuzzSeeds()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(bytes, FileBytes(folder + name));
    ComPtr<IRecording> recording;
    ASSERT_EQ(S_OK, TryLoad(Write(QrfFromFuzzInput(bytes.data(), bytes.size())), std::addressof(recording)));
    WalkRecording(recording);
  }
}

// recinfo finds the loader by its ProgID and prints the recording; of a
// file that is no container it prints the driver's code and text.
TEST_F(QrfLoaderTest, RecinfoListsQrfRecordings) {
  const ChildResult result = RunTool("recinfo", {Write(TypicalQrf())});
  EXPECT_EQ(0, result.exitCode) << result.err;
  for (const char* text : {"Rec1", "Ch1", "Ch2", "Movrand 4i"})
    EXPECT_NE(std::string::npos, result.out.find(text)) << text << "\n" << result.out;
  const std::string bad = dir_.File("bad.qrf");
  WriteFileBytes(bad, std::vector<BYTE>(600, 'x'));
  const ChildResult failed = RunTool("recinfo", {bad});
  EXPECT_EQ(4, failed.exitCode) << failed.err;
  EXPECT_NE(std::string::npos, failed.err.find("failed: 0x81016005 The file is not a valid storage file.")) << failed.err;
}

}  // namespace
}  // namespace sorv::qrf
