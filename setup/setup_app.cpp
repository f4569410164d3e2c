/*
 * Chooses what one run of the program does and sets its exit code. InitInstance looks at the
 * arguments in turn: help, then the dry run, then the version check and the dialog, which does the
 * installing. RunDryRun goes through the version check and PlanPackage itself and only prints the
 * results. Dialog and dry run take their surroundings from the same SetupContext.
 */
#include "setup_app.h"

#include "platform/commctrl.h"
#include "platform/messages.h"
#include "platform/module.h"
#include "platform/paths.h"
#include "platform/sysinfo.h"
#include "platform/utf.h"
#include "resources.h"
#include "setup_dlg.h"

namespace sorv::setup {

namespace {

const ui::MessageMapEntry kMessageMap[] = {
    {ui::ID_HELP, &ui::CWinApp::OnHelp},
    {0, nullptr},
};

// Whether an argument (not the program) is exactly `name`.
bool HasArgument(const char16_t* name) {
  // The comparison is whole and case-sensitive: "--help" matches, "--Help" and "--help=1" do not.
  // Index 0 is the program.
  std::vector<std::u16string> arguments = platform::SplitCommandLine(GetCommandLineW());
  for (size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == name) return true;
  }
  return false;
}

// A string of the program's string table ("" when missing).
std::u16string LoadString(UINT id) {
  LPCWSTR text = nullptr;
  // A buffer size of 0 makes LoadStringW store a pointer to the resource's own text instead of
  // copying it. That text need not end in a null, so the returned length sets the string's end.
  int length = LoadStringW(nullptr, id, reinterpret_cast<LPWSTR>(&text), 0);
  return length > 0 && text ? std::u16string(text, static_cast<size_t>(length)) : std::u16string();
}

}  // namespace

CSetupSZRFReaderApp::CSetupSZRFReaderApp(SetupContext context)
    : ui::CWinApp(u"SetupSZRFReader"), context_(std::move(context)) {
  // Reads the member, since the parameter has been moved from.
  SetOutput(context_.out);
}

const ui::MessageMapEntry* CSetupSZRFReaderApp::GetMessageMap() const { return kMessageMap; }

std::u16string CSetupSZRFReaderApp::HelpText() const {
  return std::u16string(u"SetupSZRFReader, file version ") + kFileVersion +
         u"\n"
         u"usage: SetupSZRFReader [/q] | --dry-run [/q] | --help\n"
         u"\n"
         u"Installs \"SZRF Reader.msi\" and, on a 64-bit system, \"SZRF Reader 64-bit.msi\" from the\n"
         u"program's own folder with the Windows Installer (msiexec of the system folder), showing\n"
         u"one row per step, and closes two seconds after the last one. A product that is\n"
         u"installed already is not installed again.\n"
         u"\n"
         u"  /q         anywhere in the arguments, in any case: msiexec also gets \" /qb-! ALLUSERS=2 \"\n"
         u"             (basic interface, per-machine installation)\n"
         u"  --dry-run  print the version check, the rows, each package's path, whether it exists,\n"
         u"             its product code, whether it is installed and the msiexec command line;\n"
         u"             start nothing\n"
         u"  --help     this text\n"
         u"\n"
         u"Exit codes:\n"
         u"  0  every step that ran succeeded\n"
         u"  1  a step failed (with --dry-run: a package would fail before msiexec starts)\n"
         u"  2  the system is older than Windows XP with Service Pack 2\n";
}

bool CSetupSZRFReaderApp::CheckWindowsVersion() {
  if (CheckWindowsVersionPasses()) return true;
  MessageBox(LoadString(IDS_REQUIRES_XP_SP2));
  SetExitCode(kExitOldWindows);
  return false;
}

