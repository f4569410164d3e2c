// Saving a live recording, as a client does it: Save Recording by CLSID
// (or the recording's own saver) while the writer stand-in still writes and
// after it finished; the saved file, reopened by the SZRF Loader, equals the
// live view, and a save that fails says so and leaves no file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "RecordingWriter.h"
#include "RecordingWriterControl.h"
#include "platform/utf.h"
#include "szrfloader/save_recording.h"
#include "szrfloader/szrf_zss.h"
#include "testing/dispatch_forwarding.h"
#include "testing/hang_limit.h"
#include "testing/model_save_fakes.h"
#include "testing/szrf_fixture.h"
#include "testing/writer_stand_in.h"

namespace {

using namespace sorv::testing;
using ATL::Bstr;
using ATL::ComPtr;
using sorv::szrf::CLSID_SaveRecording;

using ChannelData = std::map<std::u16string, std::vector<double>>;
ChannelData DataOf(IRecording* recording, DataSourceSelect type, double t0 = -1e9, double t1 = 1e9) {
  return AllSamples(recording, type, t0, t1);
}

class LiveSave : public WriterStandInTest {
 protected:
  // A new writer for the next case of a test.
  void NewWriter() {
    control_ = nullptr;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_RWFileWriter, nullptr, CLSCTX_ALL, IID_IRWScriptControl,
                                     reinterpret_cast<void**>(&control_)));
  }
  // Loads the script and begins the writer's recording into name.
  ComPtr<IUnknown> Begin(const std::u16string& script, const std::string& name) {
    LONG line = -1;
    EXPECT_EQ(S_OK, control_->Load(Bstr(script.c_str()), &line)) << line;
    ComPtr<IUnknown> writer;
    EXPECT_EQ(S_OK, control_->Begin(Bstr(platform::ToUtf16(dir_.File(name))), &writer));
    return writer;
  }
  ComPtr<IRecording> Attach(IUnknown* writer) {
    ComPtr<IRecording> recording;
    EXPECT_EQ(S_OK, loader_->LoadRecordingFromInterface(writer, &recording));
    return recording;
  }
  void WaitForTheWriter() {
    VARIANT_BOOL finished = VARIANT_FALSE;
    ASSERT_EQ(S_OK, control_->Wait(20000, &finished));
    ASSERT_EQ(VARIANT_TRUE, finished);
  }
  // Waits until every channel's Mixed source is static (the finish
  // processed).
  static void WaitStatic(IRecording* recording) {
    for (const auto& recorder : RecordersOf(recording))
      for (const auto& channel : ChannelsOf(recorder)) {
        ComPtr<IDataSrc> source;
        channel->get_DataSource(DataSourceSelect_Mixed, &source);
        DataSourceStatus status = DataSourceStatus_Dynamic;
        for (int i = 0; i < 4000 && source && status != DataSourceStatus_Static; ++i) {
          source->get_Status(&status);
          if (status != DataSourceStatus_Static) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(DataSourceStatus_Static, status) << platform::ToUtf8(NameOf(channel));
      }
  }
  // Follows the script from its start to its end: attached and built first.
  ComPtr<IRecording> FollowToEnd(const std::u16string& script, const std::string& name, ComPtr<IUnknown>& writer) {
    writer = Begin(script, name);
    ComPtr<IRecording> live = Attach(writer.Get());
    RecordersOf(live);
    EXPECT_EQ(S_OK, control_->Run());
    WaitForTheWriter();
    WaitStatic(live);
    return live;
  }

  // Saves recording by CLSID into target with the segments that add makes;
  // the HRESULT and the totals announced and processed.
  struct Saved {
    HRESULT hr = E_FAIL;
    double toProcess = -1, processed = -1;
  };
  Saved SaveByClsid(IRecording* recording, const std::string& target,
                    const std::function<void(ISaveRecording*)>& add) {
    Saved saved;
    ComPtr<ISaveRecording> save;
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_SaveRecording, nullptr, CLSCTX_INPROC_SERVER, IID_ISaveRecording,
                                     reinterpret_cast<void**>(&save)));
    if (!save) return saved;
    EXPECT_EQ(S_OK, save->put_Filename(Bstr(platform::ToUtf16(target))));
    add(save.Get());
    saved.hr = save->Save(recording, nullptr);
    save->GetProgress(nullptr, &saved.toProcess, &saved.processed, nullptr, nullptr);
    return saved;
  }
  static void AddArea(ISaveRecording* save, double start, double end) {
    ComPtr<ISaveSegment> segment;
    ASSERT_EQ(S_OK, save->CreateSegment(SaveSegmentType_TimeArea, &segment));
    segment->put_AreaStartTime(start);
    segment->put_AreaEndTime(end);
  }
  static void AddSweep(ISaveRecording* save, LONG number) {
    ComPtr<ISaveSegment> segment;
    ASSERT_EQ(S_OK, save->CreateSegment(SaveSegmentType_Sweep, &segment));
    segment->put_SweepNumber(number);
  }
};

