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

#include "ErrorCodes.h"
#include "QRFLoader.h"
#include "RecordingInterface.h"
#include "platform/atl.h"
#include "platform/com.h"
#include "platform/files.h"
#include "platform/oleauto.h"
#include "platform/utf.h"
#include "testing/child_process.h"
#include "testing/regsvr.h"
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

// Drives the registered QRF loader through its COM interfaces and compares what a client sees with
// values worked out from the fixtures. A test builds a QrfRecording, sometimes damages or replaces
// streams in it, writes it to a file and loads it with Load or TryLoad. It then goes down from the
// recording to recorders, channels, data sources and segments, checking counts before it indexes.
// The damaged recordings sit in one table, whose rows state either the failure or what must be
// left of the model.
constexpr HRESULT kNotReadable = static_cast<HRESULT>(0x81048005u);

// ---- Helpers -------------------------------------------------------------------------

std::u16string Text(const Bstr& text) { return std::u16string(text.View()); }

// Items are numbered from 1 to count inclusive. A group that cannot be fetched still adds an empty
// name, so the result has as many entries as the collection claims and a comparison shows the gap.
// Without a collection the count stays 0 and the result is empty.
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
  // The name without a version and the one ending in ".1" must lead to the same class, so clients
  // may hold either.
  ASSERT_EQ(S_OK, CLSIDFromProgID(u"Sorvana.Loaders.QRF", &clsid));
  EXPECT_TRUE(IsEqualGUID(clsid, CLSID_CQRFRecordingLoader));
  ASSERT_EQ(S_OK, CLSIDFromProgID(u"Sorvana.Loaders.QRF.1", &clsid));
  EXPECT_TRUE(IsEqualGUID(clsid, CLSID_CQRFRecordingLoader));
  // The class must not list itself under a component category, so a client that enumerates
  // categories does not find it there; the ProgID or CLSID is the way in.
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
  // The pass without the library has to come first: registering it is not undone inside the loop,
  // so in the other order both passes would run with it.
  for (bool registered : {false, true}) {
    if (registered) {
      const ChildResult result = RunRegsvr({"/s", BinFolder() + "/libJssStgInterface.so"});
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
  // With both arguments null the answer is E_POINTER, so the out pointer is judged before the
  // interface. The next check passes a valid out pointer and gets E_FAIL for the null interface.
  EXPECT_EQ(E_POINTER, loader_->LoadRecordingFromInterface(nullptr, nullptr));
  ComPtr<IRecording> recording;
  EXPECT_EQ(E_FAIL, loader_->LoadRecordingFromInterface(nullptr, &recording));
  // The loader itself serves as a live object that lacks the interface asked for, which tells
  // E_NOINTERFACE apart from the null case above.
  EXPECT_EQ(E_NOINTERFACE, loader_->LoadRecordingFromInterface(loader_.Get(), &recording));
  EXPECT_FALSE(recording);
}

// The rows fix how the extension is found: case is ignored, both slash kinds end a folder name, a
// dot in a folder does not count, and the last extension decides, so "run.qrf.bak" gives 0. The
// first row names a folder that does not exist and still gives 100, so the file is not opened.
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
    // Starting from -1 shows that the call wrote its answer; a variable left at 0 would look like
    // a real result in half of the rows.
    LONG result = -1;
    EXPECT_EQ(S_OK, loader_->CanLoadRecording(Bstr(c.name), &result));
    EXPECT_EQ(c.expected, result) << platform::ToUtf8(c.name);
  }
  LONG result = -1;
  // A null name is an answerable question here: S_OK with confidence 0, the same as for an empty
  // name.
  EXPECT_EQ(S_OK, loader_->CanLoadRecording(nullptr, &result));
  EXPECT_EQ(0, result);
}

