// The live recording as a client meets it: the SZRF Loader created by its
// CLSID attaches to the writer stand-in's recording
// (LoadRecordingFromInterface) while its script runs or after it ended; the
// live model's data equals the script's pattern and, once the writer finished,
// the file's as LoadRecording reads it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ErrorCodes.h"
#include "RecordingWriter.h"
#include "RecordingWriterControl.h"
#include "platform/module.h"
#include "platform/typelib.h"
#include "platform/utf.h"
#include "szrfloader/live/szrf_rw_recording.h"
#include "testing/diagnostics_log.h"
#include "testing/error_info.h"
#include "testing/event_sink.h"
#include "testing/regsvr.h"
#include "testing/szrf_fixture.h"
#include "testing/szrf_marks.h"
#include "testing/writer_stand_in.h"

namespace {

using ATL::Bstr;
using ATL::ComPtr;
using ATL::Variant;
using sorv::testing::ChannelsOf;
using sorv::testing::NameOf;
using sorv::testing::RecordersOf;

using sorv::testing::WriterPattern;

// A client's DataAdded ranges on a data source, in order.
class Ranges {
 public:
  void operator()(DISPID id, const DISPPARAMS& params) {
    if (id != 2 || params.cArgs != 2) return;
    std::lock_guard<std::mutex> guard(lock_);
    ranges_.emplace_back(sorv::testing::EventArgument(params, 0), sorv::testing::EventArgument(params, 1));
  }
  std::vector<std::pair<double, double>> Get() {
    std::lock_guard<std::mutex> guard(lock_);
    return ranges_;
  }

 private:
  std::mutex lock_;
  std::vector<std::pair<double, double>> ranges_;
};

class LiveModel : public sorv::testing::WriterStandInTest {
 protected:
  // The recording's file; each case of a test names its own (a file stays
  // open until the worker let the last event of its recording go).
  std::string Path() { return dir_.File(name_); }
  std::string name_ = "live.szrf";

