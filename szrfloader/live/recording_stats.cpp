// The "RecordingStats" line and its formatters.
#include "szrfloader/live/recording_stats.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <limits>

#include "platform/atl.h"
#include "runtime/diagnostics.h"

namespace sorv::szrf {

namespace {

// The longest line in characters; the buffer has one more for the terminator, and snprintf cuts a
// longer line off there.
constexpr size_t kLineCap = 512;
constexpr const char* kCategory = "RecordingStats";

// |n| as unsigned, so that INT64_MIN has one too.
uint64_t Magnitude(int64_t n) { return n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n); }

}  // namespace

// The sign is printed apart from the digits because the whole seconds alone would lose it: -5 has
// 0 seconds and gives "-0.005". 1234 gives "1.234".
std::string FormatMilliseconds(int64_t ms) {
  const uint64_t m = Magnitude(ms);
  char text[32];
  std::snprintf(text, sizeof text, "%s%" PRIu64 ".%03u", ms < 0 ? "-" : "", m / 1000,
                static_cast<unsigned>(m % 1000));
  return text;
}

// One decimal, cut rather than rounded: 1 of 3 is 333 per mille and gives "33.3 %", 2 of 3 gives
// "66.6 %". A whole of 0 gives "0.0 %" instead of a division by zero.
std::string FormatShare(int64_t part, int64_t whole) {
  if (whole == 0) return "0.0 %";
  // Per mille, rounded toward zero, computed wide so that large byte counts
  // do not overflow.
  __int128 p = static_cast<__int128>(part) * 1000 / whole;
  // The quotient can exceed 64 bits when the part is huge and the whole small, so it is limited
  // before the narrowing cast.
  const __int128 cap = std::numeric_limits<int64_t>::max();
  if (p > cap) p = cap;
  if (p < -cap) p = -cap;
  const auto perMille = static_cast<int64_t>(p);
  const uint64_t m = Magnitude(perMille);
  char text[40];
  std::snprintf(text, sizeof text, "%s%" PRIu64 ".%u %%", perMille < 0 ? "-" : "", m / 10,
                static_cast<unsigned>(m % 10));
  return text;
}

// Groups of three from the right, separated by dots: 1234567 has a lead of 1 and gives
// "1.234.567". Zero and negative numbers give an empty text, which leaves a gap in the line.
std::string FormatGroupedNumber(int64_t n) {
  if (n <= 0) return {};
  std::string digits = std::to_string(n);
  std::string text;
  // A length divisible by three starts with a full group; a lead of 0 would put a dot in front, as
  // in ".123.456".
  const size_t lead = digits.size() % 3 == 0 ? 3 : digits.size() % 3;
  text.append(digits, 0, lead);
  for (size_t i = lead; i < digits.size(); i += 3) {
    text += '.';
    text.append(digits, i, 3);
  }
  return text;
}

