// The asynchronous sample converter: the example tables (also across the
// 4096-sample batches), Stop_After_Last_Sample, the before point, the
// arguments it refuses, the extractors, and creation by CLSID from the
// registered loader library.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "platform/atl.h"
#include "platform/com.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "testing/child_process.h"
#include "testing/registration_test.h"
#include "testing/registry_keys.h"
#include "szrfloader/async_conversion.h"
#include "szrfloader/async_sample_converter.h"
#include "szrfloader/async_sample_extractors.h"

namespace {

using namespace sorv::model;
using namespace sorv::szrf;

// A data segment of asynchronous samples on a regular grid of `count`
// points: only what the converter reads is served.
class FakeSegment final : public IDataSegment {
 public:
  // The count is of grid points, not of samples: ExampleSegment has 4 samples on 7 or 11 points.
  // The times and values run in parallel and must be equally long, because WaveformWithTimes
  // bounds its reads of both by the number of times.
  FakeSegment(std::vector<double> times, std::vector<double> values, LONG count, double interval, double start = 0)
      : times_(std::move(times)), values_(std::move(values)), count_(count), interval_(interval), start_(start) {}

  // Public so that a test can change it between conversions. BeforeThePoint does so to show when
  // the before point counts.
  SegmentRelation relation = SegmentRelation_None;
  // Calls of WaveformWithTimes, counted before its arguments are checked, so refused and empty
  // fetches are included. Tests use it to bound how many batches a request reads.
  int fetches = 0;

