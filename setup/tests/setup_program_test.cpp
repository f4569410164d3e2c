// SetupSZRFReader run as a new user runs it: a child process, copied with
// its msi.dll into a folder of stand-in packages, against the stand-in
// msiexec of the system folder (the build's), in a registry of its own, on
// the real clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "setup_fixture.h"
#include "testing/bytes.h"
#include "testing/child_process.h"
#include "testing/scoped_environment.h"
#include "testing/szrf_builder.h"

namespace sorv::setup::testing {
namespace {

namespace fs = std::filesystem;
using sorv::testing::BinFolder;
using sorv::testing::ChildResult;
using sorv::testing::RunProgram;
using sorv::testing::ScopedEnvironment;

// The deliverables both packages carry, and the servers among them.
const char* const kFiles[] = {"sorvRecordingInterface.olb", "libsorvStructuredStorage.so", "libsorvSZRFLoader.so",
                              "libsorvHostMessages.so",    "libsorvLib32.so",             "libsorvErrorMsg.so",
                              "libsorvSZRFLoader.de.so",   "libplatform.so"};
// Bare names, where Deliverables turns those of kFiles into full paths; each name here must also
// stand in kFiles to be installed.
const char* const kServers[] = {"sorvRecordingInterface.olb", "libsorvStructuredStorage.so", "libsorvSZRFLoader.so",
                                "libsorvHostMessages.so"};

// Each test gets a fresh folder, registry and pair of environment settings. The order of the
// members matters: diagnostics_ takes its path from setup_, so setup_ has to be constructed first.
class SetupProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program as it is shipped: beside its msi.dll and the platform.
    for (const char* file : {"SetupSZRFReader", "libmsi.so", "libplatform.so"})
      fs::copy_file(BinFolder() + "/" + file, setup_.Folder() + "/" + file);
  }

  ChildResult Run(const std::vector<std::string>& arguments) {
    return RunProgram(setup_.Folder() + "/SetupSZRFReader", arguments);
  }

  PackageSpec Deliverables() const {
    PackageSpec spec;
    for (const char* file : kFiles) spec.files.push_back(BinFolder() + "/" + file);
    for (const char* server : kServers) spec.servers.push_back(server);
    return spec;
  }

  // The output holds every frame drawn, so the search runs from the end; without a dialog the
  // result is empty.
  static std::string LastFrame(const std::string& output) {
    const size_t last = output.rfind("== Setup SZRF Reader ==\n");
    return last == std::string::npos ? std::string() : output.substr(last);
  }

  SetupFolder setup_;
  ScopedEnvironment system_{"SORV_SYSTEM_DIR", BinFolder()};
  ScopedEnvironment diagnostics_{"SORV_DIAGNOSTICS_DIR", setup_.Temp("diagnostics")};
};