std::string FormatRecordingStats(const StorageStatistics& f) {
  if (f.total <= 0) return "No statistics";
  // Computed wide: the container's figures are its own and may not add up.
  const __int128 wide = static_cast<__int128>(f.total) - f.sizeTime - f.flushTime - f.writeTime - f.readTime;
  // Limited to the 64-bit range before narrowing. The result may be negative when the four times
  // add up to more than the total; it is then shown with its sign.
  const int64_t idle = static_cast<int64_t>(std::clamp<__int128>(wide, INT64_MIN, INT64_MAX));
  const double total = static_cast<double>(f.total);
  const double applied = static_cast<double>(f.writeBytes) / total / 1000.0;
  // applied / (1 - idle / total), written so that a recording that was never
  // busy gives 0 rather than a division by zero.
  const double busy = total - static_cast<double>(idle);
  const double theoretical = busy > 0 ? static_cast<double>(f.writeBytes) / busy / 1000.0 : 0.0;
  char line[kLineCap + 1];
  // The temporary strings live until the whole call ends, so their c_str() pointers stay valid
  // while snprintf reads them. The arguments must keep the order and types of the format text.
  std::snprintf(line, sizeof line,
                "length=%ss, idle=%ss (%s) (MB/sec) applied=%0.2f  theoretical=%0.2f "
                "read=%s (%ss, %s bytes in %" PRId64 " calls) write=%s (%ss, %s in bytes %" PRId64
                " calls) flush=%s (%ss, max=%ss  in %" PRId64 " calls) size=%s (%ss, max=%ss in %" PRId64 " calls)",
                FormatMilliseconds(f.total).c_str(), FormatMilliseconds(idle).c_str(),
                FormatShare(idle, f.total).c_str(), applied, theoretical, FormatShare(f.readTime, f.total).c_str(),
                FormatMilliseconds(f.readTime).c_str(), FormatGroupedNumber(f.readBytes).c_str(), f.readCalls,
                FormatShare(f.writeTime, f.total).c_str(), FormatMilliseconds(f.writeTime).c_str(),
                FormatGroupedNumber(f.writeBytes).c_str(), f.writeCalls, FormatShare(f.flushTime, f.total).c_str(),
                FormatMilliseconds(f.flushTime).c_str(), FormatMilliseconds(f.flushLongest).c_str(), f.flushCalls,
                FormatShare(f.sizeTime, f.total).c_str(), FormatMilliseconds(f.sizeTime).c_str(),
                FormatMilliseconds(f.sizeLongest).c_str(), f.sizeCalls);
  return line;
}

// S_FALSE means there is nothing to ask: no root, or one without the statistics interface. Another
// failure of the query is returned, and in each of these cases the figures stay 0.
HRESULT ReadStorageStatistics(IUnknown* root, StorageStatistics* figures) {
  if (figures == nullptr) return E_POINTER;
  *figures = {};
  if (root == nullptr) return S_FALSE;
  ATL::ComPtr<IZSSStatistics> statistics;
  const HRESULT hr = root->QueryInterface(IID_IZSSStatistics, reinterpret_cast<void**>(&statistics));
  if (hr == E_NOINTERFACE || (SUCCEEDED(hr) && !statistics)) return S_FALSE;
  if (FAILED(hr)) return hr;
  // The container's answers are taken as they come: a failed call leaves
  // its figures 0.
  LONGLONG a = 0, b = 0, c = 0;
  if (SUCCEEDED(statistics->GetTotalTime(&a))) figures->total = a;
  // FormatRecordingStats prints "No statistics" for such a total, so the remaining calls are
  // spared.
  if (figures->total <= 0) return S_OK;
  // Cleared before each call, so that an output the container leaves unset reads as 0 and not as
  // the figure of the call before.
  a = b = c = 0;
  if (SUCCEEDED(statistics->GetReadStatistics(&a, &b, &c))) {
    figures->readTime = a;
    figures->readBytes = b;
    figures->readCalls = c;
  }
  a = b = c = 0;
  if (SUCCEEDED(statistics->GetWriteStatistics(&a, &b, &c))) {
    figures->writeTime = a;
    figures->writeBytes = b;
    figures->writeCalls = c;
  }
  a = b = c = 0;
  // The second output here and in the set-size call is the longest single time, not a byte count
  // as for reads and writes.
  if (SUCCEEDED(statistics->GetFlushStatistics(&a, &b, &c))) {
    figures->flushTime = a;
    figures->flushLongest = b;
    figures->flushCalls = c;
  }
  a = b = c = 0;
  if (SUCCEEDED(statistics->GetSetSizeStatistics(&a, &b, &c))) {
    figures->sizeTime = a;
    figures->sizeLongest = b;
    figures->sizeCalls = c;
  }
  return S_OK;
}

HRESULT LogRecordingStats(IUnknown* root) {
  StorageStatistics figures;
  const HRESULT hr = ReadStorageStatistics(root, &figures);
  // S_FALSE is no failure: a root without statistics still logs a line, "No statistics", and the
  // caller gets S_OK.
  if (FAILED(hr)) return hr;
  runtime::DiagnosticsLog(kCategory, FormatRecordingStats(figures).c_str(), runtime::kLogTrace);
  return S_OK;
}

}  // namespace sorv::szrf
