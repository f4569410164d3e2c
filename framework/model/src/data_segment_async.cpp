// The segment of timestamped records and the maker of sample converters.
#include "model/data_segment_async.h"

#include <atomic>
#include <cstring>
#include <limits>

#include "ErrorCodes.h"
#include "platform/oleauto.h"
#include "model/reader_arrays.h"
#include "runtime/critical_section_guard.h"
#include "runtime/diagnostics.h"

namespace sorv::model {

namespace {

// Serves segments whose records each begin with a timestamp, giving out their samples with or
// without the times. Waveform leaves the conversion to a converter it gets on each call from one
// process-wide factory, so a factory must be registered first. WaveformWithTimes reads the records
// itself, takes the times from them and lets the extractor pick out the values. The index of the
// segment's first record is looked up once, under its own lock, and kept for later calls.
std::atomic<AsyncSampleConverterFactory> g_converterFactory{nullptr};

constexpr double kNoValue = std::numeric_limits<double>::quiet_NaN();

bool IsConvertible(DataSourceResultType type) {
  return type == DataSourceResultType_Double64 || type == DataSourceResultType_Original;
}

}  // namespace

void SetAsyncSampleConverterFactory(AsyncSampleConverterFactory factory) { g_converterFactory.store(factory); }

AsyncSampleConverterFactory GetAsyncSampleConverterFactory() { return g_converterFactory.load(); }

DataSegmentAsync::DataSegmentAsync(DataSegmentsBase* parent, IAsyncSampleExtractor* extractor)
    : DataSegmentBase(parent), extractor_(extractor) {
  InitializeCriticalSection(&firstRecordLock_);
}

DataSegmentAsync::~DataSegmentAsync() {
  SysFreeString(calculation_);
  DeleteCriticalSection(&firstRecordLock_);
}

void DataSegmentAsync::SetCalculation(const OLECHAR* text, LONG mode) {
  // The copy is made before the old text is freed, so a failed allocation throws with the old text
  // and mode still in place.
  BSTR copy = text ? SysAllocString(text) : nullptr;
  if (text && copy == nullptr) ATL::AtlThrow(E_OUTOFMEMORY);
  SysFreeString(calculation_);
  calculation_ = copy;
  mode_ = mode;
}

STDMETHODIMP DataSegmentAsync::Waveform(DataSourceResultType ResultDataType, LONG FirstSample, LONG ResultCount,
                                        LONG Reduction, VARIANT* Data) {
  if (Data == nullptr) return E_POINTER;
  VariantInit(Data);
  if (!reader_ || !IsConvertible(ResultDataType)) return S_OK;
  const AsyncSampleConverterFactory factory = GetAsyncSampleConverterFactory();
  ATL::ComPtr<IAsyncSampleConverter> converter;
  if (factory == nullptr || FAILED(factory(&converter)) || !converter) return E_OUTOFMEMORY;
  // In 64 bits: the product of two 32-bit counts.
  const int64_t lastAsked = int64_t{FirstSample} + int64_t{ResultCount} * int64_t{Reduction} - 1;
  // With 100 samples, a request from sample 101 ends here with an empty Data and S_OK. One for 95
  // to 104 goes on to the converter, as it starts inside the segment.
  if (FirstSample > samples_ && lastAsked > samples_) return S_OK;
  return converter->ConvertSamples(this, ResultDataType, FirstSample, ResultCount, Reduction,
                                   static_cast<ConversionMode>(mode_), kNoValue, kNoValue, kNoValue, kNoValue, Data);
}

int64_t DataSegmentAsync::FirstRecord(DataAsyncReaderBase& reader) {
  runtime::CriticalSectionGuard guard(firstRecordLock_);
  // A negative index means not looked up yet. A search that finds nothing is stored as 0, so it is
  // not repeated either.
  if (firstRecord_ < 0) {
    const int64_t found = reader.FindSampleIndex(0, start_ + timeShift_);
    firstRecord_ = found < 0 ? 0 : found;
  }
  return firstRecord_;
}

STDMETHODIMP DataSegmentAsync::WaveformWithTimes(DataSourceResultType ResultDataType, LONG FirstSample,
                                                 LONG ResultCount, LONG Reduction, VARIANT* Data, VARIANT* Times) {
  auto* reader = dynamic_cast<DataAsyncReaderBase*>(reader_.get());
  if (reader == nullptr || !IsConvertible(ResultDataType)) return S_OK;
  if (Data == nullptr || Times == nullptr) return E_POINTER;
  const int64_t size = reader->GetRecordSize();
  // The size divides the element count below, so zero must not get past this check.
  if (size <= 0) {
    SORV_ASSERT_MESSAGE(runtime::kAssertInput, "Expected valid sample size");
    return RecordingError_BadSampleLayout;
  }
  const int64_t firstRecord = FirstRecord(*reader);
  VariantInit(Data);
  VariantInit(Times);
  if (FirstSample < 1 || ResultCount < 1) return S_OK;
  VARIANT block;
  VariantInit(&block);
  // Samples count from 1 and records from 0: with firstRecord 10, FirstSample 1 and 16-byte
  // records, reading starts at byte 160.
  const int64_t position = (firstRecord + FirstSample - 1) * size;
  HRESULT hr = reader->ReadBlock(position, int64_t{ResultCount} * size, &block);
  if (FAILED(hr)) {
    VariantClear(&block);
    return hr;
  }
  if (detail::ArrayTypeOf(block) == VT_EMPTY) {
    VariantClear(&block);
    return hr;
  }
  detail::ArrayHolder bytes(block.parray);
  // The block may hold fewer records than asked for, so n and not ResultCount governs the rest.
  // Integer division drops a partial last record: 40 bytes of 16-byte records give 2.
  const size_t n = detail::ElementCount(bytes.get()) / static_cast<size_t>(size);
  detail::ArrayAccess records(bytes.get());
  if (records.data() == nullptr || n == 0) return hr;
  SAFEARRAY* times = SafeArrayCreateVector(VT_R8, 0, static_cast<ULONG>(n));
  if (times == nullptr) return E_OUTOFMEMORY;
  const double offset = reader->GetTimeOffset();
  const auto* record = records.as<const BYTE>();
  for (size_t i = 0; i < n; ++i) {
    double time;
    // Copied bytewise because a record need not be aligned for a double: 12-byte records put the
    // second timestamp at offset 12.
    std::memcpy(&time, record + i * static_cast<size_t>(size), sizeof time);
    static_cast<double*>(times->pvData)[i] = offset + time;
  }
  // The caller owns the array from here on. It is handed over only once it is filled.
  Times->vt = VT_ARRAY | VT_R8;
  Times->parray = times;
  if (extractor_)
    extractor_->ExtractValues(records.as<const BYTE>(), static_cast<LONG>(n), static_cast<LONG>(size), Data);
  return S_OK;
}

}  // namespace sorv::model
