/*
 * Keeps one timeline for several threads with no thread of its own: whichever sleeper finds all
 * joined threads asleep moves now_ on in TryAdvance. SleepUntil puts a Sleeper from its own stack
 * into sleepers_ and takes it out before returning, so the pointers stay valid. Enter must come
 * before a thread starts, or time could run ahead without it.
 */
#include "simulated_clock.h"

#include <algorithm>

#include "platform/sync.h"

namespace sorv::setup::testing {

SimulatedClock::~SimulatedClock() {
  for (HANDLE thread : leaving_) CloseHandle(thread);
}

uint64_t SimulatedClock::NowMs() {
  std::lock_guard lock(lock_);
  return now_;
}

void SimulatedClock::Enter() {
  std::lock_guard lock(lock_);
  ++threads_;
}

void SimulatedClock::Exit() {
  // GetCurrentThread gives a pseudo handle that means whichever thread uses it, so another thread
  // needs this real duplicate to wait on.
  HANDLE self = nullptr;
  DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                  DUPLICATE_SAME_ACCESS);
  std::lock_guard lock(lock_);
  --threads_;
  exitTimes_.push_back(now_);
  if (self) leaving_.push_back(self);
  changed_.notify_all();
}

std::vector<uint64_t> SimulatedClock::ExitTimes() {
  std::lock_guard lock(lock_);
  return exitTimes_;
}

void SimulatedClock::Ring(ui::Doorbell& bell) {
  std::lock_guard lock(lock_);
  bell.rung = true;
  for (Sleeper* sleeper : sleepers_) {
    if (sleeper->bell == &bell) sleeper->awake = true;  // awake from now on: time holds still for it
  }
  changed_.notify_all();
}

void SimulatedClock::SleepUntil(uint64_t deadlineMs, ui::Doorbell* bell) {
  std::unique_lock lock(lock_);
  // A bell rung earlier is used up here, and the call returns without time moving.
  if ((bell && bell->rung) || deadlineMs <= now_) {
    if (bell) bell->rung = false;
    return;
  }
  Sleeper self{deadlineMs, bell};
  sleepers_.push_back(&self);
  while (!self.awake) {
    if (!TryAdvance(lock)) changed_.wait(lock);
  }
  sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), &self));
  if (bell) bell->rung = false;
}

bool SimulatedClock::TryAdvance(std::unique_lock<std::mutex>& lock) {
  const auto asleep = std::count_if(sleepers_.begin(), sleepers_.end(), [](Sleeper* s) { return !s->awake; });
  // With two threads joined and one asleep, 1 < 2 holds time still.
  if (joining_ || threads_ <= 0 || asleep < threads_) return false;
  if (!leaving_.empty()) {
    // A thread that left is ending: its end is part of the timeline.
    std::vector<HANDLE> leaving;
    leaving.swap(leaving_);
    joining_ = true;
    // The lock is released so that other threads can use the clock meanwhile; joining_ keeps them
    // from moving time.
    lock.unlock();
    for (HANDLE thread : leaving) {
      WaitForSingleObject(thread, INFINITE);
      CloseHandle(thread);
    }
    lock.lock();
    joining_ = false;
    changed_.notify_all();
    return true;
  }
  uint64_t next = UINT64_MAX;
  for (Sleeper* sleeper : sleepers_) {
    if (!sleeper->awake) next = std::min(next, sleeper->deadline);
  }
  if (next == UINT64_MAX) return false;  // everybody waits for a bell
  now_ = next;
  // With deadlines 300 and 500, time goes to 300 and only the first wakes; equal deadlines wake
  // together.
  for (Sleeper* sleeper : sleepers_) {
    if (sleeper->deadline <= now_) sleeper->awake = true;
  }
  changed_.notify_all();
  return true;
}

}  // namespace sorv::setup::testing
