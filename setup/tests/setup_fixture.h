// What the installer's tests share: a folder with the program's place and
// its stand-in packages, a registry of its own (which also keeps the named
// events of one test apart from another's), and runs of the application in
// this process on a simulated clock.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "simulated_clock.h"
#include "testing/temp_dir.h"
#include "testing/temp_registry.h"

namespace sorv::setup::testing {

// The product codes of the two packages.
constexpr char16_t kCode32[] = u"{18075001-11D1-44FD-BABF-916B1C6F7162}";
constexpr char16_t kCode64[] = u"{18075001-6464-44FD-BABF-916B1C6F7162}";

// Everything written to file so far, read from its start (flushed first).
std::string ReadAll(std::FILE* file);

// A stand-in package (docs/installer.md).
struct PackageSpec {
  std::string action = "install";  // "install", "fail N", "signal MS"
  std::vector<std::string> files;  // absolute paths
  std::vector<std::string> servers;
};

// How a run of the application ended.
struct RunResult {
  int exitCode = -1;
  std::string output;          // everything written: frames and messages
  std::string lastFrame;       // the dialog's last frame, "" without a dialog
  std::vector<uint64_t> exits;  // the clock's times when the worker and the dialog left
  uint64_t endMs = 0;          // the clock's time when the run ended
};

class SetupFolder {
 public:
  // folderName: the program's folder inside a temporary folder.
  explicit SetupFolder(const std::string& folderName = "setup");

  const std::string& Folder() const { return folder_; }
  std::string ProgramFile() const { return folder_ + "/SetupSZRFReader"; }
  std::string PackagePath(bool for64Bit) const;
  // Writes the package of a row; its files go to <temp>/installed/<row>.
  void WritePackage(bool for64Bit, const PackageSpec& spec = PackageSpec());
  // Records a product as installed per machine, its "LocalPackage" `value`.
  static void RecordInstalled(const std::u16string& code, const std::u16string& value);
  // Whether a product has a record in HKLM or HKCU.
  static bool IsRecorded(const std::u16string& code, bool perMachine);
  // The command lines msiexec logged, one a line.
  std::vector<std::string> MsiexecLog() const;
  // msiexec's command line for a package, as the installer forms it.
  std::string ExpectedCommandLine(bool for64Bit, bool quiet) const;
  const std::string& Registry() const { return registry_.folder(); }
  std::string Temp(const std::string& name) const { return dir_.File(name); }

  // Runs the application in this process with `arguments` after the program,
  // on a simulated clock.
  RunResult Run(const std::u16string& arguments);

 private:
  sorv::testing::TempRegistry registry_;
  sorv::testing::TempDir dir_;
  std::string folder_;
};

}  // namespace sorv::setup::testing
