/*
 * Decides whether a Windows Installer package must be installed, runs msiexec for it and reports
 * whether the product is there afterwards. InstallPackage drives the work: PlanPackage finds the
 * package beside the program, asks InstallerService about its product code and builds a command
 * line when one is needed. The same service is asked again after the run, so success rests on the
 * registered product and not on an exit code. Planning failures travel as a problem text in the
 * plan, and a plan with a problem starts nothing. The Windows checks at the top stand apart from
 * that path.
 */
#include "install_steps.h"

#include "platform/module.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/strings.h"
#include "platform/sync.h"
#include "platform/sysinfo.h"
#include "resources.h"

namespace sorv::setup {

namespace {

// The buffers the program reads into; a text that does not fit is refused.
constexpr DWORD kModuleFileChars = 500;
constexpr UINT kSystemFolderChars = 1000;
constexpr DWORD kLocalPackageChars = 500;

// The leading space matters, as the text is appended straight after the closing quote of the
// package path. /qb-! shows basic progress without modal dialogs or a cancel button.
constexpr char16_t kQuietOptions[] = u" /qb-! ALLUSERS=2 ";

typedef BOOL(WINAPI* IsWow64ProcessFn)(HANDLE, PBOOL);
typedef UINT (*MsiGetProductInfoWFn)(LPCWSTR, LPCWSTR, LPWSTR, LPDWORD);

bool HoldsQuote(const std::u16string& text) { return text.find(u'"') != std::u16string::npos; }

// The folder of the program's file, or false with a problem.
bool ProgramFolder(const SetupContext& context, std::u16string* folder, std::u16string* problem) {
  WCHAR path[kModuleFileChars];
  // A path given in the context takes the place of the running module's own.
  if (!context.programFile.empty()) {
    if (context.programFile.size() >= kModuleFileChars) {
      *problem = u"the program's path is longer than 500 characters";
      return false;
    }
    // The copy has no bound of its own; the check above leaves room for the terminator, with at
    // most 499 characters.
    lstrcpyW(path, context.programFile.c_str());
  } else {
    DWORD length = GetModuleFileNameW(nullptr, path, kModuleFileChars);
    // A full buffer means the path was cut: GetModuleFileNameW then returns the buffer size, not
    // the length needed.
    if (length == 0 || length >= kModuleFileChars) {
      *problem = length == 0 ? u"the program's path is unknown" : u"the program's path is longer than 500 characters";
      return false;
    }
  }
  PathRemoveFileSpecW(path);
  *folder = path;
  return true;
}

// "<system folder>/msiexec.exe", or false with a problem.
bool MsiexecPath(std::u16string* program, std::u16string* problem) {
  WCHAR path[kSystemFolderChars];
  UINT length = GetSystemDirectoryW(path, kSystemFolderChars);
  // When the buffer is too small the call returns the size it needs, so a large result is a
  // failure and the buffer must not be used.
  if (length == 0 || length >= kSystemFolderChars) {
    *problem = length == 0 ? u"the system folder is unknown" : u"the system folder is longer than 1000 characters";
    return false;
  }
  // PathAppendW works within MAX_PATH whatever the buffer's size, so a longer folder is refused
  // before the call.
  if (length >= MAX_PATH || !PathAppendW(path, u"msiexec.exe")) {
    *problem = u"the path of msiexec.exe is longer than MAX_PATH";
    return false;
  }
  *program = path;
  return true;
}

}  // namespace

// The product code is a template for swprintf_s: a build number of 42 would give a code starting
// with {00042001. It must match the code inside the package, or the installed product is not
// found.
const PackageRow kPackage32 = {IDC_BITMAP_32, IDC_LABEL_32,
                               1, u"SZRF Reader.msi",
                               u"{%05d001-11D1-44FD-BABF-916B1C6F7162}", false,
                               "32-bit"};
const PackageRow kPackage64 = {IDC_BITMAP_64, IDC_LABEL_64,
                               2, u"SZRF Reader 64-bit.msi",
                               u"{%05d001-6464-44FD-BABF-916B1C6F7162}", true,
                               "64-bit"};

// Asks for at least 5.1 with service pack 2, that is Windows XP SP2. The parts are compared in
// order of weight, so 6.0 without a service pack passes because its major version already decides.
bool CheckWindowsVersionPasses() {
  OSVERSIONINFOEXW wanted{};
  wanted.dwOSVersionInfoSize = sizeof wanted;
  wanted.dwMajorVersion = 5;
  wanted.dwMinorVersion = 1;
  wanted.wServicePackMajor = 2;
  DWORDLONG mask = 0;
  mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
  return VerifyVersionInfoW(&wanted, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask) != FALSE;
}

// Detects WOW64, so the answer is meant for a 32-bit process; a native 64-bit one would get false.
// A missing export also gives false.
bool Is64BitWindows() {
  HMODULE kernel32 = GetModuleHandleW(u"kernel32");
  auto isWow64 = kernel32 ? reinterpret_cast<IsWow64ProcessFn>(GetProcAddress(kernel32, "IsWow64Process")) : nullptr;
  BOOL wow64 = FALSE;
  return isWow64 != nullptr && isWow64(GetCurrentProcess(), &wow64) && wow64;
}

// The program's own path is skipped, so a folder name cannot switch this on. The match ignores
// case and takes any argument text containing /q, such as /QN or /quiet.
bool IsQuietInstall() { return StrStrIW(PathGetArgsW(GetCommandLineW()), u"/q") != nullptr; }

std::u16string ProductCode(const PackageRow& row) {
  WCHAR code[64];
  swprintf_s(code, 64, row.productCodeTemplate, kBuildNumber);
  return code;
}

// Without msi.dll or its export query_ stays unset, and IsInstalled then answers false for every
// product.
InstallerService::InstallerService() {
  module_ = LoadLibraryW(u"msi.dll");
  if (module_) query_ = reinterpret_cast<MsiGetProductInfoWFn>(GetProcAddress(module_, "MsiGetProductInfoW"));
}

InstallerService::~InstallerService() {
  if (module_) FreeLibrary(module_);
}

bool InstallerService::IsInstalled(const std::u16string& productCode) const {
  if (!query_) return false;
  WCHAR localPackage[kLocalPackageChars] = {};
  DWORD size = kLocalPackageChars;
  UINT result = query_(productCode.c_str(), u"LocalPackage", localPackage, &size);
  // ERROR_MORE_DATA still proves that a local package is recorded, just with a longer path than
  // the buffer. An empty path on success counts as not installed.
  return result == ERROR_MORE_DATA || (result == ERROR_SUCCESS && localPackage[0] != 0);
}

// The result has three shapes: a problem text, an installed product without a command line, or a
// command line to run. Callers must check the problem first.
PackagePlan PlanPackage(const PackageRow& row, const SetupContext& context, const InstallerService& service,
                        bool quiet) {
  PackagePlan plan;
  std::u16string folder;
  if (!ProgramFolder(context, &folder, &plan.problem)) return plan;
  WCHAR path[MAX_PATH];
  // This copy may cut the folder; the size check in the next statement refuses that case before
  // the path is used.
  lstrcpynW(path, folder.c_str(), MAX_PATH);
  if (folder.size() >= MAX_PATH || !PathAppendW(path, row.fileName)) {
    plan.problem = u"the package's path is longer than MAX_PATH";
    return plan;
  }
  plan.path = path;
  plan.exists = PathFileExistsW(path) != FALSE;
  if (!plan.exists) {
    plan.problem = u"the package is missing";
    return plan;
  }
  plan.productCode = ProductCode(row);
  plan.installed = service.IsInstalled(plan.productCode);
  if (plan.installed) return plan;

  std::u16string program;
  if (!MsiexecPath(&program, &plan.problem)) return plan;
  // Quotes enclose both paths as they are: one inside would end the
  // argument early and hand msiexec arguments nobody meant.
  if (HoldsQuote(plan.path) || HoldsQuote(program)) {
    plan.problem = HoldsQuote(plan.path) ? u"the package's path holds a quote character"
                                         : u"the system folder holds a quote character";
    return plan;
  }
  plan.commandLine = u"\"" + program + u"\" /I \"" + plan.path + u"\"";
  if (quiet) plan.commandLine += kQuietOptions;
  return plan;
}

bool InstallPackage(const PackageRow& row, const SetupContext& context, const InstallerService& service, bool quiet) {
  // Another party that signalled for an earlier package may still hold the
  // event signalled: this row waits for its own installer only.
  HANDLE ready = CreateEventW(nullptr, FALSE, FALSE, kReadyEvent);
  // An event that already exists is opened in its current state. The reset has to come before the
  // process starts, or it could wipe out this installer's own signal.
  if (ready) ResetEvent(ready);
  const PackagePlan plan = PlanPackage(row, context, service, quiet);
  bool installed = plan.problem.empty() && plan.installed;
  if (plan.problem.empty() && !plan.installed) {
    // CreateProcessW may write into the command line, so it gets a modifiable copy.
    std::u16string commandLine = plan.commandLine;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, CREATE_DEFAULT_ERROR_MODE, nullptr,
                       nullptr, &startup, &process)) {
      CloseHandle(process.hThread);
      // Whichever comes first: the installer's signal or its end.
      const HANDLE ends[] = {ready ? ready : process.hProcess, process.hProcess};
      // Without the event the count is 1, because the array then holds the process handle twice
      // and duplicates make the wait fail.
      WaitForMultipleObjects(ready ? 2 : 1, ends, FALSE, INFINITE);
      CloseHandle(process.hProcess);
      // After a signal msiexec may still be running, so this reads the state at that moment.
      installed = service.IsInstalled(plan.productCode);
    }
  }
  if (ready) CloseHandle(ready);
  return installed;
}

}  // namespace sorv::setup
