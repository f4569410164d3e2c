// Events, mutexes, semaphores and the waits on them.
//
// No test measures time: a wait that must block is checked to have returned
// only after the thing it waits for happened, and time-outs are a few ms.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "platform/sync.h"
#include "testing/win32_calls.h"

namespace {

using sorv::testing::kLong;

// Closes its handle when it goes.
class Handle {
 public:
  // Takes over the handle. Null is allowed and means that there is nothing to close, so a failed
  // create can be passed straight in.
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  ~Handle() {
    if (h_) CloseHandle(h_);
  }
  // A copy would close the same handle a second time.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  // Lets a Handle go straight into Win32 calls and HANDLE arrays. What they get is a borrowed
  // value that is good only while the Handle lives.
  operator HANDLE() const { return h_; }

 private:
  HANDLE h_;
};

// Runs a function on a thread made by CreateThread; its handle is the
// Handle, its exit code the function's result.
class Thread : public Handle {
 public:
  // The function moves to the heap because the new thread may start late, when this constructor's
  // parameter is gone.
  explicit Thread(std::function<DWORD()> body) : Handle(Start(new std::function<DWORD()>(std::move(body)))) {}

  // Waits for the end and returns the exit code. The destructor only closes the handle and does
  // not wait, so a test has to join before locals captured by its function go away. Joining does
  // not use up the signal of a thread, so waiting on it beforehand is fine.
  DWORD Join() const {
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(get(), kLong));
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(get(), &code));
    return code;
  }

 private:
  static HANDLE Start(std::function<DWORD()>* body) {
    HANDLE h = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
          // From here the new thread owns the function object and frees it when the body returns.
          std::unique_ptr<std::function<DWORD()>> f(static_cast<std::function<DWORD()>*>(p));
          return (*f)();
        },
        body, 0, nullptr);
    // No thread was made, so nobody else will free the function.
    if (!h) delete body;
    return h;
  }
};

HANDLE NewEvent(bool manual, bool initial) { return CreateEventW(nullptr, manual, initial, nullptr); }

// Polls until `done` holds; the bound only keeps a broken build from hanging.
template <class F>
bool Eventually(F done) {
  // At 1 ms or more per round this gives up after some 20 seconds. The condition runs once per
  // round and may act as well as test, as the pulse test does.
  for (int i = 0; i < 20000; ++i) {
    if (done()) return true;
    Sleep(1);
  }
  return done();
}

TEST(Event, InitialStateAndManualReset) {
  Handle manual(NewEvent(true, true));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(manual, 0));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(manual, 0));  // stays set
  EXPECT_TRUE(ResetEvent(manual));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(manual, 0));
  // A time-out above zero lets the wait really block before it gives up, unlike the poll above.
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(manual, 3));

  Handle automatic(NewEvent(false, true));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(automatic, 0));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(automatic, 0));  // the wait reset it
  EXPECT_TRUE(SetEvent(automatic));
  EXPECT_TRUE(SetEvent(automatic));  // no count: two sets are one signal
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(automatic, 0));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(automatic, 0));

  // This call takes the two settings as flags. Getting through twice shows both: set from the
  // start, and not reset by a wait.
  Handle ex(CreateEventExW(nullptr, nullptr, CREATE_EVENT_MANUAL_RESET | CREATE_EVENT_INITIAL_SET, EVENT_ALL_ACCESS));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ex, 0));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ex, 0));
}

TEST(Event, AutoResetReleasesExactlyOneWaiterPerSet) {
  constexpr int kWaiters = 4;
  Handle event(NewEvent(false, false));
  std::atomic<int> released{0};
  std::vector<std::unique_ptr<Thread>> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.push_back(std::make_unique<Thread>([&] {
      DWORD r = WaitForSingleObject(event, INFINITE);
      // Counted after the wait returns, so the number never runs ahead of the waiters released.
      ++released;
      return r;
    }));
  }
  Sleep(10);  // let most of them block; the counts below hold either way
  EXPECT_EQ(0, released.load());
  for (int set = 1; set <= kWaiters; ++set) {
    ASSERT_TRUE(SetEvent(event));
    // The next set has to wait until this one is used. Two sets in a row on an auto-reset event
    // merge into one signal, and a waiter would be left behind.
    ASSERT_TRUE(Eventually([&] { return released.load() >= set; }));
    // Gives a second waiter, released by mistake, time to be counted before the exact check.
    Sleep(5);
    EXPECT_EQ(set, released.load()) << "one SetEvent released more than one waiter";
  }
  for (auto& t : threads) EXPECT_EQ(WAIT_OBJECT_0, t->Join());
  // Four sets went to four waiters, so no signal may be left over.
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event, 0));
}

