// SZRFDataReader: raw reads of one SZRF sample stream.
#include "szrfloader/szrf_data_reader.h"

#include <cmath>
#include <cstring>

#include "ErrorCodes.h"
#include "platform/oleauto.h"
#include "runtime/critical_section_guard.h"
#include "runtime/diagnostics.h"

namespace sorv::szrf {

VARTYPE RawTypeOfFormat(uint32_t format) {
  switch (format) {
    case kSampleInt16: return VT_I2;
    case kSampleInt32:
    case kSampleFreq16:
    case kSampleAngle16: return VT_I4;
    case kSampleFloat32: return VT_R4;
    case kSampleInt64:
    case kSampleFreq32: return VT_I8;
    case kSampleDouble64: return VT_R8;
    default: return VT_EMPTY;
  }
}

SZRFDataReader::SZRFDataReader(IZSSStream* stream, double x0, double interval, int64_t count)
    : stream_(stream), x0_(x0), interval_(interval), count_(count) {
  SORV_ASSERT(interval != 0.0);
  if (!stream) return;
  ATL::Bstr name;
  zssFlags flags{};
  if (FAILED(stream->GetInfo(&name, &flags, &size_, &discarded_)) || size_ < 0 || discarded_ < 0 ||
      discarded_ > size_) {
    size_ = discarded_ = 0;
    return;
  }
  INT identifier = 0;
  UCHAR properties[24] = {};
  if (SUCCEEDED(stream->GetProperties(&identifier, properties)))
    format_ = uint32_t{properties[4]} | uint32_t{properties[5]} << 8 | uint32_t{properties[6]} << 16 |
              uint32_t{properties[7]} << 24;
  SORV_ASSERT(RawTypeOfFormat(format_) != VT_EMPTY || format_ == kSampleFreq64);
  const int64_t bytes = format_ >> 16;
  if (bytes > 0 && count_ > size_ / bytes) count_ = size_ / bytes;
  if (count_ < 0) count_ = 0;
}

int64_t SZRFDataReader::SampleIndexAtTime(double time) {
  const double index = (time - x0_) / interval_ + 0.0001;
  if (!std::isfinite(index)) return model::kNoSample;
  if (index >= 9.2e18) return INT64_MAX;
  if (index <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(index);
}

HRESULT SZRFDataReader::BestReductionFactor(int32_t* reduction) {
  return reduction ? S_OK : static_cast<HRESULT>(0x82001011u);
}

int32_t SZRFDataReader::GetStoredReduction(int32_t, int32_t* level) {
  if (level) *level = -1;
  return 1;
}

bool SZRFDataReader::GetSampleCount(int64_t* count) {
  const int64_t bytes = format_ >> 16;
  *count = bytes > 0 ? (size_ - discarded_) / bytes : 0;
  return true;
}

HRESULT SZRFDataReader::ReadData(DataSourceResultType type, int64_t first, int32_t count, int32_t reduction,
                                 int64_t last, IDataSegment* owner, VARIANT* out) {
  if (out == nullptr) return E_POINTER;
  VariantInit(out);
  runtime::CriticalSectionGuard guard(ReaderLock());
  if (first <= 0 || first > count_) return E_INVALIDARG;
  if (reduction > 1) return ReadSamples(first, count, reduction, 1, last, owner, out);
  if (RawTypeOfFormat(format_) == VT_EMPTY) {
    SORV_ASSERT_MESSAGE(runtime::kAssertInternal, "Unknown sample format 0x%x", format_);
    return RecordingError_SampleTypeNotReadable;
  }
  int64_t n = count;
  if (last < first + n - 1) n = last - first + 1;
  if (n <= 0) return S_OK;
  return ReadRaw(first, static_cast<int32_t>(n), out);
}

HRESULT SZRFDataReader::ReadRaw(int64_t first, int32_t count, VARIANT* out) {
  VariantInit(out);
  const VARTYPE raw = RawTypeOfFormat(format_);
  if (raw == VT_EMPTY) return E_INVALIDARG;
  if (!stream_) return E_POINTER;
  const int64_t bytesPerSample = format_ >> 16;
  const int64_t position = (first - 1) * bytesPerSample;
  const int64_t available = size_ - discarded_ - position;
  if (first < 1 || count <= 0 || available < bytesPerSample) return S_OK;
  const int64_t n = std::min<int64_t>(count, available / bytesPerSample);
  LONGLONG now = 0;
  HRESULT hr = stream_->Seek(discarded_ + position, zssSeekFlags_Begin, &now);
  if (FAILED(hr)) return hr;
  std::vector<UCHAR> bytes(static_cast<size_t>(n * bytesPerSample));
  INT got = 0;
  hr = stream_->Read(bytes.data(), static_cast<INT>(bytes.size()), &got);
  if (FAILED(hr)) return hr;
  const int64_t read = got / bytesPerSample;
  if (read <= 0) return S_OK;
  const VARTYPE result = raw == VT_R4 ? static_cast<VARTYPE>(VT_R8) : raw;
  SAFEARRAY* array = SafeArrayCreateVector(result, 0, static_cast<ULONG>(read));
  if (array == nullptr) return E_OUTOFMEMORY;
  if (raw == VT_R4) {
    auto* values = static_cast<double*>(array->pvData);
    for (int64_t i = 0; i < read; ++i) {
      float value;
      std::memcpy(&value, bytes.data() + i * 4, 4);
      values[i] = value;
    }
  } else {
    std::memcpy(array->pvData, bytes.data(), static_cast<size_t>(read * bytesPerSample));
  }
  out->vt = VT_ARRAY | result;
  out->parray = array;
  return S_OK;
}

}  // namespace sorv::szrf
