// The diagnostics library as the servers use it: loaded by name from the
// folder of the calling module and bound with GetProcAddress.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/module.h"
#include "platform/sync.h"
#include "platform/utf.h"
#include "sorvLib32.h"
#include "testing/bytes.h"
#include "testing/diagnostics_log.h"
#include "testing/elf_exports.h"
#include "testing/planted_entries.h"
#include "testing/temp_dir.h"

namespace {

using sorv::testing::DiagnosticsFolder;
using sorv::testing::FileText;
using sorv::testing::LogRecord;
using sorv::testing::ReadDiagnosticsLog;
using sorv::testing::TempDir;
using sorv::testing::WriteFileText;

class DiagnosticsLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library_ = LoadLibraryW(u"sorvLib32.dll");
    ASSERT_NE(library_, nullptr) << "libsorvLib32.so must lie beside the test program";
    lib_ = sorv::lib32::Bind(library_);
    ASSERT_TRUE(lib_.assertFailed && lib_.log && lib_.logW && lib_.registerThread && lib_.unregisterThread &&
                lib_.createDump);
  }

  void TearDown() override {
    if (library_ != nullptr) FreeLibrary(library_);
  }

  std::vector<LogRecord> ReadLog() { return dir_.Records(); }

  // Where the library writes unless a test names another folder.
  DiagnosticsFolder dir_;
  HMODULE library_ = nullptr;
  sorv::lib32::Functions lib_;
};

TEST_F(DiagnosticsLibraryTest, EachCallWritesOneLineWithItsFields) {
  lib_.assertFailed("Segments.cpp", 412, "count > 0", 2);
  lib_.log("EventProxy", "duration=0.5\tmsg=fire", 0);
  lib_.logW(u"Decoupled_SZRFLoader", u"Gr\u00FC\u00DFe", 2);

  std::vector<LogRecord> lines = ReadLog();
  ASSERT_EQ(lines.size(), 3u);
  const std::string pid = std::to_string(getpid());
  const std::string tid = std::to_string(GetCurrentThreadId());
  for (const LogRecord& line : lines) {
    EXPECT_EQ(line.pid, pid);
    EXPECT_EQ(line.tid, tid);
    EXPECT_EQ(line.thread, "-");
    // 2024-05-01T12:34:56.789
    ASSERT_EQ(line.time.size(), 23u) << line.time;
    EXPECT_EQ(line.time[10], 'T');
    EXPECT_EQ(line.time[19], '.');
  }
  EXPECT_EQ(lines[0].kind, "ASSERT");
  EXPECT_EQ(lines[0].level, "2");
  EXPECT_EQ(lines[0].place, "Segments.cpp:412");
  EXPECT_EQ(lines[0].text, "count > 0");

  EXPECT_EQ(lines[1].kind, "LOG");
  EXPECT_EQ(lines[1].level, "0");
  EXPECT_EQ(lines[1].place, "EventProxy");
  EXPECT_EQ(lines[1].text, "duration=0.5\\tmsg=fire");  // the tab stays inside its field

  EXPECT_EQ(lines[2].kind, "LOG");
  EXPECT_EQ(lines[2].level, "2");
  EXPECT_EQ(lines[2].place, "Decoupled_SZRFLoader");
  EXPECT_EQ(lines[2].text,
            "Gr\xC3\xBC\xC3\x9F"
            "e");
}

TEST_F(DiagnosticsLibraryTest, TextsStayOnTheirLine) {
  struct Case {
    const char* text;
    const char* recorded;
  } cases[] = {
      {"two\nlines", "two\\nlines"}, {"cr\r", "cr\\r"}, {"back\\slash", "back\\\\slash"},
      {"bell\x07", "bell\\x07"},     {"", ""},          {nullptr, "(null)"},
  };
  for (const Case& c : cases) lib_.log("Category", c.text, 0);
  std::vector<LogRecord> lines = ReadLog();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].text, cases[i].recorded) << i;

  lib_.assertFailed(nullptr, 0, nullptr, 1);
  lib_.logW(nullptr, nullptr, 0);
  lines = ReadLog();
  ASSERT_EQ(lines.size(), std::size(cases) + 2);
  EXPECT_EQ(lines[lines.size() - 2].place, "(null):0");
  EXPECT_EQ(lines[lines.size() - 2].text, "(null)");
  EXPECT_EQ(lines.back().place, "(null)");
}

