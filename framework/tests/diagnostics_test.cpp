// The diagnostics gate: the library beside the module is loaded once and
// used; without it nothing is recorded and nothing fails.
#include "runtime/diagnostics.h"

#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/module.h"
#include "platform/sync.h"
#include "runtime_test_support.h"

namespace {

using namespace sorv::runtime;
using sorv::testing::FileText;

using sorv::runtime::test::DiagnosticsTest;
using sorv::testing::LogRecord;
using sorv::testing::TempDir;

using DiagnosticsGateTest = DiagnosticsTest;

// Any failure of stat counts as absent, and anything stat can reach counts as present, a folder
// too.
bool FileExists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

TEST_F(DiagnosticsGateTest, LibraryBesideTheModuleIsUsed) {
  ASSERT_TRUE(IsDiagnosticsLibraryPresent());
  // GetModuleHandleW finds only modules already loaded and takes no reference, so this shows the
  // library is in the process without keeping it there.
  EXPECT_NE(GetModuleHandleW(u"sorvLib32.dll"), nullptr);

  // The lines down to the third assertion must stay together: __LINE__ + 1 stands for the very
  // next line, and the record of the third assertion is expected at line + 2. A line put in
  // between shifts the places checked below.
  const int line = __LINE__ + 1;
  SORV_ASSERT(1 + 1 == 3);
  SORV_ASSERT(2 + 2 == 4);  // holds: nothing recorded
  SORV_ASSERT_LEVEL(false && "bad channel property", kAssertInput);
  SORV_ASSERT_MESSAGE(kAssertInternal, "Many items(%d) are in the SZRF loader decoupled queue!", 10000);
  // A direct call gives its own place: the name "ErrorCodes" and the number 7 are expected joined
  // as "ErrorCodes:7".
  DiagnosticsAssert("ErrorCodes", 7, "Not enough parameters", kAssertInternal);

  std::vector<LogRecord> asserts = Records("ASSERT");
  // Five assertions ran and one held, so four records are left, in the order of the calls.
  // ASSERT_EQ ends the test before a shorter list could be indexed past its end.
  ASSERT_EQ(asserts.size(), 4u);
  EXPECT_EQ(asserts[0].place, "diagnostics_test.cpp:" + std::to_string(line));
  EXPECT_EQ(asserts[0].text, "1 + 1 == 3");
  EXPECT_EQ(asserts[0].level, "2");
  EXPECT_EQ(asserts[1].place, "diagnostics_test.cpp:" + std::to_string(line + 2));
  // A failed condition is recorded as its source text, so the quotes of the literal are part of
  // what is expected.
  EXPECT_EQ(asserts[1].text, "false && \"bad channel property\"");
  EXPECT_EQ(asserts[1].level, "1");
  EXPECT_EQ(asserts[2].text, "Many items(10000) are in the SZRF loader decoupled queue!");
  EXPECT_EQ(asserts[3].place, "ErrorCodes:7");
}

TEST_F(DiagnosticsGateTest, LogsCarryCategoryAndLevel) {
  DiagnosticsLog("DecoupledEvents", "Event type 'CRWSweepFinishedEvent' occurs 3 times", kLogTrace);
  DiagnosticsLogW(u"RecordingLoader", u"Aufzeichnung gel\u00F6scht", kLogError);
  DiagnosticsLogF("Decoupled_SZRFLoader", kLogTrace, "duration=%f\tmsg=%s", 0.25, "CRWDataAddedEvent");

  std::vector<LogRecord> logs = Records("LOG");
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[0].place, "DecoupledEvents");
  EXPECT_EQ(logs[0].level, "0");
  EXPECT_EQ(logs[1].place, "RecordingLoader");
  EXPECT_EQ(logs[1].level, "2");
  // The UTF-16 text must arrive as UTF-8: U+00F6 becomes the two bytes C3 B6.
  EXPECT_EQ(logs[1].text, "Aufzeichnung gel\xC3\xB6scht");
  // What is expected is a backslash and a t, not a tab: a tab in a message comes back escaped. %f
  // writes six decimals, so 0.25 reads 0.250000.
  EXPECT_EQ(logs[2].text, "duration=0.250000\\tmsg=CRWDataAddedEvent");
}

