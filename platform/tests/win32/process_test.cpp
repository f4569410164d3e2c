// Child processes (CreateProcessW) and named events shared with them.
//
// The child is platform_testchild (platform/tests/child), which reports its
// command line to a file and sets or makes named events as told. Each test
// keeps its named events in a registry folder of its own, which is what
// separates the namespaces of tests that run at the same time.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "platform/module.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/utf.h"
#include "testing/bytes.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"
#include "testing/temp_registry.h"
#include "testing/win32_calls.h"

namespace {

using sorv::testing::kLong;

class Process : public ::testing::Test {
 protected:
  // Starts platform_testchild (the program given as `program`, else its
  // path quoted) with `arguments` appended. Returns the process handle.
  HANDLE Start(const std::u16string& arguments, const std::u16string& program = u"") {
    std::u16string line = (program.empty() ? u"\"" + Child() + u"\"" : program) + u" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_DEFAULT_ERROR_MODE, nullptr, nullptr,
                        &startup, &info)) {
      ADD_FAILURE() << "CreateProcessW failed: " << GetLastError();
      return nullptr;
    }
    EXPECT_EQ(info.dwProcessId, GetProcessId(info.hProcess));
    EXPECT_EQ(info.dwProcessId, info.dwThreadId);
    CloseHandle(info.hThread);
    return info.hProcess;
  }

  // Waits for a process and closes its handle; its exit code.
  DWORD Finish(HANDLE process) {
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process, kLong));
    DWORD code = 12345;
    EXPECT_TRUE(GetExitCodeProcess(process, &code));
    CloseHandle(process);
    return code;
  }

  static std::u16string Child() { return platform::ToUtf16(sorv::testing::BinFolder() + "/platform_testchild"); }

  sorv::testing::TempRegistry registry_;  // the named events' namespace
  sorv::testing::TempDir dir_;
};

TEST_F(Process, TheChildGetsItsCommandLineExactly) {
  const std::string report = dir_.File("report");
  // Text the joiner would write differently: quotes around a program without
  // blanks, a trailing blank, doubled blanks.
  const std::u16string arguments = u"write \"" + platform::ToUtf16(report) + u"\"  sleep 0 ";
  HANDLE process = Start(arguments);
  ASSERT_NE(nullptr, process);
  EXPECT_EQ(0u, Finish(process));
  const std::string expected = "\"" + platform::ToUtf8(Child()) + "\" " + platform::ToUtf8(arguments) + "\n" +
                               platform::ToUtf8(Child()) + "\nwrite\n" + report + "\nsleep\n0\n";
  EXPECT_EQ(expected, sorv::testing::FileText(report));
}

TEST_F(Process, ExitCodesAndTermination) {
  HANDLE process = Start(u"exit 7");
  ASSERT_NE(nullptr, process);
  EXPECT_EQ(7u, Finish(process));

  // A ".exe" that names no file starts the program without the extension.
  process = Start(u"sleep 60000", u"\"" + Child() + u".exe\"");
  ASSERT_NE(nullptr, process);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(process, &code));
  EXPECT_EQ(DWORD{STILL_ACTIVE}, code);
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(process, 0));
  EXPECT_TRUE(TerminateProcess(process, 42));
  EXPECT_EQ(42u, Finish(process));
}

TEST_F(Process, RefusesWhatCannotStart) {
  struct Case {
    const char* what;
    std::u16string line;
    DWORD flags;
    DWORD error;
  };
  const std::u16string folder = platform::ToUtf16(dir_.path());
  sorv::testing::WriteFileText(dir_.File("plain.txt"), "not a program");
  const Case cases[] = {
      {"missing", u"\"" + folder + u"/none.exe\" a", 0, ERROR_FILE_NOT_FOUND},
      {"a folder", u"\"" + folder + u"\"", 0, ERROR_ACCESS_DENIED},
      {"not executable", u"\"" + folder + u"/plain.txt\"", 0, ERROR_ACCESS_DENIED},
      {"unknown flag", u"\"" + Child() + u"\"", DEBUG_PROCESS, ERROR_INVALID_PARAMETER},
      {"empty", u"", 0, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::u16string line = c.line;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    SetLastError(0);
    EXPECT_FALSE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, c.flags, nullptr, nullptr, &startup,
                                &info));
    EXPECT_EQ(c.error, GetLastError());
    EXPECT_EQ(nullptr, info.hProcess);
  }
  DWORD code = 0;
  SetLastError(0);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(GetExitCodeProcess(event, &code));
  EXPECT_EQ(DWORD{ERROR_INVALID_HANDLE}, GetLastError());
  CloseHandle(event);
}