  // Loads the script and begins the writer's recording (set-up run).
  ComPtr<IUnknown> Begin(const char16_t* script) {
    LONG line = -1;
    EXPECT_EQ(S_OK, control_->Load(Bstr(script), &line)) << line;
    ComPtr<IUnknown> recording;
    EXPECT_EQ(S_OK, control_->Begin(Bstr(::platform::ToUtf16(Path())), &recording));
    return recording;
  }
  // The file as LoadRecording reads it, once the worker let the live
  // recording's last event go (the file is shared until then).
  ComPtr<IRecording> LoadWhenLetGo() {
    ComPtr<IRecording> stored;
    HRESULT hr = HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION);
    for (int i = 0; i < 2000 && hr == HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION); ++i) {
      stored = nullptr;
      hr = TryLoad(Path(), &stored);
      if (FAILED(hr)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(S_OK, hr);
    return stored;
  }
  void RunToEnd() {
    ASSERT_EQ(S_OK, control_->Run());
    VARIANT_BOOL finished = VARIANT_FALSE;
    ASSERT_EQ(S_OK, control_->Wait(20000, &finished));
    EXPECT_EQ(VARIANT_TRUE, finished);
  }
  ComPtr<IRecording> Attach(IUnknown* writer) {
    ComPtr<IRecording> recording;
    EXPECT_EQ(S_OK, loader_->LoadRecordingFromInterface(writer, &recording));
    return recording;
  }
  // The object's reference count.
  static ULONG References(IUnknown* object) {
    object->AddRef();
    return object->Release();
  }
  // Waits until the process holds count writer objects; the count then.
  static LONG WaitForObjectCount(IRWScriptControl* counter, LONG count) {
    LONG now = -1;
    for (int i = 0; i < 2000 && now != count; ++i) {
      if (FAILED(counter->GetLiveObjectCount(&now))) return -1;
      if (now != count) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return now;
  }

  static ComPtr<IDataSrc> Source(IDataChannel* channel, DataSourceSelect type = DataSourceSelect_Continuous) {
    ComPtr<IDataSrc> source;
    if (channel) channel->get_DataSource(type, &source);
    return source;
  }
  // Waits until the source turns static (the finish processed).
  static bool WaitStatic(IDataSrc* source) {
    for (int i = 0; i < 2000 && source; ++i) {
      DataSourceStatus status = DataSourceStatus_Dynamic;
      source->get_Status(&status);
      if (status == DataSourceStatus_Static) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Every segment's samples of the source, in the result type.
  static std::vector<double> Samples(IDataSrc* source, DataSourceResultType type) {
    std::vector<double> out;
    Variant data;
    ComPtr<IDataSegments> segments;
    if (!source || FAILED(source->Data(-1e9, 1e9, &data)) || data.vt != VT_DISPATCH || !data.pdispVal ||
        FAILED(data.pdispVal->QueryInterface(IID_IDataSegments, reinterpret_cast<void**>(&segments))))
      return out;
    LONG count = 0;
    segments->get_Count(&count);
    for (LONG s = 1; s <= count; ++s) {
      ComPtr<IDataSegment> segment;
      segments->get_Item(s, &segment);
      LONG n = 0;
      if (!segment || FAILED(segment->get_NumberOfSamples(&n))) continue;
      Variant wave;
      segment->Waveform(type, 1, n, 1, &wave);
      if (!(wave.vt & VT_ARRAY) || wave.parray == nullptr) continue;
      const ULONG elements = wave.parray->rgsabound[0].cElements;
      for (ULONG i = 0; i < elements; ++i) {
        const void* at = static_cast<const uint8_t*>(wave.parray->pvData) + i * wave.parray->cbElements;
        switch (wave.vt & VT_TYPEMASK) {
          case VT_I2:
            out.push_back(*static_cast<const int16_t*>(at));
            break;
          case VT_I4:
            out.push_back(*static_cast<const int32_t*>(at));
            break;
          case VT_R4:
            out.push_back(*static_cast<const float*>(at));
            break;
          case VT_R8:
            out.push_back(*static_cast<const double*>(at));
            break;
          default:
            ADD_FAILURE() << "element type " << (wave.vt & VT_TYPEMASK);
            return out;
        }
      }
    }
    return out;
  }
};

constexpr char16_t kTwoChannels[] =
    u"mainframe MF\n"
    u"recorder MF R\n"
    u"channel R A\n"
    u"channel R B\n"
    u"utc 2026 100 3600\n"
    u"mfutc MF 2026 100 3600\n"
    u"thread T\n"
    u"tdc MF 0\n"
    u"vnorm R 1 0 0 1\n"
    u"vnorm R 2 0 0 1\n"
    u"segment R 0 0.001\n"
    u"block R 400\n"
    u"processed R 0.25\n"
    u"sleep 20\n"
    u"block R 600\n"
    u"finish R\n"
    u"end\n";

TEST_F(LiveModel, ASourceWithoutTheWritersRecordingIsNotLoaded) {
  ComPtr<IRecording> recording;
  EXPECT_EQ(E_NOTIMPL, loader_->LoadRecordingFromInterface(control_.Get(), &recording));
  EXPECT_FALSE(recording);
  EXPECT_EQ(E_NOTIMPL, loader_->LoadRecordingFromInterface(nullptr, &recording));
}

TEST_F(LiveModel, AnEmptyRecordingInformationFailsAndGivesTheWriterBack) {
  ComPtr<IUnknown> writer = Begin(u"fault emptyinfo on\nmainframe MF\nrecorder MF R\nchannel R A\n");
  ASSERT_TRUE(writer);
  const ULONG before = References(writer.Get());
  ComPtr<IRecording> recording;
  EXPECT_EQ(E_FAIL, loader_->LoadRecordingFromInterface(writer.Get(), &recording));
  EXPECT_FALSE(recording);
  EXPECT_EQ(before, References(writer.Get()));
}

TEST_F(LiveModel, AFinishedRecordingReadsAsTheScriptWroteAndAsTheFileLoads) {
  ComPtr<IUnknown> writer = Begin(kTwoChannels);
  RunToEnd();
  std::vector<std::vector<double>> scaled;
  {
    ComPtr<IRecording> live = Attach(writer.Get());
    ASSERT_TRUE(live);
    const auto recorders = RecordersOf(live);
    ASSERT_EQ(1u, recorders.size());
    const auto channels = ChannelsOf(recorders[0]);
    ASSERT_EQ(2u, channels.size());
    for (size_t c = 0; c < channels.size(); ++c) {
      SCOPED_TRACE(c);
      EXPECT_EQ(c == 0 ? u"A" : u"B", NameOf(channels[c]));
      ComPtr<IDataSrc> source = Source(channels[c]);
      ASSERT_TRUE(WaitStatic(source.Get()));
      const std::vector<double> raw = Samples(source.Get(), DataSourceResultType_Original);
      ASSERT_EQ(1000u, raw.size());
      for (int i = 0; i < 1000; ++i) ASSERT_EQ(WriterPattern(static_cast<int>(c) + 1, i), raw[i]) << i;
      scaled.push_back(Samples(source.Get(), DataSourceResultType_Double64));
    }
  }
  // The writer lets its file go with its last object.
  writer = nullptr;
  control_ = nullptr;
  ComPtr<IRecording> stored = LoadWhenLetGo();
  const auto channels = ChannelsOf(RecordersOf(stored).at(0));
  ASSERT_EQ(scaled.size(), channels.size());
  for (size_t c = 0; c < channels.size(); ++c)
    EXPECT_EQ(Samples(Source(channels[c]).Get(), DataSourceResultType_Double64), scaled[c]) << c;
}

TEST_F(LiveModel, AFollowedRecordingAnnouncesItsDataInRangesThatTile) {
  ComPtr<IUnknown> writer = Begin(kTwoChannels);
  std::vector<double> scaled;
  {
    ComPtr<IRecording> live = Attach(writer.Get());
    ASSERT_TRUE(live);
    const auto recorders = RecordersOf(live);
    ASSERT_EQ(1u, recorders.size());
    const auto channels = ChannelsOf(recorders[0]);
    ASSERT_EQ(2u, channels.size());
    // The Mixed source hears every announcement of the channel.
    ComPtr<IDataSrc> source = Source(channels[0], DataSourceSelect_Mixed);
    ASSERT_TRUE(source);
    Ranges collected;
    sorv::testing::EventSink<std::reference_wrapper<Ranges>> sink(DIID__IDataSrcEvents, std::ref(collected));
    const DWORD cookie = sorv::testing::AdviseEvents(source.Get(), DIID__IDataSrcEvents, &sink);
    ASSERT_NE(0u, cookie);
    RunToEnd();
    ASSERT_TRUE(WaitStatic(source.Get()));
    sorv::testing::UnadviseEvents(source.Get(), DIID__IDataSrcEvents, cookie);
    EXPECT_TRUE(sink.WaitUnheld());

    const auto ranges = collected.Get();
    ASSERT_FALSE(ranges.empty());
    EXPECT_DOUBLE_EQ(0.0, ranges.front().first);
    EXPECT_NEAR(0.999, ranges.back().second, 1e-9);
    for (size_t i = 1; i < ranges.size(); ++i) EXPECT_EQ(ranges[i - 1].second, ranges[i].first) << i;
    const std::vector<double> raw = Samples(source.Get(), DataSourceResultType_Original);
    ASSERT_EQ(1000u, raw.size());
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(WriterPattern(1, i), raw[i]) << i;

    scaled = Samples(source.Get(), DataSourceResultType_Double64);
    EXPECT_EQ(1000u, scaled.size());
  }
  // The writer lets its file go with its last object.
  writer = nullptr;
  control_ = nullptr;
  ComPtr<IRecording> stored = LoadWhenLetGo();
  const auto storedChannels = ChannelsOf(RecordersOf(stored).at(0));
  EXPECT_EQ(Samples(Source(storedChannels.at(0), DataSourceSelect_Mixed).Get(), DataSourceResultType_Double64), scaled);
}

}  // namespace

namespace {

using sorv::testing::MarksOf;
using sorv::testing::SweepsOf;
using sorv::testing::TriggersOf;

// Scripts whose recording ends, attached to before their threads run (the
// model is built while they run) or after they ended.
class LiveModelEnds : public LiveModel {
 protected:
  // A writer of its own for one case of a test, writing the file name.
  void NewWriter(const char* name) {
    name_ = name;
    control_ = nullptr;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_RWFileWriter, nullptr, CLSCTX_ALL, IID_IRWScriptControl,
                                     reinterpret_cast<void**>(&control_)));
  }
  // Attaches and builds the model (before or after the run), runs the script
  // to its end and waits until every channel's Mixed source is static.
  ComPtr<IRecording> Follow(const char16_t* script, bool attachFirst) {
    ComPtr<IUnknown> writer = Begin(script);
    ComPtr<IRecording> live;
    if (attachFirst) {
      live = Attach(writer.Get());
      RecordersOf(live);  // the model and its subscriptions before the run
      EXPECT_EQ(S_OK, control_->Run());
    } else {
      RunToEnd();
      live = Attach(writer.Get());
    }
    if (attachFirst) {
      VARIANT_BOOL finished = VARIANT_FALSE;
      EXPECT_EQ(S_OK, control_->Wait(20000, &finished));
    }
    for (const auto& recorder : RecordersOf(live))
      for (const auto& channel : ChannelsOf(recorder))
        EXPECT_TRUE(WaitStatic(Source(channel, DataSourceSelect_Mixed).Get())) << ::platform::ToUtf8(NameOf(channel));
    return live;
  }
};

// Events the writer fires while the model is built are taken once each,
// whether the build's catch-up or the event handler sees them first; the
// recording's start and end are marked once.
TEST_F(LiveModelEnds, EventsAroundTheBuildAreMarkedOnceEach) {
  for (bool attachFirst : {true, false}) {
    SCOPED_TRACE(attachFirst);
    ASSERT_NO_FATAL_FAILURE(NewWriter(attachFirst ? "first.szrf" : "after.szrf"));
    ComPtr<IRecording> live = Follow(
        u"mainframe MF\nrecorder MF R\nchannel R A\nutc 2026 100 0\nmfutc MF 2026 100 0\n"
        u"thread T\nevent MF 0.1 1 e1\nevent MF 0.2 1 e2\nevent MF 0.3 1 e3\nsleep 5\nevent MF 0.4 1 e4\n"
        u"tdc MF 0\nsegment R 0 0.001\nblock R 10\nevent MF 0.5 1 e5\nfinish R\nend\n",
        attachFirst);
    std::map<std::u16string, int> seen;
    for (const auto& mark : MarksOf(RecordersOf(live).at(0)))
      if (mark.type == TimeMarkType_BookMark)
        ++seen[mark.text];
      else if (mark.type == TimeMarkType_EventMark)
        ++seen[mark.eventType == EventMark_RecordingStart ? u"start" : u"end"];
    EXPECT_EQ((std::map<std::u16string, int>{
                  {u"e1", 1}, {u"e2", 1}, {u"e3", 1}, {u"e4", 1}, {u"e5", 1}, {u"start", 1}, {u"end", 1}}),
              seen);
  }
}

// Two recorders finishing on two threads: the writer is told once that all
// finished and once that the reader closed; one statistics line.
TEST_F(LiveModelEnds, TheEndActionsRunOnce) {
  sorv::testing::DiagnosticsFolder diagnostics;
  ComPtr<IRecording> live = Follow(
      u"mainframe MF\nrecorder MF R1 serial=1\nrecorder MF R2 serial=2\nchannel R1 A\nchannel R2 B\n"
      u"utc 2026 100 0\nmfutc MF 2026 100 0\n"
      u"thread T1\ntdc MF 0\nsegment R1 0 0.001\nblock R1 100\nfinish R1\n"
      u"thread T2\nsegment R2 0 0.001\nblock R2 100\nfinish R2\n",
      true);
  ASSERT_EQ(2u, RecordersOf(live).size());
  LONG ends = -1, closes = -1;
  for (int i = 0; i < 400 && ends < 1; ++i) {
    ASSERT_EQ(S_OK, control_->GetReaderNotices(&ends, &closes));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(S_OK, control_->GetReaderNotices(&ends, &closes));
  EXPECT_EQ(1, ends);
  EXPECT_EQ(1, closes);
  int lines = 0;
  for (const auto& record : diagnostics.Records("LOG")) lines += record.place == "RecordingStats";
  EXPECT_EQ(1, lines);
}

// Writer answers as the model takes them, attached before the run (events)
// and after it (the build's catch-up): a trigger the writer gives as null is
// skipped and the model is still whole; an item whose interval the writer
// sets late is taken; discarded samples keep their numbers.
TEST_F(LiveModelEnds, ItemsAndTriggersAsTheWriterGivesThem) {
  const struct {
    bool attachFirst;
    std::vector<double> triggers;  // the null trigger only meets the catch-up
  } cases[] = {{true, {0.5, 0.7}}, {false, {0.7}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attachFirst);
    ASSERT_NO_FATAL_FAILURE(NewWriter(c.attachFirst ? "first.szrf" : "after.szrf"));
    ComPtr<IRecording> live = Follow(
        u"mainframe MF\nrecorder MF R\nchannel R A\nutc 2026 100 0\nmfutc MF 2026 100 0\nfault null GetTrigger 1\n"
        u"thread T\ntdc MF 0\nvnorm R 1 0 0 1\ntrigger MF 0.5\ntrigger MF 0.7\n"
        u"segment R 0 0\nretime R 0.001\nblock R 100\ndiscard R 10 0.01\nblock R 50\nfinish R\nend\n",
        c.attachFirst);
    const auto recorders = RecordersOf(live);
    ASSERT_EQ(1u, recorders.size());
    std::vector<double> triggerTimes;
    for (const auto& trigger : TriggersOf(recorders[0])) triggerTimes.push_back(trigger.time);
    EXPECT_EQ(c.triggers, triggerTimes);
    const auto channels = ChannelsOf(recorders[0]);
    ASSERT_EQ(1u, channels.size());
    const auto sweeps = SweepsOf(channels[0], DataSourceSelect_Continuous);
    ASSERT_EQ(1u, sweeps.size());
    EXPECT_DOUBLE_EQ(0.01, sweeps[0].start);
    EXPECT_DOUBLE_EQ(0.149, sweeps[0].end);
    EXPECT_TRUE(sweeps[0].finished) << "its recorder's finish was processed";
    const std::vector<double> raw = Samples(Source(channels[0]).Get(), DataSourceResultType_Original);
    ASSERT_EQ(140u, raw.size());
    for (int i = 0; i < 140; ++i) ASSERT_EQ(WriterPattern(1, i + 10), raw[i]) << i;
  }
}

// An item whose interval the writer gives as NaN, infinite or negative is
// left out with an assertion, whether the handler or the catch-up meets it;
// the items after it are followed as usual.
TEST_F(LiveModelEnds, ItemsOfUnusableTimingAreLeftOut) {
  int file = 0;
  for (const char16_t* interval : {u"nan", u"inf", u"-0.001"}) {
    for (bool attachFirst : {true, false}) {
      SCOPED_TRACE(::platform::ToUtf8(interval) + (attachFirst ? " first" : " after"));
      sorv::testing::DiagnosticsFolder diagnostics;
      ASSERT_NO_FATAL_FAILURE(NewWriter(("timing" + std::to_string(++file) + ".szrf").c_str()));
      const std::u16string script =
          std::u16string(u"mainframe MF\nrecorder MF R\nchannel R A\nutc 2026 100 0\nmfutc MF 2026 100 0\n"
                         u"thread T\ntdc MF 0\nvnorm R 1 0 0 1\nsegment R 0 ") +
          interval + u"\nblock R 10\nsegment R 1 0.001\nblock R 100\nfinish R\nend\n";
      ComPtr<IRecording> live = Follow(script.c_str(), attachFirst);
      const auto channels = ChannelsOf(RecordersOf(live).at(0));
      ASSERT_EQ(1u, channels.size());
      const auto sweeps = SweepsOf(channels[0], DataSourceSelect_Continuous);
      ASSERT_EQ(1u, sweeps.size());
      EXPECT_DOUBLE_EQ(1.0, sweeps[0].start);
      const std::vector<double> raw = Samples(Source(channels[0]).Get(), DataSourceResultType_Original);
      ASSERT_EQ(100u, raw.size());
      for (int i = 0; i < 100; ++i) ASSERT_EQ(WriterPattern(1, i), raw[i]) << i;
      int leftOut = 0;
      for (const auto& record : diagnostics.Records("ASSERT"))
        leftOut += record.text.find("left out") != std::string::npos;
      EXPECT_LE(1, leftOut);
    }
  }
}

// After ITearDown no writer event reaches the model, and the writer is not
// told of an end.
TEST_F(LiveModelEnds, AfterTearDownTheWriterChangesNothing) {
  ComPtr<IUnknown> writer = Begin(kTwoChannels);
  ComPtr<IRecording> live = Attach(writer.Get());
  ASSERT_TRUE(live);
  const auto channels = ChannelsOf(RecordersOf(live).at(0));
  ASSERT_EQ(2u, channels.size());
  ComPtr<ITearDown> teardown;
  ASSERT_EQ(S_OK, live.QueryInterface(&teardown));
  ASSERT_EQ(S_OK, teardown->TearDown());
  RunToEnd();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(SweepsOf(channels[0], DataSourceSelect_Continuous).empty());
  DataSourceStatus status = DataSourceStatus_Static;
  ASSERT_EQ(S_OK, Source(channels[0])->get_Status(&status));
  EXPECT_EQ(DataSourceStatus_Dynamic, status);
  LONG ends = -1, closes = -1;
  ASSERT_EQ(S_OK, control_->GetReaderNotices(&ends, &closes));
  EXPECT_EQ(0, ends);
  EXPECT_EQ(0, closes);
}

// A client that follows an alias hears of the data of its channel as the
// channel's own clients do (ranges that tile, the change to static), for an
// alias in the channel's recorder and in another one.
TEST_F(LiveModelEnds, AnAliasAnnouncesItsChannelsData) {
  const struct {
    const char* file;
    const char16_t* recorder;  // of the alias
  } cases[] = {{"same.szrf", u"R1"}, {"other.szrf", u"R2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_NO_FATAL_FAILURE(NewWriter(c.file));
    const std::u16string alias = c.recorder;
    ComPtr<IUnknown> writer = Begin(
        (u"mainframe MF\nrecorder MF R1 serial=1\nrecorder MF R2 serial=2\nchannel R1 A\nchannel " + alias +
         u" Mirror type=6\nutc 2026 100 0\nmfutc MF 2026 100 0\ndescribe " + alias +
         u" Mirror <Alias><RecorderIndex>1</RecorderIndex><ChannelIndex>1</ChannelIndex></Alias>\n"
         u"thread T\ntdc MF 0\nvnorm R1 1 0 0 1\nsegment R1 0 0.001\nblock R1 400\nprocessed R1 0.25\nsleep 20\n"
         u"block R1 600\nfinish R1\nfinish R2\nend\n")
            .c_str());
    ComPtr<IRecording> live = Attach(writer.Get());
    ASSERT_TRUE(live);
    std::map<std::u16string, ComPtr<IDataSrc>> sources;  // Mixed, of the channel and the alias
    for (const auto& recorder : RecordersOf(live))
      for (const auto& channel : ChannelsOf(recorder)) sources[NameOf(channel)] = Source(channel, DataSourceSelect_Mixed);
    ASSERT_TRUE(sources[u"A"]);
    ASSERT_TRUE(sources[u"Mirror"]);
    Ranges channelRanges, aliasRanges;
    sorv::testing::EventSink<std::reference_wrapper<Ranges>> channelSink(DIID__IDataSrcEvents, std::ref(channelRanges));
    sorv::testing::EventSink<std::reference_wrapper<Ranges>> aliasSink(DIID__IDataSrcEvents, std::ref(aliasRanges));
    const DWORD channelCookie = sorv::testing::AdviseEvents(sources[u"A"].Get(), DIID__IDataSrcEvents, &channelSink);
    const DWORD aliasCookie = sorv::testing::AdviseEvents(sources[u"Mirror"].Get(), DIID__IDataSrcEvents, &aliasSink);
    ASSERT_NE(0u, channelCookie);
    ASSERT_NE(0u, aliasCookie);
    RunToEnd();
    EXPECT_TRUE(WaitStatic(sources[u"A"].Get()));
    EXPECT_TRUE(WaitStatic(sources[u"Mirror"].Get()));
    sorv::testing::UnadviseEvents(sources[u"A"].Get(), DIID__IDataSrcEvents, channelCookie);
    sorv::testing::UnadviseEvents(sources[u"Mirror"].Get(), DIID__IDataSrcEvents, aliasCookie);
    EXPECT_TRUE(channelSink.WaitUnheld());
    EXPECT_TRUE(aliasSink.WaitUnheld());
    const auto ranges = aliasRanges.Get();
    ASSERT_LT(1u, ranges.size()) << "announced while written, not only at the end";
    EXPECT_EQ(channelRanges.Get(), ranges);
    EXPECT_DOUBLE_EQ(0.0, ranges.front().first);
    EXPECT_NEAR(0.999, ranges.back().second, 1e-9);
    for (size_t i = 1; i < ranges.size(); ++i) EXPECT_EQ(ranges[i - 1].second, ranges[i].first) << i;
  }
}

// An event channel's bits come from its description, also from a change the
// writer reports while it writes; each reads its bit of the written words.
TEST_F(LiveModelEnds, EventBitsComeFromTheDescription) {
  for (bool attachFirst : {true, false}) {
    SCOPED_TRACE(attachFirst);
    ASSERT_NO_FATAL_FAILURE(NewWriter(attachFirst ? "first.szrf" : "after.szrf"));
    ComPtr<IRecording> live = Follow(
        u"mainframe MF\nrecorder MF R\nchannel R E type=1\nutc 2026 100 0\nmfutc MF 2026 100 0\n"
        u"thread T\ndescribe R E <EventBit><StartBit>0</StartBit><Name>B0</Name></EventBit>\n"
        u"tdc MF 0\nsegment R 0 0.001\nblock R 100\n"
        u"describe R E <EventBit><StartBit>2</StartBit><Name>B2</Name></EventBit>\nblock R 100\nfinish R\nend\n",
        attachFirst);
    const auto channels = ChannelsOf(RecordersOf(live).at(0));
    std::vector<std::u16string> names;
    for (const auto& channel : channels) names.push_back(NameOf(channel));
    ASSERT_EQ((std::vector<std::u16string>{u"B0", u"B2"}), names);
    for (int bit : {0, 2}) {
      const std::vector<double> values =
          Samples(Source(channels[bit / 2], DataSourceSelect_Mixed).Get(), DataSourceResultType_Double64);
      ASSERT_EQ(200u, values.size()) << bit;
      for (int i = 0; i < 200; ++i) ASSERT_EQ((WriterPattern(1, i) >> bit) & 1, values[i]) << bit << " " << i;
    }
  }
}

}  // namespace

namespace {

using sorv::testing::TakeErrorInfo;

// A case of FollowEachKind.
struct KindCase {
  const char* file;
  const char16_t* channels;  // set-up lines after the recorder
  const char16_t* timeline;  // before the top dead centre
  std::map<std::u16string, size_t> counts;
};

class LiveModelKinds : public LiveModelEnds {
 protected:
  // Each channel's values (Mixed source, in doubles) by name.
  static std::map<std::u16string, std::vector<double>> ValuesByName(IRecording* recording) {
    std::map<std::u16string, std::vector<double>> values;
    for (const auto& recorder : RecordersOf(recording))
      for (const auto& channel : ChannelsOf(recorder))
        values[NameOf(channel)] =
            Samples(Source(channel, DataSourceSelect_Mixed).Get(), DataSourceResultType_Double64);
    return values;
  }
  // Lets the writer go (it closes its file with its last object).
  void ReleaseWriter(ComPtr<IUnknown>& writer) {
    writer = nullptr;
    control_ = nullptr;
  }
  // One followed recording per case: its channels' values (Mixed source,
  // doubles) once static, by name, and what LoadRecording reads after the
  // finish.
  void FollowEachKind(const std::vector<KindCase>& cases);
};

void LiveModelKinds::FollowEachKind(const std::vector<KindCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_NO_FATAL_FAILURE(NewWriter(c.file));
    const std::u16string script = std::u16string(u"mainframe MF\nrecorder MF R\n") + c.channels +
                                  u"utc 2026 100 0\nmfutc MF 2026 100 0\nthread T\n" + c.timeline +
                                  u"tdc MF 0\nsegment R 0 0.001\nblock R 100\nfinish R\nend\n";
    std::map<std::u16string, std::vector<double>> live;
    ComPtr<IUnknown> writer;
    {
      LONG line = -1;
      ASSERT_EQ(S_OK, control_->Load(Bstr(script.c_str()), &line)) << line;
      ASSERT_EQ(S_OK, control_->Begin(Bstr(::platform::ToUtf16(Path())), &writer));
      ComPtr<IRecording> recording = Attach(writer.Get());
      ASSERT_TRUE(recording);
      RecordersOf(recording);
      RunToEnd();
      for (const auto& recorder : RecordersOf(recording))
        for (const auto& channel : ChannelsOf(recorder))
          EXPECT_TRUE(WaitStatic(Source(channel, DataSourceSelect_Mixed).Get()));
      live = ValuesByName(recording);
    }
    std::map<std::u16string, size_t> counts;
    for (const auto& [name, values] : live) counts[name] = values.size();
    EXPECT_EQ(c.counts, counts);
    ReleaseWriter(writer);
    EXPECT_EQ(live, ValuesByName(LoadWhenLetGo().Get()));
  }
}

// Analog channels, scaled and linearized, followed while written: the live values
// are the script's samples and, after the finish, what LoadRecording reads
// from the same file.
TEST_F(LiveModelKinds, ScaledKindsReadAsTheFileLoads) {
  FollowEachKind({
      {"analog.szrf", u"channel R A\n", u"vnorm R 1 0 0 1\n", {{u"A", 100}}},
      {"scaled.szrf", u"channel R A\n", u"vnorm R 1 0 0.5 2\n", {{u"A", 100}}},
      {"linearized.szrf", u"channel R A\n", u"linearization R 7 1 0,0,40000,2\nvnorm R 1 0 0 1 lin=7\n",
       {{u"A", 100}}},
  });
}

// Timer/counter and calculated channels: as the file loads.
TEST_F(LiveModelKinds, CountedKindsReadAsTheFileLoads) {
  FollowEachKind({
      {"timer.szrf", u"channel R T type=3\nchannel R U type=4\n", u"vnorm R 1 0 0 1\nvnorm R 2 0 0 1\n",
       {{u"T", 100}, {u"U", 100}}},
      {"calculated.szrf", u"channel R C type=5\n", u"vnorm R 1 0 0 1\n", {{u"C", 100}}},
  });
}

// A harmonic analysis: its item channels (fundamental, THD, DC, amplitude
// and phase of 50 harmonics; the two of a harmonic share its number as
// name) read as the file loads.
TEST_F(LiveModelKinds, HarmonicAnalysesReadAsTheFileLoads) {
  std::map<std::u16string, size_t> counts = {{u"FundamentalFrequency", 100}, {u"THD", 100}, {u"DC", 100}};
  for (int i = 1; i <= 50; ++i) counts[::platform::ToUtf16(std::to_string(i))] = 100;
  FollowEachKind({{"harmonic.szrf", u"channel R H type=5 format=0x1B00010\n", u"vnorm R 1 0 0 1\n", counts}});
}

// Packed fields (signed, unsigned, one bit), event bits and aliases: as the
// file loads.
// A field is in the file only where its description says it is stored
// ("Storage"); the live model shows every field. A live alias finds its
// channel once it exists and reads (and turns static) through it.
TEST_F(LiveModelKinds, FieldsAndAliasesReadAsTheFileLoads) {
  FollowEachKind({
      {"packed.szrf", u"channel R P type=2\n",
       u"describe R P <LogicalChannel><Name>F0</Name><StartBit>0</StartBit><BitCount>4</BitCount>"
       u"<DataType>1</DataType><Storage>1</Storage></LogicalChannel>"
       u"<LogicalChannel><Name>F1</Name><StartBit>4</StartBit><BitCount>8</BitCount>"
       u"<DataType>2</DataType><Storage>1</Storage></LogicalChannel>"
       u"<LogicalChannel><Name>F2</Name><StartBit>3</StartBit><DataType>0</DataType><Storage>1</Storage>"
       u"</LogicalChannel>\n"
       u"vnorm R 1 0 0 1\n",
       {{u"F0", 100}, {u"F1", 100}, {u"F2", 100}}},
      {"event.szrf", u"channel R E type=1\n",
       u"describe R E <EventBit><Name>B0</Name><StartBit>0</StartBit><Storage>1</Storage></EventBit>"
       u"<EventBit><Name>B5</Name><StartBit>5</StartBit><Storage>1</Storage></EventBit>\n",
       {{u"B0", 100}, {u"B5", 100}}},
      {"alias.szrf", u"channel R A\nchannel R B type=6\n",
       u"describe R B <Alias><RecorderIndex>1</RecorderIndex><ChannelIndex>1</ChannelIndex></Alias>\nvnorm R 1 0 0 1\n",
       {{u"A", 100}, {u"B", 100}}},
  });
}

// A live channel drops its sources without data when asked (the
// framework's CheckDataSources): analog channels by their sweep lists, bit
// channels by the readers the recorder gives; the Mixed source keeps the
// data. The recording is made in this process to reach its channels.
TEST_F(LiveModelKinds, ChannelsDropTheirSourcesWithoutData) {
  ComPtr<IUnknown> writer =
      Begin(u"mainframe MF\nrecorder MF R\nchannel R A\nchannel R E type=1\nutc 2026 100 0\nmfutc MF 2026 100 0\n"
            u"thread T\ndescribe R E <EventBit><Name>B1</Name><StartBit>1</StartBit></EventBit>\n"
            u"tdc MF 0\nvnorm R 1 0 0 1\nsegment R 0 0.001\nblock R 100\nfinish R\nend\n");
  RunToEnd();
  ComPtr<IRWRecording> source;
  ASSERT_EQ(S_OK, writer.QueryInterface(&source));
  sorv::szrf::SZRFRWRecordingObject* object = nullptr;
  ASSERT_EQ(S_OK, sorv::szrf::SZRFRWRecordingObject::CreateInstance(&object));
  ComPtr<sorv::szrf::SZRFRWRecordingObject> made(object);
  ASSERT_EQ(S_OK, made->Attach(source.Get()));
  ComPtr<IRecording> live;
  ASSERT_EQ(S_OK, made->QueryInterface(IID_IRecording, reinterpret_cast<void**>(&live)));
  const auto channels = ChannelsOf(RecordersOf(live).at(0));
  ASSERT_EQ(2u, channels.size());
  for (const auto& channel : channels) {
    SCOPED_TRACE(::platform::ToUtf8(NameOf(channel)));
    ASSERT_TRUE(WaitStatic(Source(channel, DataSourceSelect_Mixed).Get()));
    auto* base = static_cast<sorv::model::DataChannelBase*>(channel.Get());
    EXPECT_EQ(DataSourceSelect_Continuous, base->CheckDataSources());
    EXPECT_TRUE(Source(channel, DataSourceSelect_Continuous));
    EXPECT_FALSE(Source(channel, DataSourceSelect_Sweeps));
    ComPtr<IDataSrc> mixed = Source(channel, DataSourceSelect_Mixed);
    ASSERT_TRUE(mixed);
    EXPECT_EQ(100u, Samples(mixed.Get(), DataSourceResultType_Double64).size());
  }
  ComPtr<ITearDown> teardown;
  ASSERT_EQ(S_OK, live.QueryInterface(&teardown));
  EXPECT_EQ(S_OK, teardown->TearDown());
}

// The voice and video marks live in the writer's file: a later attach shows
// those an earlier one made and adds its own beside them.
TEST_F(LiveModelKinds, VoiceMarksOfAnEarlierAttachStay) {
  ComPtr<IUnknown> writer = Begin(kTwoChannels);
  RunToEnd();
  for (int attach = 1; attach <= 2; ++attach) {
    SCOPED_TRACE(attach);
    ComPtr<IRecording> live = Attach(writer.Get());
    ASSERT_TRUE(live);
    ComPtr<IVoiceMarks> voices = sorv::testing::VoiceMarksOf(live);
    ASSERT_TRUE(voices);
    EXPECT_EQ(attach - 1, sorv::testing::MarkCount(voices));
    ComPtr<IVoiceMark> added;
    ASSERT_EQ(S_OK, voices->Add(0.1 * attach, 8000, 16, 1, &added));
    EXPECT_EQ(S_OK, added->Append(sorv::testing::Int16Vector({1, 2, 3})));
    EXPECT_EQ(attach, sorv::testing::MarkCount(voices));
  }
}

// A sweep is discarded on request while the writer allows it; one the
// writer keeps answers 0x8100401C. The writer never finishes here, so the
// host ends following with ITearDown: until then the subscriptions keep the
// recording (and the writer's objects) alive.
TEST_F(LiveModelKinds, DiscardingASweep) {
  const struct {
    const char* file;
    const char16_t* options;  // of the sweep
    HRESULT expected;
  } cases[] = {
      {"free.szrf", u"", S_OK},
      {"kept.szrf", u" keep=1", ResultError_DiscardNotAllowed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_NO_FATAL_FAILURE(NewWriter(c.file));
    ComPtr<IUnknown> writer =
        Begin((std::u16string(u"mainframe MF\nrecorder MF R\nchannel R A\nutc 2026 100 0\nmfutc MF 2026 100 0\n"
                              u"thread T\ntdc MF 0\nvnorm R 1 0 0 1\nsweep R 0 0.001 0") +
               c.options + u"\nblock R 100 sweep\nprocessed R 1\nsleep 10000\n")
                  .c_str());
    ComPtr<IRecording> live = Attach(writer.Get());
    ASSERT_TRUE(live);
    const auto channels = ChannelsOf(RecordersOf(live).at(0));
    ASSERT_EQ(1u, channels.size());
    ASSERT_EQ(S_OK, control_->Run());
    ComPtr<IDataSrc> source = Source(channels[0], DataSourceSelect_Sweeps);
    ComPtr<IDataSweeps> sweeps;
    LONG count = 0;
    for (int i = 0; i < 2000 && count == 0; ++i) {
      sweeps = nullptr;
      if (source) source->get_Sweeps(&sweeps);
      if (sweeps) sweeps->get_Count(&count);
      if (count == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(1, count);
    ComPtr<IDataSweep> sweep;
    ASSERT_EQ(S_OK, sweeps->get_Item(Variant(1L), &sweep));
    VARIANT_BOOL finished = VARIANT_TRUE;
    EXPECT_EQ(S_OK, sweep->get_Finished(&finished));
    EXPECT_EQ(VARIANT_FALSE, finished) << "the writer still writes it";
    ComPtr<IDiscardable> discardable;
    ASSERT_EQ(S_OK, sweep.QueryInterface(&discardable));
    EXPECT_EQ(c.expected, discardable->Discard());
    if (FAILED(c.expected)) {
      EXPECT_TRUE(TakeErrorInfo().present);
    }
    EXPECT_EQ(S_OK, control_->Stop());
    ComPtr<ITearDown> teardown;
    ASSERT_EQ(S_OK, live.QueryInterface(&teardown));
    EXPECT_EQ(S_OK, teardown->TearDown());
  }
}

// Samples the writer discards from a sweep's start keep their numbers;
// the rest reads as written, live and from the file.
TEST_F(LiveModelKinds, WriterDiscardsFromASweep) {
  for (int discarded : {30, 100}) {
    SCOPED_TRACE(discarded);
    ASSERT_NO_FATAL_FAILURE(NewWriter(("discard" + std::to_string(discarded) + ".szrf").c_str()));
    // The discard time is the first held sample's.
    const std::string count = std::to_string(discarded), time = std::to_string(discarded * 0.001);
    ComPtr<IUnknown> writer;
    std::vector<double> live;
    {
      ComPtr<IRecording> recording =
          Follow((u"mainframe MF\nrecorder MF R\nchannel R A\nutc 2026 100 0\nmfutc MF 2026 100 0\n"
                  u"thread T\ntdc MF 0\nvnorm R 1 0 0 1\nsweep R 0 0.001 0\nblock R 100 sweep\ndiscard R " +
                  ::platform::ToUtf16(count) + u" " + ::platform::ToUtf16(time) + u" sweep\nendsweep R\nfinish R\nend\n")
                     .c_str(),
                 true);
      const auto recorders = RecordersOf(recording);
      ASSERT_EQ(1u, recorders.size());
      const auto channels = ChannelsOf(recorders[0]);
      ASSERT_EQ(1u, channels.size());
      live = Samples(Source(channels[0], DataSourceSelect_Sweeps).Get(), DataSourceResultType_Original);
    }
    ASSERT_EQ(static_cast<size_t>(100 - discarded), live.size());
    for (int i = 0; i + discarded < 100; ++i) ASSERT_EQ(Pattern(1, i + discarded), live[i]) << i;
    ReleaseWriter(writer);
    const auto storedRecorders = RecordersOf(LoadWhenLetGo());
    ASSERT_EQ(1u, storedRecorders.size());
    // The file's model leaves out a channel without data.
    const auto stored = ChannelsOf(storedRecorders[0]);
    ASSERT_EQ(live.empty() ? 0u : 1u, stored.size());
    if (stored.empty()) continue;
    EXPECT_EQ(live, Samples(Source(stored[0], DataSourceSelect_Sweeps).Get(), DataSourceResultType_Original));
  }
}

// A recording let go after ITearDown, or with DeleteOnRelease, gives every
// writer object back; DeleteOnRelease also asks the writer to discard and
// removes the file.
class LiveModelRelease : public LiveModelKinds {
 protected:
  // writerFirst: the client lets the writer go before the recording.
  void ReleaseAndCheck(bool deleteOnRelease, bool writerFirst = false) {
    // Counts the writer objects of the process while the test's writer comes and goes.
    control_ = nullptr;
    ComPtr<IRWScriptControl> counter;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_RWFileWriter, nullptr, CLSCTX_ALL, IID_IRWScriptControl,
                                     reinterpret_cast<void**>(&counter)));
    ComPtr<IRWCallLog> log;
    ASSERT_EQ(S_OK, counter.QueryInterface(&log));
    LONG before = -1;
    ASSERT_EQ(S_OK, counter->GetLiveObjectCount(&before));
    ASSERT_NO_FATAL_FAILURE(
        NewWriter(deleteOnRelease ? (writerFirst ? "deleted-writer-first.szrf" : "deleted.szrf") : "kept.szrf"));
    ASSERT_EQ(S_OK, log->ClearCallLog());
    {
      ComPtr<IUnknown> writer = Begin(kTwoChannels);
      ComPtr<IRecording> live = Attach(writer.Get());
      ASSERT_TRUE(live);
      ASSERT_EQ(2u, ChannelsOf(RecordersOf(live).at(0)).size());
      if (deleteOnRelease) {
        EXPECT_EQ(S_OK, live->DeleteOnRelease());
      } else {
        ComPtr<ITearDown> teardown;
        ASSERT_EQ(S_OK, live.QueryInterface(&teardown));
        EXPECT_EQ(S_OK, teardown->TearDown());
      }
      RunToEnd();
      if (writerFirst) writer = nullptr;
    }
    control_ = nullptr;
    EXPECT_EQ(before, WaitForObjectCount(counter.Get(), before));
    Bstr calls;
    ASSERT_EQ(S_OK, log->GetCallLog(&calls));
    const bool discarded = std::u16string(calls.m_str ? calls.m_str : u"").find(u"RequestDiscard(0x80000000)") !=
                           std::u16string::npos;
    EXPECT_EQ(deleteOnRelease, discarded);
    // The recording goes with the worker's last event of it.
    bool present = true;
    for (int i = 0; i < 2000 && present; ++i) {
      std::FILE* file = std::fopen(Path().c_str(), "rb");
      present = file != nullptr;
      if (file) std::fclose(file);
      if (!deleteOnRelease) break;
      if (present) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(deleteOnRelease, !present);
  }
};

TEST_F(LiveModelRelease, TearDownGivesTheWriterBack) { ReleaseAndCheck(false); }

// The file goes once the recording and the writer both let it go, in either
// order (the recording lets every writer object go at its release).
TEST_F(LiveModelRelease, DeleteOnReleaseRemovesTheFile) {
  for (bool writerFirst : {false, true}) {
    SCOPED_TRACE(writerFirst);
    ReleaseAndCheck(true, writerFirst);
  }
}

// A client's event handler that holds the worker inside its first call
// until opened, so that the events behind it stay pending.
class Gate {
 public:
  void operator()(DISPID, const DISPPARAMS&) {
    std::unique_lock<std::mutex> guard(gateLock_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait_for(guard, std::chrono::seconds(20), [&] { return open_; });
  }
  bool WaitEntered() {
    std::unique_lock<std::mutex> guard(gateLock_);
    return changed_.wait_for(guard, std::chrono::seconds(20), [&] { return entered_; });
  }
  void Open() {
    std::lock_guard<std::mutex> guard(gateLock_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex gateLock_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
};

// The loader library may not be let go while the worker holds events of a
// recording the client already released; once they ran and every object
// went, it may.
TEST_F(LiveModelRelease, TheLibraryStaysWhileEventsArePending) {
  HMODULE module = LoadLibraryW(::platform::ToUtf16(sorv::testing::BinFolder() + "/libsorvSZRFLoader.so").c_str());
  ASSERT_NE(nullptr, module);
  auto canUnload = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllCanUnloadNow"));
  ASSERT_NE(nullptr, canUnload);
  // Outlives the source that calls it (freed once every object went).
  Gate gate;
  auto* sink = new sorv::testing::EventSink<std::reference_wrapper<Gate>>(DIID__IDataSrcEvents, std::ref(gate));
  ComPtr<IUnknown> writer = Begin(kTwoChannels);
  {
    ComPtr<IRecording> live = Attach(writer.Get());
    ASSERT_TRUE(live);
    const auto channels = ChannelsOf(RecordersOf(live).at(0));
    ASSERT_EQ(2u, channels.size());
    ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(S_OK, Source(channels[0], DataSourceSelect_Mixed).QueryInterface(&container));
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(S_OK, container->FindConnectionPoint(DIID__IDataSrcEvents, &point));
    DWORD cookie = 0;
    ASSERT_EQ(S_OK, point->Advise(sink, &cookie));
    ASSERT_NO_FATAL_FAILURE(RunToEnd());
    ASSERT_TRUE(gate.WaitEntered());
  }
  // Only the worker's events hold the model now (the writer finished).
  loader_ = nullptr;
  EXPECT_EQ(S_FALSE, canUnload());
  gate.Open();
  HRESULT hr = S_FALSE;
  for (int i = 0; i < 2000 && hr != S_OK; ++i) {
    hr = canUnload();
    if (hr != S_OK) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(S_OK, hr);
  if (hr == S_OK) delete sink;
  FreeLibrary(module);
}

// Recording information that does not parse fails the attach with the
// parser's code and its position.
TEST_F(LiveModelKinds, UnparseableRecordingInformationNamesItsPosition) {
  ComPtr<IUnknown> writer = Begin(u"fault badinfo on\nmainframe MF\nrecorder MF R\nchannel R A\n");
  ASSERT_TRUE(writer);
  ComPtr<IRecording> recording;
  const HRESULT hr = loader_->LoadRecordingFromInterface(writer.Get(), &recording);
  EXPECT_TRUE(FAILED(hr));
  EXPECT_NE(E_FAIL, hr);
  EXPECT_FALSE(recording);
  const auto info = TakeErrorInfo();
  ASSERT_TRUE(info.present);
  EXPECT_NE(std::u16string::npos, info.description.find(u"RecordingInfo (line 3, column")) << ::platform::ToUtf8(info.description);
}

}  // namespace// A writer whose type library is not registered cannot be followed: the
// attach answers TYPE_E_LIBNOTREGISTERED with error info, makes no
// recording, holds no reference of the writer's and leaves no writer object
// alive once the client lets the writer go.
TEST_F(LiveModelKinds, AWriterWithoutItsRegisteredLibraryIsNotFollowed) {
  // Registered again whatever the test's outcome: the suite's other tests
  // follow writers.
  struct Reregister {
    ~Reregister() { EXPECT_EQ(0, sorv::testing::RunRegsvr({"/s", sorv::testing::BinFolder() + "/libSZRFRecordingWriter.so"}).exitCode); }
  } reregister;
  // Counts the writer objects of the process while the test's writer comes and goes.
  control_ = nullptr;
  ComPtr<IRWScriptControl> counter;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_RWFileWriter, nullptr, CLSCTX_ALL, IID_IRWScriptControl,
                                   reinterpret_cast<void**>(&counter)));
  LONG before = -1;
  ASSERT_EQ(S_OK, counter->GetLiveObjectCount(&before));
  ASSERT_NO_FATAL_FAILURE(NewWriter("unregistered.szrf"));
  for (SYSKIND kind : {SYS_WIN32, SYS_WIN64}) {
    UnRegisterTypeLib(LIBID_SZRFRecordingWriter, 1, 0, 0, kind);
    UnRegisterTypeLibForUser(LIBID_SZRFRecordingWriter, 1, 0, 0, kind);
  }
  {
    ComPtr<ITypeLib> library;
    ASSERT_TRUE(FAILED(LoadRegTypeLib(LIBID_SZRFRecordingWriter, 1, 0, 0, &library)));
  }
  {
    ComPtr<IUnknown> writer = Begin(u"mainframe MF\nrecorder MF R\nchannel R A\nthread T\nevent MF 0.1 1 e1\n");
    ASSERT_TRUE(writer);
    const ULONG references = References(writer.Get());
    ComPtr<IRecording> recording;
    EXPECT_EQ(TYPE_E_LIBNOTREGISTERED, loader_->LoadRecordingFromInterface(writer.Get(), &recording));
    EXPECT_FALSE(recording);
    const auto info = TakeErrorInfo();
    EXPECT_TRUE(info.present);
    EXPECT_FALSE(info.description.empty());
    EXPECT_EQ(references, References(writer.Get()));
    // The writer runs on with no reader to tell.
    RunToEnd();
  }
  control_ = nullptr;
  EXPECT_EQ(before, WaitForObjectCount(counter.Get(), before));
}


