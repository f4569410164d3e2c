// recinfo as a user runs it: a child process that finds the loaders in a
// registry written by regsvr and prints a recording's tree or CSV, with its
// exit codes.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testing/bytes.h"
#include "testing/child_process.h"
#include "testing/foreign_builder.h"
#include "testing/regsvr.h"
#include "testing/qrf_builder.h"
#include "testing/szrf_fixture.h"
#include "testing/szrf_stream_bytes.h"
#include "testing/zrf_builder.h"
#include "testing/szrf_timestamped_fixture.h"

namespace {

using namespace sorv::testing;

// A run of recinfo: its arguments, the exit code it must end with and a text
// its standard error must hold.
struct ExitCase {
  std::vector<std::string> arguments;
  int exitCode;
  const char* says;
};

void ExpectExits(const std::vector<ExitCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.empty() ? "(none)" : c.arguments.back());
    const ChildResult result = RunTool("recinfo", c.arguments);
    EXPECT_EQ(c.exitCode, result.exitCode) << result.out << result.err;
    EXPECT_NE(std::string::npos, result.err.find(c.says)) << result.err;
  }
}

class Recinfo : public SzrfToolTest {
 protected:
  ChildResult Run(std::vector<std::string> arguments) { return RunTool("recinfo", std::move(arguments)); }
};

TEST_F(Recinfo, PrintsTheTreeOfARecording) {
  const std::string path = dir_.File("typical.szrf");
  WriteSzrf(path, TypicalRecording());
  const ChildResult result = Run({path});
  ASSERT_EQ(0, result.exitCode) << result.err;
  for (const char* line : {"Recording: typical", "Start: 2023-04-10 01:00:00.500 UTC",
                           "  Gain = 1.5 dB  (group Sensor)", "Groups: Engine, Climate",
                           "  1. Engine 1 kHz (physical Fast), group Engine, x unit s", "      Torque [Nm]",
                           "        continuous: 1000 Hz, 0 .. 2.499 s, 2 fragments",
                           "        sweeps: 1000 Hz, 5 .. 5.199 s, 1 sweep", "      5.1 s  trigger  source 1",
                           "  1.2 s  event  type 5: Channel: Torque", "  0.5 s  bookmark  Start of test"})
    EXPECT_NE(std::string::npos, result.out.find(line)) << line << "\n" << result.out;
}

TEST_F(Recinfo, PrintsSamplesAsCsv) {
  const std::string path = dir_.File("minimal.szrf");
  WriteSzrf(path, MinimalRecording());
  ChildResult result = Run({path, "--data", "Voltage", "--from", "0.002", "--to", "0.004"});
  ASSERT_EQ(0, result.exitCode) << result.err;
  EXPECT_EQ("time,Voltage [V]\n0.002,1\n0.003,1.5\n0.004,2\n", result.out);
  result = Run({path, "--data", "Recorder A/Voltage", "--reduce", "5"});
  ASSERT_EQ(0, result.exitCode) << result.err;
  EXPECT_EQ("time,Voltage [V] max,Voltage [V] min\n0,2,0\n0.005,4.5,2.5\n", result.out);
}

