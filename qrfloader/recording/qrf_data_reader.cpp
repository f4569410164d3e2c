// The sample reader of a QRF channel in one sweep.
#include "qrf_data_reader.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "ErrorCodes.h"
#include "QRFLoader.h"
#include "jss_access.h"
#include "model/reader_arrays.h"
#include "model/recorder_sweeps.h"
#include "model/sample_chunk.h"
#include "runtime/critical_section_guard.h"
#include "runtime/error_reporting.h"

namespace sorv::qrf {

using model::CRefCountedPtr;
using model::detail::AddSaturated;
using model::detail::ArrayAccess;
using model::detail::ArrayHolder;
using model::detail::MulSaturated;
using runtime::CriticalSectionGuard;

namespace {

// The most elements of the parameter storage looked at for levels.
constexpr int32_t kMaxLevelElements = 1024;
// Level records read at a time.
constexpr int64_t kRecordsPerRead = 10000;

int64_t FloorMod(int64_t a, int64_t b) {
  const int64_t r = a % b;
  return r < 0 ? r + b : r;
}

// The absolute number of the sample at time t on the grid of interval
// (round(t / interval)); 0 when that is no usable number.
int64_t AbsoluteSample(double t, double interval) {
  const double r = std::nearbyint(t / interval);
  if (!std::isfinite(r) || std::fabs(r) > 4e18) return 0;
  return static_cast<int64_t>(r);
}

// One value cast to an element type: integers rounded and held in range
// (NaN as 0).
template <class T>
T ToElement(double value) {
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(value);
  } else {
    if (std::isnan(value)) return 0;
    const double r = std::nearbyint(value);
    if (r <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    if (r >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    return static_cast<T>(r);
  }
}

void StorePair(VARTYPE vt, void* data, int64_t index, double maximum, double minimum) {
  auto store = [&](auto tag) {
    using T = decltype(tag);
    T* values = static_cast<T*>(data);
    values[2 * index] = ToElement<T>(maximum);
    values[2 * index + 1] = ToElement<T>(minimum);
  };
  if (vt == VT_R4)
    store(float{});
  else if (vt == VT_I4)
    store(int32_t{});
  else
    store(int16_t{});
}

// The value at index i of an array of samples as a double.
bool ValueAt(VARTYPE vt, const void* data, size_t i, double* value) {
  switch (vt) {
    case VT_I2: *value = static_cast<const int16_t*>(data)[i]; return true;
    case VT_I4: *value = static_cast<const int32_t*>(data)[i]; return true;
    case VT_R4: *value = static_cast<const float*>(data)[i]; return true;
    case VT_R8: *value = static_cast<const double*>(data)[i]; return true;
    default: return false;
  }
}

}  // namespace

CRefCountedPtr<CQRFDataReader> CQRFDataReader::Create(IJssStream* stream, IJssStorage* parameters, const Sweep& sweep,
                                                      int32_t channelId, bool continuous, HRESULT* hr) {
  CRefCountedPtr<CQRFDataReader> reader;
  StreamFacts facts;
  std::u16string name;
  *hr = ReadStreamFacts(stream, &facts, &name);
  if (FAILED(*hr)) return reader;
  *hr = ATL::ComGuard([&] {
    reader = new model::CRefCountedObjectImpl<CQRFDataReader>();
    CQRFDataReader& r = *reader.get();
    r.stream_.Bind(stream);
    r.format_ = DecodeSampleFormat(SampleFormatWord(facts.properties));
    r.samples_ = SamplesInStream(r.format_, facts.size, facts.discarded);
    r.discarded_ = facts.discarded;
    r.sweep_ = sweep;
    r.sweep_.firstSampleOffset = std::max<int64_t>(0, sweep.firstSampleOffset);
    r.sweep_.count = std::clamp<int64_t>(sweep.count, 0, std::max<int64_t>(0, r.samples_.available - r.sweep_.firstSampleOffset));
    r.skip_ = continuous ? 0 : r.sweep_.firstSampleOffset;
    r.streamBase_ = AbsoluteSample(sweep.start, sweep.interval) - r.sweep_.firstSampleOffset;
    r.channelId_ = channelId;
    r.continuous_ = continuous;
    INT elements = 0;
    if (parameters == nullptr || FAILED(parameters->GetElementCount(&elements))) elements = 0;
    for (INT i = 1; i <= std::min<INT>(elements, kMaxLevelElements); ++i) {
      ATL::Bstr element;
      INT flags = 0;
      LONGLONG size = 0, discarded = 0;
      if (FAILED(parameters->GetElementInfo(i, &element, &flags, &size, &discarded))) continue;
      if ((flags & jssType_Storage) == 0 || element.IsEmpty()) continue;
      ATL::ComPtr<IJssStream> levelStream = OpenChildStream(OpenChildStorage(parameters, element), name.c_str());
      StreamFacts levelFacts;
      if (!levelStream || FAILED(ReadStreamFacts(levelStream, &levelFacts))) continue;
      const std::optional<LevelFormat> format = DecodeLevel(levelFacts.identifier, levelFacts.properties);
      if (!format) continue;
      // A level shorter than the data stream is damaged: the reads use
      // finer data instead of stopping where it ends.
      const int64_t records = levelFacts.Payload() / format->recordBytes;
      const int64_t f = format->factor;
      const int64_t q = r.FirstRecordSamples(f);
      const int64_t m = r.samples_.available;
      const int64_t needed = m <= 0 ? 0 : (m <= q ? 1 : (m - q - 1) / f + 2);
      if (records < needed) continue;
      r.levels_.push_back({model::StreamBytes(levelStream), *format, levelFacts.discarded, records});
    }
  });
  if (FAILED(*hr)) reader.Release();
  return reader;
}

HRESULT CQRFDataReader::Fail(HRESULT hr) const {
  return runtime::ReportErrorInfo(hr, CLSID_CQRFRecordingLoader, IID_IDataSegment);
}

// ---- Levels ------------------------------------------------------------------------

const CQRFDataReader::Level* CQRFDataReader::SelectLevel(int32_t reduction, int32_t* number) const {
  *number = 0;
  if (format_.word != kFloatFormat) return nullptr;
  const Level* best = nullptr;
  for (size_t i = 0; i < levels_.size(); ++i) {
    const Level& level = levels_[i];
    if (level.format.factor <= reduction && (best == nullptr || level.format.factor > best->format.factor)) {
      best = &level;
      *number = static_cast<int32_t>(i + 1);
    }
  }
  return best;
}

int64_t CQRFDataReader::FirstRecordSamples(int64_t f) const {
  const int64_t into = FloorMod(streamBase_, f);
  return into == 0 ? f : f - into;
}

int32_t CQRFDataReader::GetStoredReduction(int32_t request, int32_t* level) {
  CriticalSectionGuard guard(ReaderLock());
  int32_t number = 0;
  const Level* found = SelectLevel(request, &number);
  if (level) *level = found ? number : -1;
  return found ? found->format.factor : request;
}

void CQRFDataReader::GetParameterInfo(int32_t level, int32_t* firstRecordCount, uint32_t* layout) {
  if (firstRecordCount) *firstRecordCount = 0;
  if (layout) *layout = 0;
  if (level < 1 || level > static_cast<int32_t>(levels_.size())) return;
  const LevelFormat& format = levels_[static_cast<size_t>(level - 1)].format;
  const int64_t f = format.factor;
  const int64_t q = FirstRecordSamples(f);
  // The record that holds reader sample 1 (stream sample 1 + skip) ends at
  // stream sample q + r f.
  const int64_t m = 1 + skip_;
  const int64_t r = m <= q ? 0 : (m - q - 1) / f + 1;
  if (firstRecordCount) *firstRecordCount = static_cast<int32_t>(q + r * f - skip_);
  if (layout) *layout = format.format;
}

HRESULT CQRFDataReader::BestReductionFactor(int32_t* reduction) {
  if (reduction == nullptr) return Fail(ArgumentError_InvalidPosition);
  if (*reduction < 1) return S_OK;
  CriticalSectionGuard guard(ReaderLock());
  int32_t number = 0;
  const Level* level = SelectLevel(*reduction, &number);
  if (level) *reduction -= *reduction % level->format.factor;
  return S_OK;
}

// ---- Times and counts ---------------------------------------------------------------

int64_t CQRFDataReader::SampleIndexAtTime(double time) {
  const double r = (time - sweep_.start) / sweep_.interval + 0.0001;
  if (!std::isfinite(r) || std::fabs(r) > 4e18) return model::kNoSample;
  const int64_t index = static_cast<int64_t>(std::trunc(r));
  return continuous_ ? AddSaturated(index, sweep_.firstSampleOffset) : index;
}

bool CQRFDataReader::GetSampleCount(int64_t* count) {
  *count = sweep_.count + (continuous_ ? sweep_.firstSampleOffset : 0);
  return true;
}

HRESULT CQRFDataReader::MathCalculations(int64_t first, int32_t resultCount, int32_t reduction, int64_t last,
                                         IDataSegment* owner, VARIANT* min, VARIANT* max, VARIANT* sum,
                                         VARIANT* sumOfSquares) {
  if (resultCount == 0)
    return DataReaderBase::MathCalculations(first, resultCount, reduction, last, owner, min, max, sum, sumOfSquares);
  for (VARIANT* value : {min, max, sum, sumOfSquares})
    if (value) VariantInit(value);
  return S_OK;
}

// ---- Reads ------------------------------------------------------------------------------

HRESULT CQRFDataReader::ReadData(DataSourceResultType, int64_t first, int32_t count, int32_t reduction, int64_t last,
                                 IDataSegment* owner, VARIANT* out) {
  if (out == nullptr) return E_POINTER;
  VariantInit(out);
  if (first < 1 || reduction < 1 || count < 0) return Fail(E_INVALIDARG);
  if (count == 0) return S_OK;
  CriticalSectionGuard guard(ReaderLock());
  if (!format_.readable) return Fail(RecordingError_SampleTypeNotReadable);
  int32_t number = 0;
  const Level* level = SelectLevel(reduction, &number);
  int32_t f = level ? level->format.factor : 1;
  if (f == reduction) return reduction == 1 ? RawRead(first, count, last, out) : MinMaxRead(*level, first, count, last, owner, out);
  if (reduction % f != 0) f = 1;
  return ReadSamples(first, count, reduction / f, f, last, owner, out);
}

HRESULT CQRFDataReader::ReadChunk(DataSourceResultType type, int64_t first, int32_t count, int32_t reduction,
                                  int64_t last, IDataSegment* owner, model::SampleChunk& chunk) {
  if (reduction != 1 || first < 1 || count < 0)
    return DataReaderBase::ReadChunk(type, first, count, reduction, last, owner, chunk);
  chunk.Clear();
  CriticalSectionGuard guard(ReaderLock());
  if (!format_.readable) return Fail(RecordingError_SampleTypeNotReadable);
  const int64_t n = RawLimit(first, count, last);
  if (n <= 0) return S_OK;
  return ATL::ComGuard([&] {
    void* target = chunk.Storage(static_cast<size_t>(n) * 4);
    int64_t got = 0;
    const HRESULT hr = ReadRaw(first, n, target, &got);
    if (got > 0) chunk.SetStored(format_.IsPacked() ? VT_I4 : VT_R4, static_cast<size_t>(got), false);
    return got > 0 ? S_OK : hr;
  });
}

int64_t CQRFDataReader::RawLimit(int64_t first, int64_t n, int64_t last) const {
  const int64_t m = AddSaturated(first, skip_);
  if (last < first || m > samples_.available) return 0;
  return std::min({n, last - first + 1, samples_.available - m + 1});
}

HRESULT CQRFDataReader::ReadRaw(int64_t first, int64_t n, void* target, int64_t* got) {
  *got = 0;
  const int64_t m = first + skip_;
  if (!format_.IsPacked()) {
    int64_t read = 0;
    const HRESULT hr = stream_.ReadAt(discarded_ + (m - 1) * 4, target, n * 4, &read);
    *got = read / 4;
    return hr;
  }
  const int64_t bits = format_.bits;
  const int64_t position = (samples_.first + m - 1) * bits;
  const int64_t firstWord = position / 32;
  const int64_t lastWord = (position + n * bits - 1) / 32;
  std::vector<uint8_t> bytes(static_cast<size_t>(lastWord - firstWord + 1) * 4);
  int64_t read = 0;
  const HRESULT hr = stream_.ReadAt(firstWord * 4, bytes.data(), static_cast<int64_t>(bytes.size()), &read);
  const int64_t words = read / 4;
  const int32_t startBit = static_cast<int32_t>(position % 32);
  const int64_t whole = std::clamp<int64_t>((words * 32 - startBit) / bits, 0, n);
  std::vector<uint32_t> values(static_cast<size_t>(words));
  for (int64_t i = 0; i < words; ++i) values[static_cast<size_t>(i)] = UInt32At(bytes.data() + 4 * i);
  UnpackBits(values.data(), values.size(), format_.bits, whole, startBit, static_cast<int32_t*>(target));
  *got = whole;
  return hr;
}

HRESULT CQRFDataReader::RawRead(int64_t first, int32_t count, int64_t last, VARIANT* out) {
  const int64_t n = RawLimit(first, count, last);
  if (n <= 0) return S_OK;
  const VARTYPE vt = format_.IsPacked() ? VT_I4 : VT_R4;
  ArrayHolder result(SafeArrayCreateVector(vt, 0, static_cast<ULONG>(n)));
  if (result.get() == nullptr) return Fail(E_OUTOFMEMORY);
  int64_t got = 0;
  HRESULT hr;
  {
    ArrayAccess data(result.get());
    if (data.data() == nullptr) return Fail(E_UNEXPECTED);
    hr = ReadRaw(first, n, data.data(), &got);
  }
  if (got <= 0) return FAILED(hr) ? Fail(hr) : S_OK;
  if (got < n && FAILED(model::detail::ShrinkItems(result.get(), static_cast<uint32_t>(got)))) return Fail(E_OUTOFMEMORY);
  out->vt = static_cast<VARTYPE>(VT_ARRAY | vt);
  out->parray = result.release();
  return S_OK;
}

bool CQRFDataReader::PairFromFinerData(int64_t first, int64_t n, int64_t last, IDataSegment* owner, double* maximum,
                                       double* minimum) {
  if (n < 1 || n > INT32_MAX) return false;
  VARIANT values;
  VariantInit(&values);
  const HRESULT hr = ReadData(DataSourceResultType_Original, first, 1, static_cast<int32_t>(n), last, owner, &values);
  bool found = false;
  const VARTYPE vt = model::detail::ArrayTypeOf(values);
  if (SUCCEEDED(hr) && vt != VT_EMPTY) {
    ArrayAccess data(values.parray);
    const size_t elements = model::detail::ElementCount(values.parray);
    const bool pairs = values.parray->cDims == 2;
    if (data.data() && elements >= 1) {
      found = ValueAt(vt, data.data(), 0, maximum) && ValueAt(vt, data.data(), pairs && elements >= 2 ? 1 : 0, minimum);
    }
  }
  VariantClear(&values);
  return found;
}

HRESULT CQRFDataReader::MinMaxRead(const Level& level, int64_t first, int32_t count, int64_t last, IDataSegment* owner,
                                   VARIANT* out) {
  const int64_t f = level.format.factor;
  const int64_t q = FirstRecordSamples(f);
  // Stream sample numbers from here on.
  const int64_t m = AddSaturated(first, skip_);
  const int64_t mLast = std::min(AddSaturated(last, skip_), samples_.available);
  if (count <= 0 || mLast < m) return S_OK;
  auto recordOf = [&](int64_t s) { return s <= q ? 0 : (s - q - 1) / f + 1; };
  auto recordStart = [&](int64_t r) { return r == 0 ? 1 : q + (r - 1) * f + 1; };
  auto recordEnd = [&](int64_t r) { return q + r * f; };
  // No more pairs than records meet the range.
  const int64_t bound = std::min<int64_t>(count, recordOf(mLast) - recordOf(m) + 1);
  const VARTYPE vt = level.format.elementType;
  ArrayHolder result(model::detail::CreatePairs(vt, static_cast<uint32_t>(bound)));
  if (result.get() == nullptr) return Fail(E_OUTOFMEMORY);
  int64_t produced = 0;
  HRESULT failure = S_OK;
  {
    ArrayAccess data(result.get());
    if (data.data() == nullptr) return Fail(E_UNEXPECTED);
    double maximum = 0, minimum = 0;
    // A pair from finer data of stream samples a..b; false when none came.
    auto finer = [&](int64_t a, int64_t b) {
      if (!PairFromFinerData(a - skip_, b - a + 1, last, owner, &maximum, &minimum)) return false;
      StorePair(vt, data.data(), produced++, maximum, minimum);
      return true;
    };
    int64_t r = recordOf(m);
    bool more = true;
    // A start inside a record (or in a partial first record): its first
    // pair from the samples up to the record's end.
    if (m != recordStart(r) || (r == 0 && q < f)) {
      more = finer(m, std::min(recordEnd(r), mLast));
      ++r;
    }
    // Whole records, as stored (minimum first), handed out maximum first.
    if (more && produced < bound && recordEnd(r) <= mLast) {
      const int64_t lastRecord = recordOf(mLast);
      const int64_t whole = lastRecord - r + (recordEnd(lastRecord) == mLast ? 1 : 0);
      int64_t left = std::min({bound - produced, whole, std::max<int64_t>(0, level.records - r)});
      more = left == whole;  // a level that ends early ends the read there
      const int64_t size = level.format.recordBytes;
      std::vector<uint8_t> buffer(static_cast<size_t>(std::min(left, kRecordsPerRead) * size));
      while (left > 0) {
        const int64_t ask = std::min(left, kRecordsPerRead);
        int64_t read = 0;
        failure = level.stream.ReadAt(level.discarded + r * size, buffer.data(), ask * size, &read);
        const int64_t got = read / size;
        for (int64_t k = 0; k < got; ++k) {
          DecodeLevelRecord(level.format, buffer.data() + k * size, &minimum, &maximum);
          StorePair(vt, data.data(), produced++, maximum, minimum);
        }
        r += got;
        left -= got;
        if (got < ask) {
          more = false;
          break;
        }
      }
    }
    // A record that ends after `last`: its part up to `last` from finer data.
    if (more && produced < bound && recordStart(r) <= mLast && recordEnd(r) > mLast) finer(recordStart(r), mLast);
  }
  if (produced == 0) return FAILED(failure) ? Fail(failure) : S_OK;
  if (produced < bound && FAILED(model::detail::ShrinkItems(result.get(), static_cast<uint32_t>(produced))))
    return Fail(E_OUTOFMEMORY);
  out->vt = static_cast<VARTYPE>(VT_ARRAY | vt);
  out->parray = result.release();
  return S_OK;
}

}  // namespace sorv::qrf
