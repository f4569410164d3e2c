// What the installer decides and does for each step, shared by the dialog's
// worker and the dry run, so that both form the same paths, product codes
// and msiexec command lines.
#pragma once

#include <cstdio>
#include <string>

#include "platform/types.h"
#include "ui/clock.h"

namespace sorv::setup {

// What the program takes from its surroundings. Tests put their own; the
// program leaves every field empty.
struct SetupContext {
  // The timers' and the worker's clock; null: the real clock.
  ui::Clock* clock = nullptr;
  // Where the dialog and messages are written; null: standard output.
  std::FILE* out = nullptr;
  // The program's own file, whose folder holds the packages; empty: the
  // running program's (GetModuleFileNameW).
  std::u16string programFile;

  ui::Clock& Clock() const { return clock ? *clock : ui::RealClock(); }
};

// A package's row.
struct PackageRow {
  int bitmapId;  // its picture
  int labelId;
  int slot;  // its status slot
  const char16_t* fileName;
  const char16_t* productCodeTemplate;  // with %05d for the build number
  bool for64Bit;
  const char* title;  // for the dry run
};

extern const PackageRow kPackage32;
extern const PackageRow kPackage64;

// The name of the event a package's installer may signal to end the wait.
constexpr char16_t kReadyEvent[] = u"SZRFReaderInstallReady";

// "Windows XP with Service Pack 2 or higher", by VerifyVersionInfoW.
bool CheckWindowsVersionPasses();
// A 64-bit system: IsWow64Process, looked up in "kernel32", says TRUE; its
// absence means a 32-bit system.
bool Is64BitWindows();
// "/q" anywhere in the program's arguments (not its own path), in any case.
bool IsQuietInstall();

// The product code of a row: its template with the build number.
std::u16string ProductCode(const PackageRow& row);

// The Windows Installer's product query, bound late from "msi.dll" beside
// the program. Made and used on one thread.
class InstallerService {
 public:
  InstallerService();
  ~InstallerService();
  InstallerService(const InstallerService&) = delete;
  InstallerService& operator=(const InstallerService&) = delete;

  // Whether "msi.dll" was found with its MsiGetProductInfoW.
  bool Available() const { return query_ != nullptr; }
  // Whether the product reports a "LocalPackage": a text that is not empty,
  // or one too long for the 500-character buffer (ERROR_MORE_DATA). False
  // without the service.
  bool IsInstalled(const std::u16string& productCode) const;

 private:
  HMODULE module_ = nullptr;
  UINT (*query_)(LPCWSTR, LPCWSTR, LPWSTR, LPDWORD) = nullptr;
};

// What would be done for a package; `problem` set means the row fails
// without anything being started.
struct PackagePlan {
  std::u16string path;
  bool exists = false;
  std::u16string productCode;  // formed only for a package that exists
  bool installed = false;      // nothing to run
  std::u16string commandLine;  // msiexec's, when something is to run
  std::u16string problem;
};

// Plans a row: the package path (the program's folder joined with the
// package's name), whether the file exists, the product code, whether the
// product is installed, and msiexec's command line: the system folder's
// msiexec.exe in quotes, then /I and the package in quotes, then
// " /qb-! ALLUSERS=2 " when `quiet`. A path that does not fit its buffer
// (program 500, system folder 1000 characters, joined paths MAX_PATH) or
// that holds a quote is a problem, never cut or passed on.
PackagePlan PlanPackage(const PackageRow& row, const SetupContext& context, const InstallerService& service,
                        bool quiet);

// Installs a row as planned: makes (and resets) the named event, runs
// msiexec with CREATE_DEFAULT_ERROR_MODE, waits for the event or the process
// to end, then asks the installer again. True when the product is installed
// at the end. Runs on the worker thread.
bool InstallPackage(const PackageRow& row, const SetupContext& context, const InstallerService& service, bool quiet);

}  // namespace sorv::setup
