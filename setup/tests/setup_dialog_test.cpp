// The installer run in this process on a simulated clock, against the
// stand-in msiexec and msi.dll of the build: what each kind of system and
// package ends with, the timeline, and the exit code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sync.h"
#include "platform/utf.h"
#include "install_steps.h"
#include "setup_dlg.h"
#include "setup_fixture.h"
#include "testing/scoped_environment.h"

namespace sorv::setup::testing {
namespace {

using sorv::testing::ScopedEnvironment;

const std::string kVersionRow = "  [ OK ] Checking Windows Version\n";
std::string Row(const char* picture, int bits) {
  return std::string("  ") + picture + " Installing " + std::to_string(bits) + " bits SZRF Reader\n";
}
const std::string kHeader = "== Setup SZRF Reader ==\n";

struct Case {
  const char* name;
  const char* bits;           // SORV_WINDOWS_BITS
  std::u16string arguments;   // after the program
  const char* action32;       // null: no package file
  const char* action64;
  bool installed32;           // recorded before the run
  int exitCode;
  std::string frame;          // the dialog's last frame
  std::vector<bool> runs;     // msiexec started for the 32-bit, the 64-bit package
  bool quiet;
};

TEST(SetupDialog, EndsAsTheSystemAndThePackagesSay) {
  const std::string ok = "[ OK ]", fail = "[FAIL]";
  const Case cases[] = {
      {"64-bit: both packages", "64", u"", "install", "install", false, 0,
       kHeader + kVersionRow + Row("[ OK ]", 32) + Row("[ OK ]", 64), {true, true}, false},
      {"/Q anywhere in the arguments", "64", u"--verbose x/Qb", "install", "install", false, 0,
       kHeader + kVersionRow + Row("[ OK ]", 32) + Row("[ OK ]", 64), {true, true}, true},
      {"32-bit: one package", "32", u"", "install", "install", false, 0,
       kHeader + kVersionRow + Row("[ OK ]", 32), {true, false}, false},
      {"installed already: no msiexec", "64", u"", "install", "install", true, 0,
       kHeader + kVersionRow + Row("[ OK ]", 32) + Row("[ OK ]", 64), {false, true}, false},
      {"a failing package; the next row still runs", "64", u"", "fail 5", "install", false, 1,
       kHeader + kVersionRow + Row("[FAIL]", 32) + Row("[ OK ]", 64), {true, true}, false},
      {"a package that does not install what it names", "64", u"", "install", "fail 1", false, 1,
       kHeader + kVersionRow + Row("[ OK ]", 32) + Row("[FAIL]", 64), {true, true}, false},
      {"a missing package: no msiexec", "64", u"", "install", nullptr, false, 1,
       kHeader + kVersionRow + Row("[ OK ]", 32) + Row("[FAIL]", 64), {true, false}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetupFolder setup;
    ScopedEnvironment bits("SORV_WINDOWS_BITS", c.bits);
    if (c.action32) setup.WritePackage(false, PackageSpec{c.action32, {}, {}});
    if (c.action64) setup.WritePackage(true, PackageSpec{c.action64, {}, {}});
    if (c.installed32) SetupFolder::RecordInstalled(kCode32, u"/cache/SZRF Reader.msi");

    const RunResult run = setup.Run(c.arguments);
    EXPECT_EQ(c.exitCode, run.exitCode);
    EXPECT_EQ(c.frame, run.lastFrame) << run.output;
    std::vector<std::string> expected;
    if (c.runs[0]) expected.push_back(setup.ExpectedCommandLine(false, c.quiet));
    if (c.runs[1]) expected.push_back(setup.ExpectedCommandLine(true, c.quiet));
    EXPECT_EQ(expected, setup.MsiexecLog());
    // Per machine with /q, else per user.
    if (c.action32 && std::string(c.action32) == "install" && !c.installed32) {
      EXPECT_TRUE(SetupFolder::IsRecorded(kCode32, c.quiet));
      EXPECT_FALSE(SetupFolder::IsRecorded(kCode32, !c.quiet));
    }
  }
}

TEST(SetupDialog, ClosesTwoSecondsAfterTheWorkerEnds) {
  SetupFolder setup;
  ScopedEnvironment bits("SORV_WINDOWS_BITS", "64");
  setup.WritePackage(false);
  setup.WritePackage(true);
  const RunResult run = setup.Run(u"");
  ASSERT_EQ(0, run.exitCode);
  // The worker: 2 s before the version row, 2 s before each package, 2 s at
  // the end (the msiexec runs take no time on this clock).
  ASSERT_EQ(2u, run.exits.size());
  EXPECT_EQ(8000u, run.exits[0]);
  // The dialog sees the end at its next 200 ms tick, then waits 2 s.
  EXPECT_GE(run.endMs, run.exits[0] + 2000);
  EXPECT_LE(run.endMs, run.exits[0] + 2200);
  // Each row showed its picture as soon as its step ended: the frames in
  // order, each once.
  const std::string frames[] = {
      kHeader + "         Checking Windows Version\n" + Row("      ", 32) + Row("      ", 64),
      kHeader + kVersionRow + Row("      ", 32) + Row("      ", 64),
      kHeader + kVersionRow + Row("[ OK ]", 32) + Row("      ", 64),
      kHeader + kVersionRow + Row("[ OK ]", 32) + Row("[ OK ]", 64),
  };
  std::string all;
  for (const std::string& frame : frames) all += frame;
  EXPECT_EQ(all, run.output);
}

TEST(SetupDialog, A32BitSystemHidesTheLastRowAndShortensTheDialog) {
  SetupFolder setup;
  ScopedEnvironment bits("SORV_WINDOWS_BITS", "32");
  setup.WritePackage(false);
  SetupContext context;
  SimulatedClock clock;
  std::FILE* out = std::tmpfile();
  context.clock = &clock;
  context.out = out;
  context.programFile = platform::ToUtf16(setup.ProgramFile());
  // The dialog as its worker leaves it, looked at before and after.
  class Probe : public CSetupSZRFReaderDlg {
   public:
    using CSetupSZRFReaderDlg::CSetupSZRFReaderDlg;
    ui::Rect initialRect;
    BOOL OnInitDialog() override {
      initialRect = GetWindowRect();
      return CSetupSZRFReaderDlg::OnInitDialog();
    }
  } dialog(context);
  EXPECT_EQ(ui::IDOK, dialog.DoModal());
  std::fclose(out);
  EXPECT_EQ(57, dialog.initialRect.Height());
  EXPECT_EQ(41, dialog.GetWindowRect().Height()) << "16 dialog units shorter";
  EXPECT_FALSE(dialog.GetDlgItem(1007)->IsWindowVisible());
  EXPECT_FALSE(dialog.GetDlgItem(1005)->IsWindowVisible());
  EXPECT_TRUE(dialog.GetDlgItem(1004)->IsWindowVisible());
  EXPECT_EQ(131, dialog.GetDlgItem(1004)->Image());
  EXPECT_EQ(CSetupSZRFReaderDlg::kNotRun, dialog.Status(2));
  EXPECT_TRUE(dialog.IsTopMost());
}

TEST(SetupDialog, TheModelsPaintingColoursAndFont) {
  SetupFolder setup;
  SetupContext context;
  SimulatedClock clock;
  std::FILE* out = std::tmpfile();
  context.clock = &clock;
  context.out = out;
  context.programFile = platform::ToUtf16(setup.ProgramFile());
  CSetupSZRFReaderDlg dialog(context);
  dialog.DoModal();  // no packages: both rows fail
  EXPECT_TRUE(dialog.AnyStepFailed());
  const ui::CtlColor white = dialog.OnCtlColor(dialog.GetDlgItem(1006));
  EXPECT_EQ(ui::kWhite, white.background);
  EXPECT_EQ(ui::WHITE_BRUSH, white.brush);
  EXPECT_EQ(ui::kWhite, dialog.OnCtlColor(nullptr).background);
  EXPECT_EQ(700, dialog.BoldFont().weight);
  EXPECT_EQ(u"MS Shell Dlg", dialog.BoldFont().faceName);
  EXPECT_EQ(400, dialog.GetFont().weight) << "the labels keep the dialog's font";
  EXPECT_EQ(128, dialog.GetIcon(true));
  EXPECT_EQ(128, dialog.GetIcon(false));
  EXPECT_EQ(128, dialog.OnQueryDragIcon());
  // The icon is painted only when minimised.
  EXPECT_EQ(std::string::npos, dialog.LastPaint().find("icon"));
  dialog.SetIconic(true);
  EXPECT_NE(std::string::npos, dialog.LastPaint().find("icon 128 at 88,28")) << dialog.LastPaint();
  std::fclose(out);
}

TEST(SetupDialog, TooOldAWindowsShowsString100AndNoDialog) {
  SetupFolder setup;
  setup.WritePackage(false);
  ScopedEnvironment version("SORV_WINDOWS_VERSION", "5.1.2600 SP1");
  const RunResult run = setup.Run(u"");
  EXPECT_EQ(2, run.exitCode);
  EXPECT_EQ(
      "== SetupSZRFReader ==\n"
      "This version of Sorvana requires Windows XP with Service Pack 2 or higher installed.\n"
      "Install the latest Windows XP Service Pack before starting the Sorvana installation.\n"
      "[ OK ]\n",
      run.output);
  EXPECT_TRUE(setup.MsiexecLog().empty());
}

// "/q" counts in the arguments only: a folder named "quick" on the
// program's path is no switch.
TEST(SetupDialog, SlashQInTheProgramsOwnPathIsNoSwitch) {
  SetupFolder setup("quick");
  ScopedEnvironment bits("SORV_WINDOWS_BITS", "32");
  setup.WritePackage(false);
  const RunResult run = setup.Run(u"");
  EXPECT_EQ(0, run.exitCode);
  EXPECT_EQ(std::vector<std::string>{setup.ExpectedCommandLine(false, false)}, setup.MsiexecLog());
}

// The dry run plans what the real run does and starts nothing; a missing
// package gets no product code and fails before msiexec.
TEST(SetupDialog, TheDryRunStartsNothing) {
  SetupFolder setup;
  ScopedEnvironment bits("SORV_WINDOWS_BITS", "64");
  setup.WritePackage(false);
  const RunResult run = setup.Run(u"--dry-run /Q");
  EXPECT_EQ(1, run.exitCode);
  EXPECT_EQ(
      "SetupSZRFReader 7.20.18075.1511: dry run, nothing is started\n"
      "Windows 10.0 build 19045, service pack 0: passes the check for Windows XP with Service Pack 2\n"
      "64-bit system: rows 1008 (version), 1006 (32-bit), 1007 (64-bit)\n"
      "/q in the arguments: yes\n"
      "32-bit package (picture 1004, label 1006):\n"
      "  path:         " + setup.PackagePath(false) + " (exists)\n"
      "  product code: {18075001-11D1-44FD-BABF-916B1C6F7162}\n"
      "  installed:    no\n"
      "  would run:    " + setup.ExpectedCommandLine(false, true) + "\n"
      "64-bit package (picture 1005, label 1007):\n"
      "  path:         " + setup.PackagePath(true) + " (missing)\n"
      "  fails:        the package is missing; msiexec is not started\n",
      run.output);
  EXPECT_TRUE(setup.MsiexecLog().empty());
  ScopedEnvironment version("SORV_WINDOWS_VERSION", "5.0 SP4");
  EXPECT_EQ(2, setup.Run(u"--dry-run").exitCode);
}

// Paths are refused, never cut, when they do not fit the program's buffers.
TEST(SetupDialog, PathsThatDoNotFitAreRefused) {
  InstallerService service;
  const struct {
    size_t folderLength;
    const char16_t* problem;
  } cases[] = {
      {600, u"the program's path is longer than 500 characters"},
      {300, u"the package's path is longer than MAX_PATH"},
  };
  for (const auto& c : cases) {
    SetupContext context;
    context.programFile = u"/" + std::u16string(c.folderLength, u'd') + u"/SetupSZRFReader";
    const PackagePlan plan = PlanPackage(kPackage32, context, service, false);
    EXPECT_EQ(c.problem, plan.problem);
    EXPECT_TRUE(plan.commandLine.empty());
  }
}

// A quote in the program's folder would end msiexec's package argument
// early and pass the rest as arguments of its own: refused.
TEST(SetupDialog, APackagePathWithAQuoteIsRefused) {
  SetupFolder setup("setup\" /x \"y");
  ScopedEnvironment bits("SORV_WINDOWS_BITS", "64");
  setup.WritePackage(false);
  setup.WritePackage(true);
  const RunResult run = setup.Run(u"");
  EXPECT_EQ(1, run.exitCode);
  EXPECT_EQ(kHeader + kVersionRow + Row("[FAIL]", 32) + Row("[FAIL]", 64), run.lastFrame);
  EXPECT_TRUE(setup.MsiexecLog().empty()) << "msiexec is not started";
}

TEST(SetupDialog, ASystemFolderWithAQuoteIsRefused) {
  SetupFolder setup;
  ScopedEnvironment system("SORV_SYSTEM_DIR", setup.Temp("sys\" /x \"y"));
  setup.WritePackage(false);
  const RunResult run = setup.Run(u"");
  EXPECT_EQ(1, run.exitCode);
  EXPECT_TRUE(setup.MsiexecLog().empty());
}

// The installer signals the event and keeps running: the row's wait ends
// with the signal, and the product it recorded counts.
TEST(SetupDialog, APackageThatSignalsAndKeepsRunningEndsTheWait) {
  SetupFolder setup;
  ScopedEnvironment bits("SORV_WINDOWS_BITS", "32");
  setup.WritePackage(false, PackageSpec{"signal 3000", {}, {}});
  const RunResult run = setup.Run(u"");
  EXPECT_EQ(0, run.exitCode);
  EXPECT_EQ(kHeader + kVersionRow + Row("[ OK ]", 32), run.lastFrame);
  // msiexec still runs, and so still holds the event.
  HANDLE held = OpenEventW(SYNCHRONIZE, FALSE, u"SZRFReaderInstallReady");
  EXPECT_NE(nullptr, held) << "the wait did not end by the process";
  if (held) CloseHandle(held);
  // Let it finish before the folders go: it ends 3 s after its signal.
  for (int i = 0; i < 1500 && (held = OpenEventW(SYNCHRONIZE, FALSE, u"SZRFReaderInstallReady")); ++i) {
    CloseHandle(held);
    Sleep(20);
  }
}

// A party that signalled for an earlier package keeps the event signalled:
// the row resets it and waits for its own installer.
TEST(SetupDialog, ASignalLeftFromBeforeDoesNotEndTheWait) {
  SetupFolder setup;
  ScopedEnvironment bits("SORV_WINDOWS_BITS", "32");
  setup.WritePackage(false);
  HANDLE stale = CreateEventW(nullptr, FALSE, FALSE, u"SZRFReaderInstallReady");
  ASSERT_NE(nullptr, stale);
  SetEvent(stale);
  const RunResult run = setup.Run(u"");
  EXPECT_EQ(0, run.exitCode) << "the wait ended before msiexec had installed";
  EXPECT_EQ(kHeader + kVersionRow + Row("[ OK ]", 32), run.lastFrame);
  CloseHandle(stale);
}

// "LocalPackage" longer than the 500 characters read counts as installed.
TEST(SetupDialog, ALongLocalPackageCountsAsInstalled) {
  SetupFolder setup;
  ScopedEnvironment bits("SORV_WINDOWS_BITS", "32");
  setup.WritePackage(false, PackageSpec{"fail 9", {}, {}});
  SetupFolder::RecordInstalled(kCode32, std::u16string(600, u'p'));
  const RunResult run = setup.Run(u"");
  EXPECT_EQ(0, run.exitCode);
  EXPECT_TRUE(setup.MsiexecLog().empty());
}

}  // namespace
}  // namespace sorv::setup::testing
