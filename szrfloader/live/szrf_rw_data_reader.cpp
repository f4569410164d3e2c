// The live readers: samples, pre-reduced streams and timestamped records of
// the writer's data items.
#include "szrfloader/live/szrf_rw_data_reader.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ErrorCodes.h"
#include "model/sample_processor.h"
#include "model/xml_helpers.h"
#include "platform/oleauto.h"
#include "runtime/critical_section_guard.h"
#include "runtime/diagnostics.h"
#include "szrfloader/live/writer_values.h"
#include "szrfloader/szrf_timer_counter_reader.h"

namespace sorv::szrf {

using ATL::ComPtr;
using runtime::CriticalSectionGuard;

namespace {

// The most pre-reduced streams of one item that are looked at.
constexpr LONG kMaxWriterStreams = 64;
// The smallest timestamped record: a time and one value.
constexpr uint32_t kMinRecordBytes = 16;

// A query whose E_NOINTERFACE means "absent": S_OK with *out null then.
template <class I>
HRESULT QueryOptional(IUnknown* object, REFIID iid, ComPtr<I>& out) {
  out = nullptr;
  if (object == nullptr) return S_OK;
  const HRESULT hr = object->QueryInterface(iid, reinterpret_cast<void**>(&out));
  if (hr == E_NOINTERFACE) {
    out = nullptr;
    return S_OK;
  }
  return hr;
}

}  // namespace

// ---- SZRFRWDataReaderParams ------------------------------------------------------

SZRFRWDataReaderParams::SZRFRWDataReaderParams(int32_t channel, IRWReducedData* stream, uint32_t reducedFormat)
    : channel_(channel), stream_(stream) {
  // Without a stream nothing is asked, and Usable() then answers false on its first test.
  if (!stream_) return;
  LONG f = 0;
  stream_->GetFactor(&f);
  factor = f;
  if (factor == 0) return;
  // The caller's format word wins; the stream is asked for its own type only when that word is 0.
  LONG layoutWord = static_cast<LONG>(reducedFormat);
  if (layoutWord == 0) stream_->GetDataType(&layoutWord);
  layout = static_cast<uint32_t>(layoutWord);
  LONG alignment = 0;
  stream_->GetAlignment(&alignment);
  // The first group may be shorter than the others. With factor 10, an alignment of 4 gives a
  // first group of 4, and an alignment of 0 a full one of 10.
  firstRecordCount = alignment != 0 ? alignment : factor;
}

bool SZRFRWDataReaderParams::Usable() const {
  // No group can be larger than the factor, so factor 10 with a first group of 12 is refused.
  return stream_ && factor >= 2 && factor != kUnusedFactor && firstRecordCount >= 1 && firstRecordCount <= factor &&
         ReducedLayoutReadable(layout);
}

HRESULT SZRFRWDataReaderParams::Read(int64_t offset, int64_t bytes, VARIANT* out) {
  return ReadWriterBytes(stream_.Get(), channel_, offset, bytes, 0, out);
}

// ---- SZRFRWDataReader -------------------------------------------------------------

HRESULT SZRFRWDataReader::Create(IRWData* data, int32_t channel, double timeOffset, bool event,
                                 model::CRefCountedPtr<model::DataReaderBase>* reader) {
  *reader = nullptr;
  if (data == nullptr) return E_POINTER;
  SZRFRWDataReader* made = nullptr;
  if (event)
    made = new (std::nothrow) model::CRefCountedObjectImpl<SZRFRWEventDataReader>(data, channel, timeOffset);
  else
    made = new (std::nothrow) model::CRefCountedObjectImpl<SZRFRWDataReader>(data, channel, timeOffset);
  if (made == nullptr) return E_OUTOFMEMORY;
  model::CRefCountedPtr<model::DataReaderBase> held(made);
  // Init runs while held has the object, so a failing Init leaves the caller with the null set
  // above and not with a half-filled reader.
  const HRESULT hr = made->Init();
  if (FAILED(hr)) return hr;
  *reader = held;
  return S_OK;
}

SZRFRWDataReader::SZRFRWDataReader(IRWData* data, int32_t channel, double timeOffset)
    : SZRFDataReaderBase(nullptr), data_(data), channel_(channel), timeOffset_(timeOffset) {}

// Must run before the first read: it fills the format, the timing and the discarded count on which
// the index checks and time lookups rest.
HRESULT SZRFRWDataReader::Init() {
  if (!data_) return E_POINTER;
  ComPtr<IRWDataInfo> info;
  const HRESULT hr = QueryOptional(data_.Get(), IID_IRWDataInfo, info);
  if (FAILED(hr)) return hr;
  LONG format = 0, reduced = 0;
  if (info) info->GetDataType(channel_, &format, &reduced);
  if (format == 0) data_->GetDataType(&format);
  format_ = static_cast<uint32_t>(format);
  double start = 0, interval = 0;
  data_->GetTiming(&start, &interval, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  LONGLONG discarded = 0;
  data_->GetDiscardedCount(&discarded);
  SetDiscardedCount(discarded);
  interval_ = interval;
  start_ = start + timeOffset_;
  // Sample numbers count the discarded samples too, so start_ must be the time of sample 1 and not
  // of the first held one. A start of 5.0 with interval 0.1 and 20 discarded samples gives 3.0.
  if (GetDiscardedCount() > 0) start_ -= static_cast<double>(GetDiscardedCount()) * interval;
  return S_OK;
}

// Asks the writer anew on each call, because the item can grow. Discarded samples are not
// included, and a negative answer becomes 0.
int64_t SZRFRWDataReader::WriterCount() {
  LONGLONG n = 0;
  if (data_) data_->GetTiming(nullptr, nullptr, &n, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  return n > 0 ? n : 0;
}

int64_t SZRFRWDataReader::SampleIndexAtTime(double time) { return SampleIndexOf(time, start_, interval_); }

bool SZRFRWDataReader::GetSampleCount(int64_t* count) {
  // 100 held and 20 discarded samples give 120, of which 21 to 120 can be read. The limit is
  // tested by subtraction because n + d itself could overflow.
  const int64_t n = WriterCount(), d = GetDiscardedCount();
  *count = n > INT64_MAX - d ? INT64_MAX : n + d;
  return true;
}

// Can be called again while the writer adds streams: examined_ remembers the numbers already
// handled, so a stream is appended once at most. Numbers start at 1 and stop at the cap.
void SZRFRWDataReader::ListReducedStreams() {
  if (!data_) return;
  CriticalSectionGuard guard(ReaderLock());
  LONG k = 0;
  data_->GetReducedDataCount(&k);
  k = std::min(k, kMaxWriterStreams);
  ComPtr<IRWDataInfo> info;
  bool infoAsked = false;
  for (LONG i = 1; i <= k; ++i) {
    if (examined_.count(i)) continue;
    ComPtr<IRWReducedData> stream;
    data_->GetReducedData(i, &stream);
    if (!stream) continue;  // not there yet: asked again next time
    // Marked before the checks below, so a stream that is turned down is not examined again and
    // its message appears once.
    examined_.insert(i);
    if (!infoAsked) {
      infoAsked = true;
      // A failing query leaves the streams' own format words.
      if (FAILED(QueryOptional(data_.Get(), IID_IRWDataInfo, info))) info = nullptr;
    }
    LONG format = 0, reduced = 0;
    if (info) info->GetDataType(channel_, &format, &reduced);
    auto params = std::make_unique<SZRFRWDataReaderParams>(channel_, stream.Get(), static_cast<uint32_t>(reduced));
    if (params->factor == 0) continue;
    if (!params->Usable()) {
      SORV_ASSERT_MESSAGE(runtime::kAssertInput,
                          "Writer pre-reduced stream %d left out (factor %d, layout 0x%X, first group %d)",
                          static_cast<int>(i), params->factor, params->layout, params->firstRecordCount);
      continue;
    }
    AppendReducedStream(std::move(params));
  }
}

// Takes one of three ways: stored pairs when a stream has just the asked reduction, plain samples
// when no reduction is asked, and otherwise ReadSamples, which reduces from a stored stream or
// from the samples.
HRESULT SZRFRWDataReader::ReadData(DataSourceResultType type, int64_t first, int32_t count, int32_t reduction,
                                   int64_t last, IDataSegment* owner, VARIANT* out) {
  if (out == nullptr) return E_POINTER;
  VariantInit(out);
  if (!data_) return E_POINTER;
  CriticalSectionGuard guard(ReaderLock());
  const int64_t n = WriterCount(), d = GetDiscardedCount();
  // first counts from 1 over discarded and held samples. With 20 discarded and 100 held, 21 to 120
  // are accepted, while 20 and 121 are refused.
  if (first <= d || first - d > n) return E_INVALIDARG;
  // A reduction below 1 counts as 1, and a group is not made wider than the range: first 1, last
  // 30 and reduction 100 give 30.
  int64_t m = std::max(reduction, 1);
  if (last >= first) m = std::min<int64_t>(m, last - first + 1);
  const auto asked = static_cast<int32_t>(m);
  int32_t g = GetStoredReduction(asked, nullptr);
  if (g == asked) {
    if (RawTypeOfFormat(format_) == VT_EMPTY && format_ != kSampleFreq64) {
      SORV_ASSERT_MESSAGE(runtime::kAssertInternal, "Live samples of format 0x%X cannot be read", format_);
      return RecordingError_SampleTypeNotReadable;
    }
    if (g > 1) return ReadStoredPairs(first, count, g, last, owner, out);
    int64_t k = count;
    // Keeps the read inside last: first 95, count 20 and last 100 give k = 6. A last before first
    // ends in S_OK with an empty answer.
    if (last < first + k - 1) k = last - first + 1;
    if (k <= 0) return S_OK;
    return ReadRaw(type, first, static_cast<int32_t>(k), out);
  }
  // A stored factor helps only if it divides the request. Asked 100 with g 10 combines 10 stored
  // groups per result; asked 25 with g 10 has to start from the samples.
  if (asked % g != 0) g = 1;
  HRESULT hr = ReadSamples(first, count, asked / g, g, last, owner, out);
  // If the stored stream fails or yields nothing, the same request is repeated on the samples.
  // What the first try left in out is freed before that.
  if (g != 1 && (FAILED(hr) || out->vt == VT_EMPTY)) {
    VariantClear(out);
    hr = ReadSamples(first, count, asked, 1, last, owner, out);
  }
  return hr;
}

// Reports two outcomes: the return value says whether the format can be read at all, and *writer
// holds the code of the writer's own read. *data is set from the writer's answer, so callers keep
// that VARIANT alive until they have copied the bytes.
HRESULT SZRFRWDataReader::FetchRaw(int64_t first, int32_t count, VARIANT* answer, const void** data,
                                   int64_t* samples, HRESULT* writer) {
  *data = nullptr;
  *samples = 0;
  *writer = S_OK;
  const VARTYPE raw = RawTypeOfFormat(format_);
  const int64_t b = format_ >> 16;
  if (raw == VT_EMPTY || b <= 0) return RecordingError_SampleTypeNotReadable;
  // The division keeps (first - 1) * b below from overflowing. Such a position, like an empty
  // count, yields S_OK and no samples.
  if (first < 1 || count <= 0 || first - 1 > INT64_MAX / b) return S_OK;
  // Doubles take 8 bytes whatever the stored size, so the bytes asked also
  // bound the widened result.
  const int64_t asked = std::min<int64_t>(count, INT32_MAX / 8) * b;
  *writer = data_->ReadData(channel_, (first - 1) * b, static_cast<LONG>(asked), answer);
  *samples = WriterBytesOf(answer, asked, data) / b;
  return S_OK;
}

HRESULT SZRFRWDataReader::ReadRaw(DataSourceResultType, int64_t first, int32_t count, VARIANT* out) {
  VariantInit(out);
  if (!data_) return E_POINTER;
  // ReadData already holds this lock when it calls here, which works because a thread may enter a
  // critical section it owns again.
  CriticalSectionGuard guard(ReaderLock());
  ATL::Variant got;
  const void* data = nullptr;
  int64_t k = 0;
  HRESULT writer = S_OK;
  const HRESULT hr = FetchRaw(first, count, &got, &data, &k, &writer);
  if (FAILED(hr)) return hr;
  // k is what the writer delivered, which can be less than count. With nothing delivered, out
  // stays empty and the writer's code is the answer.
  if (k <= 0) return writer;
  const VARTYPE raw = RawTypeOfFormat(format_);
  const VARTYPE result = raw == VT_R4 ? static_cast<VARTYPE>(VT_R8) : raw;
  // The array is sized for the result type: 1000 floats get 8000 bytes, of which the copy fills
  // the first 4000. WidenFloatsInPlace then turns them into doubles within the same memory.
  SAFEARRAY* array = SafeArrayCreateVector(result, 0, static_cast<ULONG>(k));
  if (array == nullptr) return E_OUTOFMEMORY;
  std::memcpy(array->pvData, data, static_cast<size_t>(k * (format_ >> 16)));
  if (raw == VT_R4) WidenFloatsInPlace(array->pvData, k);
  out->vt = VT_ARRAY | result;
  out->parray = array;
  // The samples go out together with the writer's code, whatever it is; ReadChunk instead keeps no
  // samples on a failure.
  return writer;
}

// A direct path for unreduced samples of a plain type: the writer's bytes are copied straight into
// the chunk, with no SAFEARRAY of our own between. Other cases take the base's way.
HRESULT SZRFRWDataReader::ReadChunk(DataSourceResultType type, int64_t first, int32_t count, int32_t reduction,
                                    int64_t last, IDataSegment* owner, model::SampleChunk& chunk) {
  const VARTYPE raw = RawTypeOfFormat(format_);
  if (reduction > 1 || raw == VT_EMPTY || !data_)
    return SZRFDataReaderBase::ReadChunk(type, first, count, reduction, last, owner, chunk);
  chunk.Clear();
  CriticalSectionGuard guard(ReaderLock());
  // ReadData's checks and choice, for reduction 1.
  const int64_t n = WriterCount(), d = GetDiscardedCount();
  if (first <= d || first - d > n) return E_INVALIDARG;
  if (GetStoredReduction(1, nullptr) != 1)
    return SZRFDataReaderBase::ReadChunk(type, first, count, reduction, last, owner, chunk);
  int64_t k = count;
  if (last < first + k - 1) k = last - first + 1;
  if (k <= 0) return S_OK;
  ATL::Variant got;
  const void* data = nullptr;
  int64_t samples = 0;
  HRESULT writer = S_OK;
  const HRESULT hr = FetchRaw(first, static_cast<int32_t>(k), &got, &data, &samples, &writer);
  if (FAILED(hr)) return hr;
  // As ReadData's answer taken into the chunk: a failure drops the samples,
  // other codes become S_OK.
  if (FAILED(writer)) return writer;
  if (samples <= 0) return S_OK;
  const size_t b = format_ >> 16;
  return ATL::ComGuard([&]() -> HRESULT {
    void* memory = chunk.Storage(static_cast<size_t>(samples) * (raw == VT_R4 ? 8 : b));
    std::memcpy(memory, data, static_cast<size_t>(samples) * b);
    if (raw == VT_R4) WidenFloatsInPlace(memory, samples);
    chunk.SetStored(raw == VT_R4 ? static_cast<VARTYPE>(VT_R8) : raw, static_cast<size_t>(samples), false);
    return S_OK;
  });
}

HRESULT SZRFRWDataReader::ReadBlock(int64_t position, int64_t bytes, VARIANT* out) {
  return ReadWriterBytes(data_.Get(), channel_, position, bytes, 0, out);
}

// Event items are read like other live items; what differs here is the processor applied to their
// samples.
const model::CDataSampleProcessor& SZRFRWEventDataReader::GetSampleProcessor() {
  return model::CDataEventSampleProcessor::Instance();
}

// ---- SZRFRWTimerCounterDataReader ---------------------------------------------------

template <class R>
HRESULT SZRFRWTimerCounterDataReader::Make(IRWData* data, int32_t channel, double timeOffset, int32_t channelType,
                                           uint32_t dataType, double gateTime, int32_t pulseTimeout,
                                           model::CRefCountedPtr<model::DataReaderBase>* reader) {
  *reader = nullptr;
  if (data == nullptr) return E_POINTER;
  auto* made = new (std::nothrow)
      model::CRefCountedObjectImpl<R>(data, channel, timeOffset, channelType, dataType, gateTime, pulseTimeout);
  if (made == nullptr) return E_OUTOFMEMORY;
  model::CRefCountedPtr<model::DataReaderBase> held(made);
  const HRESULT hr = made->Init();
  if (FAILED(hr)) return hr;
  // Must follow Init, which sets format_ from the writer. A data type of 0 leaves the writer's
  // format in force.
  if (dataType != 0) made->format_ = dataType;
  *reader = held;
  return S_OK;
}

HRESULT SZRFRWTimerCounterDataReader::Create(IRWData* data, int32_t channel, double timeOffset, int32_t channelType,
                                             uint32_t dataType, double gateTime, int32_t pulseTimeout,
                                             model::CRefCountedPtr<model::DataReaderBase>* reader) {
  return Make<SZRFRWTimerCounterDataReader>(data, channel, timeOffset, channelType, dataType, gateTime, pulseTimeout,
                                            reader);
}

// The data type goes unnamed because Make stores it in format_ after Init.
SZRFRWTimerCounterDataReader::SZRFRWTimerCounterDataReader(IRWData* data, int32_t channel, double timeOffset,
                                                           int32_t channelType, uint32_t, double gateTime,
                                                           int32_t pulseTimeout)
    : SZRFRWDataReader(data, channel, timeOffset),
      channelType_(channelType),
      gateTime_(gateTime),
      pulseTimeout_(pulseTimeout) {
  if (channelType >= 100) SORV_ASSERT_MESSAGE(runtime::kAssertInternal, "Unexpected channelType = %d", channelType);
}

HRESULT SZRFRWTimerCounterDataReader::ReadData(DataSourceResultType type, int64_t first, int32_t count,
                                               int32_t reduction, int64_t last, IDataSegment* owner, VARIANT* out) {
  // The inherited read fills out first; its HRESULT then goes into TimerWordsAsPairs with the same
  // out, so the conversion works on that answer.
  return TimerWordsAsPairs(SZRFRWDataReader::ReadData(type, first, count, reduction, last, owner, out), type,
                           reduction, format_, channelType_, out);
}

HRESULT SZRFRWTimerCounterAngleDataReader::Create(IRWData* data, int32_t channel, double timeOffset,
                                                  int32_t channelType, uint32_t dataType,
                                                  model::CRefCountedPtr<model::DataReaderBase>* reader) {
  // Both checks just report, and the reader is still made. It gets an unset gate time and a fixed
  // pulse timeout of 1.
  if (channelType != 3) SORV_ASSERT_MESSAGE(runtime::kAssertInternal, "Unexpected channel type = %d", channelType);
  if (dataType != kSampleAngle16)
    SORV_ASSERT_MESSAGE(runtime::kAssertInternal, "Unexpected data type = %u", static_cast<unsigned>(dataType));
  return Make<SZRFRWTimerCounterAngleDataReader>(data, channel, timeOffset, channelType, dataType,
                                                 model::UnsetDouble(), 1, reader);
}

// ---- SZRFRWAsyncDataReader ---------------------------------------------------------

HRESULT SZRFRWAsyncDataReader::Create(IRWData* data, int32_t channel, double timeOffset,
                                      model::CRefCountedPtr<model::DataReaderBase>* reader) {
  *reader = nullptr;
  if (data == nullptr) return E_POINTER;
  ComPtr<IRWDataInfo> info;
  HRESULT hr = QueryOptional(data, IID_IRWDataInfo, info);
  if (FAILED(hr)) return hr;
  LONG format = 0, reduced = 0;
  if (info) info->GetDataType(channel, &format, &reduced);
  // Records without a stated format are taken as kAsyncSample. The upper 16 bits of the word are
  // the record size, so a record of 12 bytes is refused.
  if (format == 0) format = static_cast<LONG>(kAsyncSample);
  if ((static_cast<uint32_t>(format) >> 16) < kMinRecordBytes) {
    SORV_ASSERT_MESSAGE(runtime::kAssertInput, "Live timestamped records of format 0x%X cannot be read",
                        static_cast<unsigned>(format));
    return RecordingError_BadSampleLayout;
  }
  double start = 0, interval = 0;
  data->GetTiming(&start, &interval, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  LONGLONG discarded = 0;
  data->GetDiscardedCount(&discarded);
  // Moved back over the discarded samples as in SZRFRWDataReader::Init, but worked out before
  // construction, so no Init step follows.
  double x0 = start + timeOffset;
  if (discarded > 0) x0 -= static_cast<double>(discarded) * interval;
  auto* made = new (std::nothrow) model::CRefCountedObjectImpl<SZRFRWAsyncDataReader>(
      data, channel, x0, interval, timeOffset, static_cast<uint32_t>(format));
  if (made == nullptr) return E_OUTOFMEMORY;
  *reader = model::CRefCountedPtr<model::DataReaderBase>(made);
  return S_OK;
}

SZRFRWAsyncDataReader::SZRFRWAsyncDataReader(IRWData* data, int32_t channel, double x0, double interval,
                                             double timeOffset, uint32_t format)
    : SZRFAsyncDataReader(x0, interval, 0, timeOffset, format), data_(data), channel_(channel) {}

HRESULT SZRFRWAsyncDataReader::ReadBlock(int64_t position, int64_t bytes, VARIANT* out) {
  if (out == nullptr) return E_POINTER;
  VariantInit(out);
  CriticalSectionGuard guard(ReaderLock());
  if (!data_) return S_OK;
  return ReadWriterBytes(data_.Get(), channel_, position, bytes, 1, out);
}

// Gives the held records as a half-open range: *first records are gone and *end is the total, both
// counted from the first one written. The result is false when the range comes from the sample
// counts and not from the byte extent.
bool SZRFRWAsyncDataReader::Extent(int64_t* first, int64_t* end) {
  ComPtr<IRWData> data;
  {
    // The pointer is copied under the lock and the writer called without it; the copy keeps the
    // item alive meanwhile.
    CriticalSectionGuard guard(ReaderLock());
    data = data_;
  }
  *first = *end = 0;
  const int64_t size = GetRecordSize();
  if (!data || size <= 0) return true;
  ComPtr<IRWDataExtent> extent;
  if (FAILED(QueryOptional(data.Get(), IID_IRWDataExtent, extent)) || !extent) {
    LONGLONG n = 0, d = 0;
    data->GetTiming(nullptr, nullptr, &n, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    data->GetDiscardedCount(&d);
    *first = std::max<LONGLONG>(d, 0);
    *end = *first + std::max<LONGLONG>(n, 0);
    return false;
  }
  // With 16-byte records, 1610 bytes and an offset of 320 give end 100 and first 20; the division
  // drops an incomplete last record. The cap on first keeps the range from turning negative.
  LONGLONG bytes = 0, offset = 0;
  extent->GetExtent(channel_, &bytes, &offset);
  // The extent's bytes count from the item's first sample written, the
  // discarded ones included; the offset is where the held ones begin.
  if (bytes < 0 || offset < 0) bytes = offset = 0;
  *end = bytes / size;
  *first = std::min(offset / size, *end);
  return true;
}

int64_t SZRFRWAsyncDataReader::GetAsyncSampleCount() {
  int64_t first = 0, end = 0;
  Extent(&first, &end);
  return end;
}

int64_t SZRFRWAsyncDataReader::GetFirstSampleIndex() {
  int64_t first = 0, end = 0;
  Extent(&first, &end);
  return first;
}

}  // namespace sorv::szrf
