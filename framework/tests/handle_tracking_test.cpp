// Tracked event handles and the handle administration file.
#include "runtime/handle_tracking.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <latch>
#include <regex>
#include <thread>
#include <vector>

#include "platform/module.h"
#include "platform/sync.h"
#include "runtime_test_support.h"
#include "testing/scoped_environment.h"
#include "testing/planted_entries.h"

namespace {

using namespace sorv::runtime;
using sorv::testing::FileText;

using sorv::runtime::test::DiagnosticsTest;
using sorv::testing::LogRecord;
using sorv::testing::ScopedEnvironment;
using sorv::testing::TempDir;

// A common application-data folder of the test's own with the Diagnostics
// folder made, as an installation would make it.
class HandleTrackingTest : public DiagnosticsTest {
 protected:
  // The variable is set while the fixture is built, ahead of SetUp, so every lookup of the folder
  // in a test leads into the temporary one.
  HandleTrackingTest() : commonAppData_("SORV_COMMON_APPDATA", appData_.path()) {
    std::filesystem::create_directories(DiagnosticsFolder());
  }
  void SetUp() override {
    DiagnosticsTest::SetUp();
    // Other code in the process may have handles on record, so tests compare with this count and
    // not with 0.
    baseCount_ = TrackedHandleCount();
  }
  void TearDown() override {
    EXPECT_EQ(TrackedHandleCount(), baseCount_) << "a test left handles recorded";
    DiagnosticsTest::TearDown();
  }

  std::string DiagnosticsFolder() const { return appData_.File("Ostrevin/Sorvana/Diagnostics"); }
  std::string ReportFile() const { return DiagnosticsFolder() + "/handleAdministration.txt"; }

  // The order of these two matters: the path of appData_ initialises commonAppData_, and on the
  // way out the variable is restored before the folder goes.
  TempDir appData_;
  ScopedEnvironment commonAppData_;
  size_t baseCount_ = 0;
};

// The number after "allocNr=" in a report line.
int AllocationNumber(const std::string& line) { return std::stoi(line.substr(line.find("allocNr=") + 8)); }

// Splits at line feeds. A line feed at the end adds no extra element, while an empty line does
// count: "a\n\n" gives "a" and "".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST_F(HandleTrackingTest, ReportListsOpenHandlesInHandleOrder) {
  int owner = 0;
  // The next line must stay directly below this one, since __LINE__ + 1 is the line number
  // expected in the report for the first handle.
  const int line = __LINE__ + 1;
  HANDLE first = CREATE_TRACKED_EVENT(nullptr, FALSE, FALSE, nullptr, &owner);
  HANDLE second = CREATE_TRACKED_EVENT(nullptr, TRUE, FALSE, nullptr, &owner);
  HANDLE third = CreateTrackedEvent(nullptr, FALSE, TRUE, nullptr, "CDecoupledEventsList.cpp", 77, &owner);
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(TrackedHandleCount(), baseCount_ + 3);
  // The peak covers the whole process so far, so it can be higher than what this test adds but not
  // lower.
  EXPECT_GE(TrackedHandlePeak(), baseCount_ + 3);
  EXPECT_TRUE(CloseTrackedHandle(second));
  EXPECT_EQ(TrackedHandleCount(), baseCount_ + 2);

