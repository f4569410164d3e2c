// Test support of the data path: an in-memory reader derived from
// DataReaderBase (raw samples, optional stored reduction levels built in the
// file's record layout, timer/counter settings, a log of its reads) and a
// segment that answers YRange and SampleInterval.
#pragma once

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "RecordingInterface.h"
#include "model/data_reader.h"
#include "model/sample_processor.h"
#include "platform/oleauto.h"

namespace sorv::model::test {

// A type that isn't tested for by name falls through to VT_R8, so T should be one of the four
// below or double.
template <class T>
constexpr VARTYPE VarTypeOf() {
  if constexpr (std::is_same_v<T, int16_t>) return VT_I2;
  if constexpr (std::is_same_v<T, int32_t>) return VT_I4;
  if constexpr (std::is_same_v<T, int64_t>) return VT_I8;
  if constexpr (std::is_same_v<T, float>) return VT_R4;
  return VT_R8;
}

// A segment for the readers: only YRange and SampleInterval answer.
class FakeSegment : public IDataSegment {
 public:
  // The defaults leave samples unscaled: offset 0, step 1, and an interval of 1.
  FakeSegment(double y0 = 0.0, double yStep = 1.0, double interval = 1.0) : y0_(y0), yStep_(yStep), interval_(interval) {}
  STDMETHOD(QueryInterface)(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // Constant counts: the test owns the segment, usually on the stack, and no Release ever destroys
  // it. It must therefore outlive the reads it is passed to.
  STDMETHOD_(ULONG, AddRef)() override { return 2; }
  STDMETHOD_(ULONG, Release)() override { return 1; }
  STDMETHOD(GetTypeInfoCount)(UINT*) override { return E_NOTIMPL; }
  STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHOD(Invoke)(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
  STDMETHOD(get_StartTime)(DOUBLE*) override { return E_NOTIMPL; }
  STDMETHOD(get_EndTime)(DOUBLE*) override { return E_NOTIMPL; }
  STDMETHOD(get_SampleInterval)(DOUBLE* value) override {
    *value = interval_;
    return S_OK;
  }
  STDMETHOD(get_NumberOfSamples)(LONG*) override { return E_NOTIMPL; }
  STDMETHOD(get_RelationToPrevious)(SegmentRelation*) override { return E_NOTIMPL; }
  STDMETHOD(XRange)(DOUBLE*, DOUBLE*, DOUBLE*, LONG*) override { return E_NOTIMPL; }
  STDMETHOD(XFullRange)(DOUBLE*, DOUBLE*) override { return E_NOTIMPL; }
  // Offset and step of the scaling: with (1, 2) a raw 15 becomes 15 * 2 + 1 = 31.
  STDMETHOD(YRange)(DOUBLE* y0, DOUBLE* yStep) override {
    *y0 = y0_;
    *yStep = yStep_;
    return S_OK;
  }
  STDMETHOD(get_Y0)(DOUBLE*) override { return E_NOTIMPL; }
  STDMETHOD(get_YStep)(DOUBLE*) override { return E_NOTIMPL; }
  STDMETHOD(YFullRange)(DOUBLE*, DOUBLE*, DOUBLE*, DOUBLE*, DOUBLE*, DOUBLE*) override { return E_NOTIMPL; }
  STDMETHOD(BestReductionFactor)(LONG*) override { return E_NOTIMPL; }
  STDMETHOD(Waveform)(DataSourceResultType, LONG, LONG, LONG, VARIANT*) override { return E_NOTIMPL; }
  STDMETHOD(WaveformWithTimes)(DataSourceResultType, LONG, LONG, LONG, VARIANT*, VARIANT*) override {
    return E_NOTIMPL;
  }
  STDMETHOD(MathCalculations)(LONG, LONG, LONG, VARIANT*, VARIANT*, VARIANT*, VARIANT*) override { return E_NOTIMPL; }
  STDMETHOD(DisplayRange)(DOUBLE*, DOUBLE*) override { return E_NOTIMPL; }
  STDMETHOD(get_DisplayFrom)(DOUBLE*) override { return E_NOTIMPL; }
  STDMETHOD(get_DisplayTo)(DOUBLE*) override { return E_NOTIMPL; }

 private:
  double y0_, yStep_, interval_;
};

// One ReadData call of a MemoryReader.
struct ReadCall {
  // Numbered from 1, as passed to ReadData. The call's `last` is not recorded.
  int64_t first;
  int32_t count;
  int32_t reduction;
  bool operator==(const ReadCall&) const = default;
};

// A stored reduction level: records of `step` samples in a layout, the
// first summarising `firstCount` samples.
struct StoredLevel {
  int32_t step;
  // May differ from step: with firstCount 2 and step 4 the records cover samples 1-2, 3-6, 7-10
  // and so on.
  int32_t firstCount;
  // The upper 16 bits are the record's size in bytes: 0x40001 has 4, 0x80001 has 8, 0x100001 has
  // 16 and 0x200002 has 32.
  uint32_t layout;
  std::vector<std::byte> records;
};

// Appends the record of raw samples from .. to (numbered from 1), built
// field by field in the file's layout (minimum first): 0x40001, 0x80001,
// 0x100001, or four doubles (0x200002) for any other code.
template <class T>
void AppendRecord(const std::vector<T>& raw, int64_t from, int64_t to, uint32_t layout,
                  std::vector<std::byte>& records) {
  // Appends the bytes of the value in its own type, so the cast at each call below decides how
  // wide the field is.
  auto put = [&](auto value) {
    const auto* p = reinterpret_cast<const std::byte*>(&value);
    records.insert(records.end(), p, p + sizeof value);
  };
  // Both start from the first sample, so the range must hold at least one sample and lie inside
  // raw.
  T lo = raw[from - 1], hi = raw[from - 1];
  double sum = 0, squares = 0;
  for (int64_t k = from; k <= to; ++k) {
    lo = std::min(lo, raw[k - 1]);
    hi = std::max(hi, raw[k - 1]);
    // Summed as doubles, since sums and squares of integer samples could overflow T.
    sum += static_cast<double>(raw[k - 1]);
    squares += static_cast<double>(raw[k - 1]) * static_cast<double>(raw[k - 1]);
  }
  switch (layout) {
    // The cast narrows without a check, so the samples must fit the layout's type.
    case kLayoutInt16MinMax: put(static_cast<int16_t>(lo)); put(static_cast<int16_t>(hi)); break;
    case kLayoutInt32MinMax: put(static_cast<int32_t>(lo)); put(static_cast<int32_t>(hi)); break;
    case kLayoutInt64MinMax: put(static_cast<int64_t>(lo)); put(static_cast<int64_t>(hi)); break;
    default: put(static_cast<double>(lo)); put(static_cast<double>(hi)); put(sum); put(squares); break;
  }
}

// A level of records over the whole units of raw samples (a partial last
// unit has no record, as in files).
template <class T>
StoredLevel BuildLevel(const std::vector<T>& raw, int32_t step, int32_t firstCount, uint32_t layout) {
  StoredLevel level{step, firstCount, layout, {}};
  // The first unit ends at firstCount and later ones are step long. With nine samples, firstCount
  // 2 and step 4, the records are 1-2 and 3-6; the unit 7-10 is incomplete and gets none.
  for (int64_t from = 1, to = firstCount; to <= static_cast<int64_t>(raw.size()); from = to + 1, to += step)
    AppendRecord(raw, from, to, layout, level.records);
  return level;
}

// An in-memory reader of samples numbered from 1. Raw reads clip to `last`
// and to the data; reduced reads give (maximum, minimum) pairs computed from
// the raw samples ((OR, AND) for an event reader), or, at the step of a stored level, the stored records
// through ReadReducedSamples (as the file readers do).
template <class T>
class MemoryReader : public DataReaderBase {
 public:
  explicit MemoryReader(std::vector<T> samples) : samples_(std::move(samples)) {}

  HRESULT ReadData(DataSourceResultType, int64_t first, int32_t count, int32_t reduction, int64_t last,
                   IDataSegment* owner, VARIANT* out) override {
    // Empties the result first, so error and no-data returns leave VT_EMPTY. Init releases
    // nothing, so an earlier value must already have been cleared by the caller.
    VariantInit(out);
    {
      // Guards the log and the call count. The samples never change after construction and are
      // read outside the lock.
      std::lock_guard<std::mutex> lock(mutex_);
      if (logCalls) calls.push_back({first, count, reduction});
      // Calls are counted only while failAtCall is set: with 2, the third call from then on fails
      // and later ones succeed again.
      if (failAtCall >= 0 && callCount_++ == failAtCall) return E_FAIL;
    }
    // A start outside the data is an error, while a `last` before `first` gives S_OK and no data.
    if (first < 1 || first > static_cast<int64_t>(samples_.size())) return E_INVALIDARG;
    const int64_t end = std::min<int64_t>(last, static_cast<int64_t>(samples_.size()));
    if (reduction <= 1) {
      // With seven samples, a read of 5 from sample 5 gives min(5, 7 - 5 + 1) = 3. The outer max
      // turns a negative length into zero.
      const int64_t n = std::max<int64_t>(0, std::min<int64_t>(count, end - first + 1));
      if (n == 0) return S_OK;
      SAFEARRAY* array = SafeArrayCreateVector(VarTypeOf<T>(), 0, static_cast<ULONG>(n));
      std::memcpy(array->pvData, samples_.data() + first - 1, static_cast<size_t>(n) * sizeof(T));
      out->vt = VT_ARRAY | VarTypeOf<T>();
      out->parray = array;
      return S_OK;
    }
    // Just an exact match of the step uses stored records; any other reduction is computed from
    // the raw samples below.
    for (size_t i = 0; i < levels.size(); ++i)
      if (levels[i].step == reduction) return ReadStoredPairs(first, count, reduction, last, owner, out);
    std::vector<T> pairs;
    for (int64_t k = 0; k < count; ++k) {
      // k is 64 bits wide, so the product with the reduction is too.
      const int64_t from = first + k * reduction;
      if (from > end) break;
      // The last unit may be short and still gives a pair: five samples reduced by 2 give units
      // 1-2, 3-4 and 5. A stored level has no record for such a unit.
      const int64_t to = std::min<int64_t>(from + reduction - 1, end);
      T hi = samples_[from - 1], lo = samples_[from - 1];
      for (int64_t s = from; s <= to; ++s) {
        // Decided at compile time, because the bit operators below don't exist for floating-point
        // samples.
        if constexpr (std::is_integral_v<T>) {
          if (eventReader) {  // (OR, AND) of event words
            // Starting from the first word and combining it once more changes nothing, for both OR
            // and AND.
            hi = static_cast<T>(hi | samples_[s - 1]);
            lo = static_cast<T>(lo & samples_[s - 1]);
            continue;
          }
        }
        hi = std::max(hi, samples_[s - 1]);
        lo = std::min(lo, samples_[s - 1]);
      }
      pairs.push_back(hi);
      pairs.push_back(lo);
    }
    if (pairs.empty()) return S_OK;
    // The first dimension varies fastest in a SAFEARRAY, so two by n matches the flat order
    // maximum, minimum, maximum, minimum of the vector copied in.
    SAFEARRAYBOUND bounds[2] = {{2, 0}, {static_cast<ULONG>(pairs.size() / 2), 0}};
    SAFEARRAY* array = SafeArrayCreate(VarTypeOf<T>(), 2, bounds);
    std::memcpy(array->pvData, pairs.data(), pairs.size() * sizeof(T));
    out->vt = VT_ARRAY | VarTypeOf<T>();
    out->parray = array;
    return S_OK;
  }
  // Time is taken as the sample number, cut to a whole number: 3.7 gives 3.
  int64_t SampleIndexAtTime(double time) override { return static_cast<int64_t>(time); }
  HRESULT BestReductionFactor(int32_t*) override { return S_OK; }
  bool GetSampleCount(int64_t* count) override {
    *count = static_cast<int64_t>(samples_.size());
    return true;
  }
  // Picks the largest stored step that doesn't exceed the request. With steps 4 and 16, a request
  // of 10 returns 4 and level 1. Without a match it returns 1, the raw samples, and level -1.
  // `level` may be null.
  int32_t GetStoredReduction(int32_t request, int32_t* level) override {
    int32_t best = 1, index = -1;
    for (size_t i = 0; i < levels.size(); ++i)
      if (levels[i].step <= request && levels[i].step > best) {
        best = levels[i].step;
        index = static_cast<int32_t>(i) + 1;
      }
    if (level) *level = index;
    return best;
  }
  // Levels are numbered from 1 as GetStoredReduction reports them; the number is not checked, so
  // -1 must not get here.
  void GetParameterInfo(int32_t level, int32_t* firstRecordCount, uint32_t* layout) override {
    *firstRecordCount = levels[level - 1].firstCount;
    *layout = levels[level - 1].layout;
  }
  HRESULT ReadParameter(int32_t level, int32_t recordBytes, int64_t firstRecord, int32_t recordCount,
                        VARIANT* out) override {
    VariantInit(out);
    const std::vector<std::byte>& bytes = levels[level - 1].records;
    // Records are numbered from 0 here, unlike samples and levels.
    const size_t from = static_cast<size_t>(firstRecord) * recordBytes;
    if (from >= bytes.size()) return S_OK;
    // Clips to the stored bytes: with three records of 4 bytes, a read of 5 from record 1 starts
    // at byte 4 and gives the 8 that remain. A start past the end gives S_OK and no data.
    const size_t n = std::min(bytes.size() - from, static_cast<size_t>(recordCount) * recordBytes);
    SAFEARRAY* array = SafeArrayCreateVector(VT_I1, 0, static_cast<ULONG>(n));
    std::memcpy(array->pvData, bytes.data() + from, n);
    out->vt = VT_ARRAY | VT_I1;
    out->parray = array;
    return S_OK;
  }
  double GetGateTime() override { return gateTime; }
  int32_t GetPulseTimeout() override { return pulseTimeout; }
  int32_t GetHoldTimeout() override { return holdTimeout; }
  int32_t GetChannelType() override { return channelType; }
  uint32_t GetSampleFormat() override { return sampleFormat; }
  bool IsEventReader() override { return eventReader; }
  const CDataSampleProcessor& GetSampleProcessor() override {
    // Chosen at each call, so setting eventReader also switches the processor that is handed out.
    if (eventReader) return CDataEventSampleProcessor::Instance();
    return CDataSampleProcessor::Instance();
  }

  // Takes and empties the log in one step under the lock, so the next check sees just the calls
  // made after this one.
  std::vector<ReadCall> TakeCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(calls, {});
  }

  // Read without the lock, so tests should fill it, like the settings below, before any concurrent
  // reads.
  std::vector<StoredLevel> levels;
  std::vector<ReadCall> calls;
  bool logCalls = true;
  int failAtCall = -1;  // the 0-based ReadData call that fails with E_FAIL
  bool eventReader = false;
  double gateTime = std::numeric_limits<double>::quiet_NaN();
  int32_t pulseTimeout = 0;
  int32_t holdTimeout = -1;
  int32_t channelType = -1;
  uint32_t sampleFormat = kNoSampleFormat;

 private:
  // The stored records as (maximum, minimum) pairs.
  HRESULT ReadStoredPairs(int64_t first, int32_t count, int32_t step, int64_t last, IDataSegment* owner,
                          VARIANT* out) {
    uint32_t layout = 0;
    VARIANT bytes;
    VariantInit(&bytes);
    HRESULT hr = ReadReducedSamples(first, count, step, last, owner, &layout, &bytes);
    // On failure or without data the result stays empty, as ReadData has already initialised it.
    if (FAILED(hr) || bytes.vt == VT_EMPTY) return hr;
    // The record size sits in the upper half of the code: 0x80001 >> 16 = 8. The bytes form a
    // one-dimensional array, so its length divided by this is the number of records.
    const size_t recordBytes = layout >> 16;
    const size_t n = bytes.parray->rgsabound[0].cElements / recordBytes;
    std::vector<T> pairs;
    const auto* data = static_cast<const std::byte*>(bytes.parray->pvData);
    for (size_t k = 0; k < n; ++k) {
      const std::byte* record = data + k * recordBytes;
      // The tag supplies just its type. Records hold the minimum first and pairs the maximum
      // first, so the two change places. memcpy is used because a record in a byte array need not
      // be aligned for its type.
      auto take = [&](auto tag, size_t maxOffset) {
        decltype(tag) lo, hi;
        std::memcpy(&lo, record, sizeof lo);
        std::memcpy(&hi, record + maxOffset, sizeof hi);
        pairs.push_back(static_cast<T>(hi));
        pairs.push_back(static_cast<T>(lo));
      };
      switch (layout) {
        // The offset of the maximum equals the size of the minimum before it.
        case kLayoutInt16MinMax: take(int16_t{}, 2); break;
        case kLayoutInt32MinMax: take(int32_t{}, 4); break;
        case kLayoutInt64MinMax: take(int64_t{}, 8); break;
        // Four doubles: the minimum and maximum are taken, and the sum and squares behind them are
        // passed over.
        default: take(double{}, 8); break;
      }
    }
    // Freed after the loop, since the records are read straight from this array.
    VariantClear(&bytes);
    if (pairs.empty()) return S_OK;
    SAFEARRAYBOUND bounds[2] = {{2, 0}, {static_cast<ULONG>(n), 0}};
    SAFEARRAY* array = SafeArrayCreate(VarTypeOf<T>(), 2, bounds);
    std::memcpy(array->pvData, pairs.data(), pairs.size() * sizeof(T));
    out->vt = VT_ARRAY | VarTypeOf<T>();
    out->parray = array;
    return S_OK;
  }

  std::vector<T> samples_;
  std::mutex mutex_;
  // Guarded by mutex_, as is the log.
  int callCount_ = 0;
};

// A new reader held by its smart pointer.
template <class T>
CRefCountedPtr<MemoryReader<T>> MakeReader(std::vector<T> samples) {
  return CRefCountedPtr<MemoryReader<T>>(new CRefCountedObjectImpl<MemoryReader<T>>(std::move(samples)));
}

// The values of an array VARIANT of element type E.
template <class E>
std::vector<E> ValuesOf(const VARIANT& value) {
  // Anything that isn't an array gives an empty vector, so the comparison in the test fails
  // without a null access.
  if ((value.vt & VT_ARRAY) == 0 || value.parray == nullptr) return {};
  size_t n = 1;
  // Flattens all dimensions in memory order: a 2 by 3 array of pairs gives six values. E must
  // match the array's element type, which is not checked.
  for (USHORT i = 0; i < value.parray->cDims; ++i) n *= value.parray->rgsabound[i].cElements;
  const E* data = static_cast<const E*>(value.parray->pvData);
  return std::vector<E>(data, data + n);
}

// Owns a VARIANT for a test.
struct TestVariant : VARIANT {
  // Starts as VT_EMPTY, so the clear in the destructor is valid even when no read filled it.
  // Copying is deleted because two owners would free the same array.
  TestVariant() { VariantInit(this); }
  ~TestVariant() { VariantClear(this); }
  TestVariant(const TestVariant&) = delete;
  TestVariant& operator=(const TestVariant&) = delete;
};

}  // namespace sorv::model::test