TEST(Event, ManualResetReleasesEveryWaiterAndStaysSet) {
  Handle event(NewEvent(true, false));
  std::atomic<bool> set{false};
  std::vector<std::unique_ptr<Thread>> threads;
  for (int i = 0; i < 4; ++i) {
    threads.push_back(std::make_unique<Thread>([&] {
      DWORD r = WaitForSingleObject(event, INFINITE);
      // The flag is stored before SetEvent, so a waiter that finds it false was let through too
      // early and returns 0.
      return r == WAIT_OBJECT_0 && set.load() ? 1u : 0u;
    }));
  }
  Sleep(5);
  set = true;
  ASSERT_TRUE(SetEvent(event));
  for (auto& t : threads) EXPECT_EQ(1u, t->Join());
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 0));
}

TEST(Event, PulseReleasesWaitersAndLeavesTheEventReset) {
  Handle event(NewEvent(true, false));
  EXPECT_TRUE(PulseEvent(event));  // nobody waits: nothing happens
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event, 0));

  Thread waiter([&] { return WaitForSingleObject(event, INFINITE); });
  // The waiter gets through with the first pulse after it started waiting.
  ASSERT_TRUE(Eventually([&] {
    // A pulse sent before the thread blocks is lost, so it is repeated until the thread has ended.
    PulseEvent(event);
    return WaitForSingleObject(waiter, 0) == WAIT_OBJECT_0;
  }));
  EXPECT_EQ(WAIT_OBJECT_0, waiter.Join());
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event, 0));
}

TEST(Event, NamedEventsAreSharedWithinTheProcess) {
  const char16_t* name = u"SyncWaitTest.NamedEvent";
  // Starts from a non-zero error, so ERROR_SUCCESS below proves that creating a new event clears
  // it.
  SetLastError(ERROR_INVALID_FUNCTION);
  Handle first(CreateEventW(nullptr, TRUE, FALSE, name));
  ASSERT_NE(nullptr, first.get());
  EXPECT_EQ(DWORD{ERROR_SUCCESS}, GetLastError());

  // Same name: the same event; the other arguments are ignored.
  Handle second(CreateEventW(nullptr, FALSE, TRUE, name));
  ASSERT_NE(nullptr, second.get());
  EXPECT_EQ(DWORD{ERROR_ALREADY_EXISTS}, GetLastError());
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(second, 0));
  EXPECT_TRUE(SetEvent(first));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(second, 0));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(second, 0));  // manual reset, as created

  Handle opened(OpenEventW(EVENT_ALL_ACCESS, FALSE, name));
  ASSERT_NE(nullptr, opened.get());
  // A reset through the third handle is seen through the first, as all three name one event.
  EXPECT_TRUE(ResetEvent(opened));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(first, 0));

  // Names are case-sensitive; a mutex may not take an event's name.
  SetLastError(0);
  EXPECT_EQ(nullptr, OpenEventW(EVENT_ALL_ACCESS, FALSE, u"syncwaittest.namedevent"));
  EXPECT_EQ(DWORD{ERROR_FILE_NOT_FOUND}, GetLastError());
  SetLastError(0);
  EXPECT_EQ(nullptr, CreateMutexW(nullptr, FALSE, name));
  EXPECT_EQ(DWORD{ERROR_INVALID_HANDLE}, GetLastError());
  SetLastError(0);
  EXPECT_EQ(nullptr, OpenEventW(EVENT_ALL_ACCESS, FALSE, nullptr));
  EXPECT_EQ(DWORD{ERROR_INVALID_PARAMETER}, GetLastError());
  // One character more than MAX_PATH, which is too long even before the terminating null is
  // counted.
  std::u16string tooLong(MAX_PATH + 1, u'x');
  SetLastError(0);
  EXPECT_EQ(nullptr, CreateEventW(nullptr, TRUE, FALSE, tooLong.c_str()));
  EXPECT_EQ(DWORD{ERROR_FILENAME_EXCED_RANGE}, GetLastError());
}