TEST_F(QrfLoaderTest, MissingFileGivesTheDriversFailureAfterItsAttempts) {
  ComPtr<IRecording> recording;
  // TryLoad takes the address of the ComPtr itself. The plain & on a ComPtr gives the address of
  // the raw interface pointer, as the COM calls in these tests need, so std::addressof is
  // required.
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
  // Share mode 0 refuses every other open of the file while this handle lives, which plays the
  // part of a writer that has not finished.
  HANDLE held = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, held);
  // The handle is captured by value and closed on the other thread, because the load below blocks
  // this one while it retries.
  std::thread release([held] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    CloseHandle(held);
  });
  ComPtr<IRecording> recording;
  // This is an EXPECT and not an ASSERT because an early return would destroy a thread that is
  // still joinable, and that ends the process.
  EXPECT_EQ(S_OK, TryLoad(path, std::addressof(recording)));
  release.join();
  EXPECT_EQ(1u, RecordersOf(recording).size());
  recording = nullptr;  // the recording's own handle shares reading only
  // An exclusive open fails while any other handle to the file is open, so this also shows that
  // letting the recording go has closed its file.
  HANDLE kept = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, kept);
  ComPtr<IRecording> refused;
  EXPECT_EQ(E_ACCESSDENIED, TryLoad(path, std::addressof(refused)));
  EXPECT_FALSE(refused);
  // The handle stays open through the whole refused load, so each retry meets it; closing it
  // sooner would let the load succeed.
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
  // NaN stands for a recording without a start time. It is unequal even to itself, so the check
  // has to be isnan and not a comparison.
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
  // A sweep ends at the time of its last sample, not one interval later: n samples from 0 end at
  // (n - 1) x 0.001 s.
  EXPECT_NEAR((kQrfTypicalSamples - 1) * 0.001, sweeps[0].end, 1e-9);
  const auto triggers = TriggersOf(recorders[0]);
  ASSERT_EQ(1u, triggers.size());
  EXPECT_EQ(1.5, triggers[0].time);
  EXPECT_EQ(TriggerSource_Channel, triggers[0].source);
  EXPECT_EQ(u"2", triggers[0].name);
  // The recording's marks: start, trigger and end at the last sample.
  const auto marks = MarksOf(recorders[0]);
  // Only event marks are gathered, and the list is compared in order, so exactly one start
  // followed by one end passes. A mark of another type does not disturb the result.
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
    // Channels are numbered from 1, as QrfTypicalSample expects, so the index into the vector is
    // one less.
    int channel;
    double gain, offset;
  } cases[] = {{1, 2.0, 1.0}, {2, 1.0, 2.0}};
  for (const auto& c : cases) {
    const std::vector<double> values = SamplesOf(channels[c.channel - 1], DataSourceSelect_Continuous, 0, 100);
    ASSERT_EQ(static_cast<size_t>(kQrfTypicalSamples), values.size());
    // 997 is prime, so the samples checked fall at changing places within blocks of 10 and 100,
    // while the loop stays short.
    for (int i = 0; i < kQrfTypicalSamples; i += 997)
      EXPECT_DOUBLE_EQ(QrfTypicalSample(c.channel, i) * c.gain + c.offset, values[static_cast<size_t>(i)]) << i;
    ComPtr<IDataSrc> source;
    channels[c.channel - 1]->get_DataSource(DataSourceSelect_Continuous, &source);
    Variant at;
    // The time of the last sample still belongs to the sweep and has a value. The comparison
    // allows 1e-9 because the product need not hit the sample's time exactly.
    ASSERT_EQ(S_OK, source->GetValueAtTime((kQrfTypicalSamples - 1) * 0.001, &at));
    ASSERT_EQ(VT_R8, at.vt);
    EXPECT_NEAR(QrfTypicalSample(c.channel, kQrfTypicalSamples - 1) * c.gain + c.offset, at.dblVal, 1e-9);
    Variant before;
    // A time before the sweep is no error: the call answers S_OK and leaves the variant empty.
    ASSERT_EQ(S_OK, source->GetValueAtTime(-1.0, &before));
    EXPECT_EQ(VT_EMPTY, before.vt);
  }
}