TEST_F(DiagnosticsLibraryTest, RegisteredThreadNamesItsRecords) {
  std::thread worker([&] {
    lib_.registerThread("SZRFLoader_Decoupled");
    lib_.log("Decoupled_SZRFLoader", "working", 0);
    lib_.unregisterThread();
    lib_.log("Decoupled_SZRFLoader", "after", 0);
  });
  worker.join();
  std::vector<LogRecord> lines = ReadLog();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].kind, "THREAD");
  EXPECT_EQ(lines[0].text, "registered");
  EXPECT_EQ(lines[0].thread, "SZRFLoader_Decoupled");
  EXPECT_EQ(lines[1].thread, "SZRFLoader_Decoupled");
  EXPECT_EQ(lines[2].kind, "THREAD");
  EXPECT_EQ(lines[2].text, "unregistered");
  EXPECT_EQ(lines[2].thread, "SZRFLoader_Decoupled");
  EXPECT_EQ(lines[3].thread, "-");
  EXPECT_EQ(lines[3].tid, lines[0].tid);
  EXPECT_NE(lines[3].tid, std::to_string(GetCurrentThreadId()));
}

TEST_F(DiagnosticsLibraryTest, ConcurrentThreadsWriteWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Long texts make a torn write likely if records were written in pieces.
      std::string text(200 + t * 50, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        if (i % 2 == 0)
          lib_.log("Thread", (text + std::to_string(i)).c_str(), 0);
        else
          lib_.assertFailed("Thread.cpp", i, (text + std::to_string(i)).c_str(), 2);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::vector<LogRecord> lines = ReadLog();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::map<std::string, std::vector<int>> seen;  // thread id -> line numbers in order
  for (const LogRecord& line : lines) {
    ASSERT_FALSE(line.text.empty());
    char letter = line.text[0];
    int t = letter - 'a';
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    size_t length = 200 + t * 50;
    ASSERT_EQ(line.text.find_first_not_of(letter), length) << line.text;
    int i = std::stoi(line.text.substr(length));
    EXPECT_EQ(line.kind, i % 2 == 0 ? "LOG" : "ASSERT");
    seen[line.tid].push_back(i);
  }
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads));
  for (const auto& [tid, numbers] : seen) {
    ASSERT_EQ(numbers.size(), static_cast<size_t>(kLines));
    for (int i = 0; i < kLines; ++i) EXPECT_EQ(numbers[i], i) << "thread " << tid;
  }
}

TEST_F(DiagnosticsLibraryTest, MissingFolderIsCreated) {
  std::string nested = dir_.File("a/b/Diagnostics");
  setenv("SORV_DIAGNOSTICS_DIR", nested.c_str(), 1);
  lib_.log("Category", "into a new folder", 0);
  std::vector<LogRecord> lines = ReadDiagnosticsLog(nested);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "into a new folder");
  struct stat info {};
  ASSERT_EQ(stat(nested.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(DiagnosticsLibraryTest, FolderThatCannotBeMadeDropsRecordsQuietly) {
  std::string file = dir_.File("plain-file");
  WriteFileText(file, "not a folder");
  setenv("SORV_DIAGNOSTICS_DIR", (file + "/Diagnostics").c_str(), 1);
  lib_.log("Category", "dropped", 2);
  lib_.assertFailed("x.cpp", 1, "dropped", 2);
  SORV_EXCEPTION_INFO info{0xDEADBEEF, nullptr};
  EXPECT_TRUE(FAILED(lib_.createDump(u"Ostrevin Crash Analysis", u"Out of memory", &info, nullptr)));

  // A working folder again: the next record goes there.
  setenv("SORV_DIAGNOSTICS_DIR", dir_.path().c_str(), 1);
  lib_.log("Category", "kept", 2);
  std::vector<LogRecord> lines = ReadLog();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "kept");
}

TEST_F(DiagnosticsLibraryTest, DumpWithoutAUsableFolderFails) {
  std::string file = dir_.File("plain-file");
  WriteFileText(file, "not a folder");
  for (const std::string& folder : {file, file + "/Diagnostics"}) {
    SCOPED_TRACE(folder);
    setenv("SORV_DIAGNOSTICS_DIR", folder.c_str(), 1);
    errno = 0;  // nothing left over from earlier calls
    HRESULT hr = lib_.createDump(u"Ostrevin Crash Analysis", u"Out of memory", nullptr, nullptr);
    EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
  }
}

TEST_F(DiagnosticsLibraryTest, FolderRemovedWhileOpenIsMadeAgain) {
  std::string folder = dir_.File("logs");
  setenv("SORV_DIAGNOSTICS_DIR", folder.c_str(), 1);
  lib_.log("Category", "first", 0);
  std::filesystem::remove_all(folder);
  lib_.log("Category", "second", 0);
  std::vector<LogRecord> lines = ReadDiagnosticsLog(folder);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "second");
}