TEST(Event, NameIsFreedWithTheLastHandle) {
  const char16_t* name = u"SyncWaitTest.Transient";
  // Created set, so that the unset event made later under the same name can be told from this one.
  HANDLE h = CreateEventW(nullptr, TRUE, TRUE, name);
  ASSERT_NE(nullptr, h);
  ASSERT_TRUE(CloseHandle(h));
  SetLastError(0);
  EXPECT_EQ(nullptr, OpenEventW(SYNCHRONIZE, FALSE, name));
  EXPECT_EQ(DWORD{ERROR_FILE_NOT_FOUND}, GetLastError());
  Handle again(CreateEventW(nullptr, TRUE, FALSE, name));
  // Not ERROR_ALREADY_EXISTS: the name was free again.
  EXPECT_EQ(DWORD{ERROR_SUCCESS}, GetLastError());
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(again, 0));  // a new event, not the old set one
}

TEST(WaitMultiple, AnyReturnsTheLowestSignalledAndTakesOnlyIt) {
  Handle a(NewEvent(false, false)), b(NewEvent(false, true)), c(NewEvent(false, true));
  HANDLE all[] = {a, b, c};
  // Both b and c are set. The lower index wins and only b is reset, so the next call finds c at
  // index 2 and the third finds nothing.
  EXPECT_EQ(WAIT_OBJECT_0 + 1, WaitForMultipleObjects(3, all, FALSE, 0));
  EXPECT_EQ(WAIT_OBJECT_0 + 2, WaitForMultipleObjects(3, all, FALSE, 0));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjects(3, all, FALSE, 0));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjects(3, all, FALSE, 3));
}

TEST(WaitMultiple, AnyBlocksUntilOneIsSet) {
  Handle a(NewEvent(false, false)), b(NewEvent(false, false)), c(NewEvent(false, false));
  std::atomic<bool> set{false};
  Thread waiter([&] {
    HANDLE all[] = {a, b, c};
    DWORD r = WaitForMultipleObjects(3, all, FALSE, INFINITE);
    // Returning before the flag was stored means that the wait ended without a signal, which is
    // turned into a failure.
    return set.load() ? r : WAIT_FAILED;
  });
  Sleep(5);
  set = true;
  ASSERT_TRUE(SetEvent(c));
  EXPECT_EQ(WAIT_OBJECT_0 + 2, waiter.Join());
  // Only c was taken.
  HANDLE all[] = {a, b, c};
  // No event is left set: c was used up by the waiter, and a and b were never set.
  EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjects(3, all, FALSE, 0));
}

TEST(WaitMultiple, AllTakesNothingUntilEveryObjectIsSignalled) {
  Handle a(NewEvent(false, true)), b(NewEvent(false, false));
  HANDLE both[] = {a, b};
  EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjects(2, both, TRUE, 0));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjects(2, both, TRUE, 3));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(a, 0));  // a was left alone
  // The check above used up the signal of a, so it has to be set again before the blocking part.
  ASSERT_TRUE(SetEvent(a));

  std::atomic<bool> set{false};
  Thread waiter([&] {
    DWORD r = WaitForMultipleObjects(2, both, TRUE, INFINITE);
    return set.load() ? r : WAIT_FAILED;
  });
  Sleep(5);
  set = true;
  // Until now only a is set, so the waiter cannot have taken it. This completes the pair and both
  // are taken in one step.
  ASSERT_TRUE(SetEvent(b));
  EXPECT_EQ(WAIT_OBJECT_0, waiter.Join());
  // Both auto-reset events were taken together.
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(a, 0));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(b, 0));
}

TEST(WaitMultiple, SixtyFourObjectsBothWays) {
  std::vector<std::unique_ptr<Handle>> events;
  std::vector<HANDLE> raw;
  for (int i = 0; i < MAXIMUM_WAIT_OBJECTS; ++i) {
    events.push_back(std::make_unique<Handle>(NewEvent(true, false)));
    // Stores the plain value. The Handle objects in the other vector keep it open, and they sit
    // behind pointers because they cannot be copied.
    raw.push_back(*events.back());
  }
  EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, raw.data(), FALSE, 2));
  // The last index is used, so a limit that is off by one would show.
  SetEvent(raw[63]);
  EXPECT_EQ(WAIT_OBJECT_0 + 63, WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, raw.data(), FALSE, kLong));
  // One of 64 is not enough in a wait for all.
  EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, raw.data(), TRUE, 2));
  // Sets the events one after another while this thread waits for all of them, so the wait may
  // succeed only after the last missing one. They are manual-reset, so the early ones stay set.
  Thread setter([&] {
    for (HANDLE h : raw) SetEvent(h);
    return 0u;
  });
  EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, raw.data(), TRUE, kLong));
  setter.Join();
}