// Continuous data on two scaled channels, two sweeps with their triggers, a
// trigger of the mainframe's and an event.
constexpr char16_t kRecording[] =
    u"mainframe MF\n"
    u"recorder MF R\n"
    u"channel R A\n"
    u"channel R B\n"
    u"utc 2026 100 0\n"
    u"mfutc MF 2026 100 0\n"
    u"thread T\n"
    u"tdc MF 0\n"
    u"vnorm R 1 0 0 1\n"
    u"vnorm R 2 0 0.5 2\n"
    u"segment R 0 0.001\n"
    u"block R 300\n"
    u"event MF 0.1 1 note\n"
    u"trigger MF 0.2\n"
    u"sweep R 0.6 0.001 0.65\n"
    u"block R 100 sweep\n"
    u"endsweep R\n"
    u"sweep R 0.8 0.001 0.85\n"
    u"block R 100 sweep\n"
    u"endsweep R\n"
    u"block R 200\n"
    u"finish R\n"
    u"end\n";

// After the finish: the whole recording, one sweep and a time area, each
// saved by CLSID, reopen with what the live view shows of them; counting and
// saving agree.
TEST_F(LiveSave, SavedPartsReopenAsTheLiveViewShowsThem) {
  ComPtr<IUnknown> writer;
  ComPtr<IRecording> live = FollowToEnd(kRecording, "live.szrf", writer);
  ASSERT_TRUE(live);
  const ChannelData continuous = DataOf(live, DataSourceSelect_Continuous);
  const ChannelData sweeps = DataOf(live, DataSourceSelect_Sweeps);
  ASSERT_EQ(2u, continuous.size());
  ASSERT_EQ(500u, continuous.at(u"R/A").size());
  ASSERT_EQ(200u, sweeps.at(u"R/B").size());
  ASSERT_EQ(3u, TriggerTimes(live).size());  // the mainframe's and the two sweeps'
  const struct {
    const char* name;
    std::function<void(ISaveRecording*)> add;
    ChannelData continuous, sweeps;
    bool triggers;
  } cases[] = {
      {"whole", [](ISaveRecording* s) { AddArea(s, -1e9, 1e9); }, continuous, sweeps, true},
      {"second sweep", [](ISaveRecording* s) {
         s->put_DataType(SaveDataType_Sweep);
         AddSweep(s, 2);
       }, {}, DataOf(live, DataSourceSelect_Sweeps, 0.8, 0.9), false},
      {"area", [](ISaveRecording* s) {
         s->put_DataType(SaveDataType_Continuous);
         AddArea(s, 0.05, 0.25);
       }, DataOf(live, DataSourceSelect_Continuous, 0.05, 0.25), {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = dir_.File(std::string(c.name) + ".szrf");
    const Saved saved = SaveByClsid(live, target, c.add);
    ASSERT_EQ(S_OK, saved.hr);
    EXPECT_GT(saved.toProcess, 0);
    EXPECT_EQ(saved.toProcess, saved.processed);
    ComPtr<IRecording> reloaded = Load(target);
    ASSERT_TRUE(reloaded);
    ASSERT_EQ(1u, RecordersOf(reloaded).size());
    EXPECT_EQ(u"R", NameOf(RecordersOf(reloaded)[0]));
    EXPECT_EQ(c.continuous, DataOf(reloaded, DataSourceSelect_Continuous));
    EXPECT_EQ(c.sweeps, DataOf(reloaded, DataSourceSelect_Sweeps));
    if (!c.triggers) continue;
    EXPECT_EQ(TriggerTimes(live), TriggerTimes(reloaded));
    // The writer's event is a bookmark again.
    const auto marks = MarksOf(RecordersOf(reloaded)[0]);
    EXPECT_EQ(1, std::count_if(marks.begin(), marks.end(), [](const MarkSeen& m) { return m.text == u"note"; }));
  }
}

// While the writer still writes, a save holds what the writer had so far
// (each channel a start of its pattern); after the finish, all of it.
TEST_F(LiveSave, SavingWhileWritingAndAfterTheFinish) {
  ComPtr<IUnknown> writer = Begin(
      u"mainframe MF\nrecorder MF R\nchannel R A\nchannel R B\nutc 2026 100 0\nmfutc MF 2026 100 0\n"
      u"thread T\ntdc MF 0\nvnorm R 1 0 0 1\nvnorm R 2 0 0 1\nsegment R 0 0.001\nblock R 200\n"
      u"processed R 0.199\nsleep 400\nblock R 300\nfinish R\nend\n",
      "live.szrf");
  ComPtr<IRecording> live = Attach(writer.Get());
  ASSERT_TRUE(live);
  const auto channels = ChannelsOf(RecordersOf(live).at(0));
  ASSERT_EQ(2u, channels.size());
  ASSERT_EQ(S_OK, control_->Run());
  for (int i = 0; i < 2000 && SamplesOf(channels[0], DataSourceSelect_Continuous, -1e9, 1e9).size() < 200; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const Saved early = SaveByClsid(live, dir_.File("early.szrf"), [](ISaveRecording* s) { AddArea(s, -1e9, 1e9); });
  ASSERT_EQ(S_OK, early.hr);
  {
    ComPtr<IRecording> reloaded = Load(dir_.File("early.szrf"));
    ASSERT_TRUE(reloaded);
    const ChannelData data = DataOf(reloaded, DataSourceSelect_Continuous);
    ASSERT_EQ(2u, data.size());
    int c = 0;
    for (const auto& [name, samples] : data) {
      ++c;
      EXPECT_GE(samples.size(), 200u) << platform::ToUtf8(name);
      EXPECT_LE(samples.size(), 500u) << platform::ToUtf8(name);
      for (size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(WriterPattern(c, static_cast<int64_t>(i)), samples[i]);
    }
  }
  WaitForTheWriter();
  WaitStatic(live);
  const Saved late = SaveByClsid(live, dir_.File("late.szrf"), [](ISaveRecording* s) { AddArea(s, -1e9, 1e9); });
  ASSERT_EQ(S_OK, late.hr);
  EXPECT_EQ(late.toProcess, late.processed);
  ComPtr<IRecording> reloaded = Load(dir_.File("late.szrf"));
  ASSERT_TRUE(reloaded);
  const ChannelData data = DataOf(reloaded, DataSourceSelect_Continuous);
  EXPECT_EQ(DataOf(live, DataSourceSelect_Continuous), data);
  EXPECT_EQ(500u, data.at(u"R/B").size());
}

// The counting pass only reports what a save would write (as bytes to
// process) and writes nothing.
TEST_F(LiveSave, CountingWritesNothing) {
  ComPtr<IUnknown> writer;
  ComPtr<IRecording> live = FollowToEnd(kRecording, "live.szrf", writer);
  ASSERT_TRUE(live);
  ComPtr<ISupportSave> saver;
  ASSERT_EQ(S_OK, live->QueryInterface(IID_ISupportSave, reinterpret_cast<void**>(&saver)));
  FakeSaveRequest request;
  request.AddArea(-1e9, 1e9);
  request.filename = platform::ToUtf16(dir_.File("counted.szrf"));
  RecordingCallback counted;
  ASSERT_EQ(S_OK, saver->Initialize(&request, &counted));
  EXPECT_GT(counted.Total(SaveStatusValue_ToProcess), 0);
  EXPECT_EQ(0, counted.Total(SaveStatusValue_Processed));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("counted.szrf")));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("counted.szrf.saving")));
}