  STDMETHOD(QueryInterface)(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IDataSegment) {
      *out = static_cast<IDataSegment*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  // The counts are constants and nothing is ever deleted, so a test must keep the segment alive
  // for as long as a converter may use it.
  STDMETHOD_(ULONG, AddRef)() override { return 2; }  // lives on the stack
  STDMETHOD_(ULONG, Release)() override { return 1; }
  STDMETHOD(GetTypeInfoCount)(UINT*) override { return E_NOTIMPL; }
  STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHOD(Invoke)(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
  STDMETHOD(get_StartTime)(double* v) override { return *v = start_, S_OK; }
  STDMETHOD(get_EndTime)(double*) override { return E_NOTIMPL; }
  STDMETHOD(get_SampleInterval)(double* v) override { return *v = interval_, S_OK; }
  STDMETHOD(get_NumberOfSamples)(LONG* v) override { return *v = count_, S_OK; }
  STDMETHOD(get_RelationToPrevious)(SegmentRelation* v) override { return *v = relation, S_OK; }
  // The members that return E_NOTIMPL leave their outputs unset. A converter that came to depend
  // on one of them would need it served here first.
  STDMETHOD(XRange)(double*, double*, double*, LONG*) override { return E_NOTIMPL; }
  STDMETHOD(XFullRange)(double*, double*) override { return E_NOTIMPL; }
  STDMETHOD(YRange)(double*, double*) override { return E_NOTIMPL; }
  STDMETHOD(get_Y0)(double*) override { return E_NOTIMPL; }
  STDMETHOD(get_YStep)(double*) override { return E_NOTIMPL; }
  STDMETHOD(YFullRange)(double*, double*, double*, double*, double*, double*) override { return E_NOTIMPL; }
  STDMETHOD(BestReductionFactor)(LONG*) override { return E_NOTIMPL; }
  STDMETHOD(Waveform)(DataSourceResultType, LONG, LONG, LONG, VARIANT*) override { return E_NOTIMPL; }
  STDMETHOD(WaveformWithTimes)(DataSourceResultType type, LONG first, LONG count, LONG reduction, VARIANT* data,
                               VARIANT* times) override {
    ++fetches;
    VariantInit(data);
    VariantInit(times);
    // Sample numbers start at 1, and only unreduced doubles are served. The check follows the two
    // VariantInit calls, so a refused fetch still leaves both outputs empty.
    if (type != DataSourceResultType_Double64 || reduction != 1 || first < 1) return E_INVALIDARG;
    const size_t from = static_cast<size_t>(first - 1);
    if (from >= times_.size()) return S_OK;  // nothing more: both empty
    // A fetch that runs past the end is cut short. With 4100 samples, asking for 4096 from sample
    // 4097 gives from = 4096 and n = 4.
    const size_t n = std::min(times_.size() - from, static_cast<size_t>(count));
    Fill(times, times_.data() + from, n);
    Fill(data, values_.data() + from, n);
    return S_OK;
  }
  STDMETHOD(MathCalculations)(LONG, LONG, LONG, VARIANT*, VARIANT*, VARIANT*, VARIANT*) override {
    return E_NOTIMPL;
  }
  STDMETHOD(DisplayRange)(double*, double*) override { return E_NOTIMPL; }
  STDMETHOD(get_DisplayFrom)(double*) override { return E_NOTIMPL; }
  STDMETHOD(get_DisplayTo)(double*) override { return E_NOTIMPL; }

 private:
  // Hands out a new zero-based array holding a copy of the samples. The receiver owns it and frees
  // it by clearing the VARIANT.
  static void Fill(VARIANT* out, const double* source, size_t n) {
    out->vt = VT_ARRAY | VT_R8;
    out->parray = SafeArrayCreateVector(VT_R8, 0, static_cast<ULONG>(n));
    void* raw = nullptr;
    SafeArrayAccessData(out->parray, &raw);
    std::memcpy(raw, source, n * sizeof(double));
    SafeArrayUnaccessData(out->parray);
  }
  std::vector<double> times_, values_;
  LONG count_;
  double interval_, start_;
};

// The values and shape stay empty unless the converter returned an array of doubles, so a test can
// tell an empty VARIANT from an array by vt alone.
struct Result {
  HRESULT hr = E_FAIL;
  VARTYPE vt = VT_EMPTY;
  std::vector<double> values;  // pairs flattened: minimum, maximum, ...
  std::vector<LONG> shape;     // element count per dimension
};

// Runs one conversion and copies its result out, so the values outlive the VARIANT that is cleared
// on return. The NaN defaults stand for an unknown before point, and the two arguments after it
// are NaN in every call made from here.
Result Convert(IAsyncSampleConverter* converter, IDataSegment* segment, LONG first, LONG count, LONG reduction,
               LONG mode, double timeBefore = NAN, double valueBefore = NAN) {
  Result r;
  Variant out;
  r.hr = converter->ConvertSamples(segment, DataSourceResultType_Double64, first, count, reduction,
                                   static_cast<ConversionMode>(mode), timeBefore, valueBefore, NAN, NAN, &out);
  r.vt = out.vt;
  if (out.vt == (VT_ARRAY | VT_R8)) {
    size_t total = 1;
    // SAFEARRAY dimensions are numbered from 1, and the element count is the product of their
    // extents: a shape of {2, 4} gives 8 values.
    for (UINT d = 1; d <= SafeArrayGetDim(out.parray); ++d) {
      LONG lo = 0, hi = 0;
      SafeArrayGetLBound(out.parray, d, &lo);
      SafeArrayGetUBound(out.parray, d, &hi);
      EXPECT_EQ(0, lo);
      r.shape.push_back(hi - lo + 1);
      total *= static_cast<size_t>(hi - lo + 1);
    }
    void* raw = nullptr;
    SafeArrayAccessData(out.parray, &raw);
    // The first dimension varies fastest in memory, so a 2 x n array copied straight through reads
    // as minimum and maximum of bin 0, then of bin 1, and so on.
    r.values.assign(static_cast<double*>(raw), static_cast<double*>(raw) + total);
    SafeArrayUnaccessData(out.parray);
  }
  return r;
}

// Doubles each value, as expected for bins whose minimum and maximum are equal: {10, 20} becomes
// {10, 10, 20, 20}.
std::vector<double> Pairs(std::initializer_list<double> values) {
  std::vector<double> out;
  for (double v : values) out.insert(out.end(), {v, v});
  return out;
}

class AsyncConverter : public ::testing::Test {
 protected:
  // CreateInstance returns an object with no references yet. Assigning it to converter_ takes the
  // first one, so the object is destroyed together with the fixture.
  void SetUp() override {
    CComObject<CAsyncSampleConverter>* object = nullptr;
    ASSERT_EQ(S_OK, CComObject<CAsyncSampleConverter>::CreateInstance(&object));
    converter_ = object;
  }
  ComPtr<IAsyncSampleConverter> converter_;
};

// Kept as LONG so that modes can be combined with |, which gives an integer. Convert casts the sum
// of bits back to the enumeration.
constexpr LONG kRepeat = ConversionMode_Repeat;
constexpr LONG kInterpolate = ConversionMode_Interpolate;
constexpr LONG kStop = Stop_After_Last_Sample;

// Samples at times 0, 1, 2, 3 with values 10, 20, 30, 40 on a segment of
// `points` grid points 0.5 apart.
FakeSegment ExampleSegment(LONG points) { return FakeSegment({0, 1, 2, 3}, {10, 20, 30, 40}, points, 0.5); }

TEST_F(AsyncConverter, ExampleValues) {
  FakeSegment segment = ExampleSegment(7);
  Result repeat = Convert(converter_.Get(), &segment, 1, 7, 1, kRepeat);
  ASSERT_EQ(S_OK, repeat.hr);
  EXPECT_EQ(std::vector<LONG>{7}, repeat.shape);
  // The seven points lie at times 0 to 3.0. At 0.5, Repeat still holds the 10 of time 0, while
  // Interpolate below gives 10 + 0.5 x 10 = 15.
  EXPECT_EQ((std::vector<double>{10, 10, 20, 20, 30, 30, 40}), repeat.values);
  Result interpolate = Convert(converter_.Get(), &segment, 1, 7, 1, kInterpolate);
  EXPECT_EQ((std::vector<double>{10, 15, 20, 25, 30, 35, 40}), interpolate.values);
  // Both bits: Interpolate wins.
  EXPECT_EQ(interpolate.values, Convert(converter_.Get(), &segment, 1, 7, 1, kRepeat | kInterpolate).values);
}

// ResultCount 7 x Reduction 2 is clipped to 4 bins; the last bin holds the
// sample at the end time 3.0 and is kept.
TEST_F(AsyncConverter, ExamplePairsKeepTheLastBin) {
  FakeSegment segment = ExampleSegment(7);
  for (LONG mode : {kRepeat, kInterpolate}) {
    Result r = Convert(converter_.Get(), &segment, 1, 7, 2, mode);
    ASSERT_EQ(S_OK, r.hr);
    EXPECT_EQ((std::vector<LONG>{2, 4}), r.shape);
    // The bins take points 1-2, 3-4, 5-6 and 7 alone. Interpolate gives the same pairs as Repeat
    // because a bin that holds a sample reports the range of its samples, not of the line: the
    // first bin is 10 and 10, although the line passes 15 at time 0.5.
    EXPECT_EQ(Pairs({10, 20, 30, 40}), r.values) << mode;
  }
}

// The example continued over 4100 samples (time k, value 10 (k + 1)), with
// requests that straddle the second batch, which starts at time 4096.
class AcrossBatches : public AsyncConverter {
 protected:
  // Four samples more than one batch of 4096, so the second batch is a short one.
  static constexpr int kSamples = 4100;
  AcrossBatches() : segment_(Make()) {}
  static FakeSegment Make() {
    std::vector<double> t, v;
    for (int k = 0; k < kSamples; ++k) {
      t.push_back(k);
      v.push_back(10.0 * (k + 1));
    }
    // 2 x 4100 - 1 = 8199 points, 0.5 apart from time 0, put the last grid point at 4099, exactly
    // on the last sample.
    return FakeSegment(t, v, 2 * kSamples - 1, 0.5);
  }
  FakeSegment segment_;
};

TEST_F(AcrossBatches, ValuesAndPairs) {
  // Grid point n lies at time (n - 1) x 0.5, so time 4093 is point 8187. From there to point 8199
  // there are 13 points.
  const LONG first = 2 * 4093 + 1;  // grid point at time 4093
  // 14 points asked, 13 up to the last grid point at 4099.
  Result repeat = Convert(converter_.Get(), &segment_, first, 14, 1, kRepeat);
  Result interpolate = Convert(converter_.Get(), &segment_, first, 14, 1, kInterpolate);
  ASSERT_EQ(13u, repeat.values.size());
  ASSERT_EQ(13u, interpolate.values.size());
  for (int j = 0; j < 13; ++j) {
    const double t = 4093 + 0.5 * j;
    EXPECT_EQ(10 * (std::floor(t) + 1), repeat.values[j]) << t;
    // The point at 4095.5 needs a sample from either side of the batch boundary: halfway between
    // 40960 and 40970 it must be 40965. Repeat gives 40960 there, held from the first batch.
    EXPECT_EQ(10 * (t + 1), interpolate.values[j]) << t;
  }
  for (LONG mode : {kRepeat, kInterpolate}) {
    Result pairs = Convert(converter_.Get(), &segment_, first, 7, 2, mode);
    // Seven bins of two points ask for 14 and are clipped like the values. The last bin has only
    // the point at 4099, and its 41000 is still reported.
    EXPECT_EQ(Pairs({40940, 40950, 40960, 40970, 40980, 40990, 41000}), pairs.values) << mode;
  }
  // gtest builds a new fixture for each test, so the count starts from zero here.
  EXPECT_EQ(8, segment_.fetches);  // two batches for each of the four requests
}

// A bin of four points from time 4095 holds the last sample of the first
// batch and the first of the second.
TEST_F(AcrossBatches, BinSpanningTwoBatches) {
  for (LONG mode : {kRepeat, kInterpolate}) {
    Result r = Convert(converter_.Get(), &segment_, 2 * 4093 + 1, 3, 4, mode);
    // Four points make a bin 2 s wide, holding two samples: times 4093 and 4094 give 40940 and
    // 40950, and the bin from 4095 gives 40960 and 40970. Its minimum must survive the change of
    // batch.
    EXPECT_EQ((std::vector<double>{40940, 40950, 40960, 40970, 40980, 40990}), r.values) << mode;
  }
}

// The whole segment in one request: every point over both batches.
TEST_F(AcrossBatches, WholeSegmentInterpolatesWithoutAKink) {
  Result r = Convert(converter_.Get(), &segment_, 1, 2 * kSamples - 1, 1, kInterpolate);
  ASSERT_EQ(size_t{2 * kSamples - 1}, r.values.size());
  // Index j is time 0.5 j. The comparison can be exact because halves and these products have
  // exact doubles.
  for (size_t j = 0; j < r.values.size(); ++j) ASSERT_EQ(10 * (0.5 * j + 1), r.values[j]) << j;
}

// A request late in a segment of 64 batches (time k, value 10 (k + 1)) reads
// the batches around it and probes the others' ends, not every record before
// it; values and pairs are those of the whole walk.
TEST_F(AsyncConverter, ALateRequestPassesOverEarlierBatches) {
  // 64 full batches and a last one of 10 samples.
  constexpr int kSamples = 64 * 4096 + 10;
  std::vector<double> t, v;
  for (int k = 0; k < kSamples; ++k) {
    t.push_back(k);
    v.push_back(10.0 * (k + 1));
  }
  FakeSegment segment(t, v, 2 * kSamples - 1, 0.5);
  // Time 245763, with batches counted from 0. It becomes FirstSample 491527 below.
  const double at = 60 * 4096 + 3;  // a grid point in batch 60
  const LONG first = static_cast<LONG>(2 * at + 1);
  for (LONG mode : {kRepeat, kInterpolate}) {
    // The segment is shared by both modes, so the count is restarted to measure the next request
    // alone.
    segment.fetches = 0;
    Result values = Convert(converter_.Get(), &segment, first, 8, 1, mode);
    ASSERT_EQ(8u, values.values.size()) << mode;
    for (int j = 0; j < 8; ++j) {
      const double x = at + 0.5 * j;
      EXPECT_EQ(mode == kRepeat ? 10 * (std::floor(x) + 1) : 10 * (x + 1), values.values[j]) << x;
    }
    // Reading each batch from the start up to this one would take 61 fetches, so a bound of 20
    // fails for a plain walk but leaves room for the probes.
    EXPECT_LE(segment.fetches, 20) << mode;
    Result pairs = Convert(converter_.Get(), &segment, first, 3, 2, mode);
    // Two points span 1 s, and the samples are 1 s apart, so each of the three bins holds one
    // sample and its pair is that value twice.
    EXPECT_EQ(Pairs({10 * (at + 1), 10 * (at + 2), 10 * (at + 3)}), pairs.values) << mode;
  }
  // The segment's last point, held after the last sample.
  Result last = Convert(converter_.Get(), &segment, 2 * kSamples - 1, 1, 1, kRepeat);
  EXPECT_EQ(std::vector<double>{10.0 * kSamples}, last.values);
}

// Samples every 3 s (value 10 k at time 3 k): most 1 s bins are empty, and
// the second batch starts at time 12288.
TEST(AsyncConverterSparse, EmptyBinsAcrossBatches) {
  std::vector<double> t, v;
  for (int k = 0; k < 4200; ++k) {
    t.push_back(3.0 * k);
    v.push_back(10.0 * k);
  }
  // The samples end at 12597 and the grid at 14999.5, so the bins asked for below lie well inside
  // both.
  FakeSegment segment(t, v, 30000, 0.5);
  CComObject<CAsyncSampleConverter>* object = nullptr;
  ASSERT_EQ(S_OK, CComObject<CAsyncSampleConverter>::CreateInstance(&object));
  ComPtr<IAsyncSampleConverter> converter(object);
  // Starts at 12280, 8 s before the second batch. Twenty bins of 1 s reach 12300 and so cross the
  // boundary.
  const LONG first = 2 * 12280 + 1;
  Result repeat = Convert(converter.Get(), &segment, first, 20, 2, kRepeat);
  Result interpolate = Convert(converter.Get(), &segment, first, 20, 2, kInterpolate);
  ASSERT_EQ(40u, repeat.values.size());
  ASSERT_EQ(40u, interpolate.values.size());
  for (int b = 0; b < 20; ++b) {
    const double start = 12280 + b;
    // An empty bin in Repeat mode has the value last seen as both minimum and maximum. For 12280,
    // floor(12280 / 3) = 4093, so the sample of time 12279 gives 40930.
    const double held = 10 * std::floor(start / 3);
    EXPECT_EQ(held, repeat.values[2 * b]) << start;
    EXPECT_EQ(held, repeat.values[2 * b + 1]) << start;
    const bool sample = std::fmod(start, 3) == 0;
    // An empty bin in Interpolate mode gives the line's values at its two edges: about 40933.33
    // and 40936.67 for the bin at 12280. The bin at 12282 holds a sample, so both are 40940.
    // Thirds are not exact in doubles, hence the tolerance.
    EXPECT_NEAR(sample ? held : start * 10 / 3, interpolate.values[2 * b], 1e-9) << start;
    EXPECT_NEAR(sample ? held : (start + 1) * 10 / 3, interpolate.values[2 * b + 1], 1e-9) << start;
  }
}

TEST_F(AsyncConverter, StopAfterLastSample) {
  FakeSegment segment = ExampleSegment(11);  // grid up to 5.0, samples up to 3.0
  // Without kStop the points from 3.5 to 5.0 hold 40 in both modes, which fills all 11 results.
  // With it the result is shortened, not padded: 7 values up to time 3.0. Bins of two points make
  // 6 from 11 points, and kStop leaves the 4 up to and including the one with the last sample.
  const struct {
    LONG reduction, mode;
    std::vector<double> expected;
  } cases[] = {
      {1, kRepeat, {10, 10, 20, 20, 30, 30, 40, 40, 40, 40, 40}},
      {1, kRepeat | kStop, {10, 10, 20, 20, 30, 30, 40}},
      {1, kInterpolate, {10, 15, 20, 25, 30, 35, 40, 40, 40, 40, 40}},
      {1, kInterpolate | kStop, {10, 15, 20, 25, 30, 35, 40}},
      {2, kRepeat, Pairs({10, 20, 30, 40, 40, 40})},
      {2, kRepeat | kStop, Pairs({10, 20, 30, 40})},
      {2, kInterpolate | kStop, Pairs({10, 20, 30, 40})},
  };
  for (const auto& c : cases) {
    Result r = Convert(converter_.Get(), &segment, 1, 11, c.reduction, c.mode);
    EXPECT_EQ(S_OK, r.hr);
    EXPECT_EQ(c.expected, r.values) << c.reduction << " " << c.mode;
  }
}

// Points before the first sample: on a continuing segment the line from the
// before point (or its value held); otherwise 0 held (Repeat) or the first
// sample's value (Interpolate), never NaN.
TEST_F(AsyncConverter, BeforeThePoint) {
  // The grid runs from 0 to 2.0, so the points at 0 and 0.5 come before the first sample.
  FakeSegment segment({1, 2}, {20, 30}, 5, 0.5);
  segment.relation = SegmentRelation_Continuous;
  // The line from (-1, 0) to (1, 20) rises 10 per second, which gives 10 at time 0 and 15 at time
  // 0.5.
  EXPECT_EQ((std::vector<double>{10, 15, 20, 25, 30}),
            Convert(converter_.Get(), &segment, 1, 5, 1, kInterpolate, -1, 0).values);
  // A before value of 7 tells a held before point from the 0 that Repeat uses when there is none.
  EXPECT_EQ((std::vector<double>{7, 7, 20, 20, 30}), Convert(converter_.Get(), &segment, 1, 5, 1, kRepeat, -1, 7).values);
  // The framework's NaN before point.
  EXPECT_EQ((std::vector<double>{20, 20, 20, 25, 30}), Convert(converter_.Get(), &segment, 1, 5, 1, kInterpolate).values);
  // With no before point the empty first bin takes the first sample's value twice; the other two
  // bins hold the samples 20 and 30.
  EXPECT_EQ(Pairs({20, 20, 30}), Convert(converter_.Get(), &segment, 1, 3, 2, kInterpolate).values);
  segment.relation = SegmentRelation_None;
  // The before point is passed again but must be ignored, since the segment no longer continues
  // the previous one: 20 and 20 here, not 10 and 15.
  EXPECT_EQ((std::vector<double>{20, 20, 20, 25, 30}),
            Convert(converter_.Get(), &segment, 1, 5, 1, kInterpolate, -1, 0).values);
  EXPECT_EQ((std::vector<double>{0, 0, 20, 20, 30}), Convert(converter_.Get(), &segment, 1, 5, 1, kRepeat, -1, 7).values);
  // Pairs: the empty first bin is the line's range from the before point.
  segment.relation = SegmentRelation_Continuous;
  // The first bin's maximum is the line at the bin's end, time 1, where it reaches 20. It is not
  // the 15 of the bin's last grid point at 0.5.
  EXPECT_EQ((std::vector<double>{10, 20, 20, 20, 30, 30}),
            Convert(converter_.Get(), &segment, 1, 3, 2, kInterpolate, -1, 0).values);
}

TEST_F(AsyncConverter, RefusedArguments) {
  FakeSegment segment = ExampleSegment(7);
  // The segment has 7 points, so FirstSample 8 is the first beyond it. In the last two rows 2^20 x
  // 2^12 = 2^32 would wrap to 0 in 32 bits, and 2^30 x 2 = 2^31 is one more than a LONG can hold.
  const struct {
    const char* what;
    IDataSegment* segment;
    LONG first, count, reduction;
  } cases[] = {
      {"no segment", nullptr, 1, 7, 1},
      {"ResultCount 0", &segment, 1, 0, 1},
      {"Reduction 0", &segment, 1, 7, 0},
      {"Reduction -2", &segment, 1, 7, -2},
      {"FirstSample 0", &segment, 0, 7, 1},
      {"FirstSample beyond the samples", &segment, 8, 1, 1},
      {"FirstSample far beyond", &segment, 100, 3, 2},
      {"ResultCount x Reduction beyond 32 bits", &segment, 1, 1 << 20, 1 << 12},
      {"ResultCount x Reduction just beyond", &segment, 1, 0x40000000, 2},
  };
  for (const auto& c : cases) {
    Result r = Convert(converter_.Get(), c.segment, c.first, c.count, c.reduction, kRepeat);
    EXPECT_EQ(E_INVALIDARG, r.hr) << c.what;
    // A refused call leaves the result empty, with no partial array.
    EXPECT_EQ(VT_EMPTY, r.vt) << c.what;
  }
  // The last sample alone is still a request.
  EXPECT_EQ((std::vector<double>{40}), Convert(converter_.Get(), &segment, 7, 3, 1, kRepeat).values);
  // A bad interval.
  FakeSegment flat({0}, {1}, 4, 0.0);
  // At interval 0 the grid points would all fall on one time. The other arguments are valid, so
  // the refusal comes from the segment's own data.
  EXPECT_EQ(E_INVALIDARG, Convert(converter_.Get(), &flat, 1, 4, 1, kRepeat).hr);
  ComPtr<ISupportErrorInfo> support;
  ASSERT_EQ(S_OK, converter_->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&support)));
  EXPECT_EQ(S_OK, support->InterfaceSupportsErrorInfo(IID_IAsyncSampleConverter));
  // S_FALSE, a success code, is the answer for an interface without rich error information, so
  // SUCCEEDED would not tell the two cases apart.
  EXPECT_EQ(S_FALSE, support->InterfaceSupportsErrorInfo(IID_IDispatch));
  // With the other arguments valid, a null result pointer is told apart from a bad argument by its
  // own code, E_POINTER.
  VARIANT* none = nullptr;
  EXPECT_EQ(E_POINTER, converter_->ConvertSamples(&segment, DataSourceResultType_Double64, 1, 7, 1,
                                                  ConversionMode_Repeat, 0, 0, 0, 0, none));
}

TEST_F(AsyncConverter, NothingToConvertIsEmpty) {
  // The segment announces 7 grid points but has no samples, so its fetch succeeds with two empty
  // VARIANTs. The conversion then succeeds with VT_EMPTY, not with an array of length zero.
  FakeSegment empty({}, {}, 7, 0.5);
  Result r = Convert(converter_.Get(), &empty, 1, 7, 1, kRepeat);
  EXPECT_EQ(S_OK, r.hr);
  EXPECT_EQ(VT_EMPTY, r.vt);
  FakeSegment segment = ExampleSegment(7);
  r = Convert(converter_.Get(), &segment, 1, 7, 1, kStop);  // neither Repeat nor Interpolate
  EXPECT_EQ(S_OK, r.hr);
  EXPECT_EQ(VT_EMPTY, r.vt);
}

// The kernels give the same doubles however the samples are split into
// batches: irregular times, bins from empty to crowded.
TEST(AsyncKernels, SameResultForAnyBatchSplit) {
  std::vector<double> times, values;
  uint32_t seed = 12345;
  // A linear congruential generator on uint32_t, which wraps by definition. The fixed seed gives
  // the same data on each run, and the shift drops the low bits, which repeat with short periods.
  auto next = [&seed] { return (seed = seed * 1664525u + 1013904223u) >> 8; };
  double t = 0.3;
  for (int k = 0; k < 500; ++k) {
    t += (next() % 100) * 0.02;  // 0 to 2 s apart, duplicates included
    times.push_back(t);
    values.push_back(static_cast<double>(next() % 2000) - 1000);
  }
  for (int32_t reduction : {1, 3}) {
    for (auto kind : {FillKind::kRepeat, FillKind::kInterpolate}) {
      // Each run starts from a fresh state, which is all that carries over from one batch to the
      // next. A split between batches can therefore change the result only if the state loses
      // something.
      auto run = [&](size_t batchSize) {
        ConversionState state;
        state.reduction = reduction;
        state.interval = 0.25;
        // The whole Units from time 0 to the last sample, plus one for the result at time 0.
        state.resultCount = static_cast<int32_t>(times.back() / state.Unit()) + 1;
        state.endTime = times.back();
        state.beforeKnown = true;
        state.beforeTime = -1;
        state.beforeValue = 5;
        // With reduction 1 a result is one double; otherwise it is a minimum and a maximum, so the
        // buffer needs twice the room.
        std::vector<double> out(static_cast<size_t>(state.resultCount) * static_cast<size_t>(reduction == 1 ? 1 : 2));
        for (size_t from = 0; from < times.size(); from += batchSize) {
          const size_t n = std::min(batchSize, times.size() - from);
          // The last member is true just for the batch that reaches the end of the samples; for
          // 500 samples in batches of 7 that is the final one, with n = 3.
          const SampleBatch batch{times.data() + from, values.data() + from, n, from + n == times.size()};
          const size_t point = reduction == 1 ? 1 : 2;
          // Output continues where the previous batch stopped. state.written counts results, so
          // the pointer moves by point doubles for each, while the remaining room is passed in
          // results, not doubles.
          ConvertBatch(state, kind, batch, out.data() + point * static_cast<size_t>(state.written),
                       static_cast<size_t>(state.resultCount - state.written));
        }
        // Makes sure the buffer was filled, so that two runs cannot compare equal merely through
        // zeros left from its construction.
        EXPECT_EQ(state.resultCount, state.written);
        return out;
      };
      const std::vector<double> whole = run(times.size());
      // The doubles must match exactly. Batches of 1 put a boundary between every two samples,
      // including duplicates in time.
      for (size_t batchSize : {1, 2, 7, 64}) EXPECT_EQ(whole, run(batchSize)) << reduction << " " << batchSize;
    }
  }
}

TEST(CompareDoubles, Table) {
  // The result is -1, 0 or 1 for a below, equal to or above b, and a difference within the
  // tolerance counts as equal. At tolerance -1 a difference of 1e-17 is still equal but 3e-16 is
  // not, so a negative value selects a small built-in limit. NaN on either side compares as equal.
  const struct {
    double a, b, tolerance;
    int expected;
  } cases[] = {
      {0.0, 1e-17, -1, 0}, {1.0, 1.1, 0.01, -1}, {2.0, 1.0, 0.5, 1},     {1.0, 1.0 + 1e-3, 1e-2, 0},
      {NAN, 1.0, 0.1, 0},  {1.0, NAN, -1, 0},    {0.0, 3e-16, -1, -1},   {5.0, 5.0, 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, CompareDoubles(c.a, c.b, c.tolerance)) << c.a << " " << c.b;
}

TEST(AsyncSampleExtractors, PlainRecords) {
  // Two doubles make 16 bytes, the record size passed below. The extractor must return the second
  // one and leave out the time.
  struct Record {
    double time, value;
  } records[] = {{0, 1.5}, {1, -2.25}, {2, 8}};
  CRefCountedPtr<IAsyncSampleExtractor> extractor;
  extractor.Attach(new CAsyncSampleExtractor);  // the creator's reference
  Variant out;
  ASSERT_EQ(S_OK, extractor->ExtractValues(reinterpret_cast<const BYTE*>(records), 3, 16, &out));
  ASSERT_EQ(VT_ARRAY | VT_R8, out.vt);
  double* data = nullptr;
  SafeArrayAccessData(out.parray, reinterpret_cast<void**>(&data));
  EXPECT_EQ((std::vector<double>{1.5, -2.25, 8}), std::vector<double>(data, data + 3));
  // The array has to be unlocked before the Variant goes out of scope, since a locked SAFEARRAY
  // cannot be destroyed. The data pointer must not be used after this.
  SafeArrayUnaccessData(out.parray);
  Variant one;
  ASSERT_EQ(S_OK, extractor->ExtractValue(reinterpret_cast<const BYTE*>(&records[1]), 16, &one));
  EXPECT_EQ(VT_R8, one.vt);
  EXPECT_EQ(-2.25, one.dblVal);
  Variant none;
  EXPECT_EQ(E_INVALIDARG, extractor->ExtractValues(nullptr, 2, 16, &none));
}

// A new extractor of plain samples holds its creator's reference: one
// Release ends it (ASan finds it leaked otherwise), and nothing is asserted.
TEST(AsyncSampleExtractors, PlainExtractorStartsWithItsCreatorsReference) {
  // A raw pointer, so that no smart pointer changes the count. The last Release destroys the
  // object, and the pointer must not be used after it.
  IAsyncSampleExtractor* extractor = new CAsyncSampleExtractor;
  ASSERT_EQ(2u, extractor->AddRef());
  EXPECT_EQ(1u, extractor->Release());
  EXPECT_EQ(0u, extractor->Release());
}

TEST(AsyncSampleExtractors, CompositeFields) {
  // Records of 24 bytes, with a float at offset 12 and a double at offset 16. The first 12 bytes
  // stay zero.
  unsigned char records[2][24] = {};
  const float f[2] = {1.25f, -3.5f};
  const double d[2] = {7.125, 9.5};
  for (int i = 0; i < 2; ++i) {
    std::memcpy(records[i] + 12, &f[i], 4);
    std::memcpy(records[i] + 16, &d[i], 8);
  }
  CRefCountedPtr<ICompositeFieldInfo> thd(new CCompositeFieldInfo(u"THD", nullptr, u"Harmonics", 12, VT_R4, 24));
  CRefCountedPtr<ICompositeFieldInfo> dc(new CCompositeFieldInfo(u"DC", u"Unit", nullptr, 16, VT_R8, 24));
  // A type the extractor does not turn into a number. The table below expects zeros for it in an
  // array and VT_EMPTY for a single value, both with S_OK.
  CRefCountedPtr<ICompositeFieldInfo> text(new CCompositeFieldInfo(u"X", nullptr, nullptr, 0, VT_BSTR, 24));
  // The float field is returned as doubles too. Its values, 1.25 and -3.5, are exact in both
  // types, so they can be compared without a tolerance.
  const struct {
    ICompositeFieldInfo* field;
    std::vector<double> values;
    VARTYPE single;
  } cases[] = {{thd.get(), {1.25, -3.5}, VT_R8}, {dc.get(), {7.125, 9.5}, VT_R8}, {text.get(), {0, 0}, VT_EMPTY}};
  for (const auto& c : cases) {
    CRefCountedPtr<IAsyncSampleExtractor> extractor(new CCompositeAsyncSampleExtractor(c.field));
    Variant out;
    ASSERT_EQ(S_OK, extractor->ExtractValues(records[0], 2, 24, &out));
    double* data = nullptr;
    SafeArrayAccessData(out.parray, reinterpret_cast<void**>(&data));
    EXPECT_EQ(c.values, std::vector<double>(data, data + 2));
    SafeArrayUnaccessData(out.parray);
    Variant one(1.0);  // cleared first
    ASSERT_EQ(S_OK, extractor->ExtractValue(records[1], 24, &one));
    EXPECT_EQ(c.single, one.vt);
    if (c.single == VT_R8) {
      EXPECT_EQ(c.values[1], one.dblVal);
    }
    // A record too short for the field gives nothing.
    Variant shortRecord;
    EXPECT_EQ(S_OK, extractor->ExtractValue(records[1], 8, &shortRecord));
    EXPECT_EQ(VT_EMPTY, shortRecord.vt);
  }
  // Records packed closer than the field's record size: a field that does
  // not fit in the stride is not read, not even from the next record or
  // beyond the buffer.
  std::vector<unsigned char> packed(2 * 16);
  // In a stride of 16 the float takes bytes 12 to 15 and just fits.
  std::memcpy(packed.data() + 12, &f[0], 4);
  std::memcpy(packed.data() + 16 + 12, &f[1], 4);
  const double nextTime = 2.0;  // the second record's first bytes
  // Bytes 16 to 23 are where the double field of record 0 would be read. Writing 2.0 there makes
  // such a read show up as 2 where 0 is expected; for record 1 the same offset would start at byte
  // 32, the end of the buffer.
  std::memcpy(packed.data() + 16, &nextTime, 8);
  const struct {
    ICompositeFieldInfo* field;
    std::vector<double> values;
  } packedCases[] = {{thd.get(), {1.25, -3.5}}, {dc.get(), {0, 0}}};
  for (const auto& c : packedCases) {
    CRefCountedPtr<IAsyncSampleExtractor> extractor(new CCompositeAsyncSampleExtractor(c.field));
    Variant out;
    ASSERT_EQ(S_OK, extractor->ExtractValues(packed.data(), 2, 16, &out));
    double* data = nullptr;
    SafeArrayAccessData(out.parray, reinterpret_cast<void**>(&data));
    EXPECT_EQ(c.values, std::vector<double>(data, data + 2));
    SafeArrayUnaccessData(out.parray);
  }
  BSTR name = nullptr;
  ASSERT_EQ(S_OK, thd->GetFieldName(&name));
  EXPECT_EQ(u"THD", std::u16string(name));
  SysFreeString(name);
  // Starts as a non-null marker to prove that GetUnitsName sets null for a field without units. It
  // is not a real BSTR and must never be freed.
  BSTR units = reinterpret_cast<BSTR>(1);
  ASSERT_EQ(S_OK, thd->GetUnitsName(&units));
  EXPECT_EQ(nullptr, units);
  EXPECT_EQ(12, thd->GetOffset());
  EXPECT_EQ(VT_R4, thd->GetValueType());
  EXPECT_EQ(24, thd->GetRecordSize());
}

// regsvr registers the converter with the library; a client creates it by
// CLSID and converts through it.
using ConverterRegistration = sorv::testing::RegistrationTest;

TEST_F(ConverterRegistration, CreatedByClsidAfterRegsvr) {
  using namespace sorv::testing;
  ASSERT_EQ(0, RunTool("regsvr", {"/s", BinFolder() + "/sorvRecordingInterface.olb"}).exitCode);
  const std::string module = BinFolder() + "/libsorvSZRFLoader.so";
  // The child's output is kept so that the assertion can print it when registration fails.
  ChildResult result = RunTool("regsvr", {"/s", module});
  ASSERT_EQ(0, result.exitCode) << result.out << result.err;
  const std::u16string key = u"Software\\Classes\\CLSID\\{BA373E9A-8107-45A1-9D63-DEF1C3115FAD}";
  EXPECT_EQ(u"Sorvana Async Sample Converter", ReadString(HKEY_LOCAL_MACHINE, key));
  EXPECT_EQ(u"Free", ReadString(HKEY_LOCAL_MACHINE, key + u"\\InprocServer32", u"ThreadingModel"));

  // The multithreaded apartment matches the "Free" model checked above, so the converter is called
  // directly, without a proxy. The fake segment answers for few interfaces and relies on being
  // passed as a plain pointer.
  ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  {
    // The inner block releases the converter before CoUninitialize, after which its library may be
    // unloaded.
    ComPtr<IAsyncSampleConverter> converter;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_AsyncSampleConverter, nullptr, CLSCTX_INPROC_SERVER,
                                     IID_IAsyncSampleConverter, reinterpret_cast<void**>(&converter)));
    // The values are those of ExampleValues, so the converter made through the registry is held to
    // the same results as one built in the test.
    FakeSegment segment = ExampleSegment(7);
    EXPECT_EQ((std::vector<double>{10, 15, 20, 25, 30, 35, 40}),
              Convert(converter.Get(), &segment, 1, 7, 1, kInterpolate).values);
  }
  CoUninitialize();
  // Unregistering must remove the class key again, for which ReadString answers "<missing>".
  ASSERT_EQ(0, RunTool("regsvr", {"/s", "/u", module}).exitCode);
  EXPECT_EQ(u"<missing>", ReadString(HKEY_LOCAL_MACHINE, key));
}

}  // namespace
