// The handle table: invalid and stale handles, DuplicateHandle, pseudo
// handles, and new kinds of kernel objects defined outside the module.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/handle.h"
#include "platform/sync.h"

namespace {

// A kind of object another module might define (think of a file).
class Plain : public KernelObject {
 public:
  // The counter is borrowed, not owned, so it has to outlive the object. The tests declare it
  // before they create the handle that keeps a Plain alive.
  explicit Plain(std::atomic<int>* destroyed) : destroyed_(destroyed) {}
  ~Plain() override { ++*destroyed_; }

 private:
  std::atomic<int>* destroyed_;
};

class Other : public KernelObject {};

// A waitable kind: a latch that stays open once opened.
class Latch : public KernelObject {
 public:
  // Waiting is opt-in. Plain does not override this, and a wait on its handle fails with
  // ERROR_INVALID_HANDLE instead of blocking.
  bool IsWaitable() const noexcept override { return true; }
  void Open() {
    // The flag is set before the waiters are woken, all under one hold of the state lock. In the
    // other order a woken thread could still find open_ false.
    std::lock_guard guard(StateLock());
    open_ = true;
    WakeWaitersLocked();
  }

 protected:
  // The answer is the same for whichever thread asks, and nothing here clears the flag, so one
  // Open() lets through every later wait.
  bool IsSignalledFor(const platform::WaitingThread&) const noexcept override { return open_; }

 private:
  bool open_ = false;
};

// Sends one bad value through close, signal, wait, exit code, duplicate and lookup. The last error
// is cleared before each Win32 call, so a code left by the call before cannot pass for the
// expected one. Use it only on handles that must be invalid: the first call would close a good
// one.
void ExpectInvalidHandle(HANDLE handle) {
  SetLastError(0);
  EXPECT_FALSE(CloseHandle(handle));
  EXPECT_EQ(DWORD{ERROR_INVALID_HANDLE}, GetLastError());
  SetLastError(0);
  EXPECT_FALSE(SetEvent(handle));
  EXPECT_EQ(DWORD{ERROR_INVALID_HANDLE}, GetLastError());
  SetLastError(0);
  EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(handle, 0));
  EXPECT_EQ(DWORD{ERROR_INVALID_HANDLE}, GetLastError());
  DWORD code = 1;
  SetLastError(0);
  EXPECT_FALSE(GetExitCodeThread(handle, &code));
  EXPECT_EQ(DWORD{ERROR_INVALID_HANDLE}, GetLastError());
  // Starts as a non-null value, so the null found below proves that a failed DuplicateHandle
  // clears the target.
  HANDLE copy = reinterpret_cast<HANDLE>(1);
  SetLastError(0);
  EXPECT_FALSE(
      DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS));
  EXPECT_EQ(DWORD{ERROR_INVALID_HANDLE}, GetLastError());
  EXPECT_EQ(nullptr, copy);
  EXPECT_EQ(nullptr, PlatformLookupHandle(handle));
}

TEST(SyncHandle, MadeUpValuesFailWithoutCrashing) {
  // The address of a live variable: memory that can be read, yet not a handle.
  int onStack = 0;
  // The values cover null, multiples of 4 and one that is not (0x1235), one above the signed
  // 32-bit range (0xDEADBEEC), one whose low 32 bits are all zero (1 << 40), and a small negative
  // number that is not a pseudo handle.
  const HANDLE values[] = {
      nullptr,
      reinterpret_cast<HANDLE>(uintptr_t{1000000} << 2),  // a slot far beyond any in use
      reinterpret_cast<HANDLE>(0x0BADBEE0),
      reinterpret_cast<HANDLE>(0x1235),
      reinterpret_cast<HANDLE>(0xDEADBEEC),
      reinterpret_cast<HANDLE>(uintptr_t{1} << 40),
      reinterpret_cast<HANDLE>(&onStack),
      reinterpret_cast<HANDLE>(static_cast<intptr_t>(-8)),
  };
  for (HANDLE value : values) {
    // Adds the value to any failure message, since the checks in the helper are shared by all the
    // values.
    SCOPED_TRACE(reinterpret_cast<uintptr_t>(value));
    ExpectInvalidHandle(value);
  }
}

