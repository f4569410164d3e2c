// What the tools and the fuzz target get of the legacy library: recinfo
// opens a file no loader takes through ZrfLoader and prints its tree and
// CSV, and resamples its channels; the committed fuzz seeds are what the builder writes, and each opens
// and walks.
#include <gtest/gtest.h>

#include "legacy_test_support.h"
#include "testing/bytes.h"
#include "testing/child_process.h"
#include "testing/zrf_fuzz_input.h"

namespace sorv::legacy::testing {
namespace {

using sorv::testing::ChildResult;
using sorv::testing::RunTool;

// Builds small recordings, writes them to files and runs recinfo on them as a child process,
// comparing exit codes and printed text. The seed test works in process instead: it turns seed
// bytes into a compound file, opens it and walks it. Each test writes the files it needs, so their
// order does not matter.
class ZrfTools : public LegacyTest {};

TEST_F(ZrfTools, RecinfoPrintsALegacyRecording) {
  const std::string path = WriteCompound(sorv::testing::TypicalZrf(100), "typical.zrf");
  ChildResult result = RunTool("recinfo", {path});
  ASSERT_EQ(0, result.exitCode) << result.err;
  // Each text must occur somewhere in the output, leading spaces included; the order of the lines
  // is not tested.
  for (const char* line :
       {"legacy recording: typical", "  UTC start: year 2021, day 45, 36000.5 s", "  comment: typical",
        "    norm set 2: from 3 s, 1000 Hz, 100 samples", "    channel 1: Speed [km/h]",
        "      scaling from 1 s: 5 + raw x 0.02", "    channel 3: event bits: 1 BitA", "  marker at 0.5 s",
        "  bookmark at 3.5 s: later", "  trigger at 1 s: source 3, T1",
        "  voice mark at 3.1 s: 2 channel(s), 22050 Hz, 16 bits, 50 samples"})
    EXPECT_NE(std::string::npos, result.out.find(line)) << line << "\n" << result.out;

  const std::string minimal = WriteCompound(sorv::testing::MinimalZrf(), "minimal.zrf");
  // Both ends of the range count: at a step of 0.001 s, 0.002 to 0.004 gives three rows.
  result = RunTool("recinfo", {minimal, "--data", "Ch1", "--from", "0.002", "--to", "0.004"});
  ASSERT_EQ(0, result.exitCode) << result.err;
  EXPECT_EQ("time,Ch1 [V]\n0.002,1\n0.003,1.5\n0.004,2\n", result.out);
  // Each row covers five samples: the first holds 0 to 2 V, the second, from 0.005 s, 2.5 to 4.5
  // V.
  result = RunTool("recinfo", {minimal, "--data", "1/Ch1", "--reduce", "5"});
  ASSERT_EQ(0, result.exitCode) << result.err;
  EXPECT_EQ("time,1/Ch1 [V] max,1/Ch1 [V] min\n0,2,0\n0.005,4.5,2.5\n", result.out);
  result = RunTool("recinfo", {minimal, "--data", "2/Ch1"});
  EXPECT_EQ(5, result.exitCode) << result.out;
}

TEST_F(ZrfTools, RecinfoResamplesLegacyChannels) {
  const std::string minimal = WriteCompound(sorv::testing::MinimalZrf(), "minimal.zrf");
  // 0.0025 s lies halfway between the samples 1 and 1.5, so 1.25 shows linear interpolation. Both
  // spellings of the channel must give the same column.
  ChildResult result = RunTool("recinfo", {minimal, "--resample", "0.0025", "--from", "0", "--to", "0.005", "Ch1",
                                           "1/Ch1"});
  ASSERT_EQ(0, result.exitCode) << result.err;
  EXPECT_EQ("time,Ch1 [V],1/Ch1 [V]\n0,0,0\n0.0025,1.25,1.25\n0.005,2.5,2.5\n", result.out);
  // Without a range: the group's; past its last sample one frame of it.
  result = RunTool("recinfo", {minimal, "--resample", "0.004", "Ch1"});
  ASSERT_EQ(0, result.exitCode) << result.err;
  EXPECT_EQ("time,Ch1 [V]\n0,0\n0.004,2\n0.008,4\n", result.out);
  struct Row {
    std::vector<std::string> arguments;
    int exitCode;
  };
  // Exit code 1 stands for unusable arguments (a zero step, no channel, no option, two modes at
  // once), 5 for a channel the recording does not have.
  const Row rows[] = {
      {{"--resample", "0", "Ch1"}, 1},     {{"--resample", "0.1"}, 1},        {{"Ch1"}, 1},
      {{"--resample", "0.1", "2/Ch1"}, 5}, {{"--resample", "0.1", "--data", "Ch1", "Ch1"}, 1},
  };
  for (const Row& row : rows) {
    std::vector<std::string> arguments = {minimal};
    arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
    EXPECT_EQ(row.exitCode, RunTool("recinfo", arguments).exitCode) << row.arguments.back();
  }
}

TEST_F(ZrfTools, TheCommittedFuzzSeedsAreWhatTheBuilderWritesAndTheyOpen) {
  const std::string folder = std::string(SORV_SOURCE_DIR) + "/fuzz/seeds/zrf_load/";
  for (const auto& [name, bytes] : sorv::testing::ZrfFuzzSeeds()) {
    SCOPED_TRACE(name);
    // A change to the builder fails here until the committed seeds are written anew.
    EXPECT_EQ(bytes, sorv::testing::FileBytes(folder + name));
    const std::string path = dir_.File(name + ".zrf");
    // A seed is fuzz input, not a recording: it has to become a tree and then a compound file
    // before the loader can open it.
    sorv::testing::WriteFileBytes(
        path, sorv::testing::BuildCompoundFile(sorv::testing::ZrfTreeFromFuzzInput(bytes.data(), bytes.size())));
    ComPtr<IRecording> recording;
    EXPECT_EQ(S_OK, TryOpen(path, std::addressof(recording)));
    WalkRecording(recording);
  }
}

}  // namespace
}  // namespace sorv::legacy::testing