TEST_F(Process, AChildsSetEventEndsTheParentsWait) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, u"ProcessTest.Ready");
  ASSERT_NE(nullptr, event);
  // The child signals, then keeps running: the event ends the wait.
  HANDLE process = Start(u"set ProcessTest.Ready sleep 60000");
  ASSERT_NE(nullptr, process);
  const HANDLE both[] = {event, process};
  EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, both, FALSE, kLong));
  // Auto-reset: the one wait took the signal.
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event, 0));
  EXPECT_TRUE(TerminateProcess(process, 1));
  EXPECT_EQ(1u, Finish(process));

  // A child that ends without signalling ends the wait through its process.
  process = Start(u"exit 0");
  ASSERT_NE(nullptr, process);
  const HANDLE again[] = {event, process};
  EXPECT_EQ(WAIT_OBJECT_0 + 1, WaitForMultipleObjects(2, again, FALSE, kLong));
  EXPECT_EQ(0u, Finish(process));
  CloseHandle(event);
}

TEST_F(Process, OneSignalFromAnotherProcessReleasesOneWaiter) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, u"ProcessTest.One");
  ASSERT_NE(nullptr, event);
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (WaitForSingleObject(event, kLong) == WAIT_OBJECT_0) ++released;
    });
  }
  for (int signals = 1; signals <= 3; ++signals) {
    EXPECT_EQ(0u, Finish(Start(u"set ProcessTest.One")));
    while (released.load() < signals) Sleep(1);
    Sleep(50);  // a second waiter released by the same signal would show by now
    EXPECT_EQ(signals, released.load());
  }
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event, 0));
  CloseHandle(event);
}

TEST_F(Process, NamedEventsLiveWhileAProcessHoldsThem) {
  // The child finds the parent's event...
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, u"ProcessTest.Held");
  ASSERT_NE(nullptr, event);
  EXPECT_EQ(4u, Finish(Start(u"create ProcessTest.Held")));
  // ... and the parent the one a child made and still holds.
  HANDLE holder = Start(u"create ProcessTest.Other sleep 60000");
  ASSERT_NE(nullptr, holder);
  HANDLE other = nullptr;
  for (int i = 0; i < 2000 && other == nullptr; ++i) {
    other = OpenEventW(SYNCHRONIZE, FALSE, u"ProcessTest.Other");
    if (!other) Sleep(5);
  }
  ASSERT_NE(nullptr, other);
  EXPECT_TRUE(TerminateProcess(holder, 0));
  Finish(holder);

  // Once no process holds an event, it is gone: the child that ended without
  // closing left nothing that counts, and the closed one is made anew.
  CloseHandle(other);
  SetLastError(0);
  EXPECT_EQ(nullptr, OpenEventW(SYNCHRONIZE, FALSE, u"ProcessTest.Other"));
  EXPECT_EQ(DWORD{ERROR_FILE_NOT_FOUND}, GetLastError());
  EXPECT_TRUE(SetEvent(event));
  CloseHandle(event);
  event = CreateEventW(nullptr, FALSE, FALSE, u"ProcessTest.Held");
  ASSERT_NE(nullptr, event);
  EXPECT_EQ(DWORD{ERROR_SUCCESS}, GetLastError());
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event, 0)) << "a new event, not the old signalled one";
  CloseHandle(event);
}

TEST_F(Process, AnEventLeftByAnEndedProcessCountsAsGone) {
  EXPECT_EQ(3u, Finish(Start(u"set ProcessTest.Nobody")));
  // Made, signalled by nobody, and left open when the child ended.
  EXPECT_EQ(0u, Finish(Start(u"create ProcessTest.Left")));
  SetLastError(0);
  EXPECT_EQ(nullptr, OpenEventW(SYNCHRONIZE, FALSE, u"ProcessTest.Left"));
  EXPECT_EQ(DWORD{ERROR_FILE_NOT_FOUND}, GetLastError());
  EXPECT_EQ(0u, Finish(Start(u"create ProcessTest.Left")));
  HANDLE event = CreateEventW(nullptr, TRUE, TRUE, u"ProcessTest.Left");
  ASSERT_NE(nullptr, event);
  EXPECT_EQ(DWORD{ERROR_SUCCESS}, GetLastError());
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 0)) << "made with this call's state";
  CloseHandle(event);
}

}  // namespace