TEST(WaitMultiple, BadArgumentsFail) {
  Handle a(NewEvent(true, true));
  // One element longer than the limit, so the case with too many handles fails because of its
  // count and not by reading past the end.
  HANDLE h[MAXIMUM_WAIT_OBJECTS + 1] = {};
  for (HANDLE& x : h) x = a;
  struct Case {
    DWORD count;
    const HANDLE* handles;
    BOOL all;
    DWORD error;
  } cases[] = {
      {0, h, FALSE, ERROR_INVALID_PARAMETER},
      {MAXIMUM_WAIT_OBJECTS + 1, h, FALSE, ERROR_INVALID_PARAMETER},
      {1, nullptr, FALSE, ERROR_INVALID_PARAMETER},
      {2, h, TRUE, ERROR_INVALID_PARAMETER},  // the same object twice in a wait for all
  };
  for (const Case& c : cases) {
    SetLastError(0);
    // The event is set, so a call that let the bad argument through would succeed at once and be
    // noticed.
    EXPECT_EQ(WAIT_FAILED, WaitForMultipleObjects(c.count, c.handles, c.all, 0));
    EXPECT_EQ(c.error, GetLastError());
  }
  // Twice in a wait for any is fine.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, h, FALSE, 0));

  // One bad handle fails the whole wait, and nothing is taken.
  Handle automatic(NewEvent(false, true));
  // The good handle comes first. A wait that took objects while still checking the rest would have
  // reset it before it met the bad one.
  HANDLE mixed[] = {automatic, reinterpret_cast<HANDLE>(0x0BADBEE0)};
  for (BOOL all : {FALSE, TRUE}) {
    SetLastError(0);
    EXPECT_EQ(WAIT_FAILED, WaitForMultipleObjects(2, mixed, all, 0));
    EXPECT_EQ(DWORD{ERROR_INVALID_HANDLE}, GetLastError());
  }
  // Still set, so neither failed wait used up its signal.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(automatic, 0));
}

TEST(Mutex, OwnershipIsRecursiveAndPerThread) {
  SetLastError(ERROR_INVALID_FUNCTION);
  // TRUE makes the creating thread the owner at depth 1.
  Handle mutex(CreateMutexW(nullptr, TRUE, nullptr));
  ASSERT_NE(nullptr, mutex.get());
  EXPECT_EQ(DWORD{ERROR_SUCCESS}, GetLastError());
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 0));  // depth 2

  Thread probe([&] { return WaitForSingleObject(mutex, 0); });
  EXPECT_EQ(WAIT_TIMEOUT, probe.Join());
  Thread stranger([&] {
    SetLastError(0);
    // The last error is kept per thread, so it has to be read here and carried out as the exit
    // code.
    return ReleaseMutex(mutex) ? 0u : GetLastError();
  });
  EXPECT_EQ(DWORD{ERROR_NOT_OWNER}, stranger.Join());

  std::atomic<bool> released{false};
  Thread waiter([&] {
    DWORD r = WaitForSingleObject(mutex, INFINITE);
    // Read while the mutex is held and before it is released. False would mean that the waiter got
    // in after the first of the two releases.
    bool ok = released.load();
    ReleaseMutex(mutex);
    return ok ? r : WAIT_FAILED;
  });
  // Brings the depth from 2 to 1. The mutex is still owned, so the waiter has to stay blocked
  // until the second release.
  EXPECT_TRUE(ReleaseMutex(mutex));
  Sleep(3);
  released = true;
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_EQ(WAIT_OBJECT_0, waiter.Join());
  SetLastError(0);
  // The depth is 0 and the waiter has come and gone, so this thread is no longer the owner.
  EXPECT_FALSE(ReleaseMutex(mutex));
  EXPECT_EQ(DWORD{ERROR_NOT_OWNER}, GetLastError());
}

TEST(Mutex, AbandonedWhenTheOwnerEnds) {
  Handle mutex(CreateMutexW(nullptr, FALSE, nullptr));
  Handle taken(NewEvent(true, false));
  Handle finish(NewEvent(true, false));
  Thread owner([&] {
    DWORD r = WaitForSingleObject(mutex, 0);
    // Signalled only after the mutex was taken, so the poll below is sure to find it held.
    SetEvent(taken);
    WaitForSingleObject(finish, INFINITE);
    return r;  // ends still owning it
  });
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(taken, kLong));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(mutex, 0));
  Thread waiter([&] {
    DWORD r = WaitForSingleObject(mutex, INFINITE);
    // An abandoned mutex still passes to the waiter, which has to release it like any other owner.
    ReleaseMutex(mutex);
    return r;
  });
  Sleep(3);
  SetEvent(finish);
  // The exit code is the result of the owner's own wait, so this also confirms that it really had
  // the mutex when it ended.
  EXPECT_EQ(WAIT_OBJECT_0, owner.Join());
  EXPECT_EQ(WAIT_ABANDONED_0, waiter.Join());
  // Abandonment is reported once; the mutex then works as usual.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 0));
  EXPECT_TRUE(ReleaseMutex(mutex));
}

