// The storage timing line of a followed recording: its three formatters,
// the line itself, and where its figures come from (IZSSStatistics of the
// writer's container, or "No statistics").
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "szrfloader/live/recording_stats.h"
#include "testing/diagnostics_log.h"
#include "testing/zss_fixture.h"

namespace {

using namespace sorv::szrf;
namespace t = sorv::testing;

TEST(LiveRecordingStats, Formatters) {
  struct Case {
    int64_t ms;
    const char* text;
  };
  // The fraction is padded to three digits, so 7 ms reads 0.007. For -7 the whole part is an
  // integer 0, which carries no sign, so the minus has to come from the value itself.
  for (const Case& c : {Case{1500, "1.500"}, Case{0, "0.000"}, Case{7, "0.007"}, Case{123456789, "123456.789"},
                        Case{-1500, "-1.500"}, Case{-7, "-0.007"}})
    EXPECT_EQ(FormatMilliseconds(c.ms), c.text) << c.ms;

  struct Share {
    int64_t part, whole;
    const char* text;
  };
  // 1 of 2000 is 0.05 % and reads 0.0 %, so a half tenth is not rounded up. A whole of 0 gives 0.0
  // % instead of dividing.
  for (const Share& c : {Share{1, 3, "33.3 %"}, Share{3, 3, "100.0 %"}, Share{0, 5, "0.0 %"},
                         Share{1, 2000, "0.0 %"}, Share{7, 0, "0.0 %"}, Share{-1, 8, "-12.5 %"},
                         // x * 1000 past 64 bits must not wrap.
                         Share{INT64_MAX / 1000 * 500, INT64_MAX / 1000 * 1000, "50.0 %"}})
    EXPECT_EQ(FormatShare(c.part, c.whole), c.text) << c.part << "/" << c.whole;

  struct Grouped {
    int64_t n;
    const char* text;
  };
  // Zero and negative numbers give an empty string, not a digit. Inner groups keep their zeros, so
  // 1000 becomes 1 and 000.
  for (const Grouped& c : {Grouped{1234567, "1.234.567"}, Grouped{1000, "1.000"}, Grouped{999, "999"},
                           Grouped{1, "1"}, Grouped{100200, "100.200"}, Grouped{0, ""}, Grouped{-5, ""},
                           Grouped{INT64_MAX, "9.223.372.036.854.775.807"}})
    EXPECT_EQ(FormatGroupedNumber(c.n), c.text) << c.n;
}

TEST(LiveRecordingStats, LineOfAllFigures) {
  StorageStatistics f;
  // Busy time is the sum of the four times, 500 + 2000 + 1500 + 1000 = 5000 ms; the longest flush
  // and size calls are printed but not added. Only written bytes enter the rates: with the read
  // bytes too, applied would be 5.12.
  f.total = 10000;
  f.readTime = 500, f.readBytes = 1234567, f.readCalls = 12;
  f.writeTime = 2000, f.writeBytes = 50000000, f.writeCalls = 40;
  f.flushTime = 1500, f.flushLongest = 250, f.flushCalls = 6;
  f.sizeTime = 1000, f.sizeLongest = 100, f.sizeCalls = 3;
  // idle 5000 ms of 10000: applied 50e6 / 10000 / 1000 = 5.00 MB/s, over
  // the busy half 10.00.
  EXPECT_EQ(FormatRecordingStats(f),
            "length=10.000s, idle=5.000s (50.0 %) (MB/sec) applied=5.00  theoretical=10.00 "
            "read=5.0 % (0.500s, 1.234.567 bytes in 12 calls) write=20.0 % (2.000s, 50.000.000 in bytes 40 calls) "
            "flush=15.0 % (1.500s, max=0.250s  in 6 calls) size=10.0 % (1.000s, max=0.100s in 3 calls)");

  // A recording that was never busy: no division by zero in the rates.
  StorageStatistics idle;
  idle.total = 2000;
  const std::string line = FormatRecordingStats(idle);
  EXPECT_NE(line.find("applied=0.00  theoretical=0.00"), std::string::npos) << line;
  // With no busy time the theoretical rate would be 0 / 0, which floating point prints as nan.
  EXPECT_EQ(line.find("nan"), std::string::npos) << line;
  EXPECT_EQ(line.find("inf"), std::string::npos) << line;

  // Figures larger than the work add up to: idle is negative and says so.
  StorageStatistics over;
  over.total = 1000, over.writeTime = 1500;
  // rfind from position 0 can match only at the beginning, so this is a prefix test.
  EXPECT_EQ(FormatRecordingStats(over).rfind("length=1.000s, idle=-0.500s (-50.0 %)", 0), 0u)
      << FormatRecordingStats(over);

  // The line stays within 512 characters whatever the figures.
  StorageStatistics huge;
  huge.total = INT64_MAX;
  // Two of these times already add up past INT64_MAX, and INT64_MIN has no positive counterpart,
  // so summing or negating them in plain int64_t would be undefined. Only the length of the text
  // is checked.
  huge.readTime = huge.readBytes = huge.readCalls = huge.writeTime = huge.writeBytes = huge.writeCalls = INT64_MAX;
  huge.flushTime = huge.flushLongest = huge.flushCalls = huge.sizeTime = huge.sizeLongest = huge.sizeCalls = INT64_MIN;
  EXPECT_LE(FormatRecordingStats(huge).size(), 512u);

  EXPECT_EQ(FormatRecordingStats(StorageStatistics{}), "No statistics");
}

// A container's statistics, as the storage server answers them.
class FakeStatistics final : public t::FakeDispatch<IZSSStatistics> {
 public:
  STDMETHODIMP GetReadStatistics(LONGLONG* a, LONGLONG* b, LONGLONG* c) override { return Put(a, b, c, 500, 10, 1); }
  STDMETHODIMP GetWriteStatistics(LONGLONG* a, LONGLONG* b, LONGLONG* c) override {
    return Put(a, b, c, 1000, 4000000, 8);
  }
  STDMETHODIMP GetFlushStatistics(LONGLONG* a, LONGLONG* b, LONGLONG* c) override { return Put(a, b, c, 0, 0, 0); }
  STDMETHODIMP GetSetSizeStatistics(LONGLONG* a, LONGLONG* b, LONGLONG* c) override {
    return Put(a, b, c, 0, 0, 0);
  }
  STDMETHODIMP GetTotalTime(LONGLONG* total) override {
    *total = totalTime;
    return S_OK;
  }
  LONGLONG totalTime = 2000;

