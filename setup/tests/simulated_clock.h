// A clock for tests whose time moves on only while every thread that uses it
// sleeps on it: then it jumps to the earliest deadline. A thread that is
// busy (in a real wait for a child process, say) holds time still, so a
// run takes as long as its real work, and its timeline is exact.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "platform/types.h"
#include "ui/clock.h"

namespace sorv::setup::testing {

class SimulatedClock final : public ui::Clock {
 public:
  SimulatedClock() = default;
  ~SimulatedClock() override;

  uint64_t NowMs() override;
  void SleepUntil(uint64_t deadlineMs, ui::Doorbell* bell) override;
  void Ring(ui::Doorbell& bell) override;
  void Enter() override;
  // Time waits, besides, until the leaving thread has ended.
  void Exit() override;

  // The times at which threads left, in order.
  std::vector<uint64_t> ExitTimes();

 private:
  struct Sleeper {
    uint64_t deadline;
    ui::Doorbell* bell;
    bool awake = false;
  };
  // Called by a sleeper with lock_ held: when every thread sleeps, first
  // waits for the threads that left to end, then moves time to the earliest
  // deadline and wakes who is due. Returns whether it did anything.
  bool TryAdvance(std::unique_lock<std::mutex>& lock);

  std::mutex lock_;
  std::condition_variable changed_;
  uint64_t now_ = 0;
  int threads_ = 0;
  std::vector<Sleeper*> sleepers_;
  std::vector<HANDLE> leaving_;  // threads that left and may not have ended yet
  bool joining_ = false;         // a sleeper waits for them to end
  std::vector<uint64_t> exitTimes_;
};

}  // namespace sorv::setup::testing