TEST(SyncHandle, ClosedHandleStaysInvalidWhileItsSlotIsReused) {
  HANDLE closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(nullptr, closed);
  ASSERT_TRUE(CloseHandle(closed));
  ExpectInvalidHandle(closed);

  std::vector<HANDLE> later;
  // Every even round closes its event again, so slots are freed and reused while the table also
  // grows: 1500 of the 3000 events are still open at the end.
  for (int i = 0; i < 3000; ++i) {
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(nullptr, h);
    // If a handle were a bare slot number, reusing the slot would bring the closed value back, and
    // old copies of it would name a stranger's event.
    EXPECT_NE(closed, h);
    later.push_back(h);
    if (i % 2 == 0) {
      ASSERT_TRUE(CloseHandle(later.back()));
      later.pop_back();
    }
  }
  // The stale value must still fail after all that reuse. If it now reached one of the open
  // events, the helper would close that event and the loop below would fail as well.
  ExpectInvalidHandle(closed);
  for (HANDLE h : later) EXPECT_TRUE(CloseHandle(h));
}

TEST(SyncHandle, ValuesSurviveADwordAndAreNeverSpecial) {
  std::vector<HANDLE> handles;
  for (int i = 0; i < 100; ++i) {
    HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(nullptr, h);
    uintptr_t value = reinterpret_cast<uintptr_t>(h);
    // Win32 leaves the two low bits of a handle to the application, so values are multiples of 4.
    EXPECT_EQ(0u, value % 4);
    // Below 2^31 the top bit of a DWORD is clear, so zero extension and sign extension back to
    // pointer size give the same handle.
    EXPECT_LT(value, uintptr_t{1} << 31);
    EXPECT_NE(INVALID_HANDLE_VALUE, h);
    EXPECT_NE(GetCurrentThread(), h);
    // Makes the trip that code storing handles in 32 bits makes: cut to a DWORD, then widened with
    // zeros. SetEvent shows that the result still names the event.
    HANDLE back = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(static_cast<DWORD>(value)));
    EXPECT_TRUE(SetEvent(back));
    handles.push_back(h);
  }
  for (HANDLE h : handles) EXPECT_TRUE(CloseHandle(h));
}

TEST(SyncHandle, ObjectLivesUntilItsLastHandleCloses) {
  std::atomic<int> destroyed{0};
  // The shared_ptr is a temporary, so after this line the test holds no reference of its own and
  // the counter shows what closing handles does.
  HANDLE h = PlatformCreateHandle(std::make_shared<Plain>(&destroyed));
  ASSERT_NE(nullptr, h);
  HANDLE copy = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS));
  ASSERT_NE(nullptr, copy);
  EXPECT_NE(h, copy);
  // Two different handle values lead to one object. The pointers returned here are temporaries too
  // and do not prolong its life past this statement.
  EXPECT_EQ(PlatformLookupHandle(h), PlatformLookupHandle(copy));
  EXPECT_TRUE(CloseHandle(h));
  // The duplicate still refers to the object, so closing the first handle must not destroy it.
  EXPECT_EQ(0, destroyed.load());
  EXPECT_NE(nullptr, PlatformLookupHandleAs<Plain>(copy));
  EXPECT_TRUE(CloseHandle(copy));
  EXPECT_EQ(1, destroyed.load());
}