 private:
  static HRESULT Put(LONGLONG* a, LONGLONG* b, LONGLONG* c, LONGLONG x, LONGLONG y, LONGLONG z) {
    *a = x, *b = y, *c = z;
    return S_OK;
  }
};

// An object without statistics whose query fails in its own way.
class BrokenQuery final : public t::FakeDispatch<IDispatch> {
 public:
  // The error must differ from E_NOINTERFACE: a missing interface is an accepted case that
  // LogRecordingStats answers with S_OK, while this failure has to reach its caller unchanged.
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IZSSStatistics) {
      *ppv = nullptr;
      return E_ACCESSDENIED;
    }
    return t::FakeDispatch<IDispatch>::QueryInterface(riid, ppv);
  }
};

TEST(LiveRecordingStats, LoggedFromTheContainer) {
  t::DiagnosticsFolder diagnostics;
  FakeStatistics statistics;
  EXPECT_EQ(LogRecordingStats(&statistics), S_OK);
  // The read and write times stay at 500 and 1000 ms, so a total of 0 alone is enough to select
  // "No statistics".
  statistics.totalTime = 0;
  EXPECT_EQ(LogRecordingStats(&statistics), S_OK);
  t::FakeDispatch<IDispatch> none;  // no IZSSStatistics
  EXPECT_EQ(LogRecordingStats(&none), S_OK);
  EXPECT_EQ(LogRecordingStats(nullptr), S_OK);
  BrokenQuery broken;
  EXPECT_EQ(LogRecordingStats(&broken), E_ACCESSDENIED);

  const auto records = diagnostics.Records("LOG");
  // Five calls leave four records, because the failed query returns its error and logs nothing.
  // The assertion stops the test before the checks below index the vector.
  ASSERT_EQ(records.size(), 4u);
  for (const auto& record : records) {
    EXPECT_EQ(record.place, "RecordingStats");
    EXPECT_EQ(record.level, "0");
  }
  // Busy time is 500 + 1000 = 1500 ms, so 500 of 2000 ms are idle. The 4,000,000 written bytes
  // give 4e6 / 2000 / 1000 = 2.00 over the total and 4e6 / 1500 / 1000 = 2.67 over the busy time.
  EXPECT_EQ(records[0].text.rfind("length=2.000s, idle=0.500s (25.0 %) (MB/sec) applied=2.00  theoretical=2.67 ", 0),
            0u)
      << records[0].text;
  EXPECT_EQ(records[1].text, "No statistics");
  EXPECT_EQ(records[2].text, "No statistics");
  EXPECT_EQ(records[3].text, "No statistics");
}

}  // namespace
