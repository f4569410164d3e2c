// The model where threads meet (run under ThreadSanitizer): concurrent first
// requests build the loader's recorders, the channels, the channel list and
// the time-marks source once; a live-style writer replaces sources, grows
// sweeps, merges triggers and announces data while clients read; marks move
// while others are added.
#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "test_recording.h"

namespace {

using namespace sorv::model;
using namespace sorv::model::test;

// Not a multiple of the three recorders in the first test: i % 3 sends three threads to each of
// the first two and two to the third.
constexpr int kThreads = 8;

// Runs body(i) on kThreads threads released together.
template <class Body>
void RunTogether(Body body) {
  // The latch opens once all kThreads have arrived. Without it the first thread could finish
  // before the last one starts, and the calls would hardly overlap.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      body(i);
    });
  // The bodies use the caller's locals by reference, so no thread may outlive this call.
  for (std::thread& thread : threads) thread.join();
}

// TEST_F takes the suite name from the fixture's name, so the alias gives these tests their own.
typedef CountedModelTest ModelThreads;

TEST_F(ModelThreads, ConcurrentFirstRequestsBuildOnce) {
  ComPtr<TestRecordingObject> recording = MakeRecording();
  // Filled by the build callback without a lock. That holds as long as the build runs once, and
  // the vector is read again after all threads are joined.
  std::vector<TestRecorder*> recorders;
  TestRecording* r = recording;
  // Captures the plain pointer: a ComPtr inside a callback that the recording itself stores would
  // be a reference cycle and keep it alive.
  recording->onBuildRecorders = [r, &recorders] {
    for (LONG i = 1; i <= 3; ++i) {
      TestRecorder* recorder = AddRecorder(r, u"R", 1, i);
      // A second stage of building: the channels are made by the recorder's own callback, not
      // together with the recorder.
      recorder->onBuildChannels = [recorder] {
        AddChannel(recorder, 1, u"c1");
        AddChannel(recorder, 2, u"c2");
      };
      recorders.push_back(recorder);
    }
  };
  // Each thread writes just its own slot, so no lock is needed. The pointers are kept after their
  // references are released and serve as addresses to compare, never to call.
  std::vector<IDataChannels*> lists(kThreads);
  std::vector<IDataSrc*> timeMarks(kThreads);
  RunTogether([&](int i) {
    ComPtr<IDataRecorders> all;
    // A failed ASSERT leaves this thread's body alone; the other threads run on.
    ASSERT_EQ(S_OK, recording->get_Recorders(&all));
    LONG count = 0;
    all->get_Count(&count);
    EXPECT_EQ(3, count);
    ComPtr<IDataRecorder> recorder;
    // Several threads ask for the same recorder while others build its neighbours.
    ASSERT_EQ(S_OK, all->get_Item(Variant(1 + i % 3), &recorder));
    ComPtr<IDataChannels> channels;
    ASSERT_EQ(S_OK, recorder->get_Channels(&channels));
    ComPtr<IDataChannel> channel;
    ASSERT_EQ(S_OK, channels->get_Item(Variant(u"c2"), &channel));
    Bstr name;
    channel->get_Name(&name);
    EXPECT_EQ(u"c2", name.View());
    ComPtr<IDataChannels> list;
    ASSERT_EQ(S_OK, recording->get_Channels(&list));
    lists[i] = list.Get();
    ComPtr<IDataSrc> source;
    ASSERT_EQ(S_OK, recorder->get_DataSource(DataSourceSelect_Timemarks, &source));
    timeMarks[i] = source.Get();
  });
  EXPECT_EQ(1, recording->recorderBuilds.load());
  for (TestRecorder* recorder : recorders) {
    // Several threads asked each recorder for its first channels and time-marks source, and one
    // build of each must have served them.
    EXPECT_EQ(1, recorder->channelBuilds.load());
    EXPECT_EQ(1, recorder->timeMarksSourcesMade.load());
  }
  // Equal addresses collapse in the set, so size 1 means that every thread got the same list.
  EXPECT_EQ(1u, std::set<IDataChannels*>(lists.begin(), lists.end()).size()) << "one channel list";
  ComPtr<IDataChannels> list;
  recording->get_Channels(&list);
  LONG count = 0;
  list->get_Count(&count);
  // Three recorders with two channels each.
  EXPECT_EQ(6, count);
  EXPECT_EQ(3u, std::set<IDataSrc*>(timeMarks.begin(), timeMarks.end()).size()) << "one source per recorder";
}

