// The decoupled-events queue: batches, merging, the overload notice and
// shutdown with events pending. A latch holds the worker inside one event so
// that what forms the next batch is decided by the test, not by timing.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "model/decoupled_events.h"
#include "../runtime_test_support.h"

namespace {

using namespace sorv::model;
using namespace sorv::runtime;

// What the events did, shared with the test.
struct Journal {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> executed;
  int deleted = 0;
  bool blockerEntered = false;
  bool released = false;

  void WaitExecuted(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return executed.size() >= count; });
  }
  void WaitBlockerEntered() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return blockerEntered; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }
};

class RecordedEvent : public CDecoupledEvent {
 public:
  RecordedEvent(Journal* journal, int id, int key = -1) : journal_(journal), id_(id), key_(key) {}
  ~RecordedEvent() override {
    std::lock_guard<std::mutex> lock(journal_->mutex);
    ++journal_->deleted;
    journal_->changed.notify_all();
  }
  bool IsMergeable() override { return key_ >= 0; }
  DecoupledEventKey GetMergeKey() override { return {key_, 0, 0}; }
  void Execute() override {
    std::lock_guard<std::mutex> lock(journal_->mutex);
    journal_->executed.push_back(id_);
    journal_->changed.notify_all();
  }

 protected:
  Journal* journal_;
  int id_;
  int key_;
};

// Holds the worker until the test releases it.
class BlockingEvent : public RecordedEvent {
 public:
  using RecordedEvent::RecordedEvent;
  void Execute() override {
    std::unique_lock<std::mutex> lock(journal_->mutex);
    journal_->blockerEntered = true;
    journal_->changed.notify_all();
    journal_->changed.wait(lock, [&] { return journal_->released; });
    journal_->executed.push_back(id_);
  }
};

class ThrowingEvent : public RecordedEvent {
 public:
  using RecordedEvent::RecordedEvent;
  void Execute() override { throw std::runtime_error("fails"); }
};

int g_notices = 0;
void CountNotice() { ++g_notices; }

class DecoupledEvents : public sorv::runtime::test::DiagnosticsTest {
 protected:
  // Queues a blocker and waits until the worker is inside it, so that the
  // events queued next form one batch.
  void HoldWorker() {
    list_.Enqueue(new BlockingEvent(&journal_, 0));
    journal_.WaitBlockerEntered();
  }
  size_t CountAsserts(const std::string& text) {
    size_t n = 0;
    for (const auto& r : Records())
      if (r.kind == "ASSERT" && r.text.find(text) != std::string::npos) ++n;
    return n;
  }

  Journal journal_;
  CDecoupledEventsList list_;
};

TEST_F(DecoupledEvents, SameKeyInOneBatchIsMergedAndAcrossBatchesIsNot) {
  HoldWorker();
  list_.Enqueue(new RecordedEvent(&journal_, 1, 7));
  list_.Enqueue(new RecordedEvent(&journal_, 2, 7));  // dropped: key 7 pending
  list_.Enqueue(new RecordedEvent(&journal_, 3, 8));
  list_.Enqueue(new RecordedEvent(&journal_, 4));
  journal_.Release();
  journal_.WaitExecuted(4);
  // The worker took that batch: the same key queues again.
  list_.Enqueue(new RecordedEvent(&journal_, 5, 7));
  journal_.WaitExecuted(5);
  list_.Enqueue(new RecordedEvent(&journal_, 6, 7));
  journal_.WaitExecuted(6);
  list_.Shutdown();
  EXPECT_EQ((std::vector<int>{0, 1, 3, 4, 5, 6}), journal_.executed);
  EXPECT_EQ(7, journal_.deleted);
  EXPECT_NE(0u, list_.GetWorkerThreadId());
}

