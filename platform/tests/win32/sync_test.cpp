// Critical sections and the Interlocked functions.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/sync.h"

namespace {

// Checks that a critical section gives one thread at a time recursive ownership, and that the
// Interlocked functions return the right old or new value and lose no update under contention. The
// fixture gives each of its tests a fresh section and deletes it afterwards, so a test has to
// leave it unowned. Questions about other threads go through a helper that joins before it
// returns, so the calling thread keeps its ownership meanwhile. The Interlocked tests need no
// fixture: one follows single variables through known values, the other lets several threads count
// at once.
class CriticalSection : public ::testing::Test {
 protected:
  void SetUp() override { InitializeCriticalSection(&cs_); }
  void TearDown() override { DeleteCriticalSection(&cs_); }

  // Runs `body` on another thread and waits for it.
  template <class F>
  static void OnOtherThread(F body) {
    // Joining here keeps the locals that the body captures by reference alive for as long as it
    // runs.
    std::thread(body).join();
  }

  CRITICAL_SECTION cs_;
};

TEST_F(CriticalSection, OwnerReentersAndOthersWaitForTheLastLeave) {
  EnterCriticalSection(&cs_);
  EnterCriticalSection(&cs_);
  // Trying counts as entering when the owner does it, so the depth is now 3 and three leaves are
  // needed.
  EXPECT_TRUE(TryEnterCriticalSection(&cs_));
  EXPECT_EQ(3, cs_.RecursionCount);
  // The field has the type of a handle but holds the thread id, widened to pointer size.
  EXPECT_EQ(static_cast<uintptr_t>(GetCurrentThreadId()), reinterpret_cast<uintptr_t>(cs_.OwningThread));

  OnOtherThread([&] { EXPECT_FALSE(TryEnterCriticalSection(&cs_)); });
  LeaveCriticalSection(&cs_);
  LeaveCriticalSection(&cs_);
  // Two of three leaves are done and the depth is 1, so other threads are still shut out.
  OnOtherThread([&] { EXPECT_FALSE(TryEnterCriticalSection(&cs_)); });
  LeaveCriticalSection(&cs_);
  EXPECT_EQ(0, cs_.RecursionCount);
  EXPECT_EQ(nullptr, cs_.OwningThread);

  OnOtherThread([&] {
    ASSERT_TRUE(TryEnterCriticalSection(&cs_));
    LeaveCriticalSection(&cs_);
  });
}

TEST_F(CriticalSection, LeaveByAThreadThatDoesNotOwnItIsIgnored) {
  EnterCriticalSection(&cs_);
  OnOtherThread([&] {
    LeaveCriticalSection(&cs_);
    EXPECT_FALSE(TryEnterCriticalSection(&cs_));
  });
  // The stranger's leave changed neither the owner nor the depth.
  EXPECT_EQ(1, cs_.RecursionCount);
  LeaveCriticalSection(&cs_);
  LeaveCriticalSection(&cs_);  // one too many: ignored as well
  // If the surplus leave had pushed the depth below zero, the section might not be free here.
  EXPECT_TRUE(TryEnterCriticalSection(&cs_));
  LeaveCriticalSection(&cs_);
}

TEST_F(CriticalSection, SerialisesNestedUpdatesFromManyThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        EnterCriticalSection(&cs_);
        EnterCriticalSection(&cs_);
        // One update is made at depth 2 and the other at depth 1. If the inner leave already gave
        // up the section, the second could race with another thread and be lost.
        ++counter;
        LeaveCriticalSection(&cs_);
        ++counter;
        LeaveCriticalSection(&cs_);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // 2 updates x 4 threads x 20000 rounds = 160000.
  EXPECT_EQ(2L * kThreads * kRounds, counter);
}

TEST(CriticalSectionInit, VariantsAndSpinCount) {
  CRITICAL_SECTION cs;
  ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&cs, 4000));
  // Each call returns the count it replaces: first the 4000 from the initialisation, then the 10
  // set here.
  EXPECT_EQ(4000u, SetCriticalSectionSpinCount(&cs, 10));
  EXPECT_EQ(10u, SetCriticalSectionSpinCount(&cs, 0));
  EnterCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  DeleteCriticalSection(&cs);

  ASSERT_TRUE(InitializeCriticalSectionEx(&cs, 0, CRITICAL_SECTION_NO_DEBUG_INFO));
  EXPECT_TRUE(TryEnterCriticalSection(&cs));
  LeaveCriticalSection(&cs);
  DeleteCriticalSection(&cs);

  SetLastError(0);
  // An unknown flag is refused. The section was not initialised, so it is not deleted either.
  EXPECT_FALSE(InitializeCriticalSectionEx(&cs, 0, 0x1));
  EXPECT_EQ(DWORD{ERROR_INVALID_PARAMETER}, GetLastError());
}

