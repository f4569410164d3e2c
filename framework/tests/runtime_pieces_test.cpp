// The scoped lock, queued actions and thread names.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "platform/clock.h"
#include "platform/messages.h"
#include "platform/sync.h"
#include "platform/utf.h"
#include "runtime/critical_section_guard.h"
#include "runtime/queue_action.h"
#include "runtime/thread_name.h"

namespace {

using namespace sorv::runtime;

// Whether another thread could enter the section now.
bool FreeForOthers(CRITICAL_SECTION* section) {
  bool entered = false;
  std::thread other([&] {
    entered = TryEnterCriticalSection(section) != FALSE;
    if (entered) LeaveCriticalSection(section);
  });
  other.join();
  return entered;
}

class CriticalSectionGuardTest : public ::testing::Test {
 protected:
  CriticalSectionGuardTest() { InitializeCriticalSection(&section_); }
  ~CriticalSectionGuardTest() override { DeleteCriticalSection(&section_); }
  CRITICAL_SECTION section_;
};

TEST_F(CriticalSectionGuardTest, HoldsTheSectionForItsScope) {
  {
    CriticalSectionGuard guard(&section_);
    EXPECT_TRUE(guard.IsLocked());
    EXPECT_FALSE(FreeForOthers(&section_));
    CriticalSectionGuard nested(section_);  // the owner may enter again
    EXPECT_FALSE(FreeForOthers(&section_));
  }
  EXPECT_TRUE(FreeForOthers(&section_));
}

TEST_F(CriticalSectionGuardTest, UnlockLeavesEarlyAndOnlyOnce) {
  CriticalSectionGuard outer(&section_);
  {
    CriticalSectionGuard guard(&section_);
    guard.Unlock();
    EXPECT_FALSE(guard.IsLocked());
    guard.Unlock();  // does nothing: the outer guard still holds its level
    EXPECT_FALSE(FreeForOthers(&section_));
  }
  EXPECT_FALSE(FreeForOthers(&section_));
  outer.Unlock();
  EXPECT_TRUE(FreeForOthers(&section_));
}

TEST_F(CriticalSectionGuardTest, ExceptionLeavesTheSection) {
  EXPECT_THROW(
      {
        CriticalSectionGuard guard(&section_);
        throw std::runtime_error("leave");
      },
      std::runtime_error);
  EXPECT_TRUE(FreeForOthers(&section_));
}

// A clock whose monotonic count the test sets.
struct ManualClock {
  ManualClock() {
    PlatformTestClock clock{nullptr, [](void* context) { return static_cast<ManualClock*>(context)->now.load(); },
                            this};
    PlatformSetClockForTesting(&clock);
  }
  ~ManualClock() { PlatformSetClockForTesting(nullptr); }
  std::atomic<ULONGLONG> now{1000};
};

TEST(QueueActionTest, StampsItsEnqueueTimeAtConstructionAndWhenQueued) {
  ManualClock clock;
  class Action : public CQueueAction {};
  Action action;
  EXPECT_EQ(action.GetEnqueueTime(), 1000);
  clock.now = 2500;
  EXPECT_EQ(action.GetEnqueueTime(), 1000);
  action.StampEnqueueTime();
  EXPECT_EQ(action.GetEnqueueTime(), 2500);
}

TEST(QueueActionTest, DerivedActionsAreDeletedThroughTheBase) {
  static int destroyed;
  destroyed = 0;
  class Action : public CQueueAction {
   public:
    ~Action() override { ++destroyed; }
  };
  CQueueAction* action = new Action();
  delete action;
  EXPECT_EQ(destroyed, 1);
}

std::string ThreadDescription() {
  PWSTR description = nullptr;
  if (FAILED(GetThreadDescription(GetCurrentThread(), &description))) return "(failed)";
  std::string text = platform::ToUtf8(description);
  LocalFree(description);
  return text;
}

std::string CommName(DWORD threadId) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%u/comm", threadId);
  char buffer[32] = {};
  int fd = open(path, O_RDONLY);
  if (fd < 0) return "(none)";
  ssize_t n = read(fd, buffer, sizeof buffer - 1);
  close(fd);
  std::string name(buffer, n > 0 ? static_cast<size_t>(n) : 0);
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

TEST(SetThreadNameTest, NamesTheCallingThreadWithEightCharacters) {
  std::thread worker([] {
    SetThreadName(static_cast<DWORD>(-1), "SZRFLoader_Decoupled");
    EXPECT_EQ(ThreadDescription(), "SZRFLoad");
    EXPECT_EQ(CommName(GetCurrentThreadId()), "SZRFLoad");
    SetThreadName(GetCurrentThreadId(), "Saver");
    EXPECT_EQ(ThreadDescription(), "Saver");
    // A UTF-8 sequence is not cut: "1234567\u00FC" is 9 bytes.
    SetThreadName(GetCurrentThreadId(), "1234567\xC3\xBC");
    EXPECT_EQ(ThreadDescription(), "1234567");
    SetThreadName(GetCurrentThreadId(),
                  "123456\xC3\xBC"
                  "89");
    EXPECT_EQ(ThreadDescription(), "123456\xC3\xBC");
    SetThreadName(GetCurrentThreadId(), nullptr);  // nothing happens
    EXPECT_EQ(ThreadDescription(), "123456\xC3\xBC");
  });
  worker.join();
}

TEST(SetThreadNameTest, NamesAnotherThreadOfTheProcess) {
  std::atomic<DWORD> id{0};
  std::atomic<bool> named{false};
  std::thread worker([&] {
    id = GetCurrentThreadId();
    while (!named) std::this_thread::yield();
  });
  while (id == 0) std::this_thread::yield();
  SetThreadName(id, "Writer thread");
  EXPECT_EQ(CommName(id), "Writer t");
  named = true;
  worker.join();
  SetThreadName(0x7FFFFFF0, "Nobody");  // no such thread: nothing happens
}

}  // namespace
