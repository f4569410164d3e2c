// SZRFOldDataReader: channels of interleaved sweeps.
#include "szrfloader/szrf_old_data_reader.h"

#include <cmath>

#include "ErrorCodes.h"
#include "platform/oleauto.h"
#include "runtime/critical_section_guard.h"
#include "runtime/diagnostics.h"
#include "szrfloader/szrf_recorder.h"

namespace sorv::szrf {

using ATL::Bstr;
using ATL::ComPtr;

// Describes one channel of one interleaved sweep by recorder, channel number, start, sample
// interval and sample count. No samples are kept here: ReadData and CopyToStorage fetch them
// through the recorder's ReadInterleavedSweep. The interval must not be zero, as SampleIndexAtTime
// works with it.
SZRFOldDataReader::SZRFOldDataReader(SZRFRecorder* recorder, LONG channel, double x0, double interval,
                                     int64_t count, int64_t storageNumber)
    : recorder_(recorder), channel_(channel), x0_(x0), interval_(interval), count_(count),
      storageNumber_(storageNumber) {
  SORV_ASSERT(interval != 0.0 && "m_Info.dXStep != 0.0");
}

HRESULT SZRFOldDataReader::ReadData(DataSourceResultType, int64_t first, int32_t count, int32_t reduction,
                                    int64_t last, IDataSegment* owner, VARIANT* out) {
  if (out == nullptr) return E_POINTER;
  VariantInit(out);
  // Sample numbers start at 1: with count_ at 100, first may be 1 to 100.
  if (first <= 0 || first > count_) return E_INVALIDARG;
  if (reduction >= 2) return ReadSamples(first, count, reduction, 1, last, owner, out);
  // Cut to the end of the sweep and then to last: with count_ 100, first 91 and count 20, n
  // becomes 10, and a last of 95 lowers it to 5. A last before first leaves n at 0 or less, which
  // gives an empty VARIANT and S_OK.
  int64_t n = std::min<int64_t>(count, count_ - first + 1);
  if (last < first + n - 1) n = last - first + 1;
  if (n <= 0 || recorder_ == nullptr) return S_OK;
  return recorder_->ReadInterleavedSweep(storageNumber_, channel_, first, static_cast<LONG>(n), out);
}

int64_t SZRFOldDataReader::SampleIndexAtTime(double time) { return SampleIndexOf(time, x0_, interval_); }

HRESULT SZRFOldDataReader::BestReductionFactor(int32_t* reduction) {
  return reduction ? S_OK : ArgumentError_InvalidPosition;
}

bool SZRFOldDataReader::GetSampleCount(int64_t* count) {
  if (count) *count = 0;
  return false;
}

HRESULT SZRFOldDataReader::CopyToStorage(const CopyRequest& copy) {
  if (copy.channel == nullptr) return E_POINTER;
  const ULONG tag = copy.channel->GetDataStreamTag();
  SORV_ASSERT(tag != 0 && "nPropertiesID != NULL");
  // Nothing to copy is a success. The upper bound keeps the byte total of count * 2 from
  // overflowing.
  if (copy.count <= 0 || copy.first < 1 || copy.count > INT64_MAX / 4) return S_OK;
  const int64_t total = copy.count * 2;
  // Without a target this is the sizing pass: it announces the same total that the copying pass
  // later reports piece by piece as processed.
  if (copy.target == nullptr) {
    if (copy.callback) copy.callback->Increment(SaveStatusValue_ToProcess, total);
    return S_OK;
  }
  const OLECHAR* name = copy.channel->GetInternalName();
  if (name == nullptr) return E_POINTER;
  ComPtr<IZSSStream> target;
  HRESULT hr = copy.target->CreateStream(Bstr(name), zssFlags_OpenStream, &target);
  if (FAILED(hr)) return hr;
  if (!target) return E_POINTER;
  UCHAR block[24] = {1, 0, 0, 0, 0x01, 0x00, 0x02, 0x00};
  if (FAILED(hr = target->SetProperties(static_cast<INT>(tag), block))) return hr;
  for (int64_t position = 0; position < total;) {
    // position counts bytes and the reader wants samples, hence the halving: with copy.first at 1,
    // position 4096 continues at sample 2049.
    const int64_t samples = std::min<int64_t>(total - position, kCopyChunkBytes) / 2;
    ATL::Variant chunk;
    hr = recorder_ ? recorder_->ReadInterleavedSweep(storageNumber_, channel_, copy.first + position / 2,
                                                     static_cast<LONG>(samples), &chunk)
                   : E_POINTER;
    // The reader signals the end of the stream by S_OK with an empty VARIANT, so a sweep shorter
    // than announced ends the copy here with success; a failure leaves by the same return.
    if (FAILED(hr) || chunk.vt != (VT_ARRAY | VT_I2) || chunk.parray == nullptr) return hr;
    // The reader may deliver less than was asked, so the position moves on by what came.
    const int64_t got = int64_t{chunk.parray->rgsabound[0].cElements} * 2;
    if (got <= 0) return hr;
    INT written = 0;
    hr = target->Write(static_cast<UCHAR*>(chunk.parray->pvData), static_cast<INT>(got), &written);
    if (FAILED(hr)) return hr;
    if (written != got) return E_FAIL;
    if (copy.callback) copy.callback->Increment(SaveStatusValue_Processed, got);
    position += got;
    // An abort is no error: the part written so far stays in the target stream.
    if (SaveAborted(copy.request)) return S_OK;
  }
  return S_OK;
}

}  // namespace sorv::szrf