TEST_F(DiagnosticsGateTest, LongMessagesAreCut) {
  std::string text(5000, 'x');
  DiagnosticsLogF("Category", kLogTrace, "%s", text.c_str());
  DiagnosticsAssertF("file.cpp", 1, kAssertInternal, "%s", text.c_str());
  std::vector<LogRecord> records = Records();
  ASSERT_EQ(records.size(), 2u);
  // Both formatting calls keep 999 of the 5000 characters and still record the message instead of
  // dropping it.
  EXPECT_EQ(records[0].text, std::string(999, 'x'));
  EXPECT_EQ(records[1].text, std::string(999, 'x'));
}

TEST_F(DiagnosticsGateTest, WorkerThreadsAreNamed) {
  std::thread worker([] {
    DiagnosticsRegisterThread("SZRFLoader_Decoupled");
    DiagnosticsLog("Decoupled_SZRFLoader", "executing", kLogTrace);
    DiagnosticsUnregisterThread();
  });
  // Joining first makes sure the record of the unregistering is written before the log is read.
  worker.join();
  std::vector<LogRecord> records = Records();
  ASSERT_EQ(records.size(), 3u);
  // The name has to hold from the registering record through to the unregistering one, so it may
  // be dropped only after the latter is written.
  for (const LogRecord& record : records) EXPECT_EQ(record.thread, "SZRFLoader_Decoupled");
  EXPECT_EQ(records[0].kind, "THREAD");
  EXPECT_EQ(records[2].kind, "THREAD");
}

TEST_F(DiagnosticsGateTest, DumpRequestReachesTheLibrary) {
  SORV_EXCEPTION_INFO exception{0xEDEDEDED, nullptr};
  EXPECT_EQ(DiagnosticsCreateDump(SORV_DUMP_TITLE, u"Pure virtual function call", &exception, nullptr), S_OK);
  std::vector<LogRecord> dumps = Records("DUMP");
  ASSERT_EQ(dumps.size(), 1u);
  // The record carries the path of the dump, not its contents, so the file it names is read here.
  std::string dump = FileText(dumps[0].text);
  EXPECT_NE(dump.find("Title: Ostrevin Crash Analysis\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Exception code: 0xEDEDEDED\n"), std::string::npos);
}

TEST_F(DiagnosticsGateTest, MissingLibraryRecordsNothingAndFailsNothing) {
  // The library still lies beside the test program, where the run-time
  // search path ($ORIGIN) would find it; the gate must not look there.
  TempDir empty;
  // Both steps are needed: the override alone would leave a decision already made in place, and
  // the reset alone would find the library again.
  PlatformSetModuleFolderOverride(empty.path().c_str());
  ResetDiagnosticsGateForTesting();

  // The odd value is a marker: the failed search inside the gate must leave the caller's last
  // error as it was.
  SetLastError(12345);
  EXPECT_FALSE(IsDiagnosticsLibraryPresent());
  EXPECT_EQ(GetLastError(), 12345u) << "a missing library is not an error";
  SORV_ASSERT(false);
  SORV_ASSERT_MESSAGE(kAssertInternal, "%s", "never recorded");
  DiagnosticsLog("Category", "never recorded", kLogError);
  DiagnosticsLogW(u"Category", u"never recorded", kLogError);
  DiagnosticsLogF("Category", kLogTrace, "%d", 1);
  DiagnosticsRegisterThread("Worker");
  DiagnosticsUnregisterThread();
  // S_FALSE is a success code, so a caller that tests with FAILED goes on as if nothing had
  // happened.
  EXPECT_EQ(DiagnosticsCreateDump(SORV_DUMP_TITLE, u"Out of memory", nullptr, nullptr), S_FALSE);
  // Not even an empty log may appear, since none of the calls above had a library to write
  // through.
  EXPECT_FALSE(FileExists(LogFile()));
  EXPECT_EQ(GetModuleHandleW(u"sorvLib32.dll"), nullptr);
}