TEST(SyncHandle, LookupByKindRejectsOtherKinds) {
  std::atomic<int> destroyed{0};
  HANDLE plain = PlatformCreateHandle(std::make_shared<Plain>(&destroyed));
  ASSERT_NE(nullptr, plain);
  EXPECT_NE(nullptr, PlatformLookupHandleAs<Plain>(plain));
  SetLastError(0);
  // The handle is valid, but its object is not an Other. A wrong kind is reported in the same way
  // as a bad handle.
  EXPECT_EQ(nullptr, PlatformLookupHandleAs<Other>(plain));
  EXPECT_EQ(DWORD{ERROR_INVALID_HANDLE}, GetLastError());

  // The Win32 functions of other kinds refuse it, and so do waits.
  SetLastError(0);
  EXPECT_FALSE(SetEvent(plain));
  EXPECT_EQ(DWORD{ERROR_INVALID_HANDLE}, GetLastError());
  EXPECT_FALSE(ReleaseMutex(plain));
  EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(plain, 0));
  EXPECT_EQ(DWORD{ERROR_INVALID_HANDLE}, GetLastError());
  // Closing works for any kind, and its success shows that the refusals above left the handle
  // valid.
  EXPECT_TRUE(CloseHandle(plain));

  SetLastError(0);
  // Without an object no handle is made. The error blames the argument, unlike the handle errors
  // above.
  EXPECT_EQ(nullptr, PlatformCreateHandle(nullptr));
  EXPECT_EQ(DWORD{ERROR_INVALID_PARAMETER}, GetLastError());
}

TEST(SyncHandle, NewWaitableKindWakesWaiters) {
  // The test keeps its own pointer because Open() is a method of the class and no Win32 function
  // reaches it.
  auto latch = std::make_shared<Latch>();
  HANDLE h = PlatformCreateHandle(latch);
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(h, 0));
  // The handle itself travels as the thread parameter, and the result of the wait becomes the exit
  // code. Whether the thread waits before or after Open() does not matter, because the latch stays
  // open.
  HANDLE thread = CreateThread(
      nullptr, 0, [](LPVOID p) -> DWORD { return WaitForSingleObject(static_cast<HANDLE>(p), INFINITE); }, h, 0,
      nullptr);
  ASSERT_NE(nullptr, thread);
  latch->Open();
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 10000));
  // WAIT_OBJECT_0 is 0, so starting from 1 shows that the exit code was really written.
  DWORD code = 1;
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(WAIT_OBJECT_0, code);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h, 0));  // stays open: AcquireFor takes nothing
  EXPECT_TRUE(CloseHandle(thread));
  EXPECT_TRUE(CloseHandle(h));
}

TEST(SyncHandle, WaitKeepsObjectAliveWhenItsHandleCloses) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(nullptr, event);
  // A second handle to the same event, needed to signal it once the first one is closed.
  HANDLE other = nullptr;
  ASSERT_TRUE(
      DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &other, 0, FALSE, DUPLICATE_SAME_ACCESS));
  struct Args {
    HANDLE event;
    HANDLE started;
  } args{event, CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* a = static_cast<Args*>(p);
        // Tells the test that the thread is running. It comes before the wait because a blocked
        // thread could no longer report anything.
        SetEvent(a->started);
        return WaitForSingleObject(a->event, INFINITE);
      },
      &args, 0, nullptr);
  ASSERT_NE(nullptr, thread);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(args.started, 10000));
  Sleep(5);  // most likely waiting by now; either way the result must be the same
  EXPECT_TRUE(CloseHandle(event));
  // Both handles name one event, so setting it through the duplicate releases a wait begun through
  // the closed handle.
  EXPECT_TRUE(SetEvent(other));
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 10000));
  DWORD code = 1;
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(WAIT_OBJECT_0, code);
  EXPECT_TRUE(CloseHandle(thread));
  EXPECT_TRUE(CloseHandle(other));
  EXPECT_TRUE(CloseHandle(args.started));
}

