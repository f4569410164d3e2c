// Saves where threads meet (run under ThreadSanitizer, label "threads"):
// saves of 2 and 7 groups whose progress two client threads poll, to the
// end or aborted by the client; a save while another thread reads the
// source.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/files.h"
#include "platform/utf.h"
#include "save_test_support.h"

namespace sorv::legacy::testing {
namespace {

using sorv::testing::ZrfDescription;

constexpr double kVoid = std::bit_cast<double>(0x7FFFFFFFFFFFFFFFull);

ZrfDescription Groups(int n) {
  ZrfDescription r = sorv::testing::MinimalZrf();
  const auto channel = r.groups[0].channels[0];
  r.groups.clear();
  for (int g = 1; g <= n; ++g) {
    sorv::testing::ZrfGroupDescription group;
    group.number = g;
    group.factor = 500;
    group.channels = {channel, channel};
    group.channels[1].number = 2;
    group.hnorms = {{0.0, 0.001, 3000}, {10.0, 0.001, 2000}};
    for (int32_t length : {3000, 2000}) {
      std::vector<int16_t> values;
      for (int32_t f = 0; f < 2 * length; ++f) values.push_back(static_cast<int16_t>(f * g % 20000));
      group.frames.push_back(values);
    }
    r.groups.push_back(group);
  }
  return r;
}

class LegacySaveThreads : public LegacySaveTest {};

TEST_F(LegacySaveThreads, SavesPolledFromTwoThreadsToTheEndOrAborted) {
  struct Case {
    int groups;
    bool abort;
  };
  for (const Case& c : {Case{2, false}, Case{7, false}, Case{2, true}, Case{7, true}}) {
    SCOPED_TRACE(c.groups);
    SCOPED_TRACE(c.abort);
    ComPtr<IRecording> source = Open(WriteCompound(Groups(c.groups), "g" + std::to_string(c.groups) + ".zrf"));
    const std::string out = dir_.File("out.zrf");
    ComPtr<ISaveRecordingProgress> progress;
    ASSERT_EQ(S_OK, Start(out, AllChannels(source), kVoid, kVoid, 0, &progress));
    std::atomic<bool> done{false};
    std::thread poller([&] {
      while (!done.load()) {
        LONG value = 0;
        progress->get_Completion(&value);
        progress->get_EstimatedSize(&value);
        progress->get_BytesProcessed(&value);
        progress->get_EstimatedTimeLeft(&value);
        progress->get_ErrorCode(&value);
      }
    });
    if (c.abort) progress->Abort();
    SaveOutcome outcome;
    WaitForEnd(progress, &outcome);
    done.store(true);
    poller.join();
    EXPECT_EQ(LONG(zelSRS_Ready), outcome.last());
    EXPECT_EQ(!c.abort, std::filesystem::exists(out));
    if (!c.abort) {
      ComPtr<IRecording> saved = Open(out);
      EXPECT_EQ(Describe(source), Describe(saved));
    }
    std::filesystem::remove(out);
  }
}

TEST_F(LegacySaveThreads, ASaveWhileAnotherThreadReadsTheSource) {
  ComPtr<IRecording> source = Open(WriteCompound(Groups(2), "source.zrf"));
  const std::string expected = Describe(source);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) EXPECT_EQ(expected, Describe(source));
  });
  const SaveOutcome outcome = Save(dir_.File("out.zrf"), AllChannels(source), kVoid, kVoid);
  done.store(true);
  reader.join();
  ASSERT_EQ(LONG(zelSRS_Ready), outcome.last());
  ComPtr<IRecording> saved = Open(dir_.File("out.zrf"));
  EXPECT_EQ(expected, Describe(saved));
}

}  // namespace
}  // namespace sorv::legacy::testing