TEST_F(QrfLoaderTest, ReducedWaveformsAreMaximumMinimumPairsOfTheSamples) {
  ComPtr<IRecording> recording = Load(TypicalQrf());
  ComPtr<IDataChannel> channel = ChannelsOf(RecordersOf(recording).at(0)).at(0);
  ComPtr<IDataSegment> segment = FirstSegmentOf(channel, 0, 100);
  ASSERT_TRUE(segment);
  // The multiples of 10 can be served from stored levels, while 7 fits no stored record and has to
  // come from the samples. Both routes must give the same pairs.
  for (LONG reduction : {50, 100, 1000, 30, 7}) {
    // The division drops a last block that is not full, so each pair compared below covers exactly
    // reduction samples. For a reduction of 7, pair 2 covers samples 14 to 20, counted from 0.
    const LONG pairs = kQrfTypicalSamples / reduction;
    Variant wave;
    ASSERT_EQ(S_OK, segment->Waveform(DataSourceResultType_Double64, 1, pairs, reduction, &wave)) << reduction;
    const std::vector<double> values = ArrayValues(wave);
    ASSERT_EQ(static_cast<size_t>(2 * pairs), values.size()) << reduction;
    for (LONG k = 0; k < pairs; ++k) {
      // The starting values lie far outside the samples, so the first sample of a block replaces
      // both.
      float hi = -1e30f, lo = 1e30f;
      for (LONG i = k * reduction; i < (k + 1) * reduction; ++i) {
        hi = std::max(hi, QrfTypicalSample(1, i));
        lo = std::min(lo, QrfTypicalSample(1, i));
      }
      // The maximum comes first in each pair. The gain of 2 is positive, so scaling the raw
      // extremes gives the extremes of the scaled samples; a negative gain would swap them.
      ASSERT_DOUBLE_EQ(hi * 2.0 + 1.0, values[static_cast<size_t>(2 * k)]) << reduction << " pair " << k;
      ASSERT_DOUBLE_EQ(lo * 2.0 + 1.0, values[static_cast<size_t>(2 * k + 1)]) << reduction << " pair " << k;
    }
  }
  const struct {
    // The answer is a factor that stored records can serve: 250 comes down to 200, twice 100,
    // while 1000 and 30 are already multiples of a level's factor. A request of 5 lies below the
    // finest level and stays as it is.
    LONG asked, best;
  } best[] = {{250, 200}, {1000, 1000}, {5, 5}, {30, 30}};
  for (const auto& b : best) {
    // The argument goes both ways: it carries the wish in and the answer out, so each row needs
    // its own copy.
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
  // Each of the two recorders has a group of its own, listed in the order of the recorders.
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
  // Whole numbers of 12 bits are exact in a double, so plain equality holds. It also fails if the
  // sign bit is not extended, as negative samples would then come out positive.
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(kQrfFullPacked[i], values[i]) << i;
  // Int16 samples are not read.
  ComPtr<IDataSegment> shorts = FirstSegmentOf(fast[1], 0, 100);
  ASSERT_TRUE(shorts);
  Variant none;
  // An unreadable format shows up on the read and not earlier: the channel and its segment exist,
  // Waveform answers the code, and the variant stays empty.
  EXPECT_EQ(kNotReadable, shorts->Waveform(DataSourceResultType_Double64, 1, 4, 1, &none));
  EXPECT_EQ(VT_EMPTY, none.vt);
  // The sweep recorder: two sweeps, values x 2, the trigger of record 2.
  auto slow = ChannelsOf(recorders[1]);
  ASSERT_EQ(1u, slow.size());
  const auto sweeps = SweepsOf(slow[0], DataSourceSelect_Continuous);
  ASSERT_EQ(2u, sweeps.size());
  EXPECT_EQ(2.0, sweeps[1].start);
  EXPECT_EQ(2.0, sweeps[1].triggerTime);
  // The recorder's one trigger belongs to the second sweep. The first sweep has none and answers
  // its own start as its trigger time.
  EXPECT_EQ(sweeps[0].start, sweeps[0].triggerTime);
  const std::vector<double> floats = SamplesOf(slow[0], DataSourceSelect_Continuous, 0, 10);
  // The range takes in both sweeps, so the 100 values are their samples joined. The ends are the
  // raw values 100 and 249 times the gain of 2.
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
  // The range is wide enough to take in the marks at whatever time they lie.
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
    // Marks of other types refuse the voice interface and are passed over. The flag set below
    // keeps the test from passing when no mark at all offers it.
    if (!mark || FAILED(mark->QueryInterface(IID_IVoiceMark, reinterpret_cast<void**>(&voice))) || !voice) continue;
    found = true;
    Variant samples;
    ASSERT_EQ(S_OK, voice->GetData(0, 100, &samples));
    const std::vector<double> values = ArrayValues(samples);
    ASSERT_EQ(kQrfFullVoice.size(), values.size());
    for (size_t k = 0; k < values.size(); ++k) EXPECT_EQ(kQrfFullVoice[k], values[k]);
    // Voice marks of a loaded recording cannot be extended, and the call says so with E_NOTIMPL
    // instead of ignoring the data.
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
    // Both recordings are declared inside the loop, so they are released before the next pass
    // writes the same path again. A recording still open would hold the file against that write.
    ComPtr<IRecording> viaDriver, viaBytes;
    ASSERT_EQ(S_OK, TryLoad(path, std::addressof(viaDriver)));
    viaBytes = Load(fixture);
    auto driverRecorders = RecordersOf(viaDriver);
    auto bytesRecorders = RecordersOf(viaBytes);
    // The counts are asserted before the loops because one index runs through both lists; a
    // shorter list would be read past its end.
    ASSERT_EQ(bytesRecorders.size(), driverRecorders.size());
    for (size_t r = 0; r < bytesRecorders.size(); ++r) {
      EXPECT_EQ(NameOf(bytesRecorders[r]), NameOf(driverRecorders[r]));
      auto driverChannels = ChannelsOf(driverRecorders[r]);
      auto bytesChannels = ChannelsOf(bytesRecorders[r]);
      ASSERT_EQ(bytesChannels.size(), driverChannels.size());
      for (size_t c = 0; c < bytesChannels.size(); ++c) {
        // The samples loaded from the independently written file are the yardstick. They are
        // compared without tolerance, as both files carry the same stored bytes through the same
        // reader.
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
  // No property words are passed with this stream, so the record size is left to its default; the
  // array holds one record of 48 bytes. The stream takes the place of the fixture's sweep record,
  // and one sweep is expected below.
  r.AddStream({u"System", u"SweepInfo", u"Group_1"}, sweep);
  // Ch1 scaling: id 1, valid, time 0, offset 0, gain 0.25, user offset 3,
  // factor 1, display -1..1 (80 bytes, default size).
  QrfBytes scaling = {1, 0, 0, 0, 1, 0, 0, 0};
  // Time, offset and gain follow the 8 bytes of id and valid flag and fill bytes 8 to 31. Their
  // order is the record's layout and must not change.
  const double fields[] = {0.0, 0.0, 0.25};
  for (double f : fields)
    for (int b = 0; b < 8; ++b) scaling.push_back(static_cast<uint8_t>(std::bit_cast<uint64_t>(f) >> (8 * b)));
  // This leaves bytes 32 to 47 zero, so that the user offset starts at byte 48. The four doubles
  // after it bring the record to 80 bytes.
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
  // The last of the 100 samples lies 99 intervals after the start: 0.5 + 0.198 = 0.698 s.
  EXPECT_NEAR(0.5 + 99 * 0.002, sweeps[0].end, 1e-12);
  const std::vector<double> values = SamplesOf(channels[0], DataSourceSelect_Continuous, 0, 10);
  // For value 9 the loop reads stream sample 29 and expects it times 0.25 plus 3: the user factor
  // of 1 leaves the gain alone, and the user offset adds to an offset of 0. A reader that ignored
  // the record's offset would be 20 samples early.
  ASSERT_EQ(100u, values.size());
  // A continuous sweep's first sample is stream sample 20.
  for (size_t i = 0; i < values.size(); i += 9)
    EXPECT_DOUBLE_EQ(QrfTypicalSample(1, static_cast<int>(i) + 20) * 0.25 + 3.0, values[i]) << i;
  // Ch2 has no scaling record now: no entry, no data.
  EXPECT_TRUE(SamplesOf(channels[1], DataSourceSelect_Continuous, 0, 10).empty());
}

// ---- Hostile recordings --------------------------------------------------------------

// The floats a stream holds after its discarded head, at most count.
std::vector<double> StoredFloats(const QrfStream& stream, int64_t count) {
  std::vector<double> values;
  // A tail of fewer than four bytes is no sample. A stream of 6 bytes gives one float, and a head
  // of 3 bytes in a stream of n floats leaves n - 1 whole ones, read from the shifted position.
  for (size_t at = static_cast<size_t>(stream.discarded);
       at + 4 <= stream.data.size() && static_cast<int64_t>(values.size()) < count; at += 4) {
    uint32_t bits = 0;
    // The bytes are put together lowest first, whatever the byte order of the machine, and then
    // taken as a float's bits without conversion.
    for (int b = 0; b < 4; ++b) bits |= static_cast<uint32_t>(stream.data[at + static_cast<size_t>(b)]) << (8 * b);
    values.push_back(std::bit_cast<float>(bits));
  }
  return values;
}

// The spans (start, end) of the sweeps of the recorder's time-marks source.
std::vector<std::pair<double, double>> TimeMarkSweepsOf(IDataRecorder* recorder) {
  std::vector<std::pair<double, double>> spans;
  ComPtr<IDataSrc> source;
  ComPtr<IDataSweeps> sweeps;
  LONG count = 0;
  // The order of the tests matters, since each call needs the pointer that the one before it
  // fetched. A recorder without the source, or without sweeps, gives an empty list.
  if (FAILED(recorder->get_DataSource(DataSourceSelect_Timemarks, &source)) || !source ||
      FAILED(source->get_Sweeps(&sweeps)) || !sweeps || FAILED(sweeps->get_Count(&count)))
    return spans;
  for (LONG i = 1; i <= count; ++i) {
    ComPtr<IDataSweep> sweep;
    double start = 0, end = 0;
    // A sweep that does not give both times is left out, so the caller's count check fails instead
    // of comparing zeros.
    if (SUCCEEDED(sweeps->get_Item(Variant(i), &sweep)) && sweep && SUCCEEDED(sweep->get_StartTime(&start)) &&
        SUCCEEDED(sweep->get_EndTime(&end)))
      spans.emplace_back(start, end);
  }
  return spans;
}

// Each damaged recording fails with its code and text, or loads and leaves
// what the damage allows: the channels that keep a sweep (each one sweep
// from 0), their samples as stored and scaled, their stored levels never
// serving wrong values, the triggers, the recorder's time-marks sweep over
// the channels' samples, the voice marks.
TEST_F(QrfLoaderTest, HostileRecordingsGiveErrorsOrPartialModels) {
  // The kinds differ in where the loss shows. With kNoData the channel has a sweep but no segment,
  // while with kUnreadable it has a segment with a sample count and the failure comes from
  // Waveform.
  enum Data {
    kValues,      // the stored floats, scaled
    kNoData,      // no segment (no scaling entry, or no sample)
    kUnreadable,  // segments whose reads answer 0x81048005
  };
  struct ChannelLeft {
    int64_t samples;  // of its one sweep
    Data data;
  };
  // This is what a load of the undamaged fixture gives, used by rows whose damage must leave no
  // trace in the channels.
  const std::vector<ChannelLeft> intact = {{kQrfTypicalSamples, kValues}, {kQrfTypicalSamples, kValues}};
  const std::vector<ChannelLeft> none;
  struct Case {
    const char* name;
    std::function<void(QrfRecording&)> damage;
    HRESULT hr;
    const char16_t* text;  // of a failed load
    std::vector<ChannelLeft> channels;  // Ch1, Ch2 when they stay
    // The last three members have defaults, so a row names them only where it departs from them: 1
    // ms, one trigger and no voice mark. They are positional, and a row that sets the voice marks
    // has to give the other two as well.
    double interval = 0.001;
    size_t triggers = 1;
    size_t voiceMarks = 0;
  };
  const QrfPath sweepInfo = {u"System", u"SweepInfo", u"Group_1"};
  const QrfPath scaling = {u"System", u"MF1", u"Rec1"};
  const QrfPath data1 = {u"Data", u"Continuous Data", u"Channel_1"};
  const QrfPath data2 = {u"Data", u"Continuous Data", u"Channel_2"};
  const QrfPath level = {u"Parameters", u"Continuous Data", u"L10", u"Channel_1"};
  // Overwrites one 32-bit property word, lowest byte first. Word 0 is the record size, or the
  // factor of a level; word 1 is a level's format and word 2 the format of a data stream. The
  // stream must exist and its properties must reach that word, because neither is checked.
  auto setWord = [](QrfRecording& r, const QrfPath& path, int word, uint32_t value) {
    QrfStream* s = r.Find(path);
    for (int b = 0; b < 4; ++b) s->properties[static_cast<size_t>(4 * word + b)] = static_cast<uint8_t>(value >> (8 * b));
  };
  auto interval = [&](double value) {
    // The returned function runs after this call has ended, so it has to copy the value; a
    // reference to it would dangle. The record's count of 0 makes the loader take the count from
    // the data stream, which is why the row with 1e5 still has its full samples.
    return [=](QrfRecording& r) { r.AddStream(sweepInfo, QrfSweepRecord(0.0, value, 0, 0)); };
  };
  constexpr HRESULT kParse = static_cast<HRESULT>(0x81048004u);
  // Rows give a failure with its text, or S_OK with the channels left. For a short stream, 6 bytes
  // hold 6 / 4 = 1 whole float, and Ch2 gets 1 as well although its own stream is full. For a head
  // of 3 bytes, 4n - 3 bytes hold n - 1 floats. A count of INT64_MAX is cut to the n samples
  // stored.
  const Case cases[] = {
      {"broken xml", [](QrfRecording& r) { r.AddXml({u"System", u"RecordingInfo.xml"}, u"<RecordingInfo><a>"); },
       kParse,
       u"The element 'document element' is missing in 'RecordingInfo.xml (line 1, column 18): End tag does not "
       u"match the start tag.'.\r\n",
       none},
      {"empty xml", [](QrfRecording& r) { r.AddStream({u"System", u"RecordingInfo.xml"}, {}); },
       static_cast<HRESULT>(0x81048002u), u"The data stream 'RecordingInfo.xml' is missing.\r\n", none},
      {"odd-length xml", [](QrfRecording& r) { r.AddStream({u"System", u"RecordingInfo.xml"}, {0xFF, 0xFE, '<'}); },
       kParse,
       u"The element 'document element' is missing in 'RecordingInfo.xml (line 1, column 1): XML document must "
       u"have a top level element.'.\r\n",
       none},
      {"no Data",
       [](QrfRecording& r) {
         // The new recording keeps a well-formed RecordingInfo.xml, so the missing Data storage is
         // what fails the load and not the missing description.
         QrfRecording fresh;
         fresh.AddXml({u"System", u"RecordingInfo.xml"}, u"<R/>");
         r = fresh;
       },
       RecordingError_StorageMissing, u"The storage 'Data' is missing.\r\n", none},
      // Sweep records that cannot be read leave no sweeps: the channels go.
      {"sweep record size -1", [&](QrfRecording& r) { setWord(r, sweepInfo, 0, 0xFFFFFFFFu); }, S_OK, nullptr, none},
      {"sweep record size 8", [&](QrfRecording& r) { setWord(r, sweepInfo, 0, 8); }, S_OK, nullptr, none},
      {"sweep record size huge", [&](QrfRecording& r) { setWord(r, sweepInfo, 0, 0x7FFFFFFF); }, S_OK, nullptr, none},
      {"short sweep stream", [&](QrfRecording& r) { r.AddStream(sweepInfo, QrfBytes(47, 0)); }, S_OK, nullptr, none},
      {"interval NaN", interval(std::numeric_limits<double>::quiet_NaN()), S_OK, nullptr, none},
      {"interval negative", interval(-0.001), S_OK, nullptr, none},
      {"interval 1e-300", interval(1e-300), S_OK, nullptr, none},
      // Scaling records that cannot be read leave the channels without
      // entries, so without data.
      {"scaling record size 40", [&](QrfRecording& r) { setWord(r, scaling, 0, 40); }, S_OK, nullptr,
       {{kQrfTypicalSamples, kNoData}, {kQrfTypicalSamples, kNoData}}},
      {"trigger record size 4", [&](QrfRecording& r) { setWord(r, {u"System", u"TriggerInfo"}, 0, 4); }, S_OK,
       nullptr, intact, 0.001, 0},
      // Formats the reader cannot read: one byte a sample counts the
      // stream's samples when the format names no width.
      {"format 0", [&](QrfRecording& r) { setWord(r, data1, 2, 0); }, S_OK, nullptr,
       {{4 * kQrfTypicalSamples, kUnreadable}, {kQrfTypicalSamples, kValues}}},
      {"packed 0 bits", [&](QrfRecording& r) { setWord(r, data1, 2, 0x3); }, S_OK, nullptr,
       {{4 * kQrfTypicalSamples, kUnreadable}, {kQrfTypicalSamples, kValues}}},
      {"packed 33 bits", [&](QrfRecording& r) { setWord(r, data1, 2, 0x210003); }, S_OK, nullptr,
       {{kQrfTypicalSamples, kUnreadable}, {kQrfTypicalSamples, kValues}}},
      // Levels that cannot serve are passed over.
      {"level factor 0", [&](QrfRecording& r) { setWord(r, level, 0, 0); }, S_OK, nullptr, intact},
      {"level factor -10", [&](QrfRecording& r) { setWord(r, level, 0, static_cast<uint32_t>(-10)); }, S_OK, nullptr,
       intact},
      {"level unknown format", [&](QrfRecording& r) { setWord(r, level, 1, 0x12345); }, S_OK, nullptr, intact},
      {"short level", [&](QrfRecording& r) { r.Find(level)->data.resize(13); }, S_OK, nullptr, intact},
      {"interval 1e5", interval(1e5), S_OK, nullptr, intact, 1e5},
      // Counts beyond the streams are cut, for the time-marks sweep too.
      {"huge count", [&](QrfRecording& r) { r.AddStream(sweepInfo, QrfSweepRecord(0, 0.001, INT64_MAX, 0)); }, S_OK,
       nullptr, intact},
      {"huge offset", [&](QrfRecording& r) { r.AddStream(sweepInfo, QrfSweepRecord(0, 0.001, 5, INT64_MAX)); }, S_OK,
       nullptr, {{0, kNoData}, {0, kNoData}}},
      {"negative count", [&](QrfRecording& r) { r.AddStream(sweepInfo, QrfSweepRecord(0, 0.001, -5, 0)); }, S_OK,
       nullptr, {{0, kNoData}, {0, kNoData}}},
      // The first channel's stream decides a derived count for both.
      {"short data stream", [&](QrfRecording& r) { r.Find(data1)->data.resize(6); }, S_OK, nullptr,
       {{1, kValues}, {1, kValues}}},
      {"a discarded head of three bytes", [&](QrfRecording& r) { r.Find(data1)->discarded = 3; }, S_OK, nullptr,
       {{kQrfTypicalSamples - 1, kValues}, {kQrfTypicalSamples - 1, kValues}}},
      // The container refuses the storage that lists such a stream.
      {"discarded past size", [&](QrfRecording& r) { r.Find(data2)->discarded = 40008; }, S_OK, nullptr, none},
      {"voice 24 bits",
       [](QrfRecording& r) {
         // The other fields hold ordinary values, so the sample width is what this row tries. The
         // mark must still be listed, next to the fixture's one trigger.
         r.AddXml({u"System", u"MarkInfo.xml"},
                  u"<M><Voice><Time>1</Time><Length>1</Length><Channels>1</Channels><BitsPerSample>24</BitsPerSample>"
                  u"<SamplesPerSec>8000</SamplesPerSec><VoiceFile>v</VoiceFile></Voice></M>");
         // The last part of the path is the name given in VoiceFile, so the mark refers to a
         // stream that exists.
         r.AddStream({u"System", u"VoicemarkInfo", u"v"}, QrfBytes(30, 1));
       },
       S_OK, nullptr, intact, 0.001, 1, 1},
  };
  // Physical values of the channels: raw x gain + offset (Ch2's factor 2
  // folded in).
  const double gains[] = {2.0, 1.0}, offsets[] = {1.0, 2.0};
  // Gains, offsets and streams are picked by a channel's position. This holds because a row keeps
  // both channels or neither; one that lost Ch1 alone would compare Ch2 with the wrong stream.
  const QrfPath streams[] = {data1, data2};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row damages a fresh fixture, so the damage of one row does not reach the next.
    QrfRecording r = TypicalQrf();
    c.damage(r);
    ComPtr<IRecording> recording;
    const HRESULT hr = TryLoad(Write(r), std::addressof(recording));
    ASSERT_EQ(c.hr, hr);
    if (FAILED(hr)) {
      EXPECT_FALSE(recording);
      // The description is taken straight after the failed load, before another call can replace
      // the thread's error information.
      EXPECT_EQ(c.text, TakeErrorInfo().description);
      continue;
    }
    WalkRecording(recording);
    const auto recorders = RecordersOf(recording);
    // The recorder stays even in the rows where its channels go, and so do its triggers.
    ASSERT_EQ(1u, recorders.size());
    EXPECT_EQ(c.triggers, TriggersOf(recorders[0]).size());
    size_t voices = 0;
    for (const MarkSeen& mark : MarksOf(recorders[0])) voices += mark.type == TimeMarkType_VoiceMark ? 1 : 0;
    EXPECT_EQ(c.voiceMarks, voices);
    const auto channels = ChannelsOf(recorders[0]);
    ASSERT_EQ(c.channels.size(), channels.size());
    // Gathers the largest sample count of the channels, which sets the end of the time-marks sweep
    // checked last. In the format 0 row this is 4n from Ch1, not the n of Ch2.
    int64_t most = 0;
    for (size_t k = 0; k < channels.size(); ++k) {
      SCOPED_TRACE(k + 1);
      const ChannelLeft& left = c.channels[k];
      most = std::max(most, left.samples);
      // A sweep without samples ends at its start; the formula alone would give minus one
      // interval.
      const double end = left.samples > 0 ? static_cast<double>(left.samples - 1) * c.interval : 0.0;
      const auto sweeps = SweepsOf(channels[k], DataSourceSelect_Continuous);
      ASSERT_EQ(1u, sweeps.size());
      EXPECT_EQ(0.0, sweeps[0].start);
      // The tolerance grows with the end time, as the row with an interval of 1e5 s reaches times
      // far too large for a fixed small one. An end of 0 allows no deviation.
      EXPECT_NEAR(end, sweeps[0].end, end * 1e-12);
      const std::vector<double> values = SamplesOf(channels[k], DataSourceSelect_Continuous, -1e12, 1e12);
      ComPtr<IDataSegment> segment = FirstSegmentOf(channels[k], -1e12, 1e12);
      // Without a segment there is nothing further to read, and the row goes on with the next
      // channel.
      if (left.data == kNoData) {
        EXPECT_FALSE(segment);
        continue;
      }
      ASSERT_TRUE(segment);
      Variant first;
      // The first sample alone decides whether the format can be read. An unreadable one must give
      // this code, not a success with no values.
      EXPECT_EQ(left.data == kUnreadable ? kNotReadable : S_OK,
                segment->Waveform(DataSourceResultType_Double64, 1, 1, 1, &first));
      if (left.data == kUnreadable) continue;
      // The expected floats come from the damaged recording and not from the fixture, so a shifted
      // head or a cut stream is read at the same bytes as the loader has.
      std::vector<double> expected = StoredFloats(*r.Find(streams[k]), left.samples);
      // Checks the row itself: the count it claims must be what the damaged stream really holds.
      ASSERT_EQ(static_cast<size_t>(left.samples), expected.size());
      for (double& value : expected) value = value * gains[k] + offsets[k];
      // Misaligned floats include NaNs: those must be NaNs too.
      ASSERT_EQ(expected.size(), values.size());
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), values.begin(),
                             [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }));
      // Reduced by 10: the first two pairs (maximum, minimum) of the
      // samples, whichever level or raw data serve them.
      if (left.samples < 20 || r.Find(streams[k])->discarded != 0) continue;
      // Here the channel has at least two full blocks of 10, and its floats are aligned.
      // Misaligned ones can be NaN, which has no order, and minmax_element needs values that can
      // be ordered.
      Variant reduced;
      ASSERT_EQ(S_OK, segment->Waveform(DataSourceResultType_Double64, 1, 2, 10, &reduced));
      std::vector<double> pairs;
      for (size_t block = 0; block < 2; ++block) {
        // Block 1 covers values 10 to 19. They are scaled already, so the extremes compare with
        // the waveform directly.
        const auto [lo, hi] = std::minmax_element(expected.begin() + static_cast<std::ptrdiff_t>(10 * block),
                                                  expected.begin() + static_cast<std::ptrdiff_t>(10 * block + 10));
        pairs.push_back(*hi);
        pairs.push_back(*lo);
      }
      EXPECT_EQ(pairs, ArrayValues(reduced));
    }
    // The time-marks sweep spans the samples the channels hold.
    const auto marks = TimeMarkSweepsOf(recorders[0]);
    // A recorder that lost its channels has no samples to span, so its time-marks source must
    // offer no sweep at all.
    if (channels.empty()) {
      EXPECT_TRUE(marks.empty());
      continue;
    }
    ASSERT_EQ(1u, marks.size());
    // The longest channel sets the end: 4n samples of 1 ms reach (4n - 1) x 0.001 s even when the
    // other channel holds n. With no samples the sweep shrinks to the single time 0.
    const double end = most > 0 ? static_cast<double>(most - 1) * c.interval : 0.0;
    EXPECT_EQ(0.0, marks[0].first);
    EXPECT_NEAR(end, marks[0].second, end * 1e-12);
  }
}

