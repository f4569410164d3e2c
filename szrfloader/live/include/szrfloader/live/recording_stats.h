// The storage timing line a followed recording logs once, when every
// recorder has finished: how long the writer's container spent reading,
// writing, flushing and resizing, against the recording's length, under the
// log category "RecordingStats".
#pragma once

#include <cstdint>
#include <string>

#include "StructuredStorage.h"

namespace sorv::szrf {

// The timing figures of a container (IZSSStatistics), all 64-bit: times in
// milliseconds.
struct StorageStatistics {
  int64_t total = 0;
  int64_t readTime = 0, readBytes = 0, readCalls = 0;
  int64_t writeTime = 0, writeBytes = 0, writeCalls = 0;
  int64_t flushTime = 0, flushLongest = 0, flushCalls = 0;
  int64_t sizeTime = 0, sizeLongest = 0, sizeCalls = 0;
};

// Seconds with three decimals: 1500 -> "1.500", -1500 -> "-1.500".
std::string FormatMilliseconds(int64_t ms);
// part of whole in per mille, written as per cent with one decimal and " %":
// (1, 3) -> "33.3 %". A whole of 0 gives "0.0 %"; a negative share keeps its
// sign in front ("-12.5 %"); shares too large for 64 bits saturate.
std::string FormatShare(int64_t part, int64_t whole);
// n with "." between groups of three digits: 1234567 -> "1.234.567"; 0 and
// negative numbers give "".
std::string FormatGroupedNumber(int64_t n);

// The line for the figures, at most 512 characters: "No statistics" when the
// total time is 0 or less, else the line of lengths, idle share, the
// applied and theoretical write rates (MB per second) and the four kinds of
// calls. The theoretical rate is the write bytes over the busy time (total
// less idle); 0 when nothing was busy.
std::string FormatRecordingStats(const StorageStatistics& figures);

// The figures of a container root, read through its IZSSStatistics. S_FALSE
// (figures all 0) when root is null or offers no statistics; a failure of the
// query other than E_NOINTERFACE is returned.
HRESULT ReadStorageStatistics(IUnknown* root, StorageStatistics* figures);

// Logs the line for root's figures under "RecordingStats" at the trace
// level (nothing when the diagnostics library is absent). Returns the
// failure of ReadStorageStatistics, else S_OK. Any thread; calls the
// container outside every lock of the caller's choosing.
HRESULT LogRecordingStats(IUnknown* root);

}  // namespace sorv::szrf