// A scaling record that names a characteristic prints linearized values.
TEST_F(Recinfo, PrintsLinearizedSamples) {
  const struct {
    const char* what;
    SzrfLinearization characteristic;
    const char* csv;
  } cases[] = {{"polynomial 1 + 2x + x^2", {7, 1, {1, 2, 1}}, "0.002,4\n0.003,6.25\n0.004,9\n"},
               {"segments", {7, 2, {0, 2, 10, 0, 2, 3, 1, 18}}, "0.002,10\n0.003,15\n0.004,20\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SzrfRecording recording = MinimalRecording();
    recording.mainframes[0].recorders[0].vnorms[0].linearization = 7;
    recording.mainframes[0].recorders[0].linearizations = {c.characteristic};
    const std::string path = dir_.File("linearized.szrf");
    WriteSzrf(path, recording);
    const ChildResult result = Run({path, "--data", "Voltage", "--from", "0.002", "--to", "0.004"});
    ASSERT_EQ(0, result.exitCode) << result.err;
    EXPECT_EQ(std::string("time,Voltage [V]\n") + c.csv, result.out);
  }
}

// Timestamped values print evenly spaced: a calculated channel with
// resample type 33 interpolates between its records (of two records with
// the same time the later counts); a harmonic field repeats the last record.
TEST_F(Recinfo, PrintsTimestampedValues) {
  const std::string path = dir_.File("timestamped.szrf");
  TimestampedRecordingTree().Write(path);
  const struct {
    const char* channel;
    const char* csv;
  } cases[] = {
      {"Power", "time,Power\n0,1.5\n0.001,2\n0.002,3.5\n0.003,1\n0.004,-1.5\n0.005,-4\n"},
      {"DC", "time,DC [DCUnits]\n0,16\n0.001,1016\n0.002,2016\n0.003,3016\n0.004,4016\n0.005,4016\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    const ChildResult result = Run({path, "--data", c.channel, "--from", "0", "--to", "0.005"});
    ASSERT_EQ(0, result.exitCode) << result.err;
    EXPECT_EQ(c.csv, result.out);
  }
}

TEST_F(Recinfo, ExitCodesSayWhatWentWrong) {
  const std::string recording = dir_.File("minimal.szrf");
  WriteSzrf(recording, MinimalRecording());
  const std::string text = dir_.File("text.szrf");
  std::ofstream(text) << "not a recording";
  const std::vector<ExitCase> cases = {
      {{"--help"}, 0, ""},
      {{}, 1, "usage: recinfo"},
      {{recording, "--reduce", "0"}, 1, "usage: recinfo"},
      {{recording, "--bogus"}, 1, "usage: recinfo"},
      {{dir_.File("missing.szrf")}, 2, "file not found"},
      {{text}, 3, "no registered loader can read"},
      {{dir_.path()}, 3, "no registered loader can read"},
      {{recording, "--data", "Nope"}, 5, "no channel Nope"},
      {{recording, "--data", "Voltage", "--from", "5", "--to", "6"}, 5, "has no data"},
  };
  ExpectExits(cases);
}

}  // namespace

// Event bits and packed fields print like any channel: one value per sample.
TEST_F(Recinfo, PrintsBitsAndFieldsAsCsv) {
  const std::string path = dir_.File("data.szrf");
  DataRecordingTree().Write(path);
  auto word = [](int channel, int i) { return static_cast<int16_t>((i * 40503 + channel * 977 + 1) >> 3); };
  const struct {
    const char* channel;
    int (*value)(int16_t);
    int physical;
  } cases[] = {{"E7", [](int16_t w) { return (w >> 7) & 1; }, 3},
               {"U", [](int16_t w) { return w & 15; }, 4},
               {"F", [](int16_t w) { return (w >> 8) & 1; }, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    ChildResult result = Run({path, "--data", c.channel, "--from", "0", "--to", "0.004"});
    ASSERT_EQ(0, result.exitCode) << result.err;
    std::string expected;
    for (int i = 0; i <= 4; ++i)
      expected += (i == 0 ? "0" : "0.00" + std::to_string(i)) + "," + std::to_string(c.value(word(c.physical, i))) + "\n";
    ASSERT_NE(std::string::npos, result.out.find('\n'));
    EXPECT_EQ(expected, result.out.substr(result.out.find('\n') + 1));
  }
}

namespace {

// recinfo --save, with the QRF loader and the recording writer registered
// beside the SZRF servers.
class RecinfoSave : public SzrfToolTest {
 protected:
  static void SetUpTestSuite() {
    SzrfToolTest::SetUpTestSuite();
    for (const char* library : {"libJssDriver.so", "libQRFLoader.so", "libSZRFRecordingWriter.so"})
      ASSERT_EQ(0, RunRegsvr({"/s", BinFolder() + "/" + library}).exitCode);
  }
  ChildResult Run(std::vector<std::string> arguments) { return RunTool("recinfo", std::move(arguments)); }
};

// A QRF recording (copied through the writer) and an SZRF recording (its own
// saver) saved whole, by sweep and by area; each copy prints as a recording.
TEST_F(RecinfoSave, SavesAndTheCopyPrints) {
  const std::string qrf = dir_.File("typical.qrf"), szrf = dir_.File("typical.szrf");
  TypicalQrf().Write(qrf);
  WriteSzrf(szrf, TypicalRecording());
  const struct {
    std::string source;
    std::vector<std::string> options;
    const char* prints;
  } cases[] = {
      {qrf, {}, "        continuous: 1000 Hz, 0 .. 9.999 s, 1 fragment"},
      {qrf, {"--area", "1", "2", "--data-type", "continuous", "--single-file"},
       "        continuous: 1000 Hz, 1 .. 2 s, 1 fragment"},
      {szrf, {"--sweep", "1", "--data-type", "sweeps"}, "        sweeps: 1000 Hz, 5 .. 5.199 s, 1 sweep"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string target = dir_.File("copy" + std::to_string(n++) + ".szrf");
    std::vector<std::string> arguments = {c.source, "--save", target};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    ChildResult result = Run(arguments);
    ASSERT_EQ(0, result.exitCode) << result.err;
    EXPECT_NE(std::string::npos, result.err.find("saved 100%")) << result.err;
    result = Run({target});
    ASSERT_EQ(0, result.exitCode) << result.err;
    EXPECT_NE(std::string::npos, result.out.find(c.prints)) << result.out;
  }
}

TEST_F(RecinfoSave, ExitCodesOfSaving) {
  const std::string qrf = dir_.File("typical.qrf");
  TypicalQrf().Write(qrf);
  const std::vector<ExitCase> cases = {
      {{qrf, "--save"}, 1, "usage: recinfo"},
      {{qrf, "--save", "x.szrf", "--data-type", "all"}, 1, "usage: recinfo"},
      {{qrf, "--save", "x.szrf", "--sweep", "0"}, 1, "usage: recinfo"},
      {{qrf, "--save", "x.szrf", "--data", "Ch1"}, 1, "usage: recinfo"},
      {{qrf, "--save", "x.szrf", "--sweep", "1", "--area", "0", "1"}, 1, "usage: recinfo"},
      {{qrf, "--save", qrf}, 6, "0x80070057"},
      {{qrf, "--save", dir_.File("no/such/folder/x.szrf")}, 6, "failed: 0x"},
  };
  ExpectExits(cases);
}

}  // namespace

namespace {

// recinfo --follow: the writer stand-in runs a script in recinfo's process
// while recinfo follows the recording through the SZRF Loader.
using RecinfoFollow = RecinfoSave;

// Two recorders written on two threads: each channel's data ranges tile
// its samples, sweeps, time marks and the static sources are announced, the
// end comes once, and the tree and the finished file show what was written.
TEST_F(RecinfoFollow, PrintsEachAnnouncementThenTheTree) {
  const std::string script = dir_.File("follow.txt"), file = dir_.File("live.szrf");
  std::ofstream(script) << "mainframe MF\n"
                           "recorder MF R1 serial=1\nrecorder MF R2 serial=2\n"
                           "channel R1 A unit=V\nchannel R2 C\n"
                           "utc 2026 100 3600\nmfutc MF 2026 100 3600\n"
                           "thread T1\ntdc MF 0\nvnorm R1 1 0 0 1\nsegment R1 0 0.001\nblock R1 200\n"
                           "processed R1 0.2\ntrigger MF 0.15\nsweep R1 0.15 0.001 0.15\nblock R1 100 sweep\n"
                           "endsweep R1\nevent MF 0.18 1 \"a mark\"\nsleep 20\nblock R1 200\nfinish R1\n"
                           "thread T2\nvnorm R2 1 0 0 1\nsegment R2 0 0.01\nblock R2 30\nsleep 20\nblock R2 20\n"
                           "finish R2\n";
  const ChildResult result = Run({"--follow", script, file});
  ASSERT_EQ(0, result.exitCode) << result.out << result.err;
  // Each channel's ranges in order: they tile its data.
  std::map<std::string, std::vector<std::pair<double, double>>> ranges;
  std::istringstream lines(result.out);
  std::string line;
  int ends = 0;
  while (std::getline(lines, line)) {
    ends += line == "end";
    char name[64] = {};
    double from = 0, to = 0;
    if (std::sscanf(line.c_str(), "data %63[^:]: %lf .. %lf s", name, &from, &to) == 3) ranges[name].push_back({from, to});
  }
  EXPECT_EQ(1, ends) << result.out;
  const std::map<std::string, double> lastTimes = {{"R1/A", 0.399}, {"R2/C", 0.49}};
  for (const auto& [channel, last] : lastTimes) {
    SCOPED_TRACE(channel);
    const auto& tiles = ranges[channel];
    ASSERT_FALSE(tiles.empty()) << result.out;
    EXPECT_EQ(0.0, tiles.front().first);
    EXPECT_NEAR(last, tiles.back().second, 1e-9);
    for (size_t i = 1; i < tiles.size(); ++i) EXPECT_EQ(tiles[i - 1].second, tiles[i].first) << i;
  }
  for (const char* expected : {"following ", "sweeps R1/A", "marks R1: 0.15 .. ", "marks R1: 0.18 .. 0.18 s",
                               "static R1/A", "static R2/C", "Recording: live",
                               "        continuous: 1000 Hz, 0 .. 0.399 s, 1 fragment",
                               "        sweeps: 1000 Hz, 0.15 .. 0.249 s, 1 sweep", "  0.18 s  bookmark  a mark"})
    EXPECT_NE(std::string::npos, result.out.find(expected)) << expected << "\n" << result.out;
  // The finished file, as any recording.
  const ChildResult stored = Run({file});
  ASSERT_EQ(0, stored.exitCode) << stored.err;
  EXPECT_NE(std::string::npos, stored.out.find("        continuous: 100 Hz, 0 .. 0.49 s, 1 fragment")) << stored.out;
}

// Ctrl-C while the writer still writes: following ends (ITearDown), the
// script stops, and the tree shows what was followed.
TEST_F(RecinfoFollow, CtrlCEndsFollowing) {
  const std::string script = dir_.File("long.txt"), file = dir_.File("long.szrf");
  std::ofstream(script) << "mainframe MF\nrecorder MF R\nchannel R A\nutc 2026 100 0\nmfutc MF 2026 100 0\n"
                           "thread T\ntdc MF 0\nvnorm R 1 0 0 1\nsegment R 0 0.001\nblock R 100\n"
                           "processed R 0.099\nsleep 10000\nfinish R\n";
  const ChildResult result = RunToolSignalled("recinfo", {"--follow", script, file}, "data R/A", SIGINT);
  ASSERT_EQ(0, result.exitCode) << result.out << result.err;
  for (const char* expected : {"data R/A: 0 .. 0.099 s", "interrupted: following ended", "Recording: long"})
    EXPECT_NE(std::string::npos, result.out.find(expected)) << expected << "\n" << result.out;
  EXPECT_EQ(std::string::npos, result.out.find("\nend\n")) << result.out;
}

TEST_F(RecinfoFollow, ExitCodesOfFollowing) {
  // A script refused at load, and one whose set-up fails as it writes.
  const std::string bad = dir_.File("bad.txt"), failing = dir_.File("failing.txt"), file = dir_.File("x.szrf");
  std::ofstream(bad) << "thread T\nwait NEVER\n";
  std::ofstream(failing) << "mainframe MF\nrecorder NOSUCH R\n";
  const std::vector<ExitCase> cases = {
      {{"--follow", bad}, 1, "usage: recinfo"},
      {{"--follow", bad, file, "--data", "A"}, 1, "usage: recinfo"},
      {{"--follow", dir_.File("missing.txt"), file}, 2, "file not found"},
      {{"--follow", bad, file}, 1, "line 2"},
      {{"--follow", failing, file}, 4, "line 2: recorder"},
  };
  ExpectExits(cases);
}

}  // namespace

namespace {

// recinfo over ZRF files and the foreign formats, with the legacy library
// registered beside the SZRF servers (their loaders are in the SZRF Loader's
// library; the stand-in reader libraries lie beside it).
class RecinfoForeign : public SzrfToolTest {
 protected:
  static void SetUpTestSuite() {
    SzrfToolTest::SetUpTestSuite();
    ASSERT_EQ(0, RunRegsvr({"/s", BinFolder() + "/libsorvLegacyRecording.so"}).exitCode);
  }
  ChildResult Run(std::vector<std::string> arguments) { return RunTool("recinfo", std::move(arguments)); }
};

// Each foreign format (ZRF and Kavor files known by extension, the others
// by their first word) prints its tree, samples and display layout; the
// ZRF file goes through the ZRF Loader, and with --legacy through the
// legacy library as before.
TEST_F(RecinfoForeign, PrintsForeignAndZrfRecordings) {
  const struct {
    uint32_t magic;
    const char* name;
  } files[] = {{kBastorMagic, "bastor.dat"}, {kOrbelMagic, "orbel.dat"}, {kSulvaneMagic, "sulvane.dat"},
               {kKavorMagic, "kavor.Sig"}};
  std::string csv = "time,Temp_1 [C]\n";
  for (int32_t f = 0; f <= 2; ++f) {
    char line[64];
    std::snprintf(line, sizeof line, "%.10g,%.10g\n", f * 0.001, 1.0 + ForeignTypicalSample(0, 1, f) * 0.5);
    csv += line;
  }
  for (const auto& file : files) {
    SCOPED_TRACE(file.name);
    const std::string path = dir_.File(file.name);
    WriteFileBytes(path, BuildForeignFile(TypicalForeign(file.magic, 100)));
    ChildResult result = Run({path});
    ASSERT_EQ(0, result.exitCode) << result.err;
    for (const char* line : {"Comment: typical", "Groups: Group1", "  1. Recorder1", "  2. Recorder2", "      Temp_1 [C]",
                             "      Door", "  0.1 s  bookmark  start"})
      EXPECT_NE(std::string::npos, result.out.find(line)) << line << "\n" << result.out;
    result = Run({path, "--data", "Recorder1/Temp_1", "--from", "0", "--to", "0.002"});
    ASSERT_EQ(0, result.exitCode) << result.err;
    EXPECT_EQ(csv, result.out);
    result = Run({path, "--layout"});
    ASSERT_EQ(0, result.exitCode) << result.err;
    EXPECT_NE(std::string::npos, result.out.find("<SourcePath>Active.Group1.Recorder1.Temp_1</SourcePath>"))
        << result.out;
  }

  const std::string zrf = dir_.File("typical.zrf");
  WriteZrfCompoundFile(TypicalZrf(100), zrf);
  ChildResult result = Run({zrf});
  ASSERT_EQ(0, result.exitCode) << result.err;
  EXPECT_NE(std::string::npos, result.out.find("  1. Recorder1")) << result.out;
  EXPECT_NE(std::string::npos, result.out.find("      Speed [km/h]")) << result.out;
  result = Run({zrf, "--legacy"});
  ASSERT_EQ(0, result.exitCode) << result.err;
  EXPECT_NE(std::string::npos, result.out.find("legacy recording: typical")) << result.out;
  ExpectExits({{{zrf, "--layout", "--legacy"}, 1, "usage"}});
}

}  // namespace