  if (baseCount_ != 0) GTEST_SKIP() << "other handles recorded: the report is not this test's alone";
  WriteHandleAdministration();
  std::vector<std::string> lines = Lines(FileText(ReportFile()));
  // Seven lines: heading, empty line, the two handles still open, empty line, peak, empty line.
  ASSERT_EQ(lines.size(), 7u) << FileText(ReportFile());
  EXPECT_TRUE(std::regex_match(lines[0],
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\tHandle administration overview)")))
      << lines[0];
  EXPECT_EQ(lines[1], "");
  // Ascending handle values; numbered from 1.
  bool firstIsLower = reinterpret_cast<uintptr_t>(first) < reinterpret_cast<uintptr_t>(third);
  const std::string& firstLine = firstIsLower ? lines[2] : lines[3];
  const std::string& thirdLine = firstIsLower ? lines[3] : lines[2];
  EXPECT_EQ(lines[2].substr(0, 7), "[0001]\t");
  EXPECT_EQ(lines[3].substr(0, 7), "[0002]\t");
  // Allocation numbers depend on what was recorded before, so the first is read from the report
  // and the other is checked against it.
  int number = AllocationNumber(firstLine);
  EXPECT_EQ(firstLine.substr(7),
            "handle_tracking_test.cpp, line=" + std::to_string(line) + ", allocNr=" + std::to_string(number));
  // The second handle took number + 1 and is closed by now; its number is not given out again,
  // which leaves the third with number + 2.
  EXPECT_EQ(thirdLine.substr(7), "CDecoupledEventsList.cpp, line=77, allocNr=" + std::to_string(number + 2));
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(lines[5], "MaxSize was " + std::to_string(TrackedHandlePeak()) + " handles");
  EXPECT_EQ(lines[6], "");

  // The file is appended to.
  WriteHandleAdministration();
  EXPECT_EQ(Lines(FileText(ReportFile())).size(), 14u);

  EXPECT_TRUE(CloseTrackedHandle(first));
  EXPECT_TRUE(CloseTrackedHandle(third));
}

TEST_F(HandleTrackingTest, OwnerClassAppearsWhenGiven) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  // Here the event already exists and is only put on record, the other way into the administration
  // besides creating through it.
  ASSERT_TRUE(TrackHandle(event, "DataReader.cpp", 12, "SZRFDataReader", nullptr));
  if (baseCount_ == 0) {
    WriteHandleAdministration();
    std::vector<std::string> lines = Lines(FileText(ReportFile()));
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_TRUE(std::regex_match(
        lines[2], std::regex(R"(\[0001\]\tDataReader\.cpp, line=12, allocNr=\d+, ownerClass=SZRFDataReader)")))
        << lines[2];
  }
  EXPECT_TRUE(CloseTrackedHandle(event));
  // A null handle is refused with an error code and leaves no record, so there is nothing to close
  // for it.
  EXPECT_FALSE(TrackHandle(nullptr, "x.cpp", 1, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(HandleTrackingTest, EmptyAdministrationOnlyTouchesTheFile) {
  if (baseCount_ != 0) GTEST_SKIP() << "other handles recorded";
  WriteHandleAdministration();
  struct stat info {};
  ASSERT_EQ(stat(ReportFile().c_str(), &info), 0);
  // With nothing on record the file is made but stays empty: no heading and no peak line.
  EXPECT_EQ(info.st_size, 0);
}

TEST_F(HandleTrackingTest, NothingIsWrittenWithoutTheDiagnosticsFolder) {
  HANDLE event = CREATE_TRACKED_EVENT(nullptr, FALSE, FALSE, nullptr, nullptr);
  ASSERT_NE(event, nullptr);
  // The handle above keeps the list from being empty, so it is the missing folder that stops the
  // report.
  std::filesystem::remove_all(DiagnosticsFolder());
  WriteHandleAdministration();
  EXPECT_FALSE(std::filesystem::exists(DiagnosticsFolder()));

  // A common application-data folder that is missing is made; the folders
  // below it are not.
  std::string missing = appData_.File("ProgramData");
  {
    // The inner scope restores the variable right after the write, so only this one report looks
    // for the missing folder.
    ScopedEnvironment other("SORV_COMMON_APPDATA", missing);
    WriteHandleAdministration();
  }
  EXPECT_TRUE(std::filesystem::is_directory(missing));
  EXPECT_TRUE(std::filesystem::is_empty(missing));
  EXPECT_TRUE(CloseTrackedHandle(event));
}

TEST_F(HandleTrackingTest, HandleNotRecordedIsNotClosed) {
  HANDLE plain = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(plain, nullptr);
  // Cleared first, so the code checked below must have been set by the failed close.
  SetLastError(0);
  EXPECT_FALSE(CloseTrackedHandle(plain));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(SetEvent(plain)) << "the handle is still open";
  std::vector<LogRecord> asserts = Records("ASSERT");
  ASSERT_EQ(asserts.size(), 1u);
  // This is the text of the condition inside the close function. Rewording that condition means
  // changing it here and in the test below.
  EXPECT_EQ(asserts[0].text, "it != s_handles.end()");
  EXPECT_EQ(asserts[0].level, "2");
  EXPECT_TRUE(CloseHandle(plain));
}

TEST_F(HandleTrackingTest, SecondCloseLeavesAReusedHandleAlone) {
  HANDLE tracked = CREATE_TRACKED_EVENT(nullptr, TRUE, FALSE, nullptr, nullptr);
  ASSERT_NE(tracked, nullptr);
  EXPECT_TRUE(CloseTrackedHandle(tracked));

  // Another object may get the same handle value now; a second close of the
  // tracked handle must not close it.
  std::vector<HANDLE> others;
  // Many new events make it likely that one gets the old value. The test holds either way, since
  // the second close has to fail whether or not the value is in use.
  for (int i = 0; i < 64; ++i) others.push_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  EXPECT_FALSE(CloseTrackedHandle(tracked));
  for (HANDLE other : others) {
    // Setting and closing succeed only for an open handle, so a wrong close of any of the 64 would
    // show here.
    EXPECT_TRUE(SetEvent(other));
    EXPECT_TRUE(CloseHandle(other));
  }
  ASSERT_EQ(Records("ASSERT").size(), 1u);
  EXPECT_EQ(Records("ASSERT")[0].text, "it != s_handles.end()");
}

// A value recorded twice means the first handle was closed behind the
// administration's back and the value handed out again (the platform does
// that only after many closes): the newer record replaces the stale one.
TEST_F(HandleTrackingTest, ValueRecordedTwiceReplacesTheStaleRecord) {
  HANDLE event = CREATE_TRACKED_EVENT(nullptr, FALSE, FALSE, nullptr, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_TRUE(TrackHandle(event, "Worker.cpp", 5, "CWorker", nullptr));
  // One more than at the start and not two: the value is the key, so the second record took the
  // place of the first.
  EXPECT_EQ(TrackedHandleCount(), baseCount_ + 1);
  std::vector<LogRecord> asserts = Records("ASSERT");
  ASSERT_EQ(asserts.size(), 1u);
  EXPECT_EQ(asserts[0].text, "handle recorded twice");
  if (baseCount_ == 0) {
    WriteHandleAdministration();
    std::string report = FileText(ReportFile());
    EXPECT_NE(report.find("Worker.cpp, line=5"), std::string::npos) << report;
    // The event was created from this source file, so its name would appear if the stale record
    // were still there.
    EXPECT_EQ(report.find("handle_tracking_test.cpp"), std::string::npos) << report;
  }
  EXPECT_TRUE(CloseTrackedHandle(event));
}

TEST_F(HandleTrackingTest, FailedCreationRecordsNothing) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, u"HandleTrackingTest.Name");
  ASSERT_NE(mutex, nullptr);
  // An event of a name another kind of object holds cannot be made.
  EXPECT_EQ(CREATE_TRACKED_EVENT(nullptr, FALSE, FALSE, u"HandleTrackingTest.Name", nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(TrackedHandleCount(), baseCount_);
  CloseHandle(mutex);

  // A named event that exists is opened, and the caller still learns that.
  HANDLE named = CreateEventW(nullptr, TRUE, FALSE, u"HandleTrackingTest.Event");
  HANDLE tracked = CREATE_TRACKED_EVENT(nullptr, TRUE, FALSE, u"HandleTrackingTest.Event", nullptr);
  ASSERT_NE(tracked, nullptr);
  // The code is set when the event is created, before the handle is recorded, so the recording
  // must not overwrite it.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  // The two handles are separate references to one event, and each has to be closed by the way it
  // was opened.
  EXPECT_TRUE(CloseTrackedHandle(tracked));
  CloseHandle(named);
}

// The Diagnostics folder is shared by every user of the machine: an entry
// planted at the report's path must not send the report elsewhere or stop
// the process that writes it.
TEST_F(HandleTrackingTest, PlantedEntryAtTheReportPathIsLeftAlone) {
  // One handle has to be open, or the report would have no content that could reach the wrong
  // file.
  HANDLE event = CREATE_TRACKED_EVENT(nullptr, FALSE, FALSE, nullptr, nullptr);
  ASSERT_NE(event, nullptr);
  const std::string victim = appData_.File("victim.txt");
  for (const sorv::testing::PlantedEntry& c : sorv::testing::kPlantedEntries) {
    SCOPED_TRACE(c.name);
    // Written again for each kind of entry, so that damage from one case cannot show up in the
    // next.
    sorv::testing::WriteFileText(victim, "precious\n");
    ASSERT_TRUE(c.plant(ReportFile(), victim));
    WriteHandleAdministration();  // returns, writing nothing
    EXPECT_EQ(FileText(victim), "precious\n");
    // Nor may a new file appear next to the victim, which would mean that the path was followed
    // after all.
    EXPECT_FALSE(std::filesystem::exists(victim + ".new"));
    // Takes away the planted entry itself, not what a link points to, and so makes room for the
    // next one.
    std::filesystem::remove(ReportFile());
  }
  EXPECT_TRUE(CloseTrackedHandle(event));
}

// Every module writes its own report; reports written at once (two modules
// of a process, or two processes) must each stay in one piece.
TEST_F(HandleTrackingTest, ReportsWrittenAtOnceStayWhole) {
  HMODULE module = LoadLibraryW(u"framework_testmodule.dll");
  ASSERT_NE(module, nullptr);
  // The module keeps a list of its own, so a handle created through it must also be closed through
  // it.
  auto moduleCreate = reinterpret_cast<HANDLE (*)()>(GetProcAddress(module, "TestModuleCreateTrackedEvent"));
  auto moduleClose = reinterpret_cast<BOOL (*)(HANDLE)>(GetProcAddress(module, "TestModuleCloseTrackedHandle"));
  auto moduleWrite = reinterpret_cast<void (*)()>(GetProcAddress(module, "TestModuleWriteHandleAdministration"));
  ASSERT_TRUE(moduleCreate && moduleClose && moduleWrite);

  // Reports far longer than a stdio buffer.
  constexpr int kHandles = 2000;
  std::vector<HANDLE> mine, theirs;
  for (int i = 0; i < kHandles; ++i) {
    mine.push_back(CREATE_TRACKED_EVENT(nullptr, TRUE, FALSE, nullptr, nullptr));
    theirs.push_back(moduleCreate());
  }
  constexpr int kRounds = 20;
  // Counts both threads, this one included, so neither starts to write before the other is ready.
  std::latch start(2);
  std::thread other([&] {
    start.arrive_and_wait();
    for (int i = 0; i < kRounds; ++i) moduleWrite();
  });
  start.arrive_and_wait();
  for (int i = 0; i < kRounds; ++i) WriteHandleAdministration();
  // The other thread runs code of the module and reads its list, so it has to end before the
  // handles are closed and the module is unloaded.
  other.join();
  for (HANDLE h : mine) EXPECT_TRUE(CloseTrackedHandle(h));
  for (HANDLE h : theirs) EXPECT_TRUE(moduleClose(h));
  FreeLibrary(module);

  // Each report: heading, empty line, entries numbered from 1, empty line,
  // peak, empty line.
  std::vector<std::string> lines = Lines(FileText(ReportFile()));
  int reports = 0;
  // The loop has no step of its own: the body moves i past one whole report, at least 2000 entries
  // and five other lines.
  for (size_t i = 0; i < lines.size();) {
    ASSERT_NE(lines[i].find("\tHandle administration overview"), std::string::npos) << "line " << i;
    ASSERT_LT(i + 1, lines.size());
    ASSERT_EQ(lines[i + 1], "") << "line " << i + 1;
    i += 2;
    int number = 1;
    // Entries of another report mixed in would break the numbering, which must run from 1 without
    // a gap. The number is padded to four digits, as in "[0001]".
    for (; i < lines.size() && lines[i].rfind("[", 0) == 0; ++i, ++number) {
      char expected[16];
      std::snprintf(expected, sizeof expected, "[%04d]\t", number);
      ASSERT_EQ(lines[i].rfind(expected, 0), 0u) << "line " << i << ": " << lines[i];
    }
    // After the loop number is one past the last entry, 2001 for 2000 handles. More are allowed,
    // because other handles may have been on record before.
    ASSERT_GE(number - 1, kHandles);
    ASSERT_LT(i + 2, lines.size());
    ASSERT_EQ(lines[i], "") << "line " << i;
    ASSERT_EQ(lines[i + 1].rfind("MaxSize was ", 0), 0u) << "line " << i + 1;
    ASSERT_EQ(lines[i + 2], "") << "line " << i + 2;
    i += 3;
    ++reports;
  }
  // Both modules wrote 20 reports, so 40 must be found: none lost and none overwritten.
  EXPECT_EQ(reports, 2 * kRounds);
}

TEST_F(HandleTrackingTest, ThreadsCreateAndCloseConcurrently) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<HANDLE> mine;
      for (int i = 0; i < kRounds; ++i) {
        mine.push_back(CREATE_TRACKED_EVENT(nullptr, FALSE, FALSE, nullptr, &mine));
        // Every third round closes the oldest handle, so closes mix with the creations of other
        // threads. Each thread closes 66 of its 200 handles here and the other 134 at the end.
        if (i % 3 == 2) {
          if (!CloseTrackedHandle(mine.front())) ++failures;
          mine.erase(mine.begin());
        }
      }
      for (HANDLE h : mine)
        if (!CloseTrackedHandle(h)) ++failures;
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Workers only count failed closes; the check is made here after all have ended. TearDown then
  // confirms that the list is back to its starting size.
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(Records("ASSERT").empty());
}

}  // namespace