// The held bytes of a stream of a saved file's mainframe "Administration";
// nullopt when it is missing (a mainframe storage that does not open fails
// the test).
std::optional<std::vector<uint8_t>> AdministrationStream(const std::string& file, const char16_t* mainframe,
                                                         const char16_t* name) {
  ComPtr<IZSSFiles> files;
  ComPtr<IZSSStorage> root, storage, administration;
  ComPtr<IZSSStream> stream;
  if (FAILED(sorv::szrf::CreateZSSFiles(&files)) ||
      FAILED(files->OpenStorage(Bstr(platform::ToUtf16(file)), zssFlags_OpenStorageReadOnly, &root)) ||
      FAILED(root->OpenStorage(Bstr(mainframe), zssFlags_OpenStorageReadOnly, &storage)) ||
      FAILED(storage->OpenStorage(Bstr(u"Administration"), zssFlags_OpenStorageReadOnly, &administration))) {
    ADD_FAILURE() << "no administration of " << platform::ToUtf8(mainframe) << " in " << file;
    return std::nullopt;
  }
  sorv::szrf::KeepErrorInfo quiet;
  if (FAILED(administration->OpenStream(Bstr(name), zssFlags_OpenStreamReadOnly, &stream)) || !stream)
    return std::nullopt;
  Bstr streamName;
  zssFlags flags{};
  LONGLONG size = 0, discarded = 0, position = 0;
  stream->GetInfo(&streamName, &flags, &size, &discarded);
  std::vector<uint8_t> bytes(static_cast<size_t>(size - discarded));
  int read = 0;
  EXPECT_EQ(S_OK, stream->Seek(discarded, zssSeekFlags_Begin, &position));
  if (!bytes.empty()) {
    EXPECT_EQ(S_OK, stream->Read(bytes.data(), static_cast<int>(bytes.size()), &read));
  }
  EXPECT_EQ(bytes.size(), static_cast<size_t>(read));
  return bytes;
}

