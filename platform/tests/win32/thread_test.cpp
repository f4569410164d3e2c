// Threads: start, suspension, exit codes, ids, pseudo handles, priorities
// and names.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/sync.h"
#include "platform/utf.h"
#include "testing/child_process.h"
#include "testing/win32_calls.h"

namespace {

using sorv::testing::kLong;

// Lives on the test's stack and is used by the thread, so a test must wait for the thread's end
// before returning. The event is set before the thread starts and can be a plain field; the other
// two are written while both threads run and are atomic.
struct Shared {
  HANDLE go = nullptr;
  std::atomic<bool> ran{false};
  std::atomic<DWORD> idInside{0};
};

// The id and the flag are stored before the wait, so they are set even while the thread is held at
// the event. The return value 42 becomes the exit code.
DWORD WaitThenReturn(LPVOID p) {
  auto* shared = static_cast<Shared*>(p);
  shared->idInside = GetCurrentThreadId();
  shared->ran = true;
  WaitForSingleObject(shared->go, INFINITE);
  return 42;
}

TEST(Thread, HandleIsSignalledAtExitWithTheExitCode) {
  Shared shared;
  // A manual-reset event that starts unset keeps the thread blocked, so the checks for a running
  // thread cannot race with its end.
  shared.go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, WaitThenReturn, &shared, 0, &id);
  ASSERT_NE(nullptr, thread);
  EXPECT_NE(0u, id);
  EXPECT_NE(GetCurrentThreadId(), id);
  EXPECT_EQ(id, GetThreadId(thread));

  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  // A running thread has no exit code yet. The call still succeeds and delivers STILL_ACTIVE, so
  // the return value alone does not tell whether the thread has ended.
  EXPECT_EQ(STILL_ACTIVE, code);
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(thread, 2));

  SetEvent(shared.go);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, kLong));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 0));  // stays signalled
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(42u, code);
  EXPECT_EQ(id, shared.idInside.load());
  EXPECT_EQ(id, GetThreadId(thread));  // still known after the end
  EXPECT_TRUE(CloseHandle(thread));
  // The thread waits on this event, so it is closed only after the thread is known to have ended.
  CloseHandle(shared.go);
}

TEST(Thread, SuspendedThreadStartsOnResume) {
  Shared shared;
  // The event is already set, so the thread would finish at once if it ran. The timeout and the
  // unset flag below therefore show that it has not started, not that it is blocked.
  shared.go = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, WaitThenReturn, &shared, CREATE_SUSPENDED, &id);
  ASSERT_NE(nullptr, thread);
  EXPECT_NE(0u, id);
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(thread, 5));
  EXPECT_FALSE(shared.ran.load());
  // The result is the suspend count before the call: 1 for a thread created suspended, 0 for one
  // that is not suspended. The value -1 is kept for failure, here a handle that is no thread.
  EXPECT_EQ(1u, ResumeThread(thread));
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, kLong));
  EXPECT_TRUE(shared.ran.load());
  EXPECT_EQ(0u, ResumeThread(thread));  // not suspended
  SetLastError(0);
  EXPECT_EQ(static_cast<DWORD>(-1), ResumeThread(shared.go));
  EXPECT_EQ(DWORD{ERROR_INVALID_HANDLE}, GetLastError());
  CloseHandle(thread);
  CloseHandle(shared.go);
}

TEST(Thread, ExitThreadUnwindsAndSetsTheCode) {
  // Static because a lambda passed as a plain function pointer cannot capture, and a local class
  // cannot use automatic variables of the function around it.
  static std::atomic<bool> destroyed{false};
  struct Guard {
    ~Guard() { destroyed = true; }
  };
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](LPVOID) -> DWORD {
        Guard guard;
        // ExitThread does not come back, so the lambda needs no return statement. The guard's
        // destructor must still run, which shows that the stack is unwound on the way out.
        ExitThread(7);
      },
      nullptr, 0, nullptr);
  ASSERT_NE(nullptr, thread);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, kLong));
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(7u, code);
  EXPECT_TRUE(destroyed.load());
  CloseHandle(thread);
}

TEST(Thread, OtherThreadsGetHandlesThroughDuplicateHandle) {
  HANDLE handle = nullptr;
  DWORD id = 0;
  std::thread worker([&] {
    id = GetCurrentThreadId();
    // GetCurrentThread returns a pseudo handle that means whichever thread uses it. Handed over as
    // it is, it would name the test's own thread. The duplicate is a real handle bound to the
    // worker.
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &handle, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
  });
  // The join orders the worker's writes before the reads below, so the handle and the id need no
  // atomics. The handle stays usable although the thread is gone.
  worker.join();
  ASSERT_NE(nullptr, handle);
  EXPECT_EQ(id, GetThreadId(handle));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(handle, kLong));
  // Starts at 1, so the 0 expected below must have been written by the call. A thread not started
  // through CreateThread ends with code 0.
  DWORD code = 1;
  EXPECT_TRUE(GetExitCodeThread(handle, &code));
  EXPECT_EQ(0u, code);
  CloseHandle(handle);
}

