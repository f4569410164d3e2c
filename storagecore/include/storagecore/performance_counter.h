// The performance counter, as the file byte arrays time their accesses: the
// counter's ticks now, and a number of ticks in milliseconds. Any thread.
#pragma once

#include "platform/types.h"

namespace sorv::storage {

// The performance counter now, in ticks of QueryPerformanceFrequency.
LONGLONG PerformanceTicks() noexcept;
// ticks in milliseconds, with their fraction (for logs); 0 without a
// frequency.
double TicksToMilliseconds(LONGLONG ticks) noexcept;
// ticks in whole milliseconds, rounded down (the statistics record); 0
// without a frequency.
LONGLONG TicksToWholeMilliseconds(LONGLONG ticks) noexcept;

}  // namespace sorv::storage
