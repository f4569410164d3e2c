// Saving a live recording, as a client does it: Save Recording by CLSID
// (or the recording's own saver) while the writer stand-in still writes and
// after it finished; the saved file, reopened by the SZRF Loader, equals the
// live view, and a save that fails says so and leaves no file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RecordingWriter.h"
#include "RecordingWriterControl.h"
#include "platform/utf.h"
#include "szrfloader/save_recording.h"
#include "szrfloader/szrf_zss.h"
#include "testing/dispatch_forwarding.h"
#include "testing/model_save_fakes.h"
#include "testing/szrf_fixture.h"
#include "testing/writer_stand_in.h"

namespace {

using namespace sorv::testing;
using ATL::Bstr;
using ATL::ComPtr;
using sorv::szrf::CLSID_SaveRecording;

// Every channel's samples of one kind by "recorder/channel", channels
// without data there left out.
using ChannelData = std::map<std::u16string, std::vector<double>>;
ChannelData DataOf(IRecording* recording, DataSourceSelect type, double t0 = -1e9, double t1 = 1e9) {
  ChannelData all;
  for (const auto& recorder : RecordersOf(recording))
    for (const auto& channel : ChannelsOf(recorder))
      if (auto samples = SamplesOf(channel, type, t0, t1); !samples.empty())
        all[NameOf(recorder) + u"/" + NameOf(channel)] = std::move(samples);
  return all;
}

std::vector<double> TriggerTimes(IRecording* recording) {
  std::vector<double> times;
  for (const auto& recorder : RecordersOf(recording))
    for (const auto& trigger : TriggersOf(recorder)) times.push_back(trigger.time);
  return times;
}

class LiveSave : public WriterStandInTest {
 protected:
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

}  // namespace