TEST_F(ModelThreads, ALiveWriterChangesTheModelWhileClientsRead) {
  SampleRecording sample = BuildSampleRecording();
  TestRecorder* recorder = sample.a;
  TestChannel* channel = sample.a1;
  AddSource(channel, DataSourceSelect_Sweeps);
  // Starts with one sample; the writer raises its count to 2000 while readers search the sweeps.
  TestSweep* growing = AddSweep(recorder, DataSourceSelect_Sweeps, 0.0, 0.1, 1);
  sample.b->SetSlaveDelay(0.001);  // A's reports merge with B's
  constexpr int kSteps = 200;
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int step = 1; step <= kSteps; ++step) {
      growing->SetSampleCount(step * 10);
      // Over 200 steps this replaces the source 10 times, and the next line adds 8 sweeps.
      if (step % 20 == 0) AddSource(channel, DataSourceSelect_Sweeps);
      if (step % 25 == 0) AddSweep(recorder, DataSourceSelect_Sweeps, step * 10.0, 0.1, 5);
      sample.b->AddTrigger(step, TriggerSource_Manual, u"B", step, step);
      // 0.0001 after B's report of the same step and so within the delay of 0.001, which makes the
      // two one trigger. Successive steps lie a whole 1.0 apart and stay separate.
      recorder->AddTrigger(step + 0.0001, TriggerSource_External, u"A", step + 0.0001, step);
      recorder->NotifyDataAdded(DataSourceSelect_Sweeps, step - 1.0, step, -1);
    }
    // The status changes while the readers may still be running; the flag that ends their loops
    // drops after it.
    channel->SetStatus(DataSourceStatus_Static);
    writing = false;
  });
  RunTogether([&](int i) {
    EventSink sink;
    bool advised = false;
    while (writing) {
      // The reference keeps this source alive through the pass even when the writer puts another
      // in its place.
      ComPtr<IDataSrc> source;
      ASSERT_EQ(S_OK, channel->get_DataSource(DataSourceSelect_Mixed, &source));
      // Even-numbered threads listen for events and odd ones just read, so announcements meet
      // both. A failed Advise is tried again on the next pass.
      if (source && !advised && i % 2 == 0) {
        DWORD cookie = 0;
        advised = SUCCEEDED(sink.Advise(source, &cookie));
      }
      if (source) {
        Bstr name;
        source->get_Name(&name);
        ComPtr<IDataSweeps> sweeps;
        source->get_Sweeps(&sweeps);
        ComPtr<IDataSweep> found;
        if (sweeps) sweeps->FindFirstEndingAfter(5.0, &found);
      }
      ComPtr<ITimeMark> trigger;
      sample.recording->GetTriggers()->ItemAtTimeOf(3.0, static_cast<TimeMarkType>(TimeMarkType_Trigger | TimeMarkType_TriggerAnnotation), &trigger);
      LONG count = 0;
      sample.recording->GetTriggers()->get_Count(&count);
    }
  });
  // Joined before the checks below, so they look at a model that no longer changes.
  writer.join();
  // Every collection holding the merged triggers stands in time order.
  for (DataTimeMarksBase* triggers : {static_cast<DataTimeMarksBase*>(sample.recording->GetTriggers()),
                                      static_cast<DataTimeMarksBase*>(recorder->GetTriggerCollection()),
                                      static_cast<DataTimeMarksBase*>(sample.b->GetTriggerCollection())}) {
    // Marks are numbered from 1, so the first pair is 1 and 2. Equal times are allowed.
    for (long n = 2; n <= triggers->GetCount(); ++n)
      EXPECT_LE(triggers->GetMark(n - 1)->GetTime(), triggers->GetMark(n)->GetTime());
  }
  // 400 reports were made, two for each step, and 200 triggers remain.
  EXPECT_EQ(kSteps, sample.recording->GetTriggers()->GetCount());
}

TEST_F(ModelThreads, MarksMoveWhileOthersAreAdded) {
  ComPtr<TestRecordingObject> recording = MakeRecording();
  ComPtr<IVideoMark> moving;
  recording->GetVideoMarks()->AddVideoMark(0.0, &moving);
  RunTogether([&](int i) {
    for (int k = 0; k < 50; ++k) {
      if (i == 0) {
        // Jumps back and forth, 0.5, 37.5, 74.5, 11.5 and so on, so the mark keeps changing its
        // place among those being added.
        moving->put_MarkerTime((k * 37) % 100 + 0.5);
      } else {
        ComPtr<IVideoMark> added;
        // Thread i starts at 12.5 * i and rises by 1, so the threads' ranges overlap and the
        // additions fall between marks that already stand.
        recording->GetVideoMarks()->AddVideoMark(i * 100.0 / kThreads + k, &added);
        // Seven threads add bookmarks at the same 50 times, so this collection takes in many equal
        // keys.
        recording->AddBookMark(k, u"b");
      }
    }
  });
  DataVideoMarksBase* marks = recording->GetVideoMarks();
  for (long n = 2; n <= marks->GetCount(); ++n)
    EXPECT_LE(marks->GetMark(n - 1)->GetTime(), marks->GetMark(n)->GetTime());
}

}  // namespace