// Its byte size (-1 when it is missing).
LONGLONG AdministrationElementSize(const std::string& file, const char16_t* mainframe, const char16_t* name) {
  const auto bytes = AdministrationStream(file, mainframe, name);
  return bytes ? static_cast<LONGLONG>(bytes->size()) : -1;
}

// The mainframe's administration in a saved file: the trigger records of the
// saved parts only (no stream when none lies in them); without the writer's
// system storage "System" still holds the recording information, so the file
// reopens.
TEST_F(LiveSave, TheMainframeAdministrationOfTheSavedParts) {
  const struct {
    const char* name;
    const char16_t* setup;  // before the recording begins
    double from, to;        // the saved area
    LONGLONG triggerBytes;  // -1: no "TriggerInfo"
  } cases[] = {
      {"two of three triggers", u"", 0, 1, 80},
      {"no trigger", u"", 0.5, 0.9, -1},
      {"no system storage", u"fault null GetStorages 2\n", -1e9, 1e9, 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(NewWriter());
    ComPtr<IUnknown> writer;
    ComPtr<IRecording> live = FollowToEnd(
        std::u16string(c.setup) +
            u"mainframe MF\nrecorder MF R\nchannel R A\nutc 2026 100 0\nmfutc MF 2026 100 0\nthread T\ntdc MF 0\n"
            u"vnorm R 1 0 0 1\nsegment R 0 0.001\ntrigger MF 0.2\ntrigger MF 0.4\ntrigger MF 1.5\nblock R 2000\n"
            u"finish R\nend\n",
        std::string(c.name) + " live.szrf", writer);
    ASSERT_TRUE(live);
    const std::string target = dir_.File(std::string(c.name) + ".szrf");
    const Saved saved = SaveByClsid(live, target, [&](ISaveRecording* s) { AddArea(s, c.from, c.to); });
    ASSERT_EQ(S_OK, saved.hr);
    EXPECT_EQ(saved.toProcess, saved.processed);
    EXPECT_EQ(c.triggerBytes, AdministrationElementSize(target, u"MF", u"TriggerInfo"));
    ComPtr<IRecording> reloaded = Load(target);
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(DataOf(live, DataSourceSelect_Continuous, c.from, c.to), DataOf(reloaded, DataSourceSelect_Continuous));
  }
}

// The saved "Timemarks" hold one record per writer event; a record's value
// count is the element count of an array value, 1 for a plain one.
TEST_F(LiveSave, EventValuesAsArraysCountTheirElements) {
  ComPtr<IUnknown> writer;
  ComPtr<IRecording> live = FollowToEnd(
      u"mainframe MF\nrecorder MF R\nchannel R A\nutc 2026 100 0\nmfutc MF 2026 100 0\nthread T\ntdc MF 0\n"
      u"vnorm R 1 0 0 1\nsegment R 0 0.001\nevent MF 0.01 1 plain\nevent MF 0.02 1 values=5\n"
      u"event MF 0.03 1 values=1\nblock R 100\nfinish R\nend\n",
      "live.szrf", writer);
  ASSERT_TRUE(live);
  const std::string target = dir_.File("saved.szrf");
  const Saved saved = SaveByClsid(live, target, [](ISaveRecording* s) { AddArea(s, -1e9, 1e9); });
  ASSERT_EQ(S_OK, saved.hr);
  EXPECT_EQ(saved.toProcess, saved.processed);
  const auto bytes = AdministrationStream(target, u"MF", u"Timemarks");
  ASSERT_TRUE(bytes);
  // Records: int32 length (head included), int32 kind, double time, double
  // time2, int32 value count, then the value.
  std::vector<int32_t> counts;
  for (size_t at = 0; at + 28 <= bytes->size();) {
    int32_t length = 0, count = 0;
    std::memcpy(&length, bytes->data() + at, 4);
    std::memcpy(&count, bytes->data() + at + 24, 4);
    counts.push_back(count);
    ASSERT_LE(28, length);
    at += static_cast<size_t>(length);
  }
  EXPECT_EQ((std::vector<int32_t>{1, 5, 1}), counts);
  ComPtr<IRecording> reloaded = Load(target);
  ASSERT_TRUE(reloaded);

}

// An event whose value is an array of numbers is a bookmark reading its
// elements, live and in the saved file reopened (a saved record holds the
// elements one by one, so a one-element array comes back as its element).
TEST_F(LiveSave, ArrayValuedEventsAreTheSameBookmarkLiveAndSaved) {
  const struct {
    const char* name;
    const char16_t* event;
    const char16_t* text;
  } cases[] = {
      {"one value", u"event MF 0.02 1 values=1\n", u"0"},
      {"five values", u"event MF 0.02 1 values=5\n", u"0; 1; 2; 3; 4"},
  };
  const auto bookmarks = [](IRecording* recording) {
    std::vector<std::u16string> texts;
    for (const auto& mark : MarksOf(RecordersOf(recording).at(0)))
      if (mark.type == TimeMarkType_BookMark) texts.push_back(mark.text);
    return texts;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(NewWriter());
    ComPtr<IUnknown> writer;
    ComPtr<IRecording> live = FollowToEnd(
        u"mainframe MF\nrecorder MF R\nchannel R A\nutc 2026 100 0\nmfutc MF 2026 100 0\nthread T\ntdc MF 0\n"
        u"vnorm R 1 0 0 1\nsegment R 0 0.001\n" +
            std::u16string(c.event) + u"block R 100\nfinish R\nend\n",
        std::string(c.name) + " live.szrf", writer);
    ASSERT_TRUE(live);
    EXPECT_EQ(std::vector<std::u16string>{c.text}, bookmarks(live));
    const std::string target = dir_.File(std::string(c.name) + ".szrf");
    ASSERT_EQ(S_OK, SaveByClsid(live, target, [](ISaveRecording* s) { AddArea(s, -1e9, 1e9); }).hr);
    ComPtr<IRecording> reloaded = Load(target);
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(std::vector<std::u16string>{c.text}, bookmarks(reloaded));
  }
}

// An event whose saved record would be longer than a reader takes is left
// out of the saved marks; the marks after it stay readable.
TEST_F(LiveSave, AnEventTooLongForItsRecordIsLeftOut) {
  ComPtr<IUnknown> writer;
  ComPtr<IRecording> live = FollowToEnd(
      u"mainframe MF\nrecorder MF R\nchannel R A\nutc 2026 100 0\nmfutc MF 2026 100 0\nthread T\ntdc MF 0\n"
      u"vnorm R 1 0 0 1\nsegment R 0 0.001\nevent MF 0.01 1 before\nevent MF 0.02 1 values=150000\n"
      u"event MF 0.03 1 after\nblock R 100\nfinish R\nend\n",
      "live.szrf", writer);
  ASSERT_TRUE(live);
  const std::string target = dir_.File("saved.szrf");
  ASSERT_EQ(S_OK, SaveByClsid(live, target, [](ISaveRecording* s) { AddArea(s, -1e9, 1e9); }).hr);
  ComPtr<IRecording> reloaded = Load(target);
  ASSERT_TRUE(reloaded);
  std::vector<std::u16string> texts;
  for (const auto& mark : MarksOf(RecordersOf(reloaded).at(0)))
    if (mark.type == TimeMarkType_BookMark) texts.push_back(mark.text);
  EXPECT_EQ((std::vector<std::u16string>{u"before", u"after"}), texts);
}

// Bit channels that a description change adds later stand after other
// channels; their event channel is still copied once per item (a second
// copy would fail on the stream the first made, and count its bytes twice),
// and the saved file reopens as the writer's own file does.
TEST_F(LiveSave, BitsAddedLaterCopyTheirEventChannelOnce) {
  ComPtr<IUnknown> writer;
  ComPtr<IRecording> live = FollowToEnd(
      u"mainframe MF\nrecorder MF R\nchannel R A\nchannel R E type=1\nchannel R F type=1\n"
      u"utc 2026 100 0\nmfutc MF 2026 100 0\nthread T\ntdc MF 0\nvnorm R 1 0 0 1\n"
      u"describe R E <EventBit><StartBit>0</StartBit><Name>E0</Name></EventBit>\n"
      u"describe R F <EventBit><StartBit>1</StartBit><Name>F1</Name></EventBit>\n"
      u"describe R E <EventBit><StartBit>2</StartBit><Name>E2</Name></EventBit>\n"
      u"segment R 0 0.001\nblock R 100\nfinish R\nend\n",
      "live.szrf", writer);
  ASSERT_TRUE(live);
  std::vector<std::u16string> names;
  for (const auto& channel : ChannelsOf(RecordersOf(live).at(0))) names.push_back(NameOf(channel));
  // E's second bit stands after F's.
  ASSERT_EQ((std::vector<std::u16string>{u"A", u"E0", u"F1", u"E2"}), names);
  const Saved saved =
      SaveByClsid(live, dir_.File("saved.szrf"), [](ISaveRecording* s) { AddArea(s, -1e9, 1e9); });
  ASSERT_EQ(S_OK, saved.hr);
  EXPECT_EQ(saved.toProcess, saved.processed);
  live = nullptr;
  writer = nullptr;
  control_ = nullptr;  // the writer closes its file
  ComPtr<IRecording> own;
  for (int i = 0; i < 2000 && !own; ++i)
    if (FAILED(TryLoad(dir_.File("live.szrf"), &own))) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(own);
  ComPtr<IRecording> reloaded = Load(dir_.File("saved.szrf"));
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(DataOf(own, DataSourceSelect_Continuous), DataOf(reloaded, DataSourceSelect_Continuous));
}

// A storage of the save's target whose element of one name fails: its
// creation, or every write of it (a stream). Elements below it are wrapped
// too; other calls reach the real storage.
struct Fault {
  std::u16string name;
  bool onWrite = false;  // a stream's writes, else the element's creation
  HRESULT hr = STG_E_MEDIUMFULL;
  int hits = 0;
};

// Counting and QueryInterface of the fakes below: IUnknown, IDispatch for a
// dispatch interface, and the interface itself (its IID given).
template <class Itf, class Base = Itf>
class Counted : public Base {
 public:
  explicit Counted(REFIID iid) : iid_(iid) {}
  virtual ~Counted() = default;
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == iid_ || (std::is_base_of_v<IDispatch, Itf> && iid == IID_IDispatch)) {
      *out = static_cast<Itf*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 private:
  const IID iid_;
  std::atomic<ULONG> refs_{1};
};

class FaultyStream final : public Counted<IZSSStream> {
 public:
  FaultyStream(IZSSStream* inner, std::u16string name, std::shared_ptr<Fault> fault)
      : Counted(IID_IZSSStream), inner_(inner), name_(std::move(name)), fault_(std::move(fault)) {}
  STDMETHODIMP Read(unsigned char* data, int bytes, int* done) override { return inner_->Read(data, bytes, done); }
  STDMETHODIMP Write(unsigned char* data, int bytes, int* done) override {
    if (fault_->onWrite && name_ == fault_->name) {
      ++fault_->hits;
      if (done) *done = 0;
      return fault_->hr;
    }
    return inner_->Write(data, bytes, done);
  }
  STDMETHODIMP Seek(LONGLONG position, zssSeekFlags flags, LONGLONG* at) override {
    return inner_->Seek(position, flags, at);
  }
  STDMETHODIMP SetSize(LONGLONG size) override { return inner_->SetSize(size); }
  STDMETHODIMP Discard(LONGLONG bytes) override { return inner_->Discard(bytes); }
  STDMETHODIMP GetInfo(BSTR* name, zssFlags* flags, LONGLONG* size, LONGLONG* discarded) override {
    return inner_->GetInfo(name, flags, size, discarded);
  }
  STDMETHODIMP GetProperties(int* identifier, unsigned char* block) override {
    return inner_->GetProperties(identifier, block);
  }
  STDMETHODIMP SetProperties(int identifier, unsigned char* block) override {
    return inner_->SetProperties(identifier, block);
  }

 private:
  ComPtr<IZSSStream> inner_;
  std::u16string name_;
  std::shared_ptr<Fault> fault_;
};

class FaultyStorage final : public Counted<IZSSStorage, DispatchForwarding<IZSSStorage>> {
 public:
  FaultyStorage(IZSSStorage* storage, std::shared_ptr<Fault> fault) : Counted(IID_IZSSStorage), fault_(std::move(fault)) {
    inner = storage;
  }
  STDMETHODIMP CreateStream(BSTR name, zssFlags flags, IZSSStream** stream) override {
    if (Fails(name)) return fault_->hr;
    return Wrap(name, inner->CreateStream(name, flags, stream), stream);
  }
  STDMETHODIMP OpenStream(BSTR name, zssFlags flags, IZSSStream** stream) override {
    return Wrap(name, inner->OpenStream(name, flags, stream), stream);
  }
  STDMETHODIMP CreateStorage(BSTR name, zssFlags flags, IZSSStorage** storage) override {
    if (Fails(name)) return fault_->hr;
    return Wrap(inner->CreateStorage(name, flags, storage), storage);
  }
  STDMETHODIMP OpenStorage(BSTR name, zssFlags flags, IZSSStorage** storage) override {
    return Wrap(inner->OpenStorage(name, flags, storage), storage);
  }
  STDMETHODIMP DestroyElement(BSTR name) override { return inner->DestroyElement(name); }
  STDMETHODIMP RenameElement(BSTR name, BSTR newName) override { return inner->RenameElement(name, newName); }
  STDMETHODIMP GetElementCount(int* count) override { return inner->GetElementCount(count); }
  STDMETHODIMP GetElementInfo(int index, BSTR* name, zssFlags* flags, LONGLONG* size,
                              LONGLONG* discarded) override {
    return inner->GetElementInfo(index, name, flags, size, discarded);
  }
  STDMETHODIMP GetInfo(BSTR* name, zssFlags* flags) override { return inner->GetInfo(name, flags); }
  STDMETHODIMP GetElementProperties(int index, int* identifier, unsigned char* block) override {
    return inner->GetElementProperties(index, identifier, block);
  }
  STDMETHODIMP SetElementProperties(int index, int identifier, unsigned char* block) override {
    return inner->SetElementProperties(index, identifier, block);
  }
  STDMETHODIMP GetProperties(int* identifier, unsigned char* block) override {
    return inner->GetProperties(identifier, block);
  }
  STDMETHODIMP SetProperties(int identifier, unsigned char* block) override {
    return inner->SetProperties(identifier, block);
  }
  STDMETHODIMP Flush() override { return inner->Flush(); }

 private:
  bool Fails(BSTR name) {
    if (fault_->onWrite || fault_->name != std::u16string(name ? name : u"")) return false;
    ++fault_->hits;
    return true;
  }
  HRESULT Wrap(BSTR name, HRESULT hr, IZSSStream** stream) {
    if (SUCCEEDED(hr) && *stream) {
      IZSSStream* real = *stream;
      *stream = new FaultyStream(real, name ? name : u"", fault_);
      real->Release();
    }
    return hr;
  }
  HRESULT Wrap(HRESULT hr, IZSSStorage** storage) {
    if (SUCCEEDED(hr) && *storage) {
      IZSSStorage* real = *storage;
      *storage = new FaultyStorage(real, fault_);
      real->Release();
    }
    return hr;
  }

  std::shared_ptr<Fault> fault_;
};

// Every write of the live save's own steps reports its failure, the first
// one, instead of success: the mainframe's and the recording's information,
// trigger records, events, the recorder's storage and information, the
// scaling records and the samples. The storage is the save's target (the
// recording's saver writes into a storage it is given).
TEST_F(LiveSave, EveryFailedWriteFailsTheSave) {
  ComPtr<IUnknown> writer;
  ComPtr<IRecording> live = FollowToEnd(kRecording, "live.szrf", writer);
  ASSERT_TRUE(live);
  ComPtr<ISupportSave> saver;
  ASSERT_EQ(S_OK, live->QueryInterface(IID_ISupportSave, reinterpret_cast<void**>(&saver)));
  ComPtr<IZSSFiles> files;
  ASSERT_EQ(S_OK, sorv::szrf::CreateZSSFiles(&files));
  const struct {
    const char16_t* name;
    bool onWrite;
  } cases[] = {
      {u"System", false},           {u"RecordingInfo.xml", true}, {u"MF", false},
      {u"Administration", false},   {u"MainframeInfo.xml", true}, {u"TriggerInfo", false},
      {u"TriggerInfo", true},       {u"Timemarks", false},        {u"Timemarks", true},
      {u"R", false},                {u"ChannelInfo.xml", true},   {u"VNorms", true},
      {u"Continuous Data", false},  {u"Segment 1", false},        {u"Sweep 2", false},
      {u"A", true},                 {u"B", false},                {u"", false},  // no fault
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::ToUtf8(c.name) + (c.onWrite ? " written" : " made"));
    auto fault = std::make_shared<Fault>();
    fault->name = c.name;
    fault->onWrite = c.onWrite;
    const std::string path = dir_.File("target" + std::to_string(++n) + ".szrf");
    ComPtr<IZSSStorage> root;
    ASSERT_EQ(S_OK, files->CreateStorage(Bstr(platform::ToUtf16(path)), zssFlags_CreateLargeFile, &root));
    ComPtr<IZSSStorage> target;
    target.Attach(new FaultyStorage(root.Get(), fault));
    FakeSaveRequest request;
    request.AddArea(-1e9, 1e9);
    const HRESULT hr = saver->Save(&request, target.Get(), nullptr);
    if (*c.name == 0) {
      EXPECT_EQ(S_OK, hr);
    } else {
      EXPECT_GT(fault->hits, 0);
      EXPECT_EQ(fault->hr, hr);
    }
  }
}