TEST(Mutex, AbandonedInAWaitForMany) {
  Handle event(NewEvent(true, true));
  Handle mutex(CreateMutexW(nullptr, FALSE, nullptr));
  Thread owner([&] { return WaitForSingleObject(mutex, 0); });
  // Once the owner is joined it has ended without a release, so the mutex is abandoned before the
  // wait below starts.
  EXPECT_EQ(WAIT_OBJECT_0, owner.Join());
  HANDLE both[] = {event, mutex};
  // The event is signalled normally and the mutex, at index 1, is abandoned. Even in a wait for
  // all, the result carries the index of the abandoned one.
  EXPECT_EQ(WAIT_ABANDONED_0 + 1, WaitForMultipleObjects(2, both, TRUE, kLong));
  // Succeeds only for the owner, so the abandoned result did hand over the mutex.
  EXPECT_TRUE(ReleaseMutex(mutex));
}

TEST(Mutex, NamedMutexIgnoresInitialOwnerWhenItExists) {
  Handle first(CreateMutexW(nullptr, FALSE, u"SyncWaitTest.Mutex"));
  ASSERT_NE(nullptr, first.get());
  Thread other([&] {
    HANDLE h = CreateMutexW(nullptr, TRUE, u"SyncWaitTest.Mutex");
    // Read before CloseHandle, which could change it.
    DWORD error = GetLastError();
    CloseHandle(h);
    return error;
  });
  EXPECT_EQ(DWORD{ERROR_ALREADY_EXISTS}, other.Join());
  // If the other thread had become the owner and then ended, this would return WAIT_ABANDONED_0
  // instead.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(first, 0));  // the other thread did not take it
  EXPECT_TRUE(ReleaseMutex(first));
  Handle opened(OpenMutexW(SYNCHRONIZE, FALSE, u"SyncWaitTest.Mutex"));
  EXPECT_NE(nullptr, opened.get());
}

TEST(Semaphore, CountsAndLimits) {
  Handle sem(CreateSemaphoreW(nullptr, 2, 3, nullptr));
  ASSERT_NE(nullptr, sem.get());
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(sem, 0));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(sem, 0));
  // The two units it started with are used up.
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(sem, 0));
  LONG previous = -1;
  // Goes from 0 straight to the maximum of 3 in one call and reports the count from before.
  EXPECT_TRUE(ReleaseSemaphore(sem, 3, &previous));
  EXPECT_EQ(0, previous);
  SetLastError(0);
  // 3 + 1 would pass the maximum, so the whole release is refused.
  EXPECT_FALSE(ReleaseSemaphore(sem, 1, nullptr));
  EXPECT_EQ(DWORD{ERROR_TOO_MANY_POSTS}, GetLastError());
  EXPECT_FALSE(ReleaseSemaphore(sem, 0, nullptr));
  EXPECT_EQ(DWORD{ERROR_INVALID_PARAMETER}, GetLastError());
  EXPECT_FALSE(ReleaseSemaphore(sem, -1, nullptr));

  // The three pairs are a negative start, a start above the maximum, and a maximum of zero.
  for (auto [initial, maximum] : {std::pair{-1, 3}, std::pair{4, 3}, std::pair{0, 0}}) {
    SetLastError(0);
    EXPECT_EQ(nullptr, CreateSemaphoreW(nullptr, initial, maximum, nullptr));
    EXPECT_EQ(DWORD{ERROR_INVALID_PARAMETER}, GetLastError());
  }
  Handle named(CreateSemaphoreW(nullptr, 0, 1, u"SyncWaitTest.Semaphore"));
  Handle opened(OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, u"SyncWaitTest.Semaphore"));
  ASSERT_NE(nullptr, opened.get());
  // A unit released through the opened handle is taken through the named one, so both share one
  // count.
  EXPECT_TRUE(ReleaseSemaphore(opened, 1, nullptr));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(named, 0));
}