TEST_F(DecoupledEvents, AnEventThatThrowsDoesNotStopTheBatch) {
  HoldWorker();
  list_.Enqueue(new ThrowingEvent(&journal_, 1));
  list_.Enqueue(new RecordedEvent(&journal_, 2));
  journal_.Release();
  journal_.WaitExecuted(2);
  list_.Shutdown();
  EXPECT_EQ((std::vector<int>{0, 2}), journal_.executed);
  EXPECT_EQ(3, journal_.deleted);
}

TEST_F(DecoupledEvents, OnlyABatchAboveTheThresholdIsReported) {
  if (!IsDiagnosticsLibraryPresent()) GTEST_SKIP() << "diagnostics library missing";
  g_notices = 0;
  list_.SetOverflowNotice(&CountNotice);
  for (int size : {CDecoupledEventsList::kOverloadThreshold, CDecoupledEventsList::kOverloadThreshold + 1}) {
    journal_.blockerEntered = journal_.released = false;
    const size_t before = journal_.executed.size();
    HoldWorker();
    for (int i = 0; i < size; ++i) list_.Enqueue(new RecordedEvent(&journal_, i + 1));
    journal_.Release();
    journal_.WaitExecuted(before + 1 + size);
  }
  list_.Shutdown();
  EXPECT_EQ(1, g_notices);
  EXPECT_EQ(1, list_.GetOverflowCount());
  EXPECT_EQ(1u, CountAsserts("Many items(10000) are in the SZRF loader decoupled queue!"));
  EXPECT_EQ(0u, CountAsserts("Many items(9999)"));
  EXPECT_EQ(1u, CountAsserts("Decoupled events list [first;last] spans"));
  bool statistics = false;
  for (const auto& r : Records())
    if (r.kind == "LOG" && r.place == "DecoupledEvents" &&
        r.text.find("Event type '(anonymous namespace)::RecordedEvent' occurs 10000 times (100.000000) %") !=
            std::string::npos)
      statistics = true;
  EXPECT_TRUE(statistics);
}

TEST_F(DecoupledEvents, ShutdownDeletesPendingEventsAndLaterEventsAreDropped) {
  HoldWorker();
  for (int i = 1; i <= 50; ++i) list_.Enqueue(new RecordedEvent(&journal_, i, i % 3));
  // The worker is released only after Shutdown deleted the pending batch
  // (47 merged away at once, 3 pending).
  std::thread releaser([&] {
    {
      std::unique_lock<std::mutex> lock(journal_.mutex);
      journal_.changed.wait(lock, [&] { return journal_.deleted >= 50; });
    }
    journal_.Release();
  });
  list_.Shutdown();
  releaser.join();
  EXPECT_EQ((std::vector<int>{0}), journal_.executed);
  EXPECT_EQ(51, journal_.deleted);
  list_.Enqueue(new RecordedEvent(&journal_, 99));
  list_.Shutdown();
  EXPECT_EQ((std::vector<int>{0}), journal_.executed);
  EXPECT_EQ(52, journal_.deleted);
}

// Runs a function on the worker when executed.
class CallbackEvent : public RecordedEvent {
 public:
  CallbackEvent(Journal* journal, int id, std::function<void()> action)
      : RecordedEvent(journal, id), action_(std::move(action)) {}
  void Execute() override {
    action_();
    RecordedEvent::Execute();
  }

 private:
  std::function<void()> action_;
};