TEST_F(QrfLoaderTest, BrokenRecordingInfoNamesWhereTheParseFailed) {
  QrfRecording r = MinimalQrf();
  r.AddXml({u"System", u"RecordingInfo.xml"}, u"<RecordingInfo>\n<a></b>");
  ComPtr<IRecording> recording;
  EXPECT_EQ(static_cast<HRESULT>(0x81048004u), TryLoad(Write(r), std::addressof(recording)));
  const std::u16string text = TakeErrorInfo().description;
  // The text is searched for the line alone, which leaves the parser's wording and column free to
  // differ.
  EXPECT_NE(std::u16string::npos, text.find(u"line 2")) << platform::ToUtf8(text);
}

TEST_F(QrfLoaderTest, TheCommittedFuzzSeedsAreWhatTheBuilderWritesAndTheyLoad) {
  const std::string folder = std::string(SORV_SOURCE_DIR) + "/fuzz/seeds/qrf_load/";
  for (const auto& [name, bytes] : QrfFuzzSeeds()) {
    SCOPED_TRACE(name);
    // The stored seeds must match the builder byte for byte, so a change to what QrfFuzzSeeds
    // writes has to be followed by new seed files.
    EXPECT_EQ(bytes, FileBytes(folder + name));
    ComPtr<IRecording> recording;
    // The seed's bytes are first turned into a recording and then loaded from a file, so a seed
    // that decodes into something the loader refuses fails here.
    ASSERT_EQ(S_OK, TryLoad(Write(QrfFromFuzzInput(bytes.data(), bytes.size())), std::addressof(recording)));
    WalkRecording(recording);
  }
}

// recinfo finds the loader by its ProgID and prints the recording; of a
// file that is no container it prints the driver's code and text.
TEST_F(QrfLoaderTest, RecinfoListsQrfRecordings) {
  const ChildResult result = RunTool("recinfo", {Write(TypicalQrf())});
  EXPECT_EQ(0, result.exitCode) << result.err;
  // The names of the recorder, both channels and the group must appear somewhere in the output;
  // their order and layout are not fixed.
  for (const char* text : {"Rec1", "Ch1", "Ch2", "Movrand 4i"})
    EXPECT_NE(std::string::npos, result.out.find(text)) << text << "\n" << result.out;
  const std::string bad = dir_.File("bad.qrf");
  // The file exists and is not empty, so the failure comes from its content and not from a missing
  // file. The tool must end with code 4 and name the failure on its error output.
  WriteFileBytes(bad, std::vector<BYTE>(600, 'x'));
  const ChildResult failed = RunTool("recinfo", {bad});
  EXPECT_EQ(4, failed.exitCode) << failed.err;
  EXPECT_NE(std::string::npos, failed.err.find("failed: 0x81016005 The file is not a valid storage file.")) << failed.err;
}

}  // namespace
}  // namespace sorv::qrf