TEST(Thread, BadArguments) {
  SetLastError(0);
  EXPECT_EQ(nullptr, CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr));
  EXPECT_EQ(DWORD{ERROR_INVALID_PARAMETER}, GetLastError());
  SetLastError(0);
  // 0x2 is neither of the creation flags used in these tests, and an unknown flag is refused. The
  // refusal has to come before the start, since WaitThenReturn would dereference the null
  // parameter.
  EXPECT_EQ(nullptr, CreateThread(nullptr, 0, WaitThenReturn, nullptr, 0x2, nullptr));
  EXPECT_EQ(DWORD{ERROR_INVALID_PARAMETER}, GetLastError());

  // A valid handle of the wrong kind. Each function reports it in its own way: FALSE, id 0,
  // THREAD_PRIORITY_ERROR_RETURN or a failing HRESULT.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD code = 0;
  SetLastError(0);
  EXPECT_FALSE(GetExitCodeThread(event, &code));
  EXPECT_EQ(DWORD{ERROR_INVALID_HANDLE}, GetLastError());
  EXPECT_EQ(0u, GetThreadId(event));
  EXPECT_EQ(THREAD_PRIORITY_ERROR_RETURN, GetThreadPriority(event));
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE), SetThreadDescription(event, u"x"));
  CloseHandle(event);
}

TEST(Thread, StackSizeIsHonoured) {
  HANDLE thread = CreateThread(
      nullptr, 256 * 1024,
      [](LPVOID) -> DWORD {
        // The buffer takes half of the 256 KiB asked for. Writing to both ends touches the far
        // side of the stack, volatile keeps the writes from being optimised away, and 1 + 2 gives
        // the exit code 3.
        volatile char buffer[128 * 1024];
        buffer[0] = 1;
        buffer[sizeof(buffer) - 1] = 2;
        return buffer[0] + buffer[sizeof(buffer) - 1];
      },
      nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  ASSERT_NE(nullptr, thread);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, kLong));
  DWORD code = 0;
  GetExitCodeThread(thread, &code);
  EXPECT_EQ(3u, code);
  CloseHandle(thread);
}

TEST(Thread, IdsOfTheProcessAndTheCurrentThread) {
  EXPECT_EQ(static_cast<DWORD>(getpid()), GetCurrentProcessId());
  EXPECT_EQ(static_cast<DWORD>(gettid()), GetCurrentThreadId());
  EXPECT_TRUE(SwitchToThread());
  Sleep(0);
  // The result 0 means that the full time has passed; an alertable sleep ended by a queued call
  // would return something else.
  EXPECT_EQ(0u, SleepEx(1, TRUE));
}

TEST(Thread, ForkedChildReportsItsOwnThreadId) {
  // Asked before the fork, so that an id remembered by the platform layer is in place when the
  // child starts. The child must not go on reporting its parent's id.
  const DWORD parent = GetCurrentThreadId();
  EXPECT_EQ(0, sorv::testing::RunForked([&] {
    return GetCurrentThreadId() == static_cast<DWORD>(gettid()) && GetCurrentThreadId() != parent ? 0 : 1;
  }));
}

TEST(Thread, PrioritiesAreStoredPerThread) {
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The event handle itself is the thread's parameter. The thread stays alive at the wait while
  // its priority is changed, and needs no shared structure.
  HANDLE thread = CreateThread(
      nullptr, 0, [](LPVOID p) -> DWORD { return WaitForSingleObject(static_cast<HANDLE>(p), INFINITE); }, go, 0,
      nullptr);
  ASSERT_NE(nullptr, thread);
  EXPECT_EQ(THREAD_PRIORITY_NORMAL, GetThreadPriority(thread));
  for (int priority :
       {THREAD_PRIORITY_IDLE, THREAD_PRIORITY_LOWEST, THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_NORMAL,
        THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST, THREAD_PRIORITY_TIME_CRITICAL}) {
    EXPECT_TRUE(SetThreadPriority(thread, priority));
    EXPECT_EQ(priority, GetThreadPriority(thread));
  }
  // These values lie in the gaps around the accepted ones, which are -2 to 2, -15 and 15. A plain
  // range check from -15 to 15 would let 3, -3 and 14 through.
  for (int bad : {3, -3, 14, 16, -16, 100}) {
    SetLastError(0);
    EXPECT_FALSE(SetThreadPriority(thread, bad)) << bad;
    EXPECT_EQ(DWORD{ERROR_INVALID_PARAMETER}, GetLastError());
  }
  // The last value accepted in the first loop is still stored, so the refused calls changed
  // nothing.
  EXPECT_EQ(THREAD_PRIORITY_TIME_CRITICAL, GetThreadPriority(thread));
  EXPECT_EQ(THREAD_PRIORITY_NORMAL, GetThreadPriority(GetCurrentThread()));  // another thread's own
  SetEvent(go);
  WaitForSingleObject(thread, kLong);
  CloseHandle(thread);
  CloseHandle(go);
}

