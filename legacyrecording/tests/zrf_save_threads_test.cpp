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

// Both tests save on one thread while a second uses an object the save depends on: the progress in
// one, the source recording in the other. The second thread loops until an atomic flag is set once
// the save has ended, and is joined before the results are checked. A finished file is then
// reopened and its description compared with the source's.
class LegacySaveThreads : public LegacySaveTest {};

TEST_F(LegacySaveThreads, SavesPolledFromTwoThreadsToTheEndOrAborted) {
  struct Case {
    int groups;
    bool abort;
  };
  for (const Case& c : {Case{2, false}, Case{7, false}, Case{2, true}, Case{7, true}}) {
    SCOPED_TRACE(c.groups);
    SCOPED_TRACE(c.abort);
    ComPtr<IRecording> source = Open(WriteCompound(ManyGroups(c.groups, 3000, 2, 2), "g" + std::to_string(c.groups) + ".zrf"));
    const std::string out = dir_.File("out.zrf");
    ComPtr<ISaveRecordingProgress> progress;
    ASSERT_EQ(S_OK, Start(out, AllChannels(source), kWhole, kWhole, 0, &progress));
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
    // An aborted save is also expected to end with zelSRS_Ready, so only the presence of the file
    // tells the two outcomes apart.
    EXPECT_EQ(LONG(zelSRS_Ready), outcome.last());
    EXPECT_EQ(!c.abort, std::filesystem::exists(out));
    if (!c.abort) {
      ComPtr<IRecording> saved = Open(out);
      EXPECT_EQ(Describe(source), Describe(saved));
    }
    // The cases share this name, so a file left here would make the next aborted case find one.
    std::filesystem::remove(out);
  }
}

TEST_F(LegacySaveThreads, ASaveWhileAnotherThreadReadsTheSource) {
  ComPtr<IRecording> source = Open(WriteCompound(ManyGroups(2, 3000, 2, 2), "source.zrf"));
  const std::string expected = Describe(source);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) EXPECT_EQ(expected, Describe(source));
  });
  const SaveOutcome outcome = Save(dir_.File("out.zrf"), AllChannels(source), kWhole, kWhole);
  // Stopping and joining come before ASSERT_EQ, which returns on failure: destroying a thread that
  // is still joinable would terminate the process.
  done.store(true);
  reader.join();
  ASSERT_EQ(LONG(zelSRS_Ready), outcome.last());
  ComPtr<IRecording> saved = Open(dir_.File("out.zrf"));
  EXPECT_EQ(expected, Describe(saved));
}

}  // namespace
}  // namespace sorv::legacy::testing
