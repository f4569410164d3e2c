// Counters, current time, FILETIME/SYSTEMTIME conversions and the clock
// tests inject. Time zones are in clock_timezone.cpp.
#include "platform/clock.h"

#include <time.h>

#include <atomic>
#include <mutex>

#include "win32/clock_internal.h"

namespace platform::clock {

namespace {

// Supplies wall-clock and monotonic time in 100-nanosecond ticks, and the Win32 time calls built
// on them. NowTicks and MonotonicTicks ask the installed test clock first and fall back to
// clock_gettime, so replacing the clock changes the counters, tick counts and system times
// together. The mutex guards the stored clock, while the atomic flag spares callers the lock when
// no test clock is set.
struct TestClock {
  std::mutex lock;
  PlatformTestClock clock{};
  std::atomic<bool> active{false};
};

TestClock& Injected() {
  // The object is never deleted, so calls made from static destructors at exit still find a live
  // mutex.
  static TestClock* state = new TestClock;
  return *state;
}

// The installed test clock, if any (copied so no lock is held while it runs).
bool InjectedClock(PlatformTestClock* out) {
  TestClock& state = Injected();
  if (!state.active.load(std::memory_order_acquire)) return false;
  std::lock_guard guard(state.lock);
  *out = state.clock;
  // The clock may have been removed between the first check and the lock. Relaxed order is enough
  // here because the flag is changed under the same lock.
  return state.active.load(std::memory_order_relaxed);
}

int64_t RealTicks(clockid_t id, int64_t epoch) {
  timespec now{};
  clock_gettime(id, &now);
  // Division drops the part below one tick: 2 s and 345 ns give two seconds of ticks plus 3.
  return epoch + static_cast<int64_t>(now.tv_sec) * kTicksPerSecond + now.tv_nsec / 100;
}

}  // namespace

int64_t NowTicks() {
  PlatformTestClock clock;
  // A test clock may leave either function null, and that reading then comes from the real clock.
  if (InjectedClock(&clock) && clock.systemTime) {
    uint64_t ticks = clock.systemTime(clock.context);
    // Clamping comes before the signed cast, so a huge test value cannot turn negative.
    return ticks > kMaxFileTime ? static_cast<int64_t>(kMaxFileTime) : static_cast<int64_t>(ticks);
  }
  return RealTicks(CLOCK_REALTIME, kUnixEpochTicks);
}

uint64_t MonotonicTicks() {
  PlatformTestClock clock;
  if (InjectedClock(&clock) && clock.monotonic) return clock.monotonic(clock.context);
  return static_cast<uint64_t>(RealTicks(CLOCK_MONOTONIC, 0));
}

}  // namespace platform::clock

using namespace platform::clock;

void PlatformSetClockForTesting(const PlatformTestClock* clock) {
  TestClock& state = Injected();
  // Callers run a copy of the clock outside this lock, so one may still call the old functions
  // just after this returns. The functions and their context must outlive such calls.
  std::lock_guard guard(state.lock);
  state.clock = clock ? *clock : PlatformTestClock{};
  state.active.store(clock != nullptr, std::memory_order_release);
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount) {
  if (!lpPerformanceCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  lpPerformanceCount->QuadPart = static_cast<LONGLONG>(MonotonicTicks());
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency) {
  if (!lpFrequency) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The counter runs in the same ticks, so a counter difference divided by this value is in
  // seconds.
  lpFrequency->QuadPart = kTicksPerSecond;
  return TRUE;
}

ULONGLONG GetTickCount64() { return MonotonicTicks() / kTicksPerMillisecond; }
// The cast keeps the low 32 bits, so the value wraps to 0 after 2^32 ms, about 49.7 days.
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }
DWORD timeGetTime() { return static_cast<DWORD>(GetTickCount64()); }

void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime) {
  if (lpSystemTimeAsFileTime) *lpSystemTimeAsFileTime = ToFileTime(NowTicks());
}

void GetSystemTimePreciseAsFileTime(LPFILETIME lpSystemTimeAsFileTime) {
  GetSystemTimeAsFileTime(lpSystemTimeAsFileTime);
}

void GetSystemTime(LPSYSTEMTIME lpSystemTime) {
  if (lpSystemTime) TicksToSystemTime(NowTicks(), lpSystemTime);
}

BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime) {
  if (!lpFileTime || !lpSystemTime) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uint64_t ticks = FromFileTime(*lpFileTime);
  // Checked while still unsigned, since a value with the top bit set would become negative in the
  // cast below.
  if (ticks > kMaxFileTime) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  TicksToSystemTime(static_cast<int64_t>(ticks), lpSystemTime);
  return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime) {
  int64_t ticks = 0;
  // The null checks come first so that neither pointer is used before it is tested, and the output
  // is written only after a successful conversion.
  if (!lpSystemTime || !lpFileTime || !SystemTimeToTicks(*lpSystemTime, &ticks)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *lpFileTime = ToFileTime(ticks);
  return TRUE;
}

LONG CompareFileTime(const FILETIME* lpFileTime1, const FILETIME* lpFileTime2) {
  // A null pointer counts as time 0, so two nulls compare equal.
  uint64_t a = lpFileTime1 ? FromFileTime(*lpFileTime1) : 0;
  uint64_t b = lpFileTime2 ? FromFileTime(*lpFileTime2) : 0;
  return a < b ? -1 : (a > b ? 1 : 0);
}
