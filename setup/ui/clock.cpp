/*
 * Implements the clock on real monotonic time. All sleepers share one mutex and one condition
 * variable, and each checks its own bell on waking.
 */
#include "ui/clock.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace sorv::setup::ui {

namespace {

class MonotonicClock final : public Clock {
 public:
  uint64_t NowMs() override {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now().time_since_epoch()).count());
  }

  void SleepUntil(uint64_t deadlineMs, Doorbell* bell) override {
    std::unique_lock lock(lock_);
    const auto rung = [&] { return bell != nullptr && bell->rung; };
    // kForever needs its own wait: as signed milliseconds it would become -1, a time long past,
    // and the sleep would end at once.
    if (deadlineMs == kForever) {
      wake_.wait(lock, rung);
    } else {
      wake_.wait_until(lock, Steady::time_point(std::chrono::milliseconds(deadlineMs)), rung);
    }
    if (bell) bell->rung = false;
  }

  void Ring(Doorbell& bell) override {
    std::lock_guard lock(lock_);
    bell.rung = true;
    // Everyone is woken because the bell's sleeper can't be singled out; the others find their
    // bells unrung and sleep on.
    wake_.notify_all();
  }

 private:
  using Steady = std::chrono::steady_clock;
  std::mutex lock_;
  std::condition_variable wake_;
};

}  // namespace

Clock& RealClock() {
  static MonotonicClock* clock = new MonotonicClock;  // never destroyed: threads may sleep on it at exit
  return *clock;
}

}  // namespace sorv::setup::ui