TEST(SyncHandle, DuplicateHandleOptionsAndProcesses) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(nullptr, event);
  HANDLE copy = nullptr;
  // With DUPLICATE_CLOSE_SOURCE the call acts as a move: the old value is dead afterwards and the
  // new one carries on with the same event.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &copy, 0, FALSE,
                              DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE));
  ExpectInvalidHandle(event);
  EXPECT_TRUE(SetEvent(copy));

  // A real handle to the process works where GetCurrentProcess() does.
  HANDLE process = nullptr;
  // Duplicating the pseudo handle gives a real one, which has to be closed like any other.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &process, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  HANDLE again = nullptr;
  ASSERT_TRUE(DuplicateHandle(process, copy, process, &again, 0, FALSE, DUPLICATE_SAME_ACCESS));
  EXPECT_TRUE(CloseHandle(again));

  // Anything else as a process fails.
  SetLastError(0);
  // An event handle is valid but names no process, so it fails as a bad handle. The next call
  // shows that the pseudo handle of a thread does not pass either.
  EXPECT_FALSE(DuplicateHandle(copy, copy, GetCurrentProcess(), &again, 0, FALSE, DUPLICATE_SAME_ACCESS));
  EXPECT_EQ(DWORD{ERROR_INVALID_HANDLE}, GetLastError());
  EXPECT_FALSE(DuplicateHandle(GetCurrentThread(), copy, GetCurrentProcess(), &again, 0, FALSE, 0));
  SetLastError(0);
  // An option bit that is not supported is an error, not ignored.
  EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), copy, GetCurrentProcess(), &again, 0, FALSE, 0x100));
  EXPECT_EQ(DWORD{ERROR_INVALID_PARAMETER}, GetLastError());

  // No target and DUPLICATE_CLOSE_SOURCE: just closes.
  EXPECT_TRUE(
      DuplicateHandle(GetCurrentProcess(), copy, GetCurrentProcess(), nullptr, 0, FALSE, DUPLICATE_CLOSE_SOURCE));
  ExpectInvalidHandle(copy);
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(process, 0));  // the process is running
  EXPECT_TRUE(CloseHandle(process));
}

TEST(SyncHandle, PseudoHandlesNeedNoClose) {
  // Closing a pseudo handle succeeds and has no effect, as the calls below go on using both.
  EXPECT_TRUE(CloseHandle(GetCurrentThread()));
  EXPECT_TRUE(CloseHandle(GetCurrentProcess()));
  EXPECT_EQ(GetCurrentThreadId(), GetThreadId(GetCurrentThread()));
  // Threads and processes become signalled when they end. The caller is still running, so a wait
  // of 0 ms on itself times out.
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(GetCurrentThread(), 0));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(GetCurrentProcess(), 0));
}

TEST(SyncHandle, NamedObjectNamespaceSharesAcrossKinds) {
  std::atomic<int> destroyed{0};
  // Starts as true, so the false found below proves that creating the object wrote it.
  bool existed = true;
  std::shared_ptr<KernelObject> made = PlatformOpenOrCreateNamedObject(
      u"SyncHandleTest.Shared", [&] { return std::make_shared<Plain>(&destroyed); }, &existed);
  ASSERT_NE(nullptr, made);
  EXPECT_FALSE(existed);
  // This factory returns null, so if it were called for a name that exists, found would not equal
  // made.
  std::shared_ptr<KernelObject> found = PlatformOpenOrCreateNamedObject(
      u"SyncHandleTest.Shared", [&]() -> std::shared_ptr<KernelObject> { return nullptr; }, &existed);
  EXPECT_TRUE(existed);
  EXPECT_EQ(made, found);
  EXPECT_EQ(made, PlatformFindNamedObject(u"SyncHandleTest.Shared"));

  // An event of that name would be another kind: refused.
  SetLastError(0);
  EXPECT_EQ(nullptr, CreateEventW(nullptr, TRUE, FALSE, u"SyncHandleTest.Shared"));
  EXPECT_EQ(DWORD{ERROR_INVALID_HANDLE}, GetLastError());
  SetLastError(0);
  EXPECT_EQ(nullptr, OpenEventW(EVENT_ALL_ACCESS, FALSE, u"SyncHandleTest.Shared"));
  EXPECT_EQ(DWORD{ERROR_INVALID_HANDLE}, GetLastError());

  // The name goes with the object.
  made.reset();
  found.reset();
  // No handle was ever made for this object, so these two pointers were its last owners. The count
  // of 1 shows that neither the namespace nor the refused event calls kept a reference.
  EXPECT_EQ(1, destroyed.load());
  SetLastError(0);
  EXPECT_EQ(nullptr, PlatformFindNamedObject(u"SyncHandleTest.Shared"));
  EXPECT_EQ(DWORD{ERROR_FILE_NOT_FOUND}, GetLastError());
}

}  // namespace
