// The time a dialog's timers and its worker's pauses run on: the real
// monotonic clock, or a simulated one a test drives (setup/tests).
//
// A thread sleeps on the clock until a time or until another thread rings
// its doorbell (a message posted to the dialog). Both go through one clock,
// so that a simulated clock can tell when every thread that uses it is
// asleep, and only then move time on.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace sorv::setup::ui {

// Where a thread sleeps until rung. Guarded by its clock's lock; ringing a
// bell nobody sleeps at is remembered until the next sleep.
struct Doorbell {
  bool rung = false;
};

class Clock {
 public:
  static constexpr uint64_t kForever = UINT64_MAX;

  virtual ~Clock() = default;
  // Milliseconds since some fixed start. Any thread.
  virtual uint64_t NowMs() = 0;
  // Returns once NowMs() >= deadlineMs (kForever: never) or `bell` (may be
  // null) is rung, and clears the bell. Any thread.
  virtual void SleepUntil(uint64_t deadlineMs, Doorbell* bell) = 0;
  // Rings a bell: its sleeper wakes. Any thread.
  virtual void Ring(Doorbell& bell) = 0;
  // A thread that is to sleep on this clock joins it before it starts (the
  // starting thread calls Enter for it) and leaves when done; a simulated
  // clock moves on only while every thread that joined sleeps. The real
  // clock ignores both.
  virtual void Enter() {}
  virtual void Exit() {}

  void Sleep(DWORD milliseconds) { SleepUntil(NowMs() + milliseconds, nullptr); }
};

// The real monotonic clock (one for the process).
Clock& RealClock();

}  // namespace sorv::setup::ui