TEST(Interlocked, ReturnValuesFollowThePlatform) {
  volatile LONG value = 5;
  EXPECT_EQ(6, InterlockedIncrement(&value));
  EXPECT_EQ(5, InterlockedDecrement(&value));
  EXPECT_EQ(5, InterlockedExchange(&value, 9));            // previous value
  EXPECT_EQ(9, InterlockedCompareExchange(&value, 1, 7));  // no match: unchanged
  EXPECT_EQ(9, value);
  EXPECT_EQ(9, InterlockedCompareExchange(&value, 1, 9));  // match: stored
  EXPECT_EQ(1, value);
  EXPECT_EQ(1, InterlockedExchangeAdd(&value, 10));  // previous value
  EXPECT_EQ(8, InterlockedAdd(&value, -3));          // new value
  // The bit functions return the value from before: 8 | 3 stores 11, 11 & 6 stores 2, and 2 ^ 7
  // stores the 5 checked at the end.
  EXPECT_EQ(8, InterlockedOr(&value, 3));
  EXPECT_EQ(11, InterlockedAnd(&value, 6));
  EXPECT_EQ(2, InterlockedXor(&value, 7));
  EXPECT_EQ(5, value);

  volatile LONG top = 0x7FFFFFFF;
  EXPECT_EQ(static_cast<LONG>(0x80000000u), InterlockedIncrement(&top));  // wraps like the hardware

  volatile ULONG refs = 0;
  EXPECT_EQ(1u, InterlockedIncrement(&refs));
  EXPECT_EQ(0u, InterlockedDecrement(&refs));
  // The unsigned overloads wrap below zero, so 0 - 1 gives 0xFFFFFFFF.
  EXPECT_EQ(0xFFFFFFFFu, InterlockedDecrement(&refs));
  EXPECT_EQ(0xFFFFFFFFu, InterlockedExchange(&refs, 3u));
  EXPECT_EQ(3u, InterlockedCompareExchange(&refs, 4u, 3u));
  EXPECT_EQ(4u, InterlockedExchangeAdd(&refs, 1u));

  // Starts above 32 bits, so an operation that handled only the low half would show.
  volatile LONGLONG big = 0x1'0000'0000LL;
  EXPECT_EQ(0x1'0000'0001LL, InterlockedIncrement64(&big));
  EXPECT_EQ(0x1'0000'0000LL, InterlockedDecrement64(&big));
  EXPECT_EQ(0x1'0000'0000LL, InterlockedExchange64(&big, -1));
  EXPECT_EQ(-1, InterlockedCompareExchange64(&big, 0x2'0000'0000LL, -1));
  EXPECT_EQ(0x2'0000'0000LL, InterlockedExchangeAdd64(&big, 0x1'0000'0000LL));
  EXPECT_EQ(0x3'0000'0001LL, InterlockedAdd64(&big, 1));

  int a = 0, b = 0;
  PVOID volatile slot = &a;
  EXPECT_EQ(&a, InterlockedExchangePointer(&slot, &b));
  // The slot holds &b, not &a, so nothing is stored. The second try names the right value and
  // stores null.
  EXPECT_EQ(&b, InterlockedCompareExchangePointer(&slot, nullptr, &a));
  EXPECT_EQ(&b, slot);
  EXPECT_EQ(&b, InterlockedCompareExchangePointer(&slot, nullptr, &b));
  EXPECT_EQ(nullptr, slot);
  MemoryBarrier();
}

TEST(Interlocked, CountsFromManyThreadsAddUp) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 50000;
  volatile LONG count = 0;
  volatile LONGLONG total = 0;
  volatile LONG spinLock = 0;
  long guarded = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        InterlockedIncrement(&count);
        InterlockedExchangeAdd64(&total, 3);
        // Only the thread that changes 0 to 1 gets 0 back and goes on; the others spin. This makes
        // the exchange a lock for the plain counter below.
        while (InterlockedCompareExchange(&spinLock, 1, 0) != 0) {
        }
        ++guarded;
        // Giving up the lock needs an ordered store. With a weaker one the next owner might not
        // see the new value of guarded.
        InterlockedExchange(&spinLock, 0);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(kThreads * kRounds, count);
  EXPECT_EQ(3LL * kThreads * kRounds, total);
  EXPECT_EQ(long{kThreads} * kRounds, guarded);
}

}  // namespace