std::string OsName(pthread_t thread) {
  // Zeroed beforehand, so a failed call yields an empty name instead of stray bytes.
  char name[64] = {};
  pthread_getname_np(thread, name, sizeof(name));
  return name;
}

std::u16string Description(HANDLE thread) {
  // A start value other than null shows that the call really writes the pointer.
  PWSTR text = reinterpret_cast<PWSTR>(1);
  EXPECT_EQ(S_OK, GetThreadDescription(thread, &text));
  if (!text) return u"<null>";
  std::u16string result(text);
  // The caller owns the returned text and must release it, so it is copied into the result first.
  std::free(text);
  return result;
}

TEST(Thread, DescriptionKeepsTheFullNameAndTheSystemGetsItsLimit) {
  // The names are set on a thread of its own, so the thread that runs the tests keeps its name.
  std::thread worker([] {
    EXPECT_EQ(u"", Description(GetCurrentThread()));
    // The limit counts UTF-8 bytes. Fourteen digits and a two-byte umlaut make 16, so the umlaut
    // is dropped whole and 14 bytes remain; five characters of three bytes fill 15 exactly. One
    // literal is split before "berwa" because a hex escape takes in all hex digits that follow,
    // and b and e are such digits.
    struct Case {
      const char16_t* name;
      const char* os;  // 15 bytes at most, whole characters
    } cases[] = {
        {u"Reader", "Reader"},
        {u"Recording writer thread", "Recording write"},
        {u"123456789012345", "123456789012345"},
        {u"Messwertaufnahme\u00e4", "Messwertaufnahm"},
        {u"Kan\u00e4le-\u00dcberwachung",
         "Kan\xc3\xa4le-\xc3\x9c"
         "berwa"},  // 15 bytes exactly
        {u"\u6e2c\u5b9a\u30c7\u30fc\u30bf\u306e\u8a18\u9332",
         "\xe6\xb8\xac\xe5\xae\x9a\xe3\x83\x87\xe3\x83\xbc\xe3\x82\xbf"},
        {u"12345678901234\u00fc", "12345678901234"},  // no cut inside the umlaut
        {u"Datenuber\u00fc\u00fc\u00fc", "Datenuber\xc3\xbc\xc3\xbc\xc3\xbc"},
        {u"Datenube\u00fc\u00fc\u00fc\u00fc", "Datenube\xc3\xbc\xc3\xbc\xc3\xbc"},  // the 4th would end at byte 16
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(platform::ToUtf8(c.name));
      ASSERT_EQ(S_OK, SetThreadDescription(GetCurrentThread(), c.name));
      EXPECT_EQ(c.name, Description(GetCurrentThread()));
      EXPECT_EQ(c.os, OsName(pthread_self()));
    }
  });
  worker.join();
}

TEST(Thread, DescriptionOfAnotherThreadAndBadArguments) {
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE thread = CreateThread(
      nullptr, 0, [](LPVOID p) -> DWORD { return WaitForSingleObject(static_cast<HANDLE>(p), INFINITE); }, go, 0,
      nullptr);
  ASSERT_NE(nullptr, thread);
  EXPECT_EQ(S_OK, SetThreadDescription(thread, u"Acquisition"));
  EXPECT_EQ(u"Acquisition", Description(thread));
  EXPECT_EQ(E_INVALIDARG, SetThreadDescription(thread, nullptr));
  EXPECT_EQ(E_INVALIDARG, GetThreadDescription(thread, nullptr));
  SetEvent(go);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, kLong));
  // This also shows that the refused null name above did not clear the stored one.
  EXPECT_EQ(u"Acquisition", Description(thread));              // still readable after the end
  EXPECT_EQ(S_OK, SetThreadDescription(thread, u"Finished"));  // stored; no system thread to name
  EXPECT_EQ(u"Finished", Description(thread));
  PWSTR text = reinterpret_cast<PWSTR>(1);
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE), GetThreadDescription(go, &text));
  // On failure the output is set to null, so a caller that frees it in any case does no harm.
  EXPECT_EQ(nullptr, text);
  CloseHandle(thread);
  CloseHandle(go);
}

}  // namespace
