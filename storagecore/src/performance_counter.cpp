/*
 * Reads the system's performance counter and turns tick differences into milliseconds, as a
 * fraction or as whole numbers. The frequency is queried on each conversion, so no state is kept.
 */
#include "storagecore/performance_counter.h"

#include "platform/clock.h"

namespace sorv::storage {

namespace {

LONGLONG Frequency() noexcept {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return frequency.QuadPart;
}

}  // namespace

LONGLONG PerformanceTicks() noexcept {
  LARGE_INTEGER ticks;
  QueryPerformanceCounter(&ticks);
  return ticks.QuadPart;
}

double TicksToMilliseconds(LONGLONG ticks) noexcept {
  const LONGLONG frequency = Frequency();
  // At 10,000,000 ticks a second, 25,000 ticks give 2.5 here and 2 in the whole-number version. A
  // frequency of 0 gives 0 instead of a division by zero.
  return frequency > 0 ? static_cast<double>(ticks) * 1000.0 / static_cast<double>(frequency) : 0.0;
}

LONGLONG TicksToWholeMilliseconds(LONGLONG ticks) noexcept {
  const LONGLONG frequency = Frequency();
  // In 128 bits: ticks x 1000 overflows 64 bits after about 29 years of
  // 100 ns ticks.
  return frequency > 0 ? static_cast<LONGLONG>(static_cast<__int128>(ticks) * 1000 / frequency) : 0;
}

}  // namespace sorv::storage
