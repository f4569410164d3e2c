// msiexec: the stand-in for the Windows Installer's program, found in the
// system folder. It installs a stand-in package (docs/installer.md):
//
//   msiexec /I package [/q...] [ALLUSERS=1|2] [NAME=VALUE...]
//
// It logs its command line, reads the package, and does what the package
// says: installs (copies the files to the package's folder, registers its
// servers with regsvr per machine when ALLUSERS is 1 or 2, else per user,
// caches the package and records the product), fails with the package's
// exit code, or installs, signals the event "SZRFReaderInstallReady" and
// keeps running for a while.
//
// Exit codes: 0 installed; 1 bad command line; 2 the package cannot be read
// or is not a stand-in package; 3 the install failed; the package's code for
// "Action fail". (The system keeps 8 bits of an exit code, so the Windows
// Installer's own codes, 1603 and the like, cannot be used here.)
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "installer_records.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/strings.h"
#include "platform/sync.h"
#include "platform/sysinfo.h"
#include "platform/utf.h"

namespace {

namespace fs = std::filesystem;
using sorv::installer::Package;

enum ExitCode { kInstalled = 0, kBadCommandLine = 1, kBadPackage = 2, kInstallFailed = 3 };

constexpr char16_t kReadyEvent[] = u"SZRFReaderInstallReady";

struct Options {
  std::string package;
  bool perMachine = false;
};

bool Is(const std::u16string& argument, const char16_t* name) { return platform::EqualsIgnoreCase(argument, name); }

bool ParseCommandLine(const std::u16string& line, Options* options) {
  std::vector<std::u16string> arguments = platform::SplitCommandLine(line);
  bool sawPackage = false;
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::u16string& argument = arguments[i];
    if ((Is(argument, u"/i") || Is(argument, u"-i")) && i + 1 < arguments.size() && !sawPackage) {
      options->package = platform::ToUtf8(arguments[++i]);
      sawPackage = !options->package.empty();
    } else if (argument.size() >= 2 && (argument[0] == u'/' || argument[0] == u'-') &&
               (argument[1] == u'q' || argument[1] == u'Q')) {
      // The user interface level: there is none to show here.
    } else if (size_t equals = argument.find(u'='); equals != std::u16string::npos && equals > 0) {
      if (Is(argument.substr(0, equals), u"ALLUSERS")) {
        const std::u16string value = argument.substr(equals + 1);
        options->perMachine = value == u"1" || value == u"2";
      }
    } else {
      std::fprintf(stderr, "msiexec: unknown argument %s\n", platform::ToUtf8(argument).c_str());
      return false;
    }
  }
  if (!sawPackage) std::fputs("msiexec: usage: msiexec /I package [/q...] [ALLUSERS=2] [NAME=VALUE...]\n", stderr);
  return sawPackage;
}

// Appends the command line to msiexec.log in the installer's folder.
void LogCommandLine(const std::u16string& line) {
  std::error_code ec;
  const fs::path folder = sorv::installer::InstallerFolder();
  fs::create_directories(folder, ec);
  std::ofstream log(folder / "msiexec.log", std::ios::app | std::ios::binary);
  log << platform::ToUtf8(line) << "\n";
  if (!log) std::fprintf(stderr, "msiexec: cannot write %s\n", (folder / "msiexec.log").c_str());
}

bool ReadPackage(const std::string& path, Package* package) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size > sorv::installer::kMaxPackageBytes) {
    std::fprintf(stderr, "msiexec: cannot open the package %s\n", path.c_str());
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string problem;
  const std::string folder = fs::absolute(path, ec).parent_path().string();
  if (!in || !sorv::installer::ParsePackage(text, folder, package, &problem)) {
    std::fprintf(stderr, "msiexec: %s: %s\n", path.c_str(), problem.empty() ? "cannot read" : problem.c_str());
    return false;
  }
  return true;
}

// Runs the system folder's regsvr on a server, per machine or per user.
bool Register(const std::string& server, bool perMachine) {
  WCHAR system[1000];
  const UINT length = GetSystemDirectoryW(system, 1000);
  if (length == 0 || length >= 1000) return false;
  std::u16string line = u"\"" + std::u16string(system) + u"/regsvr\" /s " + (perMachine ? u"" : u"/n /i:user ") +
                        u"\"" + platform::ToUtf16(server) + u"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    std::fprintf(stderr, "msiexec: cannot start regsvr (error %u)\n", static_cast<unsigned>(GetLastError()));
    return false;
  }
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  if (code != 0) std::fprintf(stderr, "msiexec: regsvr failed on %s (exit code %u)\n", server.c_str(), code);
  return code == 0;
}

bool Install(const Package& package, const std::string& packagePath, bool perMachine) {
  std::error_code ec;
  fs::create_directories(package.folder, ec);
  for (const std::string& file : package.files) {
    const fs::path target = fs::path(package.folder) / fs::path(file).filename();
    if (!fs::copy_file(file, target, fs::copy_options::overwrite_existing, ec)) {
      std::fprintf(stderr, "msiexec: cannot copy %s: %s\n", file.c_str(), ec.message().c_str());
      return false;
    }
  }
  for (const std::string& server : package.servers) {
    if (!Register((fs::path(package.folder) / server).string(), perMachine)) return false;
  }
  // The cached package, as the Windows Installer keeps one per product.
  const fs::path cache = fs::path(sorv::installer::InstallerFolder()) / (platform::ToUtf8(package.productCode) + ".msi");
  fs::create_directories(cache.parent_path(), ec);
  if (!fs::copy_file(packagePath, cache, fs::copy_options::overwrite_existing, ec)) {
    std::fprintf(stderr, "msiexec: cannot cache the package: %s\n", ec.message().c_str());
    return false;
  }
  sorv::installer::ProductRecord record;
  record.productName = package.productName;
  record.localPackage = platform::ToUtf16(cache.string());
  record.installLocation = platform::ToUtf16(package.folder);
  record.packageName = platform::ToUtf16(fs::path(packagePath).filename().string());
  LONG result = sorv::installer::WriteProductRecord(perMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER,
                                                    package.productCode, record);
  if (result != ERROR_SUCCESS) {
    std::fprintf(stderr, "msiexec: cannot record the product (error %ld)\n", static_cast<long>(result));
    return false;
  }
  return true;
}

}  // namespace

int main() {
  const std::u16string line = GetCommandLineW();
  LogCommandLine(line);
  Options options;
  if (!ParseCommandLine(line, &options)) return kBadCommandLine;
  Package package;
  if (!ReadPackage(options.package, &package)) return kBadPackage;
  if (package.action == Package::Action::kFail) return package.failCode;
  if (!Install(package, options.package, options.perMachine)) return kInstallFailed;
  if (package.action == Package::Action::kSignal) {
    // Kept open while this process runs, as an installer that hands over to
    // a program of its own would.
    HANDLE ready = CreateEventW(nullptr, FALSE, FALSE, kReadyEvent);
    if (ready) SetEvent(ready);
    Sleep(package.signalMs);
    if (ready) CloseHandle(ready);
  }
  return kInstalled;
}
