// Queued actions and their enqueue time.
#include "runtime/queue_action.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/clock.h"

namespace {

using namespace sorv::runtime;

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

}  // namespace
