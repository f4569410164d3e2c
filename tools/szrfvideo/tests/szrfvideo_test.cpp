// szrfvideo as a user runs it: a child process that finds the ".szrf"
// source filter in a registry written by regsvr and pulls a recording's
// video, or a video mark's, into a file; its exit codes.
#include <gtest/gtest.h>

#include <array>
#include <fstream>

#include "testing/bytes.h"
#include "testing/child_process.h"
#include "testing/szrf_fixture.h"

namespace {

using namespace sorv::testing;

class Szrfvideo : public SzrfToolTest {
 protected:
  ChildResult Run(std::vector<std::string> arguments) { return RunTool("szrfvideo", std::move(arguments)); }
};

TEST_F(Szrfvideo, PullsTheVideoAndAVideoMarkIntoFiles) {
  std::vector<uint8_t> clip(70000);
  for (size_t i = 0; i < clip.size(); ++i) clip[i] = static_cast<uint8_t>(i * 31 + 5);
  std::array<uint8_t, 24> properties{};
  properties[0] = 2;  // VideoMarkFormat_Mpg
  SzrfTree tree = BuildSzrfTree(MinimalRecording());
  tree.SetStream(".VoiceVideo/.VoiceVideo",
                 Utf16Text(u"<Items><Item DataType=\"1\" Time=\"0.5\" Name=\"Video01\"/></Items>"));
  tree.SetStream(".VoiceVideo/Video01", clip, 0x45444956, properties);
  const std::string path = dir_.File("clip.szrf");
  tree.Write(path);
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"--sync"}, std::vector<std::string>{"--mark", "1"}}) {
    std::vector<std::string> arguments = {path, dir_.File("out.bin")};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    const ChildResult result = Run(arguments);
    ASSERT_EQ(0, result.exitCode) << result.err;
    EXPECT_NE(std::string::npos, result.out.find("length: 70000 bytes")) << result.out;
    // Loaded by name the filter keeps its default subtype; a mark's format
    // names it.
    EXPECT_NE(std::string::npos, result.out.find(extra.size() == 2 ? "Stream/MPEG1Video" : "Stream/Avi"))
        << result.out;
    EXPECT_EQ(clip, FileBytes(dir_.File("out.bin")));
  }
}

TEST_F(Szrfvideo, ExitCodesSayWhatWentWrong) {
  const std::string plain = dir_.File("plain.szrf");
  WriteSzrf(plain, MinimalRecording());
  const struct {
    std::vector<std::string> arguments;
    int exitCode;
  } cases[] = {
      {{}, 1},
      {{"--help"}, 0},
      {{plain}, 1},
      {{plain, dir_.File("o"), "--mark", "0"}, 1},
      {{dir_.File("missing.szrf"), dir_.File("o")}, 2},
      {{plain, dir_.File("o"), "--mark", "3"}, 4},
      {{plain, dir_.File("o")}, 5},
  };
  for (const auto& c : cases) {
    const ChildResult result = Run(c.arguments);
    EXPECT_EQ(c.exitCode, result.exitCode) << (c.arguments.empty() ? "" : c.arguments[0]) << "\n" << result.err;
  }
}

}  // namespace