// Saved by CLSID, a failure on the way (here the writer's samples cannot be
// read any more) fails the save and leaves no file.
TEST_F(LiveSave, AFailedSaveLeavesNoFile) {
  ComPtr<IUnknown> writer;
  ComPtr<IRecording> live = FollowToEnd(
      u"mainframe MF\nrecorder MF R\nchannel R A\nutc 2026 100 0\nmfutc MF 2026 100 0\n"
      u"thread T\ntdc MF 0\nvnorm R 1 0 0 1\nsegment R 0 0.001\nblock R 100\nfinish R\nend\nfault fail ReadData\n",
      "live.szrf", writer);
  ASSERT_TRUE(live);
  ASSERT_EQ(1u, RecordersOf(live).size());
  const std::string target = dir_.File("saved.szrf");
  const Saved saved = SaveByClsid(live, target, [](ISaveRecording* s) { AddArea(s, -1e9, 1e9); });
  EXPECT_EQ(E_FAIL, saved.hr);
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_FALSE(std::filesystem::exists(target + ".saving"));
}

}  // namespace

namespace {

// Two writer threads, each filling a recorder of its own: a segment in many
// small blocks, a sweep with a trigger and a discard, an event; a third
// thread ends the recording once both finished.
std::u16string TwoWriterThreads() {
  std::u16string script =
      u"mainframe MF\nrecorder MF R1 serial=1\nrecorder MF R2 serial=2\n"
      u"channel R1 A\nchannel R1 B\nchannel R2 C\nchannel R2 D\nutc 2026 100 0\nmfutc MF 2026 100 0\n"
      u"thread W1\ntdc MF 0\n";
  for (const char16_t* r : {u"R1", u"R2"}) {
    const std::u16string R(r);
    if (R == u"R2") script += u"thread W2\nwait tdc\n";
    script += u"vnorm " + R + u" 1 0 0 1\nvnorm " + R + u" 2 0 0 1\nsegment " + R + u" 0 0.001\n";
    if (R == u"R1") script += u"signal tdc\n";
    for (int i = 0; i < 40; ++i) {
      script += u"block " + R + u" 25\nsleep 3\n";
      if (i % 10 == 5) script += u"processed " + R + u" " + ::platform::ToUtf16(std::to_string(i * 0.025)) + u"\n";
    }
    script += u"sweep " + R + u" 2 0.001 2.01\nblock " + R + u" 100 sweep\ndiscard " + R + u" 10 2.01 sweep\n" +
              u"block " + R + u" 50 sweep\nendsweep " + R + u"\nevent MF 1.5 1 " + R + u"\nfinish " + R + u"\n" +
              u"signal done" + R + u"\n";
  }
  script += u"thread E\nwait doneR1\nwait doneR2\nend\n";
  return script;
}

// True when samples are channel c's pattern from its first sample on.
bool FollowsThePattern(int c, const std::vector<double>& samples) {
  for (size_t i = 0; i < samples.size(); ++i)
    if (samples[i] != WriterPattern(c, static_cast<int64_t>(i))) return false;
  return true;
}

}  // namespace