// The dry run prints what the real run does; the real run installs the
// build's servers, and recinfo loads a recording through them.
TEST_F(SetupProgram, InstallsTheServersThatRecinfoThenUses) {
  ScopedEnvironment bits("SORV_WINDOWS_BITS", "64");
  setup_.WritePackage(false, Deliverables());
  setup_.WritePackage(true, Deliverables());
  // The 32-bit command stands first because the log is compared as an ordered list further down.
  const std::vector<std::string> expected = {setup_.ExpectedCommandLine(false, false),
                                             setup_.ExpectedCommandLine(true, false)};

  // The dry run has to come before the real one: it is checked by an empty log, and the real run
  // adds two lines.
  const ChildResult dry = Run({"--dry-run"});
  ASSERT_EQ(0, dry.exitCode) << dry.out << dry.err;
  // The newline in the pattern ties the match to the end of the line, so a command with something
  // extra after it would not pass.
  for (const std::string& line : expected) EXPECT_NE(std::string::npos, dry.out.find("would run:    " + line + "\n"));
  EXPECT_NE(std::string::npos, dry.out.find("product code: {18075001-6464-44FD-BABF-916B1C6F7162}"));
  EXPECT_TRUE(setup_.MsiexecLog().empty()) << "a dry run starts nothing";

  const ChildResult run = Run({});
  ASSERT_EQ(0, run.exitCode) << run.out << run.err;
  EXPECT_EQ(
      "== Setup SZRF Reader ==\n"
      "  [ OK ] Checking Windows Version\n"
      "  [ OK ] Installing 32 bits SZRF Reader\n"
      "  [ OK ] Installing 64 bits SZRF Reader\n",
      LastFrame(run.out));
  EXPECT_EQ(expected, setup_.MsiexecLog());

  // Installed per user (no /q); a second dry run finds both installed.
  const std::string classes = sorv::testing::FileText(setup_.Registry() + "/HKCU.reg");
  // The path looked for is that of the installed copy under installed/64, not that of the build's
  // own file, so this also shows which copy was registered.
  EXPECT_NE(std::string::npos, classes.find(setup_.Temp("installed/64/libsorvSZRFLoader.so")));
  const ChildResult again = Run({"--dry-run"});
  // Counts the matches, one for each package. Moving on by one character after a match keeps the
  // search from finding the same one again.
  EXPECT_EQ(2u, [&] {
    size_t count = 0;
    for (size_t at = 0; (at = again.out.find("installed:    yes", at)) != std::string::npos; ++at) ++count;
    return count;
  }());

  const std::string recording = setup_.Temp("demo.szrf");
  sorv::testing::WriteSzrf(recording, sorv::testing::DemoRecording());
  // recinfo comes last because it needs the servers that the real run registered.
  const ChildResult info = sorv::testing::RunTool("recinfo", {recording});
  EXPECT_EQ(0, info.exitCode) << info.out << info.err;
  EXPECT_NE(std::string::npos, info.out.find("Recording: ")) << info.out;
}

TEST_F(SetupProgram, ExitCodesTellHowItEnded) {
  {
    // Each block sets its own environment for its own run, and the trace text tells which block a
    // failure came from.
    SCOPED_TRACE("a failing package on a 32-bit system, with /q");
    ScopedEnvironment bits("SORV_WINDOWS_BITS", "32");
    setup_.WritePackage(false, PackageSpec{"fail 7", {}, {}});
    const ChildResult run = Run({"/q"});
    // The package fails with 7 but the program ends with 1: the package's own number is not passed
    // on as the exit code.
    EXPECT_EQ(1, run.exitCode) << run.out << run.err;
    // On a 32-bit system the frame has no row for the 64-bit package, and the failed row stays
    // visible in the last frame.
    EXPECT_EQ(
        "== Setup SZRF Reader ==\n"
        "  [ OK ] Checking Windows Version\n"
        "  [FAIL] Installing 32 bits SZRF Reader\n",
        LastFrame(run.out));
    // The command is logged although the package fails, and /q gives it the quiet form.
    EXPECT_EQ(std::vector<std::string>{setup_.ExpectedCommandLine(false, true)}, setup_.MsiexecLog());
  }
  {
    SCOPED_TRACE("Windows XP with Service Pack 1");
    ScopedEnvironment version("SORV_WINDOWS_VERSION", "5.1.2600 SP1");
    const ChildResult run = Run({});
    EXPECT_EQ(2, run.exitCode);
    EXPECT_NE(std::string::npos, run.out.find("requires Windows XP with Service Pack 2 or higher installed."));
    // The version is refused before any dialog is drawn, so the message appears without a caption.
    EXPECT_EQ(std::string::npos, run.out.find("== Setup SZRF Reader =="));
  }
  {
    SCOPED_TRACE("--help");
    const ChildResult run = Run({"--help"});
    EXPECT_EQ(0, run.exitCode);
    // Finding the text at position 0 means that nothing is printed ahead of the version line.
    EXPECT_EQ(0u, run.out.find("SetupSZRFReader, file version 7.20.18075.1511\n")) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("  2  the system is older than Windows XP with Service Pack 2\n"));
  }
}

}  // namespace
}  // namespace sorv::setup::testing