TEST_F(DiagnosticsGateTest, DecisionIsKeptUntilReset) {
  ASSERT_TRUE(IsDiagnosticsLibraryPresent());
  TempDir empty;
  PlatformSetModuleFolderOverride(empty.path().c_str());
  EXPECT_TRUE(IsDiagnosticsLibraryPresent()) << "decided once";
  ResetDiagnosticsGateForTesting();
  EXPECT_FALSE(IsDiagnosticsLibraryPresent());
  // The library can be found again from here on, yet the gate says no until the reset below makes
  // it look once more.
  PlatformSetModuleFolderOverride(nullptr);
  EXPECT_FALSE(IsDiagnosticsLibraryPresent()) << "a failed decision is kept too";
  ResetDiagnosticsGateForTesting();
  EXPECT_TRUE(IsDiagnosticsLibraryPresent());
}

TEST_F(DiagnosticsGateTest, ConcurrentFirstCallsLoadOneReference) {
  std::atomic<bool> go{false};
  std::atomic<int> present{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      if (IsDiagnosticsLibraryPresent()) ++present;
      DiagnosticsLog("Category", "first call", kLogTrace);
    });
  }
  go.store(true);
  for (std::thread& thread : threads) thread.join();
  // A thread that arrives while another is loading must get the final answer too, and its log call
  // must not be lost.
  EXPECT_EQ(present.load(), 8);
  EXPECT_EQ(Records("LOG").size(), 8u);
  // One reset drops the only reference the gate holds: the library goes.
  ResetDiagnosticsGateForTesting();
  EXPECT_EQ(GetModuleHandleW(u"sorvLib32.dll"), nullptr);
}

// Each module decides for itself, from its own folder, and releases the
// library when it is unloaded.
TEST_F(DiagnosticsGateTest, EachModuleHasItsOwnGate) {
  HMODULE module = LoadLibraryW(u"framework_testmodule.dll");
  ASSERT_NE(module, nullptr);
  // These exports run the gate compiled into the module, which keeps a decision apart from the one
  // in the test program.
  auto modulePresent = reinterpret_cast<bool (*)()>(GetProcAddress(module, "TestModuleIsDiagnosticsLibraryPresent"));
  auto moduleReset = reinterpret_cast<void (*)()>(GetProcAddress(module, "TestModuleResetDiagnosticsGate"));
  auto moduleAssert = reinterpret_cast<void (*)(const char*)>(GetProcAddress(module, "TestModuleAssert"));
  ASSERT_TRUE(modulePresent && moduleReset && moduleAssert);

  TempDir empty;
  PlatformSetModuleFolderOverride(empty.path().c_str());
  moduleReset();
  EXPECT_FALSE(modulePresent());
  moduleAssert("dropped by the module");
  // The override is taken back before the test program first asks in this test, so its gate finds
  // the library while the module keeps its own refusal.
  PlatformSetModuleFolderOverride(nullptr);
  EXPECT_TRUE(IsDiagnosticsLibraryPresent()) << "this module decides for itself";
  SORV_ASSERT(!"recorded by the test program");

  moduleReset();
  EXPECT_TRUE(modulePresent());
  moduleAssert("recorded by the module");
  std::vector<LogRecord> asserts = Records("ASSERT");
  // Three assertions were made, but the first went through the module while its gate was closed,
  // so two are on record.
  ASSERT_EQ(asserts.size(), 2u);
  EXPECT_EQ(asserts[0].text, "!\"recorded by the test program\"");
  EXPECT_EQ(asserts[1].text, "recorded by the module");

  // With the test program's gate reset, unloading the module drops the last
  // reference.
  ResetDiagnosticsGateForTesting();
  // The function pointers taken from the module are invalid after this, so its last calls have to
  // come before.
  FreeLibrary(module);
  EXPECT_EQ(GetModuleHandleW(u"framework_testmodule.dll"), nullptr);
  EXPECT_EQ(GetModuleHandleW(u"sorvLib32.dll"), nullptr);
}

}  // namespace
