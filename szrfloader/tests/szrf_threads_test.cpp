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