// A diagnostics folder may be shared (SORV_DIAGNOSTICS_DIR): an entry planted
// at the log's path must not send records elsewhere or stop the caller.
TEST_F(DiagnosticsLibraryTest, PlantedEntryAtTheLogPathIsLeftAlone) {
  const std::string log = dir_.File("sorvLib32.log");
  TempDir elsewhere;
  const std::string victim = elsewhere.File("victim.txt");
  for (const sorv::testing::PlantedEntry& c : sorv::testing::kPlantedEntries) {
    SCOPED_TRACE(c.name);
    WriteFileText(victim, "precious\n");
    ASSERT_TRUE(c.plant(log, victim));
    lib_.log("Category", "dropped", 0);  // returns, writing nothing
    EXPECT_EQ(FileText(victim), "precious\n");
    EXPECT_FALSE(std::filesystem::exists(victim + ".new"));
    std::filesystem::remove(log);
  }
  // The planted entry gone, records are written again.
  lib_.log("Category", "kept", 0);
  std::vector<LogRecord> lines = ReadLog();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "kept");
}

TEST_F(DiagnosticsLibraryTest, DumpIsATextFileWithABacktrace) {
  SORV_EXCEPTION_INFO info{0xDEADBEEF, reinterpret_cast<const void*>(&ReadDiagnosticsLog)};
  ASSERT_EQ(lib_.createDump(u"Ostrevin Crash Analysis", u"Out of memory", &info, library_), S_OK);

  std::vector<LogRecord> lines = ReadLog();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].kind, "DUMP");
  EXPECT_EQ(lines[0].level, "2");
  EXPECT_EQ(lines[0].place, "Out of memory");
  std::string path = lines[0].text;
  EXPECT_EQ(path.rfind(dir_.path() + "/dump-", 0), 0u) << path;

  const std::string text = FileText(path);
  EXPECT_NE(text.find("Title: Ostrevin Crash Analysis\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Reason: Out of memory\n"), std::string::npos);
  EXPECT_NE(text.find("Exception code: 0xDEADBEEF\n"), std::string::npos);
  EXPECT_NE(text.find("Thread: " + std::to_string(GetCurrentThreadId())), std::string::npos);
  EXPECT_NE(text.find("libsorvLib32.so\n"), std::string::npos) << "the module's path";
  size_t backtrace = text.find("Backtrace:\n");
  ASSERT_NE(backtrace, std::string::npos);
  std::string frames = text.substr(backtrace + 11);
  EXPECT_GE(std::count(frames.begin(), frames.end(), '\n'), 2) << frames;
  EXPECT_NE(frames.find("outside_tests"), std::string::npos) << frames;
}

TEST_F(DiagnosticsLibraryTest, DumpsWithoutExceptionOrModuleAreDistinctFiles) {
  ASSERT_EQ(lib_.createDump(u"Title", u"Pure virtual function call", nullptr, nullptr), S_OK);
  ASSERT_EQ(lib_.createDump(nullptr, nullptr, nullptr, nullptr), S_OK);
  std::vector<LogRecord> lines = ReadLog();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].text, lines[1].text);
  const std::string text = FileText(lines[1].text);
  EXPECT_NE(text.find("Title: (null)\nReason: (null)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Exception code: (none)\n"), std::string::npos);
  EXPECT_NE(text.find("Module: (none)\n"), std::string::npos);
}

// The library may be unloaded and loaded again, and its dump count start
// anew: a dump name taken already (by that or by another process of the
// same id sharing the folder) is passed over, never lost or overwritten.
TEST_F(DiagnosticsLibraryTest, DumpNameTakenAlreadyIsPassedOver) {
  std::vector<std::string> planted;
  time_t now = time(nullptr);
  for (time_t t = now; t < now + 3; ++t) {
    tm local{};
    localtime_r(&t, &local);
    char name[128];
    std::snprintf(name, sizeof name, "dump-%04d%02d%02d-%02d%02d%02d-%d-0.txt", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(getpid()));
    planted.push_back(dir_.File(name));
    WriteFileText(planted.back(), "an earlier dump\n");
  }
  ASSERT_EQ(lib_.createDump(u"Title", u"Reason", nullptr, nullptr), S_OK);
  std::vector<LogRecord> lines = ReadLog();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(std::count(planted.begin(), planted.end(), lines[0].text), 0) << lines[0].text;
  for (const std::string& file : planted) EXPECT_EQ(FileText(file), "an earlier dump\n");
}

TEST(DiagnosticsLibraryExports, OnlyTheDocumentedFunctions) {
  HMODULE library = LoadLibraryW(u"sorvLib32.dll");
  ASSERT_NE(library, nullptr);
  WCHAR path[4096];
  DWORD n = GetModuleFileNameW(library, path, 4096);
  FreeLibrary(library);
  ASSERT_GT(n, 0u);
  std::set<std::string> expected = {
      "SORVAssertFailed",      "SORVLog", "SORVLogW", "SORVRegisterThread", "SORVUnregisterThread",
      "DiagnosticsCreateDumpW"};
  EXPECT_EQ(sorv::testing::DynamicExports(platform::ToUtf8(std::u16string_view(path, n))), expected);
}

}  // namespace
