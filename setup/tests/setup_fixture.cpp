/*
 * Lets a test put packages in a temporary folder, run the application inside the test's own
 * process and look at what came of it. WritePackage and RecordInstalled set the scene, Run drives
 * the application to its end, and MsiexecLog, IsRecorded and the RunResult show the outcome.
 * PackagePath names the file both for WritePackage and for ExpectedCommandLine, so a logged
 * command can be compared with the expected one as a whole string.
 */
#include "setup_fixture.h"

#include <filesystem>
#include <sstream>

#include "platform/module.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "setup_app.h"
#include "testing/bytes.h"
#include "testing/child_process.h"

namespace sorv::setup::testing {

namespace {

constexpr char16_t kProductsKey[] = u"Software\\Sorvana\\Installer\\Products\\";

}  // namespace

std::string ReadAll(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  return text;
}

// folder_ is built from dir_, so dir_ must stay declared before it in the class.
SetupFolder::SetupFolder(const std::string& folderName) : folder_(dir_.File(folderName)) {
  std::filesystem::create_directories(folder_);
}

std::string SetupFolder::PackagePath(bool for64Bit) const {
  return folder_ + (for64Bit ? "/SZRF Reader 64-bit.msi" : "/SZRF Reader.msi");
}

void SetupFolder::WritePackage(bool for64Bit, const PackageSpec& spec) {
  std::ostringstream text;
  text << "SorvanaPackage 1\n"
       << "ProductCode " << platform::ToUtf8(for64Bit ? kCode64 : kCode32) << "\n"
       << "ProductName SZRF Reader" << (for64Bit ? " 64-bit" : "") << "\n"
       << "Folder " << dir_.File(for64Bit ? "installed/64" : "installed/32") << "\n";
  for (const std::string& file : spec.files) text << "File " << file << "\n";
  for (const std::string& server : spec.servers) text << "Server " << server << "\n";
  text << "Action " << spec.action << "\n";
  sorv::testing::WriteFileText(PackagePath(for64Bit), text.str());
}

void SetupFolder::RecordInstalled(const std::u16string& code, const std::u16string& value) {
  const std::u16string key = kProductsKey + code;
  // The size is in bytes and counts the terminating null: a value of 3 characters gives (3 + 1) *
  // 2 = 8.
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), u"LocalPackage", REG_SZ, value.c_str(),
                  static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
}

bool SetupFolder::IsRecorded(const std::u16string& code, bool perMachine) {
  platform::OwnedKey key;
  // Any failure to open the key counts as no record, not just a missing key.
  return RegOpenKeyExW(perMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER, (kProductsKey + code).c_str(), 0,
                       KEY_READ, key.out()) == ERROR_SUCCESS;
}

std::vector<std::string> SetupFolder::MsiexecLog() const {
  std::vector<std::string> lines;
  const std::string path = registry_.folder() + "/Installer/msiexec.log";
  // Without a log file the list is empty, which is how a test sees that nothing was started.
  if (!std::filesystem::exists(path)) return lines;
  std::istringstream text(sorv::testing::FileText(path));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

std::string SetupFolder::ExpectedCommandLine(bool for64Bit, bool quiet) const {
  // The quiet form ends in a space, and it counts when whole lines are compared.
  return "\"" + sorv::testing::BinFolder() + "/msiexec.exe\" /I \"" + PackagePath(for64Bit) + "\"" +
         (quiet ? " /qb-! ALLUSERS=2 " : "");
}

RunResult SetupFolder::Run(const std::u16string& arguments) {
  RunResult result;
  SimulatedClock clock;
  std::FILE* out = std::tmpfile();
  const std::u16string commandLine = u"\"" + platform::ToUtf16(ProgramFile()) + u"\" " + arguments;
  PlatformSetCommandLineForTesting(commandLine.c_str());
  {
    SetupContext context;
    context.clock = &clock;
    context.out = out;
    context.programFile = platform::ToUtf16(ProgramFile());
    CSetupSZRFReaderApp app(context);
    result.exitCode = app.Run();
  }
  PlatformSetCommandLineForTesting(nullptr);
  result.output = ReadAll(out);
  std::fclose(out);
  const std::string caption = "== Setup SZRF Reader ==\n";
  // Frames are appended one after another, so the last caption starts the final frame; lastFrame
  // also takes in whatever was written after it.
  const size_t last = result.output.rfind(caption);
  if (last != std::string::npos) result.lastFrame = result.output.substr(last);
  result.exits = clock.ExitTimes();
  result.endMs = clock.NowMs();
  return result;
}

}  // namespace sorv::setup::testing
