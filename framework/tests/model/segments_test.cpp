// Segments: the scaling table, reads through the segment's reader (raw,
// scaled, reduced, linearized) in chunks, statistics of linearized samples,
// and the segment's timing.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "source_test_support.h"

namespace {

using namespace sorv::model;
using namespace sorv::model::test;

// Puts one segment in front of a fake sweep reader and checks its reads, statistics and timing.
// Reader and timing together decide which samples belong to the segment, so tests that read
// samples set both first. Results are compared with Scaled, or with a polynomial on top of it once
// a linearization is set. The calculator must be registered before SetLinearization, or the
// segment stays unlinearized. The array tests skip the reader and hand a VARIANT straight to
// ScaleSamples.
typedef ParentChildImpl<DataSegmentBase, DataSegmentsBase> Segment;

constexpr double kY0 = 0.5;
constexpr double kStep = 0.25;

// A segment without collection, scaled by kY0 and kStep.
class Segments : public CountedModelTest {
 protected:
  void Build() override {
    segment_ = Segment::Create(nullptr);
    segment_->SetYScaling(kY0, kStep, 0, 1, 0, 1);
  }
  void Reset() override {
    if (segment_) segment_->InternalRelease();
    segment_ = nullptr;
  }
  // Gives the segment a reader of samples 1 .. n at times 0, 1, ... and
  // the timing of samples first .. first + count - 1.
  template <class T>
  CRefCountedPtr<SweepReader<T>> Read(std::vector<T> samples, int64_t first, LONG count) {
    auto reader = MakeSweepReader(std::move(samples), 0.0, 1.0);
    segment_->SetReader(reader);
    // Reader sample k lies at time k - 1. With first = 3 the start is 2.0, and the segment's
    // sample 1 is the third value of the list.
    segment_->SetTiming(static_cast<double>(first - 1), 1.0, count);
    return reader;
  }
  static double Scaled(double raw) { return raw * kStep + kY0; }
  Segment* segment_ = nullptr;
};

// An array VARIANT of values of type T (a vector, or rows x n).
template <class T>
void MakeArray(VARIANT* value, const std::vector<T>& values, ULONG rows = 1, LONG lowerBound = 0) {
  SAFEARRAYBOUND bounds[2] = {{rows, lowerBound}, {static_cast<ULONG>(values.size()) / rows, lowerBound}};
  SAFEARRAY* array = rows == 1 ? SafeArrayCreateVector(VarTypeOf<T>(), lowerBound, static_cast<ULONG>(values.size()))
                               : SafeArrayCreate(VarTypeOf<T>(), 2, bounds);
  // The values are copied in memory order, where the first dimension runs fastest, so {8, 4, 6, 2}
  // in 2 rows means the columns (8, 4) and (6, 2).
  std::memcpy(array->pvData, values.data(), values.size() * sizeof(T));
  value->vt = VT_ARRAY | VarTypeOf<T>();
  value->parray = array;
}

TEST_F(Segments, ScaleSamplesFollowsTheTableOfElementAndRequestedTypes) {
  const DataSourceResultType kFloat = static_cast<DataSourceResultType>(VT_R4);
  const DataSourceResultType kOther = static_cast<DataSourceResultType>(3);
  // Integer elements are scaled when a floating type is asked for: 4 gives 4 * 0.25 + 0.5 = 1.5
  // and -2 gives 0. Floating elements change at most their width. An Int16 request keeps integers
  // as they are, even 64-bit ones, and clears floating ones; Original and kOther leave the array
  // alone.
  struct Case {
    VARTYPE element;
    DataSourceResultType requested;
    VARTYPE result;  // VT_EMPTY: cleared
    std::vector<double> values;
  } cases[] = {
      {VT_I2, DataSourceResultType_Double64, VT_R8, {Scaled(4), Scaled(-2)}},
      {VT_I4, DataSourceResultType_Double64, VT_R8, {Scaled(4), Scaled(-2)}},
      {VT_I8, DataSourceResultType_Double64, VT_R8, {Scaled(4), Scaled(-2)}},
      {VT_R4, DataSourceResultType_Double64, VT_R8, {4, -2}},
      {VT_R8, DataSourceResultType_Double64, VT_R8, {4, -2}},
      {VT_I2, kFloat, VT_R4, {Scaled(4), Scaled(-2)}},
      {VT_I4, kFloat, VT_R4, {Scaled(4), Scaled(-2)}},
      {VT_I8, kFloat, VT_R4, {Scaled(4), Scaled(-2)}},
      {VT_R4, kFloat, VT_R4, {4, -2}},
      {VT_R8, kFloat, VT_R4, {4, -2}},
      {VT_I2, DataSourceResultType_Int16, VT_I2, {4, -2}},
      {VT_I8, DataSourceResultType_Int16, VT_I8, {4, -2}},
      {VT_R4, DataSourceResultType_Int16, VT_EMPTY, {}},
      {VT_R8, DataSourceResultType_Int16, VT_EMPTY, {}},
      {VT_I2, DataSourceResultType_Original, VT_I2, {4, -2}},
      {VT_R8, DataSourceResultType_Original, VT_R8, {4, -2}},
      {VT_I4, kOther, VT_I4, {4, -2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "element " << c.element << ", requested " << c.requested);
    TestVariant data;
    // The input has lower bound 1, so the check below can tell an array kept in place from a new
    // one, which starts at 0.
    switch (c.element) {
      case VT_I2: MakeArray<int16_t>(&data, {4, -2}, 1, 1); break;
      case VT_I4: MakeArray<int32_t>(&data, {4, -2}, 1, 1); break;
      case VT_I8: MakeArray<int64_t>(&data, {4, -2}, 1, 1); break;
      case VT_R4: MakeArray<float>(&data, {4, -2}, 1, 1); break;
      default: MakeArray<double>(&data, {4, -2}, 1, 1); break;
    }
    segment_->ScaleSamples(c.requested, &data);
    if (c.result == VT_EMPTY) {
      EXPECT_EQ(VT_EMPTY, data.vt);
      continue;
    }
    ASSERT_EQ(VT_ARRAY | c.result, data.vt);
    EXPECT_EQ(c.values, NumbersOf(data));
    const bool made = c.result != c.element;
    EXPECT_EQ(made ? 0 : 1, data.parray->rgsabound[0].lLbound) << "a new array has lower bounds 0";
  }
}

TEST_F(Segments, ANewArrayKeepsTheShapeOfTheReadOne) {
  TestVariant data;
  MakeArray<int16_t>(&data, {8, 4, 6, 2}, 2);
  segment_->ScaleSamples(DataSourceResultType_Double64, &data);
  ASSERT_EQ(VT_ARRAY | VT_R8, data.vt);
  ASSERT_EQ(2, data.parray->cDims);
  EXPECT_EQ(2u, data.parray->rgsabound[0].cElements);
  EXPECT_EQ(2u, data.parray->rgsabound[1].cElements);
  EXPECT_EQ((std::vector<double>{Scaled(8), Scaled(4), Scaled(6), Scaled(2)}), NumbersOf(data));
}

// Sample k of the segment is reader sample base + k; raw, scaled and reduced
// reads take the segment's samples only. (A first sample of 0 read the
// sample before the segment.)
TEST_F(Segments, WaveformReadsTheSegmentsSamples) {
  Read<int16_t>({10, 11, 12, 13, 14, 15, 16, 17, 18, 19}, 3, 5);  // samples 12 .. 16
  // A reduced read gives each group of samples as a pair, larger value first. From sample 1 with
  // reduction 2 the groups are (12, 13), (14, 15) and (16); the last is cut at the segment's end,
  // so 16 stands twice and 17, which the reader does have, stays out. A first sample below 1, a
  // start past sample 5 or a count of 0 gives no values.
  struct Case {
    const char* what;
    DataSourceResultType type;
    LONG first, count, reduction;
    std::vector<double> values;
  } cases[] = {
      {"raw", DataSourceResultType_Original, 1, 5, 1, {12, 13, 14, 15, 16}},
      {"raw, cut at the end", DataSourceResultType_Int16, 4, 5, 1, {15, 16}},
      {"scaled", DataSourceResultType_Double64, 2, 2, 1, {Scaled(13), Scaled(14)}},
      {"reduced pairs", DataSourceResultType_Double64, 1, 3, 2, {Scaled(13), Scaled(12), Scaled(15), Scaled(14), Scaled(16), Scaled(16)}},
      {"raw pairs", DataSourceResultType_Original, 2, 2, 2, {14, 13, 16, 15}},
      {"first sample 0", DataSourceResultType_Original, 0, 2, 1, {}},
      {"first sample -1", DataSourceResultType_Double64, -1, 3, 1, {}},
      {"past the end", DataSourceResultType_Original, 6, 2, 1, {}},
      {"no count", DataSourceResultType_Original, 1, 0, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.values, WaveformOf(segment_, c.type, c.first, c.count, c.reduction));
  }
  TestVariant data, times;
  // A type set beforehand shows that the call itself empties times; these evenly spaced samples
  // get no time array.
  times.vt = VT_I4;
  EXPECT_EQ(S_OK, segment_->WaveformWithTimes(DataSourceResultType_Original, 1, 2, 1, &data, &times));
  EXPECT_EQ(VT_EMPTY, times.vt);
  EXPECT_EQ((std::vector<double>{12, 13}), NumbersOf(data));
}

TEST_F(Segments, Int16FromFloatingSamplesIsEmpty) {
  Read<double>({1.5, 2.5}, 1, 2);
  EXPECT_EQ(std::vector<double>{}, WaveformOf(segment_, DataSourceResultType_Int16, 1, 2));
  EXPECT_EQ((std::vector<double>{1.5, 2.5}), WaveformOf(segment_, DataSourceResultType_Double64, 1, 2))
      << "doubles are not scaled";
}

// A full-rate read goes in chunks of at most 100000 samples into one result.
TEST_F(Segments, FullRateReadsGoInChunks) {
  std::vector<int16_t> raw(250000);
  // The subtraction runs in size_t and wraps for small remainders; the cast brings it back into
  // -1500 .. 1500, so i = 0 gives -1500. The period 3001 does not divide the chunk size of 100000,
  // so a chunk stored at the wrong place changes the values.
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<int16_t>(i * 7 % 3001 - 1500);
  auto reader = Read(raw, 1, 250000);
  for (DataSourceResultType type : {DataSourceResultType_Double64, DataSourceResultType_Original}) {
    SCOPED_TRACE(type);
    reader->TakeCalls();
    const std::vector<double> values = WaveformOf(segment_, type, 1, 250000);
    EXPECT_EQ((std::vector<ReadCall>{{1, 100000, 1}, {100001, 100000, 1}, {200001, 50000, 1}}), reader->TakeCalls());
    ASSERT_EQ(raw.size(), values.size());
    for (size_t i = 0; i < raw.size(); i += 997)
      EXPECT_EQ(type == DataSourceResultType_Original ? raw[i] : Scaled(raw[i]), values[i]);
  }
}

// A segment whose reader holds fewer samples than its timing asks for has
// the reader's remaining samples, never fewer than none. (A start past the
// reader's samples gave a negative count.)
TEST_F(Segments, TheReaderLimitsTheNumberOfSamples) {
  // The five samples lie at times 0 .. 4. A start of 2.0 leaves those at 2, 3 and 4, so 10 wanted
  // samples become 3; a start of 4.0 leaves one, and 10.0 lies beyond them all.
  struct Case {
    double start;
    LONG count, expected;
  } cases[] = {{2.0, 10, 3}, {0.0, 3, 3}, {4.0, 2, 1}, {10.0, 4, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    auto reader = MakeReader<int16_t>({1, 2, 3, 4, 5});  // sample index = time
    segment_->SetReader(reader);
    segment_->SetTiming(c.start, 1.0, c.count);
    LONG samples = -1;
    segment_->get_NumberOfSamples(&samples);
    EXPECT_EQ(c.expected, samples);
  }
  // The segment still has the last case's state, start 10.0 with no samples. The end is start +
  // (samples - 1) * interval = 10 - 1 = 9, which makes the duration -1. XRange takes null for
  // values not wanted.
  double end = 0, duration = 0;
  segment_->get_EndTime(&end);
  segment_->XRange(nullptr, nullptr, &duration, nullptr);
  EXPECT_EQ(9.0, end) << "no samples: one interval before the start";
  EXPECT_EQ(-1.0, duration);
}

TEST_F(Segments, WithoutReaderNothingIsRead) {
  TestVariant data, min, max, sum, squares;
  EXPECT_EQ(S_OK, segment_->Waveform(DataSourceResultType_Double64, 1, 5, 1, &data));
  EXPECT_EQ(VT_EMPTY, data.vt);
  EXPECT_EQ(S_OK, segment_->MathCalculations(1, 1, 5, &min, &max, &sum, &squares));
  EXPECT_EQ(VT_EMPTY, min.vt);
  LONG reduction = 100;
  EXPECT_EQ(S_OK, segment_->BestReductionFactor(&reduction));
  EXPECT_EQ(1, reduction);
}

// A linearized segment passes its Double64 results through the calculator,
// chunk by chunk; floats stay unlinearized.
TEST_F(Segments, DoubleResultsAreLinearized) {
  RegisteredNormCalculator calculator;
  const std::vector<double> coefficients = {1.0, 2.0, -0.5};
  // The size is given in bytes: three coefficients of 8 bytes make 24.
  segment_->SetLinearization(1, 24, coefficients.data());
  ASSERT_TRUE(segment_->IsLinearized());
  // The polynomial takes the scaled value, not the raw one: raw 1 scales to 0.75 and gives 1 + 1.5
  // - 0.28125 = 2.21875.
  auto linearized = [&](double raw) {
    const double x = Scaled(raw);
    double sum = 0.0, power = 1.0;
    for (double c : coefficients) {
      sum += c * power;
      power *= x;
    }
    return sum;
  };
  std::vector<int16_t> raw(250000);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<int16_t>(i % 201 - 100);
  Read(raw, 1, 250000);
  TestNormCalculator::normalizeCalls = 0;
  const std::vector<double> full = WaveformOf(segment_, DataSourceResultType_Double64, 1, 250000);
  EXPECT_EQ(3, TestNormCalculator::normalizeCalls.load()) << "one call per chunk";
  ASSERT_EQ(raw.size(), full.size());
  for (size_t i = 0; i < raw.size(); i += 1009) EXPECT_EQ(linearized(raw[i]), full[i]) << i;
  // Sample 101 has raw value 0 and sample 102 raw value 1, so the one group of two gives 2.21875
  // and then 1.875.
  EXPECT_EQ((std::vector<double>{linearized(1), linearized(0)}),
            WaveformOf(segment_, DataSourceResultType_Double64, 101, 1, 2))
      << "pairs too";
  const std::vector<double> floats = WaveformOf(segment_, static_cast<DataSourceResultType>(VT_R4), 1, 2);
  EXPECT_EQ((std::vector<double>{static_cast<float>(Scaled(-100)), static_cast<float>(Scaled(-99))}), floats);
}

TEST_F(Segments, ALinearizationWithoutCalculatorIsLeftOut) {
  const double coefficients[] = {1.0, 2.0};
  segment_->SetLinearization(1, 16, coefficients);  // no class registered
  EXPECT_FALSE(segment_->IsLinearized());
  Read<int16_t>({4}, 1, 1);
  // Raw 4 gives the merely scaled 1.5; with the coefficients applied it would be 1 + 2 * 1.5 = 4.
  EXPECT_EQ(std::vector<double>{Scaled(4)}, WaveformOf(segment_, DataSourceResultType_Double64, 1, 1));
}

// Statistics of a linearized segment: no sums, and the extremes of the
// linearized samples. (Min and Max were those of the unlinearized samples,
// wrong for a falling characteristic.)
TEST_F(Segments, StatisticsOfLinearizedSamples) {
  const std::vector<int16_t> raw = {3, 1, 2, 5, 4, 0};
  auto reader = Read(raw, 1, 6);
  reader->levels.push_back(BuildLevel(raw, 6, 6, kLayoutDoubleSums));
  TestVariant min, max, sum, squares;
  // One result over six samples, still without linearization: the extremes are 0.5 and 1.75, and
  // the sum is 15 * 0.25 + 6 * 0.5 = 6.75.
  ASSERT_EQ(S_OK, segment_->MathCalculations(1, 1, 6, &min, &max, &sum, &squares));
  EXPECT_EQ(std::vector<double>{Scaled(0)}, NumbersOf(min));
  EXPECT_EQ(std::vector<double>{Scaled(5)}, NumbersOf(max));
  EXPECT_EQ(std::vector<double>{Scaled(3) + Scaled(1) + Scaled(2) + Scaled(5) + Scaled(4) + Scaled(0)},
            NumbersOf(sum));

  RegisteredNormCalculator calculator;
  const double falling[] = {10.0, -1.0};  // 10 - x
  // The characteristic falls, so the order turns round: the largest sample 5 scales to 1.75 and
  // gives the minimum 8.25, the smallest 0 gives the maximum 9.5. Linearizing the two extremes
  // without swapping them would exchange the results.
  segment_->SetLinearization(1, 16, falling);
  TestVariant lmin, lmax, lsum, lsquares;
  ASSERT_EQ(S_OK, segment_->MathCalculations(1, 1, 6, &lmin, &lmax, &lsum, &lsquares));
  EXPECT_EQ(std::vector<double>{10.0 - Scaled(5)}, NumbersOf(lmin));
  EXPECT_EQ(std::vector<double>{10.0 - Scaled(0)}, NumbersOf(lmax));
  EXPECT_EQ(VT_EMPTY, lsum.vt);
  EXPECT_EQ(VT_EMPTY, lsquares.vt);
  TestVariant from2;
  // From sample 2 only five of the six samples asked for remain; raw 5 is among them, so the
  // minimum stays 8.25. Outputs that are not wanted may be null.
  ASSERT_EQ(S_OK, segment_->MathCalculations(2, 1, 6, &from2, nullptr, nullptr, nullptr));
  EXPECT_EQ(std::vector<double>{10.0 - Scaled(5)}, NumbersOf(from2));
}

}  // namespace
