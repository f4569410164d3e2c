// SZRF recordings where threads meet: the lazy build of mainframes and
// recorders, the one-time start and end marks, and reads of one channel.
// Mended: the build ran unguarded and its collection was visible before it
// was filled, so a second thread saw a partial or doubled model.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/atl.h"
#include "platform/com.h"
#include "testing/com_threads.h"
#include "testing/szrf_fixture.h"

namespace {

using namespace sorv::testing;
using ATL::ComPtr;

using SzrfThreads = SzrfLoaderTest;

TEST_F(SzrfThreads, RecordersAskedAtOnceAreBuiltOnceAndWhole) {
  for (int round = 0; round < 5; ++round) {
    ComPtr<IRecording> recording = Load(Write(TypicalRecording(), "threads" + std::to_string(round) + ".szrf"));
    ASSERT_TRUE(recording);
    std::vector<IDataRecorders*> seen(4, nullptr);
    std::vector<std::vector<size_t>> channels(4);
    OnComThreads(4, [&](int i) {
      ComPtr<IDataRecorders> recorders;
      if (FAILED(recording->get_Recorders(&recorders)) || !recorders) return;
      seen[i] = recorders;
      for (const auto& recorder : RecordersOf(recording)) channels[i].push_back(ChannelsOf(recorder).size());
    });
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(seen[0], seen[i]);
      EXPECT_EQ((std::vector<size_t>{2, 1}), channels[i]) << i;
    }
  }
}

TEST_F(SzrfThreads, StartAndEndMarksAreAddedOnce) {
  ComPtr<IRecording> recording = Load(Write(TypicalRecording()));
  const auto recorders = RecordersOf(recording);
  ASSERT_EQ(2u, recorders.size());
  std::vector<int> starts(4, 0);
  OnComThreads(4, [&](int i) {
    for (const MarkSeen& mark : MarksOf(recorders[static_cast<size_t>(i) % 2]))
      starts[i] += mark.type == TimeMarkType_EventMark && mark.eventType == EventMark_RecordingStart;
  });
  for (int count : starts) EXPECT_EQ(1, count);
}

// A sweep whose trigger names a channel is named while the recorder builds
// its channels under its own lock, which looks the recorder up in the
// recording's collection; releasing the recording must not take those two
// locks the other way round (the collection's, then a recorder's).
// ThreadSanitizer reports the inversion even when one thread shows both.
TEST_F(SzrfThreads, ChannelTriggersAreNamedAndReleasedInOneLockOrder) {
  SzrfRecording layout = TypicalRecording();
  SzrfRecorder& recorder = layout.mainframes[0].recorders[0];
  ASSERT_FALSE(recorder.sweeps.empty());
  recorder.sweeps[0].trigger.source = 7;
  recorder.sweeps[0].trigger.channel = 0x00010002;  // recorder 1, channel 2: "Torque"
  layout.mainframes[0].triggers.clear();
  for (int round = 0; round < 2; ++round) {
    ComPtr<IRecording> recording = Load(Write(layout, "named" + std::to_string(round) + ".szrf"));
    ASSERT_TRUE(recording);
    std::vector<std::u16string> names(2);
    OnComThreads(2, [&](int i) {
      const auto recorders = RecordersOf(recording);
      if (recorders.empty()) return;
      for (const TriggerSeen& trigger : TriggersOf(recorders[0]))
        if (trigger.source == 7) names[i] = trigger.name;
    });
    recording = nullptr;
    for (const std::u16string& name : names) EXPECT_EQ(u"Torque", name);
  }
}

TEST_F(SzrfThreads, OneChannelReadFromSeveralThreads) {
  ComPtr<IRecording> recording = Load(Write(TypicalRecording()));
  const auto channel = ChannelsOf(RecordersOf(recording)[0])[1];
  const std::vector<double> expected = SamplesOf(channel, DataSourceSelect_Mixed, 0, 10);
  ASSERT_EQ(1700u, expected.size());
  std::vector<std::vector<double>> read(4);
  OnComThreads(4, [&](int i) { read[i] = SamplesOf(channel, DataSourceSelect_Mixed, 0, 10); });
  for (const auto& samples : read) EXPECT_EQ(expected, samples);
}

}  // namespace