BOOL CSetupSZRFReaderApp::InitInstance() {
  INITCOMMONCONTROLSEX controls{};
  // InitCommonControlsEx checks this size, so it has to be set before the call.
  controls.dwSize = sizeof controls;
  controls.dwICC = ICC_WIN95_CLASSES;
  InitCommonControlsEx(&controls);
  ui::CWinApp::InitInstance();
  SetRegistryKey(u"Local AppWizard-Generated Applications");

  // Tested first, so help wins when --dry-run is given too, and it is available on a system that
  // fails the version check.
  if (HasArgument(u"--help")) {
    OnCmdMsg(ui::ID_HELP);
    SetExitCode(kExitSucceeded);
    return FALSE;
  }
  if (HasArgument(u"--dry-run")) {
    SetExitCode(RunDryRun(context_, Output()));
    return FALSE;
  }
  // CheckWindowsVersion has already set exit code 2 when it fails.
  if (!CheckWindowsVersion()) return FALSE;
  CSetupSZRFReaderDlg dialog(context_);
  dialog.DoModal();
  // Slots still at kNotRun do not count as failures: on a 32-bit system the 64-bit step does not
  // run, and the code can still be 0.
  SetExitCode(dialog.AnyStepFailed() ? kExitStepFailed : kExitSucceeded);
  return FALSE;
}

int RunDryRun(const SetupContext& context, std::FILE* out) {
  auto print = [out](const std::u16string& text) { std::fputs(platform::ToUtf8(text).c_str(), out); };
  print(std::u16string(u"SetupSZRFReader ") + kFileVersion + u": dry run, nothing is started\n");
  OSVERSIONINFOEXW version{};
  // The size tells GetVersionExW that the longer structure with the service pack fields is wanted.
  // These numbers are only printed; the verdict comes from CheckWindowsVersionPasses.
  version.dwOSVersionInfoSize = sizeof version;
  GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&version));
  const bool passes = CheckWindowsVersionPasses();
  std::fprintf(out, "Windows %u.%u build %u, service pack %u: %s the check for Windows XP with Service Pack 2\n",
               version.dwMajorVersion, version.dwMinorVersion, version.dwBuildNumber,
               static_cast<unsigned>(version.wServicePackMajor), passes ? "passes" : "fails");
  if (!passes) {
    print(u"The installer would show this message and stop:\n" + LoadString(IDS_REQUIRES_XP_SP2) + u"\n");
    std::fflush(out);
    return kExitOldWindows;
  }
  const bool is64Bit = Is64BitWindows();
  const bool quiet = IsQuietInstall();
  std::fprintf(out, "%s system: rows %s\n", is64Bit ? "64-bit" : "32-bit",
               is64Bit ? "1008 (version), 1006 (32-bit), 1007 (64-bit)" : "1008 (version), 1006 (32-bit)");
  std::fprintf(out, "/q in the arguments: %s\n", quiet ? "yes" : "no");
  // Without msi.dll the loop still runs: IsInstalled then says false, so an existing package is
  // treated as not installed.
  InstallerService service;
  if (!service.Available()) std::fputs("msi.dll: not found beside the program\n", out);
  int code = kExitSucceeded;
  for (const PackageRow* row : {&kPackage32, &kPackage64}) {
    if (row->for64Bit && !is64Bit) continue;
    const PackagePlan plan = PlanPackage(*row, context, service, quiet);
    std::fprintf(out, "%s package (picture %d, label %d):\n", row->title, row->bitmapId, row->labelId);
    // An empty path prints as "-" alone, with neither suffix.
    print(u"  path:         " + plan.path + (plan.path.empty() ? u"-" : plan.exists ? u" (exists)" : u" (missing)") +
          u"\n");
    if (plan.exists) {
      print(u"  product code: " + plan.productCode + u"\n");
      std::fprintf(out, "  installed:    %s\n", plan.installed ? "yes, nothing to run" : "no");
    }
    if (!plan.commandLine.empty()) print(u"  would run:    " + plan.commandLine + u"\n");
    // A problem sets the code but does not end the loop: if the 32-bit package fails and the
    // 64-bit one is fine, both are reported and the result is 1.
    if (!plan.problem.empty()) {
      print(u"  fails:        " + plan.problem + u"; msiexec is not started\n");
      code = kExitStepFailed;
    }
  }
  std::fflush(out);
  return code;
}

}  // namespace sorv::setup