// Everything that meets in a followed recording at once: two writer threads,
// two clients walking the model and reading continuous data, the worker
// announcing it, a save by CLSID while the writer writes, then ITearDown
// while the clients still read. Run under ThreadSanitizer; a deadlock fails
// through the watchdog.
TEST_F(LiveSave, WritersClientsTheWorkerAndASaveMeetThenTearDown) {
  HangWatchdog watchdog("the followed recording's threads", 4 * kHangLimit);
  ComPtr<IUnknown> writer = Begin(TwoWriterThreads(), "live.szrf");
  ComPtr<IRecording> live = Attach(writer.Get());
  ASSERT_TRUE(live);
  ASSERT_EQ(2u, RecordersOf(live).size());
  ASSERT_EQ(S_OK, control_->Run());

  std::atomic<bool> stop{false};
  std::atomic<int> unordered{0}, reads{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 2; ++t)
    clients.emplace_back([&, t] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      while (!stop.load()) {
        for (const auto& recorder : RecordersOf(live)) {
          TriggersOf(recorder);
          MarksOf(recorder);
          const auto channels = ChannelsOf(recorder);
          for (size_t c = 0; c < channels.size(); ++c) {
            SweepsOf(channels[c], t == 0 ? DataSourceSelect_Sweeps : DataSourceSelect_Continuous);
            if (!FollowsThePattern(static_cast<int>(c) + 1,
                                   SamplesOf(channels[c], DataSourceSelect_Continuous, -1e9, 1e9)))
              ++unordered;
            ++reads;
          }
        }
      }
      CoUninitialize();
    });

  // A save once some data is there, while the writer goes on.
  const auto first = ChannelsOf(RecordersOf(live).at(0)).at(0);
  for (int i = 0; i < 4000 && SamplesOf(first, DataSourceSelect_Continuous, -1e9, 1e9).size() < 100; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const Saved saved = SaveByClsid(live, dir_.File("saved.szrf"), [](ISaveRecording* s) { AddArea(s, -1e9, 1e9); });
  EXPECT_EQ(S_OK, saved.hr);

  ComPtr<ITearDown> teardown;
  ASSERT_EQ(S_OK, live.QueryInterface(&teardown));
  EXPECT_EQ(S_OK, teardown->TearDown());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  for (auto& client : clients) client.join();
  WaitForTheWriter();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(0, unordered.load());

  ComPtr<IRecording> reloaded = Load(dir_.File("saved.szrf"));
  ASSERT_TRUE(reloaded);
  int c = 0;
  for (const auto& [name, samples] : DataOf(reloaded, DataSourceSelect_Continuous)) {
    EXPECT_TRUE(FollowsThePattern(c % 2 + 1, samples)) << platform::ToUtf8(name);
    ++c;
  }
  EXPECT_EQ(4, c);
}