TEST_F(DecoupledEvents, StopEndsTheWorkerAndTheNextEventStartsANewOne) {
  EXPECT_TRUE(list_.Stop());  // nothing runs yet
  HoldWorker();
  list_.Enqueue(new RecordedEvent(&journal_, 1));
  // Stop from the worker itself is refused: it cannot wait for itself.
  bool stoppedOnWorker = true;
  list_.Enqueue(new CallbackEvent(&journal_, 2, [&] { stoppedOnWorker = list_.Stop(); }));
  const DWORD first = list_.GetWorkerThreadId();
  journal_.Release();
  journal_.WaitExecuted(3);
  EXPECT_FALSE(stoppedOnWorker);

  // Stop while a batch is pending: the batch is deleted, the worker joined.
  journal_.blockerEntered = journal_.released = false;
  HoldWorker();
  list_.Enqueue(new RecordedEvent(&journal_, 3));
  std::thread releaser([&] {
    {
      std::unique_lock<std::mutex> lock(journal_.mutex);
      journal_.changed.wait(lock, [&] { return journal_.deleted >= 4; });
    }
    journal_.Release();
  });
  EXPECT_TRUE(list_.Stop());
  releaser.join();
  EXPECT_EQ(0u, list_.GetWorkerThreadId());
  EXPECT_EQ((std::vector<int>{0, 1, 2, 0}), journal_.executed);
  EXPECT_EQ(5, journal_.deleted);

  list_.Enqueue(new RecordedEvent(&journal_, 4));
  journal_.WaitExecuted(5);
  EXPECT_NE(0u, list_.GetWorkerThreadId());
  EXPECT_NE(first, list_.GetWorkerThreadId());
  list_.Shutdown();
  EXPECT_TRUE(list_.Stop());  // after Shutdown: nothing to do
  EXPECT_EQ(6, journal_.deleted);
}

TEST_F(DecoupledEvents, AStopWhileAnotherStopsTheWorkerWaitsForItsEnd) {
  HoldWorker();
  std::thread first([&] { EXPECT_TRUE(list_.Stop()); });
  // The first Stop has taken the worker over once the list no longer names it.
  while (list_.GetWorkerThreadId() != 0) std::this_thread::yield();
  auto second = std::async(std::launch::async, [&] {
    const bool stopped = list_.Stop();
    std::lock_guard<std::mutex> lock(journal_.mutex);
    return stopped && journal_.executed.size() == 1;  // the held worker has ended
  });
  // The worker is still held, so the second Stop cannot have answered yet.
  EXPECT_EQ(std::future_status::timeout, second.wait_for(std::chrono::milliseconds(200)));
  journal_.Release();
  EXPECT_TRUE(second.get());
  first.join();
  EXPECT_EQ(0u, list_.GetWorkerThreadId());
}

TEST_F(DecoupledEvents, ShutdownWhileThreadsQueueRunsOrDeletesEveryEventOnce) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 400;
  std::atomic<int> halfway{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        list_.Enqueue(new RecordedEvent(&journal_, t * kPerThread + i));
        if (i == kPerThread / 2) ++halfway;
      }
    });
  }
  // Shut down while every producer is still queueing.
  while (halfway.load() < kThreads) std::this_thread::yield();
  list_.Shutdown();
  for (std::thread& p : producers) p.join();
  EXPECT_EQ(kThreads * kPerThread, journal_.deleted);
  // What ran, ran once and in each producer's order.
  std::vector<int> last(kThreads, -1);
  for (int id : journal_.executed) {
    const int t = id / kPerThread;
    EXPECT_LT(last[t], id);
    last[t] = id;
  }
}

// Work counts as pending from its queueing until the worker has finished
// the batch that holds it, so that a module stays while it runs.
TEST_F(DecoupledEvents, WorkIsPendingWhileQueuedOrRunning) {
  EXPECT_FALSE(list_.HasWork());
  HoldWorker();
  EXPECT_TRUE(list_.HasWork());  // the blocker runs
  list_.Enqueue(new RecordedEvent(&journal_, 1));
  journal_.Release();
  journal_.WaitExecuted(2);
  bool idle = false;
  for (int i = 0; i < 2000 && !idle; ++i) {
    idle = !list_.HasWork();
    if (!idle) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(idle);
  list_.Shutdown();
}

// A process that exits while the process-wide worker runs an event waits
// for that event's end before the statics go.
TEST_F(DecoupledEvents, ProcessExitWaitsForTheRunningEvent) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::promise<void> entered;
        QueueDecoupledEvent(new CallbackEvent(&journal_, 1, [&] {
          entered.set_value();
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          fputs("event ended\n", stderr);
        }));
        entered.get_future().wait();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "event ended");
}

}  // namespace
