// recinfo --save for legacy recordings, run as a child process: a range of
// chosen channels saved and printed status by status, and a save whose
// writes fail part-way (a file-size limit on the child): the error with its
// HRESULT and exit code 6, no new file, the old one intact.
#include <gtest/gtest.h>

#include <filesystem>

#include "legacy_test_support.h"
#include "testing/bytes.h"
#include "testing/child_process.h"

namespace sorv::legacy::testing {
namespace {

using sorv::testing::ChildResult;
using sorv::testing::RunTool;

class ZrfSaveTools : public LegacyTest {};

TEST_F(ZrfSaveTools, RecinfoSavesARangeOfChosenChannels) {
  const std::string source = WriteCompound(sorv::testing::TypicalZrf(), "typical.zrf");
  const std::string out = dir_.File("part.zrf");
  ChildResult result =
      RunTool("recinfo", {source, "--save", out, "--from", "0.5", "--to", "1.5", "--channels", "1/Speed,Temp"});
  ASSERT_EQ(0, result.exitCode) << result.err;
  for (const char* line : {"ready 100%\n", "saved "})
    EXPECT_NE(std::string::npos, result.out.find(line)) << line << "\n" << result.out;
  ComPtr<IRecording> saved = Open(out);
  ComPtr<IChannelGroups> groups;
  saved->get_ChannelGroups(&groups);
  EXPECT_EQ(2, CountOf(groups.Get()));
  LONG length = 0;
  double start = 0;
  HNormAt(GroupAt(saved, 1), 1)->get_Length(&length);
  HNormAt(GroupAt(saved, 1), 1)->get_StartTime(&start);
  EXPECT_EQ(1001, length);
  EXPECT_EQ(0.5, start);
  EXPECT_EQ(u"Temp", NameOf(ChannelAt(GroupAt(saved, 2), 1)));
  // Arguments and channels it refuses.
  EXPECT_EQ(1, RunTool("recinfo", {source, "--save"}).exitCode);
  EXPECT_EQ(5, RunTool("recinfo", {source, "--save", out, "--channels", "Nothing"}).exitCode);
  result = RunTool("recinfo", {source, "--save", source});
  EXPECT_EQ(6, result.exitCode);
  EXPECT_NE(std::string::npos, result.err.find("failed: 0x80070057")) << result.err;
}

TEST_F(ZrfSaveTools, AWriteFailingPartWayKeepsTheOldFile) {
  const std::string source = WriteCompound(sorv::testing::TypicalZrf(40000), "big.zrf");
  const std::string out = dir_.File("out.zrf");
  sorv::testing::WriteFileText(out, "old");
  // Writes past 64 KB fail with EFBIG (the signal ignored).
  const std::string command =
      "trap '' XFSZ; ulimit -f 128; exec \"" + sorv::testing::BinFolder() + "/recinfo\" \"" + source +
      "\" --save \"" + out + "\"";
  const ChildResult result = sorv::testing::RunProgram("/bin/sh", {"-c", command});
  EXPECT_EQ(6, result.exitCode) << result.out << result.err;
  EXPECT_NE(std::string::npos, result.err.find("saving " + out + " failed: 0x")) << result.err;
  EXPECT_EQ("old", sorv::testing::FileText(out));
  EXPECT_FALSE(std::filesystem::exists(out + ".saving"));
}

}  // namespace
}  // namespace sorv::legacy::testing
