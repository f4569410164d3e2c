#include "szrfloader/async_sample_converter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

#include "runtime/diagnostics.h"
#include "szrfloader/async_conversion.h"

namespace sorv::szrf {

using runtime::kAssertInput;

namespace {

constexpr LONG kSamplesPerBatch = 4096;

// The request checked against the segment. False for a request that cannot
// be served (see ConvertSamples); the state is then meaningless.
bool Validate(IDataSegment* segment, LONG first, LONG count, LONG reduction, double timeBefore, double valueBefore,
              ConversionState* state) {
  if (segment == nullptr || count < 1 || reduction < 1 || first < 1) return false;
  SegmentRelation relation = SegmentRelation_None;
  if (FAILED(segment->get_RelationToPrevious(&relation))) relation = SegmentRelation_None;
  double interval = 0, start = 0;
  if (FAILED(segment->get_SampleInterval(&interval)) || FAILED(segment->get_StartTime(&start))) return false;
  if (!std::isfinite(interval) || !(interval > 0) || !std::isfinite(start)) return false;
  LONG n = 0;
  if (FAILED(segment->get_NumberOfSamples(&n)) || first > n) return false;
  const int64_t span = int64_t{count} * reduction;
  if (span > INT32_MAX) return false;
  int64_t clipped = count;
  if (int64_t{first} - 1 + span > n) clipped = (int64_t{n} - first) / reduction + 1;

  state->reduction = reduction;
  state->resultCount = static_cast<int32_t>(clipped);
  state->written = 0;
  state->interval = interval;
  state->firstTime = static_cast<double>(first - 1) * interval + start;
  const double lastRaw = static_cast<double>(n - 1) * interval + start;
  state->endTime = std::min(state->firstTime + static_cast<double>(clipped * reduction - 1) * interval, lastRaw);
  const bool continuous = relation == SegmentRelation_Continuous;
  state->beforeKnown = continuous;
  state->beforeTime = continuous ? timeBefore : 0;
  state->beforeValue = continuous ? valueBefore : 0;
  return std::isfinite(state->firstTime) && std::isfinite(state->endTime);
}

// Up to 4096 samples from index `first` (1-based) into times and values.
// Returns the count: 0 when the fetch fails or does not deliver two arrays
// of doubles; never more than either array holds.
LONG Fetch(IDataSegment* segment, LONG first, double* times, double* values, LONG wanted = kSamplesPerBatch) {
  Variant data, stamps;
  if (FAILED(segment->WaveformWithTimes(DataSourceResultType_Double64, first, wanted, 1, &data, &stamps)))
    return 0;
  if (data.vt != (VT_ARRAY | VT_R8) || stamps.vt != (VT_ARRAY | VT_R8) || data.parray == nullptr ||
      stamps.parray == nullptr)
    return 0;
  auto elements = [](SAFEARRAY* array) -> int64_t {
    int64_t total = 1;
    for (UINT d = 1; d <= SafeArrayGetDim(array); ++d) {
      LONG lo = 0, hi = -1;
      if (FAILED(SafeArrayGetLBound(array, d, &lo)) || FAILED(SafeArrayGetUBound(array, d, &hi))) return 0;
      total *= std::max<int64_t>(0, int64_t{hi} - lo + 1);
    }
    return SafeArrayGetDim(array) == 0 ? 0 : total;
  };
  const int64_t count = std::min({int64_t{wanted}, elements(stamps.parray), elements(data.parray)});
  if (count <= 0) return 0;
  void* t = nullptr;
  void* v = nullptr;
  if (FAILED(SafeArrayAccessData(stamps.parray, &t))) return 0;
  if (FAILED(SafeArrayAccessData(data.parray, &v))) {
    SafeArrayUnaccessData(stamps.parray);
    return 0;
  }
  std::copy_n(static_cast<const double*>(t), count, times);
  std::copy_n(static_cast<const double*>(v), count, values);
  SafeArrayUnaccessData(data.parray);
  SafeArrayUnaccessData(stamps.parray);
  return static_cast<LONG>(count);
}

// Whether the batches before batch m (0-based) lie wholly before `before`
// (a whole point's step before the request's first point, so that none of
// their samples falls into a point) and a sample follows them; then *time
// and *value are their last sample's.
bool SkippableBatches(IDataSegment* segment, int64_t m, double before, double* time, double* value) {
  const int64_t last = m * kSamplesPerBatch;
  if (last + 1 > INT32_MAX) return false;
  double times[2], values[2];
  if (Fetch(segment, static_cast<LONG>(last), times, values, 2) != 2 || !(times[0] < before)) return false;
  *time = times[0];
  *value = values[0];
  return true;
}

// The first batch after the first one that reaches `before`, when the
// first batch (last sample time, value) lies wholly before it: found by
// probing batch ends, so that a request late in a long segment does not read
// every record before it. The batches passed over would only have made
// their last sample the before point, which is set here as reading them
// would. Returns the first sample of that batch.
LONG LaterBatchStart(IDataSegment* segment, double before, double time, double value, ConversionState* state) {
  int64_t good = 1, bad = 2;
  double t = 0, v = 0;
  while (SkippableBatches(segment, bad, before, &t, &v)) {
    good = bad;
    time = t;
    value = v;
    if (bad > INT32_MAX / kSamplesPerBatch / 2) break;
    bad *= 2;
  }
  while (bad - good > 1) {
    const int64_t mid = good + (bad - good) / 2;
    if (SkippableBatches(segment, mid, before, &t, &v)) {
      good = mid;
      time = t;
      value = v;
    } else {
      bad = mid;
    }
  }
  state->beforeTime = time;
  state->beforeValue = value;
  state->beforeKnown = true;
  return static_cast<LONG>(good * kSamplesPerBatch + 1);
}

}  // namespace

STDMETHODIMP CAsyncSampleConverter::ConvertSamples(IDataSegment* itfSegment, DataSourceResultType, LONG FirstSample,
                                                   LONG ResultCount, LONG Reduction, ConversionMode Mode,
                                                   double dTimeBefore, double dValueBefore, double, double,
                                                   VARIANT* OutData) {
  if (OutData == nullptr) return E_POINTER;
  VariantInit(OutData);
  return Guard(IID_IAsyncSampleConverter, [&]() -> HRESULT {
    ConversionState state;
    if (!Validate(itfSegment, FirstSample, ResultCount, Reduction, dTimeBefore, dValueBefore, &state)) {
      SORV_ASSERT_MESSAGE(kAssertInput, "Incorrect conversion parameters");
      return Error(u"Incorrect conversion parameters", IID_IAsyncSampleConverter, E_INVALIDARG);
    }
    const LONG mode = static_cast<LONG>(Mode);
    if ((mode & (ConversionMode_Repeat | ConversionMode_Interpolate)) == 0) return S_OK;  // nothing to convert
    const FillKind kind = (mode & ConversionMode_Interpolate) ? FillKind::kInterpolate : FillKind::kRepeat;
    const bool stopAtLast = (mode & Stop_After_Last_Sample) != 0;

    SAFEARRAYBOUND bounds[2] = {{2, 0}, {static_cast<ULONG>(state.resultCount), 0}};
    SAFEARRAY* array = state.reduction == 1 ? SafeArrayCreate(VT_R8, 1, &bounds[1]) : SafeArrayCreate(VT_R8, 2, bounds);
    if (array == nullptr) {
      SORV_ASSERT_MESSAGE(kAssertInput, "Unable to allocate enough memory for %d items in convert request",
                          state.resultCount);
      return Error(u"Unable to allocate enough memory for the convert request", IID_IAsyncSampleConverter,
                   E_OUTOFMEMORY);
    }
    void* raw = nullptr;
    HRESULT hr = SafeArrayAccessData(array, &raw);
    if (FAILED(hr)) {
      SafeArrayDestroy(array);
      return hr;
    }
    double* out = static_cast<double*>(raw);
    const size_t pointSize = state.reduction == 1 ? 1 : 2;

    auto times = std::make_unique<double[]>(kSamplesPerBatch);
    auto values = std::make_unique<double[]>(kSamplesPerBatch);
    // A point's step before the first point: samples before it fall into no point.
    const double before = state.firstTime - state.Unit();
    LONG first = 1;
    bool done = false;
    while (!done && state.written < state.resultCount) {
      const LONG n = Fetch(itfSegment, first, times.get(), values.get());
      if (n == 0) break;
      if (first == 1 && n == kSamplesPerBatch && times[n - 1] < before) {
        first = LaterBatchStart(itfSegment, before, times[n - 1], values[n - 1], &state);
        continue;
      }
      // The batch ends at the first sample at or after the end time.
      const double* end = std::lower_bound(times.get(), times.get() + n, state.endTime);
      LONG used = n;
      if (end != times.get() + n) {
        used = static_cast<LONG>(end - times.get()) + 1;
        done = true;
      } else {
        done = n < kSamplesPerBatch;
      }
      if (stopAtLast && done && used == n && times[n - 1] < state.endTime) state.endTime = times[n - 1];
      if (used >= 2 && times[used - 2] > state.endTime)
        SORV_ASSERT_MESSAGE(kAssertInput, "Async timestamp %f should be earlier than %f", times[used - 2],
                            state.endTime);
      const size_t capacity = static_cast<size_t>(state.resultCount - state.written);
      ConvertBatch(state, kind, SampleBatch{times.get(), values.get(), static_cast<size_t>(used), done},
                   out + pointSize * static_cast<size_t>(state.written), capacity);
      if (first > INT32_MAX - n) break;
      first += n;
    }
    SafeArrayUnaccessData(array);

    if (state.written == 0) {
      SafeArrayDestroy(array);
      return S_OK;
    }
    if (state.written < state.resultCount) {
      SAFEARRAYBOUND shrunk = {static_cast<ULONG>(state.written), 0};
      hr = SafeArrayRedim(array, &shrunk);
      if (FAILED(hr)) {
        SafeArrayDestroy(array);
        return hr;
      }
    }
    OutData->vt = VT_ARRAY | VT_R8;
    OutData->parray = array;
    return S_OK;
  });
}

HRESULT MakeAsyncSampleConverter(IAsyncSampleConverter** converter) {
  if (converter == nullptr) return E_POINTER;
  *converter = nullptr;
  CComObject<CAsyncSampleConverter>* object = nullptr;
  HRESULT hr = CComObject<CAsyncSampleConverter>::CreateInstance(&object);
  if (FAILED(hr)) return hr;
  object->AddRef();
  hr = object->QueryInterface(IID_IAsyncSampleConverter, reinterpret_cast<void**>(converter));
  object->Release();
  return hr;
}

}  // namespace sorv::szrf
