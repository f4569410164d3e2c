// The loaders' tests: their suite, and where they let the reader libraries
// be found: a folder that
// stands in for the loader library's own (PlatformSetModuleFolderOverride),
// holding links to every library of the bin folder but the reader libraries,
// and the test reader under the reader names a test asks for.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/module.h"
#include "testing/szrf_fixture.h"
#include "testing/temp_dir.h"

namespace sorv::szrf::testing {

// The test reader (CreateIRecording answers as set) and a library without
// CreateIRecording, by their file names in the bin folder.
inline constexpr char kTestReader[] = "libszrf_test_reader.so";
inline constexpr char kBareReader[] = "libszrf_test_reader_bare.so";

// The reader names of the four loaders, as they load them and as files.
struct ReaderName {
  const char16_t* library;  // "OrbZelRecording.dll"
  const char* file;         // "libOrbZelRecording.so"
};
inline constexpr ReaderName kReaderNames[] = {{u"OrbZelRecording.dll", "libOrbZelRecording.so"},
                                              {u"SulZelRecording.dll", "libSulZelRecording.so"},
                                              {u"KavorZelRecording.dll", "libKavorZelRecording.so"},
                                              {u"BasZelRecording.dll", "libBasZelRecording.so"}};

// A module folder: links to the bin folder's other libraries, and a copy of
// the bin folder's library readers[name] under each reader file name given.
class ModuleFolder {
 public:
  explicit ModuleFolder(const std::map<std::string, std::string>& readers = {});
  const std::string& path() const { return dir_.path(); }

 private:
  sorv::testing::TempDir dir_;
};

// Every reader file name with the test reader.
std::map<std::string, std::string> AllTestReaders();

// Bare names resolve in folder while it lives (the loaders load their
// reader when they are made).
class ModuleFolderOverride {
 public:
  explicit ModuleFolderOverride(const std::string& folder) { PlatformSetModuleFolderOverride(folder.c_str()); }
  ~ModuleFolderOverride() { PlatformSetModuleFolderOverride(nullptr); }
  ModuleFolderOverride(const ModuleFolderOverride&) = delete;
  ModuleFolderOverride& operator=(const ModuleFolderOverride&) = delete;
};

// The controls of a loaded test reader, found by its reader name; all null
// when no such library is loaded.
struct ReaderControls {
  explicit ReaderControls(const char16_t* library);
  void (*setAnswer)(int) = nullptr;  // 0 a legacy recording, 1 null, 2 no legacy recording
  int (*lastPath)(char*, int) = nullptr;
  int (*liveObjects)() = nullptr;
  // The path CreateIRecording last got; "<null>" for a null path, "<none>"
  // before any call.
  std::string LastPath() const;
};

// A suite with the servers and the legacy library registered machine-wide
// by regsvr once, COM for the test thread and a folder per test.
class LoadersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  sorv::testing::TempDir dir_;
  static inline sorv::testing::SzrfServers* servers_ = nullptr;
};

}  // namespace sorv::szrf::testing
