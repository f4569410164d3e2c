// DataReaderBase's algorithms over in-memory readers: reduced pairs with
// heads and chunks, stored records with edges recomputed from raw samples,
// statistics and their scaling, full-rate doubles, and damaged levels.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "ErrorCodes.h"
#include "reader_test_support.h"
#include "testing/error_info.h"

namespace sorv::model {
namespace {

using test::AppendRecord;
using test::BuildLevel;
using test::FakeSegment;
using test::MakeReader;
using test::ReadCall;
using test::StoredLevel;
using test::TestVariant;
using test::ValuesOf;

std::vector<int16_t> Pattern16(size_t n) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>((static_cast<int64_t>(i) * 7919 + 13) % 20011 - 10005);
  return v;
}

// (maximum, minimum) of samples from .. to (numbered from 1).
template <class T>
std::vector<T> PairOf(const std::vector<T>& raw, int64_t from, int64_t to) {
  T hi = raw[from - 1], lo = raw[from - 1];
  for (int64_t k = from; k <= to; ++k) {
    hi = std::max(hi, raw[k - 1]);
    lo = std::min(lo, raw[k - 1]);
  }
  return {hi, lo};
}

template <class T>
std::vector<T> PairsOver(const std::vector<T>& raw, const std::vector<std::pair<int64_t, int64_t>>& ranges) {
  std::vector<T> out;
  for (auto [from, to] : ranges) {
    auto pair = PairOf(raw, from, to);
    out.insert(out.end(), pair.begin(), pair.end());
  }
  return out;
}

TEST(ReadSamples, RawChunksOfAtMost100000GivePairsAcrossChunkBorders) {
  const std::vector<int16_t> raw = Pattern16(250000);
  struct Case {
    int32_t factor, count;
    std::vector<ReadCall> calls;
  };
  const Case cases[] = {
      {1000, 250, {{1, 100000, 1}, {100001, 100000, 1}, {200001, 50000, 1}}},
      // 768 does not divide 100000: pairs span the chunk borders.
      {768, 326, {{1, 100000, 1}, {100001, 100000, 1}, {200001, 50000, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.factor);
    auto reader = MakeReader(raw);
    TestVariant out;
    ASSERT_EQ(S_OK, reader->ReadSamples(1, c.count, c.factor, 1, 250000, nullptr, &out));
    EXPECT_EQ(c.calls, reader->TakeCalls());
    EXPECT_EQ(VT_ARRAY | VT_I2, out.vt);
    std::vector<std::pair<int64_t, int64_t>> ranges;
    for (int64_t from = 1; from <= 250000; from += c.factor) ranges.push_back({from, std::min<int64_t>(from + c.factor - 1, 250000)});
    EXPECT_EQ(static_cast<int>(ranges.size()), c.count);
    EXPECT_EQ(PairsOver(raw, ranges), ValuesOf<int16_t>(out));
  }
}

// A stored level of step 10: a read from 15 has the head 15 .. 20, read as
// one pair, and then units of 10.
TEST(ReadSamples, HeadUpToTheEndOfTheFirstUnit) {
  const std::vector<int16_t> raw = Pattern16(200);
  auto reader = MakeReader(raw);
  reader->levels.push_back(BuildLevel(raw, 10, 10, kLayoutInt16MinMax));
  TestVariant out;
  ASSERT_EQ(S_OK, reader->ReadSamples(15, 3, 1, 10, 200, nullptr, &out));
  EXPECT_EQ((std::vector<ReadCall>{{15, 1, 6}, {21, 3, 10}}), reader->TakeCalls());
  EXPECT_EQ(PairsOver(raw, {{15, 20}, {21, 30}, {31, 40}, {41, 50}}), ValuesOf<int16_t>(out));
  // Step 1 has no head.
  TestVariant plain;
  ASSERT_EQ(S_OK, reader->ReadSamples(15, 2, 5, 1, 200, nullptr, &plain));
  EXPECT_EQ((std::vector<ReadCall>{{15, 10, 1}}), reader->TakeCalls());
  EXPECT_EQ(PairsOver(raw, {{15, 19}, {20, 24}}), ValuesOf<int16_t>(plain));
}

// A head longer than the range is cut to it: nothing past `last` is read.
TEST(ReadSamples, HeadLongerThanTheRangeIsCut) {
  const std::vector<int16_t> raw = Pattern16(200);
  auto reader = MakeReader(raw);
  reader->levels.push_back(BuildLevel(raw, 10, 10, kLayoutInt16MinMax));
  TestVariant out;
  ASSERT_EQ(S_OK, reader->ReadSamples(15, 1, 1, 10, 17, nullptr, &out));
  EXPECT_EQ((std::vector<ReadCall>{{15, 1, 3}}), reader->TakeCalls());
  EXPECT_EQ(PairOf(raw, 15, 17), ValuesOf<int16_t>(out));
}

// f x n x s past 32 bits is limited by `last`, not wrapped.
TEST(ReadSamples, HugeProductsStayIn64Bits) {
  const std::vector<int16_t> raw = Pattern16(300);
  auto reader = MakeReader(raw);
  TestVariant out;
  ASSERT_EQ(S_OK, reader->ReadSamples(1, 100000, 100000, 1, 300, nullptr, &out));
  EXPECT_EQ((std::vector<ReadCall>{{1, 300, 1}}), reader->TakeCalls());
  EXPECT_EQ(PairOf(raw, 1, 300), ValuesOf<int16_t>(out));
}

// A reader whose chunks come from a script.
class ScriptedReader : public DataReaderBase {
 public:
  using Script = std::function<HRESULT(int64_t first, int32_t count, VARIANT* out)>;
  explicit ScriptedReader(Script script) : script_(std::move(script)) {}
  HRESULT ReadData(DataSourceResultType, int64_t first, int32_t count, int32_t, int64_t, IDataSegment*,
                   VARIANT* out) override {
    VariantInit(out);
    return script_(first, count, out);
  }
  int64_t SampleIndexAtTime(double) override { return 0; }
  HRESULT BestReductionFactor(int32_t*) override { return S_OK; }
  bool GetSampleCount(int64_t*) override { return false; }

 private:
  Script script_;
};

template <class T>
void PutVector(VARIANT* out, VARTYPE vt, std::vector<T> values) {
  SAFEARRAY* array = SafeArrayCreateVector(vt, 0, static_cast<ULONG>(values.size()));
  std::memcpy(array->pvData, values.data(), values.size() * sizeof(T));
  out->vt = VT_ARRAY | vt;
  out->parray = array;
}

// Chunk k holds the values 10k + 1 .. 10k + count as the type of `types[k]`.
CRefCountedPtr<ScriptedReader> TypedChunks(std::vector<VARTYPE> types, size_t extra = 0) {
  auto calls = std::make_shared<size_t>(0);
  return new CRefCountedObjectImpl<ScriptedReader>([=](int64_t first, int32_t count, VARIANT* out) {
    const size_t k = (*calls)++;
    if (k >= types.size()) return S_OK;
    std::vector<int64_t> v(static_cast<size_t>(count) + extra);
    for (size_t i = 0; i < v.size(); ++i) v[i] = first + static_cast<int64_t>(i);
    switch (types[k]) {
      case VT_I2: PutVector(out, VT_I2, std::vector<int16_t>(v.begin(), v.end())); break;
      case VT_I4: PutVector(out, VT_I4, std::vector<int32_t>(v.begin(), v.end())); break;
      case VT_I8: PutVector(out, VT_I8, v); break;
      case VT_R4: PutVector(out, VT_R4, std::vector<float>(v.begin(), v.end())); break;
      default: PutVector(out, VT_R8, std::vector<double>(v.begin(), v.end())); break;
    }
    return S_OK;
  });
}

// A chunk of another type is widened to the first one when that is exact;
// otherwise the read stops with what it has (never reading a chunk at the
// wrong width).
TEST(ReadSamples, ChunkOfAnotherTypeIsWidenedOrEndsTheRead) {
  struct Case {
    std::vector<VARTYPE> types;
    VARTYPE result;
    std::vector<double> pairs;
  };
  // Samples 1 .. 150000 in pairs of 50000: (50000, 1), (100000, 50001), (150000, 100001).
  const std::vector<double> all = {50000, 1, 100000, 50001, 150000, 100001};
  const Case cases[] = {
      {{VT_I4, VT_I2}, VT_I4, all},  // the int16 chunk's own values, widened (checked below)
      {{VT_R8, VT_I4}, VT_R8, all},
      {{VT_I8, VT_R8}, VT_I8, {50000, 1, 100000, 50001}},  // R8 into I8: not exact, stops
      {{VT_I4, VT_R4}, VT_I4, {50000, 1, 100000, 50001}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    auto reader = TypedChunks(c.types);
    TestVariant out;
    ASSERT_EQ(S_OK, reader->ReadSamples(1, 3, 50000, 1, 150000, nullptr, &out));
    ASSERT_EQ(VT_ARRAY | c.result, out.vt);
    std::vector<double> got;
    if (c.result == VT_I4) for (auto v : ValuesOf<int32_t>(out)) got.push_back(v);
    if (c.result == VT_I8) for (auto v : ValuesOf<int64_t>(out)) got.push_back(static_cast<double>(v));
    if (c.result == VT_R8) got = ValuesOf<double>(out);
    if (c.types[1] == VT_I2) {
      // The int16 chunk carries 100001 .. 150000 wrapped to 16 bits; widened
      // to int32 it keeps those wrapped values, read at their own width.
      std::vector<int16_t> second(50000);
      for (int i = 0; i < 50000; ++i) second[i] = static_cast<int16_t>(100001 + i);
      const auto pair = PairOf(second, 1, 50000);
      EXPECT_EQ(pair[0], got[4]);
      EXPECT_EQ(pair[1], got[5]);
      got.resize(4);
      EXPECT_EQ(std::vector<double>(all.begin(), all.begin() + 4), got);
    } else {
      EXPECT_EQ(c.pairs, got);
    }
  }
}

TEST(ReadSamples, ChunkLongerThanAskedIsCut) {
  auto reader = TypedChunks({VT_I4, VT_I4}, 5);
  TestVariant out;
  ASSERT_EQ(S_OK, reader->ReadSamples(1, 1, 10, 1, 10, nullptr, &out));
  EXPECT_EQ((std::vector<int32_t>{10, 1}), ValuesOf<int32_t>(out));
}

TEST(ReadSamples, FailureKeepsWhatWasReadOrPassesThrough) {
  const std::vector<int16_t> raw = Pattern16(250000);
  auto reader = MakeReader(raw);
  reader->failAtCall = 1;
  TestVariant kept;
  EXPECT_EQ(S_OK, reader->ReadSamples(1, 250, 1000, 1, 250000, nullptr, &kept));
  std::vector<std::pair<int64_t, int64_t>> ranges;
  for (int64_t from = 1; from <= 100000; from += 1000) ranges.push_back({from, from + 999});
  EXPECT_EQ(PairsOver(raw, ranges), ValuesOf<int16_t>(kept));

  auto failing = MakeReader(raw);
  failing->failAtCall = 0;
  TestVariant none;
  EXPECT_EQ(E_FAIL, failing->ReadSamples(1, 250, 1000, 1, 250000, nullptr, &none));
  EXPECT_EQ(VT_EMPTY, none.vt);
}

// ---- Stored records ------------------------------------------------------------

// Ranges of stored records over 95 samples with a level of step 10 (units
// 0 = 1 .. h, then of 10; the partial last unit has no stored record). Each
// expected record is built from raw samples by the test's own builder, so
// stored records and recomputed edges must agree byte for byte.
TEST(ReadReducedSamples, EdgesRecomputedFromRawAgreeWithStoredRecords) {
  struct Case {
    int32_t firstCount;
    int64_t first;
    int32_t count;
    int64_t last;
    std::vector<std::pair<int64_t, int64_t>> records;
  };
  const Case cases[] = {
      {10, 11, 3, 95, {{11, 20}, {21, 30}, {31, 40}}},              // whole stored records
      {10, 15, 3, 95, {{15, 20}, {21, 30}, {31, 40}, {41, 50}}},    // starts inside unit 1
      {10, 81, 3, 95, {{81, 90}, {91, 95}}},                        // unit 9 is not stored
      {10, 11, 2, 25, {{11, 20}, {21, 25}}},                        // ends inside unit 2 at last
      {10, 13, 1, 17, {{13, 17}}},                                  // starts and ends inside one unit
      {4, 1, 2, 95, {{1, 4}, {5, 14}, {15, 24}}},                   // partial unit 0
      {4, 3, 1, 95, {{3, 4}, {5, 14}}},
  };
  const std::vector<int16_t> raw16 = Pattern16(95);
  std::vector<double> rawDouble(raw16.begin(), raw16.end());
  for (uint32_t layout : {kLayoutInt16MinMax, kLayoutDoubleSums}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << std::hex << layout << std::dec << " from " << c.first);
      std::vector<std::byte> expected;
      uint32_t gotLayout = 0;
      TestVariant out;
      if (layout == kLayoutInt16MinMax) {
        auto reader = MakeReader(raw16);
        reader->levels.push_back(BuildLevel(raw16, 10, c.firstCount, layout));
        for (auto [from, to] : c.records) AppendRecord(raw16, from, to, layout, expected);
        ASSERT_EQ(S_OK, reader->ReadReducedSamples(c.first, c.count, 10, c.last, nullptr, &gotLayout, &out));
      } else {
        auto reader = MakeReader(rawDouble);
        reader->levels.push_back(BuildLevel(rawDouble, 10, c.firstCount, layout));
        for (auto [from, to] : c.records) AppendRecord(rawDouble, from, to, layout, expected);
        ASSERT_EQ(S_OK, reader->ReadReducedSamples(c.first, c.count, 10, c.last, nullptr, &gotLayout, &out));
      }
      EXPECT_EQ(layout, gotLayout);
      ASSERT_EQ(VT_ARRAY | VT_I1, out.vt);
      const auto bytes = ValuesOf<std::byte>(out);
      EXPECT_EQ(expected, bytes);
    }
  }
}

// Records of an integer layout are rebuilt from a reader that delivers
// doubles: the samples are taken at the layout's own width.
TEST(ReadReducedSamples, IntegerLayoutEdgesFromDoubleSamples) {
  const std::vector<int16_t> raw16 = Pattern16(95);
  auto reader = MakeReader(std::vector<double>(raw16.begin(), raw16.end()));
  reader->levels.push_back(BuildLevel(raw16, 10, 10, kLayoutInt16MinMax));
  std::vector<std::byte> expected;
  AppendRecord(raw16, 15, 20, kLayoutInt16MinMax, expected);
  AppendRecord(raw16, 21, 30, kLayoutInt16MinMax, expected);
  uint32_t layout = 0;
  TestVariant out;
  ASSERT_EQ(S_OK, reader->ReadReducedSamples(15, 1, 10, 95, nullptr, &layout, &out));
  EXPECT_EQ(expected, ValuesOf<std::byte>(out));
}

TEST(ReadReducedSamples, WithoutAStoredLevelFails) {
  auto reader = MakeReader(Pattern16(95));
  uint32_t layout = 7;
  TestVariant out;
  EXPECT_EQ(E_FAIL, reader->ReadReducedSamples(1, 1, 10, 95, nullptr, &layout, &out));
  EXPECT_EQ(0u, layout);
  EXPECT_EQ(VT_EMPTY, out.vt);
}

// A level whose first-record count or layout code is not valid is bad file
// data: a clear error with error info, never a read with it.
TEST(ReadReducedSamples, DamagedLevelIsReported) {
  struct Case {
    int32_t firstCount;
    uint32_t layout;
  };
  const std::vector<int16_t> raw = Pattern16(95);
  for (const Case c : {Case{0, kLayoutInt16MinMax}, Case{11, kLayoutInt16MinMax}, Case{-5, kLayoutInt16MinMax},
                       Case{10, 0x70001}, Case{10, 0}}) {
    SCOPED_TRACE(c.firstCount);
    auto reader = MakeReader(raw);
    StoredLevel level = BuildLevel(raw, 10, 10, kLayoutInt16MinMax);
    level.firstCount = c.firstCount;
    level.layout = c.layout;
    reader->levels.push_back(level);
    uint32_t layout = 0;
    TestVariant out;
    EXPECT_EQ(RecordingError_BadSampleLayout, reader->ReadReducedSamples(15, 3, 10, 95, nullptr, &layout, &out));
    EXPECT_EQ(u"The data stream 'reduced level 1' has an invalid sample size or length.\r\n",
              sorv::testing::TakeErrorInfo().description);
    EXPECT_EQ(VT_EMPTY, out.vt);
    EXPECT_TRUE(reader->TakeCalls().empty());
    if (c.layout == kLayoutInt16MinMax) {
      TestVariant pairs;
      EXPECT_EQ(RecordingError_BadSampleLayout, reader->ReadSamples(15, 3, 2, 10, 95, nullptr, &pairs));
      EXPECT_TRUE(reader->TakeCalls().empty());
    }
  }
}

// Reduced reads through the stored level agree with pairs of raw samples,
// also when the range starts inside a stored unit.
TEST(ReadSamples, StoredLevelAndRawSamplesAgree) {
  const std::vector<int16_t> raw = Pattern16(400);
  auto reader = MakeReader(raw);
  reader->levels.push_back(BuildLevel(raw, 10, 10, kLayoutInt16MinMax));
  TestVariant direct;
  ASSERT_EQ(S_OK, reader->ReadData(DataSourceResultType_Double64, 15, 4, 10, 400, nullptr, &direct));
  EXPECT_EQ(PairsOver(raw, {{15, 20}, {21, 30}, {31, 40}, {41, 50}, {51, 60}}), ValuesOf<int16_t>(direct));
  TestVariant twice;
  ASSERT_EQ(S_OK, reader->ReadSamples(15, 3, 2, 10, 400, nullptr, &twice));
  EXPECT_EQ(PairsOver(raw, {{15, 30}, {31, 50}, {51, 70}, {71, 80}}), ValuesOf<int16_t>(twice));
}

// ---- Statistics ------------------------------------------------------------------

std::vector<double> RawDoubles(size_t n) {
  std::vector<double> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<double>((i * 37) % 23) - 11.5;
  return v;
}

double OneValue(const VARIANT& v) {
  EXPECT_EQ(VT_ARRAY | VT_R8, v.vt);
  const auto values = ValuesOf<double>(v);
  return values.size() == 1 ? values[0] : std::nan("");
}

TEST(MathCalculations, ScaledStatisticsOfOneRecord) {
  const std::vector<double> raw = RawDoubles(95);
  auto reader = MakeReader(raw);
  reader->levels.push_back(BuildLevel(raw, 10, 10, kLayoutDoubleSums));
  FakeSegment segment(2.0, 0.5);
  struct Case {
    int64_t first, last;
  };
  for (const Case c : {Case{11, 20}, Case{15, 24}, Case{11, 21}}) {
    SCOPED_TRACE(c.first);
    TestVariant min, max, sum, squares;
    ASSERT_EQ(S_OK, reader->MathCalculations(c.first, 1, 10, c.last, &segment, &min, &max, &sum, &squares));
    double lo = raw[c.first - 1], hi = lo, s = 0, q = 0;
    for (int64_t k = c.first; k <= c.last; ++k) {
      lo = std::min(lo, raw[k - 1]);
      hi = std::max(hi, raw[k - 1]);
      s += raw[k - 1];
      q += raw[k - 1] * raw[k - 1];
    }
    const double n = static_cast<double>(c.last - c.first + 1);
    EXPECT_EQ(lo * 0.5 + 2.0, OneValue(min));
    EXPECT_EQ(hi * 0.5 + 2.0, OneValue(max));
    EXPECT_EQ(s * 0.5 + n * 2.0, OneValue(sum));
    EXPECT_EQ(q * (0.5 * 0.5) + 2.0 * 0.5 * 2.0 * s + n * (2.0 * 2.0), OneValue(squares));
  }
}

TEST(MathCalculations, CountZeroGivesTheReducedCountAndOtherCasesNothing) {
  const std::vector<double> raw = RawDoubles(95);
  auto reader = MakeReader(raw);
  reader->levels.push_back(BuildLevel(raw, 10, 4, kLayoutDoubleSums));
  FakeSegment segment;
  TestVariant min, max, sum, squares;
  ASSERT_EQ(S_OK, reader->MathCalculations(7, 0, 10, 95, &segment, &min, &max, &sum, &squares));
  EXPECT_EQ(VT_I8, min.vt);
  EXPECT_EQ(8, min.llVal);  // samples 7 .. 14, the end of unit 1
  EXPECT_EQ(8, reader->ReducedCount(7, 10));
  EXPECT_EQ(VT_EMPTY, max.vt);
  // A range longer than the reduction, or no stored level: nothing.
  TestVariant a, b, c, d;
  ASSERT_EQ(S_OK, reader->MathCalculations(5, 1, 10, 30, &segment, &a, &b, &c, &d));
  EXPECT_EQ(VT_EMPTY, a.vt);
  EXPECT_EQ(VT_EMPTY, d.vt);
  auto plain = MakeReader(raw);
  EXPECT_EQ(0, plain->ReducedCount(7, 10));
  ASSERT_EQ(S_OK, plain->MathCalculations(5, 1, 10, 14, &segment, &a, &b, &c, &d));
  EXPECT_EQ(VT_EMPTY, a.vt);
  EXPECT_EQ(0, plain->ReducedCount(7, 0));
}

// The block rule counts records: `factor` records per result (the range
// is factor x count samples, each record a unit or a head).
TEST(ReadSampleBlock, StatisticsPerFactorRecords) {
  const std::vector<double> raw = RawDoubles(95);
  auto reader = MakeReader(raw);
  reader->levels.push_back(BuildLevel(raw, 10, 10, kLayoutDoubleSums));
  struct Case {
    int64_t first;
    int32_t count, factor;
    std::vector<std::pair<int64_t, int64_t>> results;
  };
  const Case cases[] = {
      {11, 30, 1, {{11, 20}, {21, 30}, {31, 40}}},
      {15, 1, 2, {{15, 16}}},               // 2 samples: the head cut to them
      {15, 12, 2, {{15, 30}, {31, 40}}},    // head, two units, one unit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    TestVariant out;
    ASSERT_EQ(S_OK, reader->ReadSampleBlock(c.first, c.count, c.factor, 10, 95, nullptr, &out));
    ASSERT_EQ(VT_ARRAY | VT_R8, out.vt);
    std::vector<std::byte> expected;
    for (auto [from, to] : c.results) AppendRecord(raw, from, to, kLayoutDoubleSums, expected);
    std::vector<double> fields(expected.size() / sizeof(double));
    std::memcpy(fields.data(), expected.data(), expected.size());
    EXPECT_EQ(fields, ValuesOf<double>(out));
  }
  // Without a stored level: nothing.
  auto plain = MakeReader(raw);
  TestVariant none;
  EXPECT_EQ(S_OK, plain->ReadSampleBlock(15, 2, 20, 10, 95, nullptr, &none));
  EXPECT_EQ(VT_EMPTY, none.vt);
}

// ---- Full-rate doubles and buffers -----------------------------------------------

TEST(ReadScaled, ConvertsEachChunkStraightIntoOneResult) {
  const std::vector<int16_t> raw = Pattern16(250000);
  auto reader = MakeReader(raw);
  TestVariant out;
  ASSERT_EQ(S_OK, reader->ReadScaled(1, 250000, 250000, nullptr, 1.5, 0.25, &out));
  EXPECT_EQ((std::vector<ReadCall>{{1, 100000, 1}, {100001, 100000, 1}, {200001, 50000, 1}}), reader->TakeCalls());
  const auto values = ValuesOf<double>(out);
  ASSERT_EQ(raw.size(), values.size());
  for (size_t i = 0; i < raw.size(); ++i) ASSERT_EQ(raw[i] * 0.25 + 1.5, values[i]) << i;
  // Past `last` nothing is read; doubles are copied unscaled.
  auto doubles = MakeReader(std::vector<double>{1.5, 2.5, 3.5});
  TestVariant copied;
  ASSERT_EQ(S_OK, doubles->ReadScaled(2, 10, 3, nullptr, 1.0, 2.0, &copied));
  EXPECT_EQ((std::vector<double>{2.5, 3.5}), ValuesOf<double>(copied));
}

TEST(ReadSamplesToBuffer, AppendsOnePair) {
  auto reader = MakeReader(std::vector<int16_t>{4, -2, 9, 1});
  BYTE buffer[8] = {};
  BYTE* next = reader->ReadSamplesToBuffer(1, 10, 4, nullptr, buffer, sizeof(int16_t));
  EXPECT_EQ(buffer + 4, next);
  int16_t pair[2];
  std::memcpy(pair, buffer, 4);
  EXPECT_EQ(9, pair[0]);
  EXPECT_EQ(-2, pair[1]);
  // One sample: a vector, its value twice.
  next = reader->ReadSamplesToBuffer(4, 1, 4, nullptr, next, sizeof(int16_t));
  std::memcpy(pair, buffer + 4, 4);
  EXPECT_EQ(buffer + 8, next);
  EXPECT_EQ(1, pair[0]);
  EXPECT_EQ(1, pair[1]);
}

}  // namespace
}  // namespace sorv::model
