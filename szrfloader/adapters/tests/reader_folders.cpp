/*
 * Sets up what the loader tests run against: a temporary module folder filled with links and
 * renamed reader copies, and function pointers looked up in a reader that is already loaded. The
 * servers are registered once and shared by the suite's tests through a static pointer, while COM
 * is entered and left around each test. ReaderControls looks its module up without loading it, so
 * it has to be constructed after the loader that brings the reader in; otherwise its pointers stay
 * null.
 */
#include "reader_folders.h"

#include <filesystem>

#include "platform/com.h"
#include "testing/child_process.h"

namespace sorv::szrf::testing {

namespace fs = std::filesystem;

ModuleFolder::ModuleFolder(const std::map<std::string, std::string>& readers) {
  const fs::path bin = sorv::testing::BinFolder();
  for (const fs::directory_entry& entry : fs::directory_iterator(bin)) {
    const std::string name = entry.path().filename().string();
    bool reader = name == kTestReader || name == kBareReader;
    for (const ReaderName& r : kReaderNames) reader = reader || name == r.file;
    // Skipping the reader names also keeps the copies below working: copy_file without options
    // fails when the target name already exists.
    if (!reader && entry.path().extension() == ".so") fs::create_symlink(entry.path(), fs::path(path()) / name);
  }
  // Copies, not links: each name is a library of its own when loaded.
  for (const auto& [file, source] : readers) fs::copy_file(bin / source, fs::path(path()) / file);
}

std::map<std::string, std::string> AllTestReaders() {
  std::map<std::string, std::string> readers;
  for (const ReaderName& r : kReaderNames) readers[r.file] = kTestReader;
  return readers;
}

ReaderControls::ReaderControls(const char16_t* library) {
  HMODULE module = GetModuleHandleW(library);
  if (module == nullptr) return;
  setAnswer = reinterpret_cast<void (*)(int)>(GetProcAddress(module, "TestReaderSetAnswer"));
  lastPath = reinterpret_cast<int (*)(char*, int)>(GetProcAddress(module, "TestReaderLastPath"));
  liveObjects = reinterpret_cast<int (*)()>(GetProcAddress(module, "TestReaderLiveObjects"));
}

std::string ReaderControls::LastPath() const {
  if (lastPath == nullptr) return "<no reader>";
  char buffer[4096];
  const int length = lastPath(buffer, sizeof buffer);
  // The other negative answer, -2, covers both no call yet and a path of 4096 bytes or more, since
  // the terminator must fit too.
  if (length == -1) return "<null>";
  if (length < 0) return "<none>";
  return std::string(buffer, static_cast<size_t>(length));
}

void LoadersTest::SetUpTestSuite() {
  servers_ = new sorv::testing::SzrfServers(sorv::testing::SzrfServers::Scope::kMachine,
                                            {sorv::testing::BinFolder() + "/libsorvLegacyRecording.so"});
}

void LoadersTest::TearDownTestSuite() {
  delete servers_;
  servers_ = nullptr;
}

void LoadersTest::SetUp() {
  ASSERT_TRUE(servers_->ok()) << servers_->log();
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
}

void LoadersTest::TearDown() { CoUninitialize(); }

}  // namespace sorv::szrf::testing