TEST(Semaphore, ReleaseHandsEachUnitToOneWaiter) {
  constexpr int kThreads = 4;
  constexpr int kItems = 2000;
  // The maximum equals the number of items, so the releases below fit even if no consumer has run
  // yet.
  Handle items(CreateSemaphoreW(nullptr, 0, kItems, nullptr));
  Handle done(NewEvent(true, false));
  std::vector<std::unique_ptr<Thread>> consumers;
  for (int t = 0; t < kThreads; ++t) {
    consumers.push_back(std::make_unique<Thread>([&] {
      HANDLE wait[] = {items, done};
      DWORD mine = 0;
      // Index 0 wins while items remain, so "done" ends the loop only when
      // the semaphore is empty.
      while (WaitForMultipleObjects(2, wait, FALSE, kLong) == WAIT_OBJECT_0) ++mine;
      return mine;
    }));
  }
  // 200 releases of 10 units each make 2000 and are spread over whichever consumers are waiting.
  for (int i = 0; i < kItems; i += 10) ASSERT_TRUE(ReleaseSemaphore(items, 10, nullptr));
  // Set only after the last release. It is manual-reset, so each consumer can see it once the
  // items are gone.
  SetEvent(done);
  DWORD total = 0;
  for (auto& c : consumers) total += c->Join();
  // A lost unit would make the sum smaller, and one handed to two waiters would make it larger.
  EXPECT_EQ(DWORD{kItems}, total);
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(items, 0));
}

// Auto-reset events used as locks: whether taken one at a time or together
// with a wait for all, no two threads may hold the same one.
TEST(WaitMultiple, ConcurrentWaitsForAllAndAnyKeepEventsExclusive) {
  Handle first(NewEvent(false, true)), second(NewEvent(false, true));
  long inFirst = 0, inSecond = 0;  // guarded by the events
  constexpr int kRounds = 2000;
  // Takes both locks in one step. Nothing is held while one of them is missing, so these threads
  // cannot block each other with half a pair.
  auto both = [&] {
    HANDLE locks[] = {first, second};
    for (int i = 0; i < kRounds; ++i) {
      if (WaitForMultipleObjects(2, locks, TRUE, kLong) != WAIT_OBJECT_0) return 1u;
      ++inFirst;
      ++inSecond;
      SetEvent(second);
      SetEvent(first);
    }
    return 0u;
  };
  auto either = [&] {
    HANDLE locks[] = {first, second};
    for (int i = 0; i < kRounds; ++i) {
      DWORD r = WaitForMultipleObjects(2, locks, FALSE, kLong);
      // The index says which lock is now held. Only the counter that belongs to it may be touched,
      // and only that event is set again.
      if (r == WAIT_OBJECT_0) {
        ++inFirst;
        SetEvent(first);
      } else if (r == WAIT_OBJECT_0 + 1) {
        ++inSecond;
        SetEvent(second);
      } else {
        return 1u;
      }
    }
    return 0u;
  };
  Thread a(both), b(both), c(either), d(either);
  EXPECT_EQ(0u, a.Join());
  EXPECT_EQ(0u, b.Join());
  EXPECT_EQ(0u, c.Join());
  EXPECT_EQ(0u, d.Join());
  // Per round the first kind of thread adds 2 and the second adds 1: 2 x 2 x 2000 + 2 x 1 x 2000 =
  // 12000, which is 6 x 2000.
  EXPECT_EQ(6L * kRounds, inFirst + inSecond);  // two threads x both, two threads x one of them
}

TEST(WaitMultiple, PingPongBetweenTwoThreads) {
  Handle ping(NewEvent(false, false)), pong(NewEvent(false, false));
  constexpr int kRounds = 5000;
  // A plain variable: the two events hand the right to change it back and forth, so there is never
  // more than one writer.
  long shared = 0;
  Thread other([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (WaitForSingleObject(ping, kLong) != WAIT_OBJECT_0) return 1u;
      ++shared;
      SetEvent(pong);
    }
    return 0u;
  });
  for (int i = 0; i < kRounds; ++i) {
    ++shared;
    // The increment has to come before this, because from here on the other thread may write the
    // counter until it sets pong.
    SetEvent(ping);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(pong, kLong));
  }
  EXPECT_EQ(0u, other.Join());
  // Each thread adds 1 per round, so 5000 rounds give 10000. A lost wake-up would have ended in a
  // time-out before this.
  EXPECT_EQ(2L * kRounds, shared);
}

}  // namespace
