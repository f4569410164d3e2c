// Channels, data sources, segments and voice marks of a QRF recording: the
// sources' sweeps and the checks of their segments' reads (the data path
// itself is the framework's, under kQrfDataPathRules), and the voice
// samples.
#include <algorithm>

#include "ErrorCodes.h"
#include "QRFLoader.h"
#include "jss_access.h"
#include "runtime/error_reporting.h"
#include "model/data_segment.h"
#include "model/reader_arrays.h"
#include "qrf_recording.h"

namespace sorv::qrf {

using model::CModelPtr;

// ---- Channel ------------------------------------------------------------------------

HRESULT CQRFChannel::FinalConstruct() {
  // Both sources are made up front, so a channel that constructs successfully has its continuous
  // and its sweeps slot filled. The type is set before the source goes into its slot.
  for (LONG type : {DataSourceSelect_Continuous, DataSourceSelect_Sweeps}) {
    CQRFDataSource* source = CQRFDataSourceObject::Create(this);
    if (source == nullptr) return E_OUTOFMEMORY;
    source->SetSourceType(type);
    SetDataSource(type, source);  // the slot takes the creation reference
  }
  return S_OK;
}

CQRFDataSource* CQRFChannel::Continuous() {
  CModelPtr<model::DataSourceBase> source = GetDataSourceSlot(DataSourceSelect_Continuous);
  // The cast gives null when the slot is empty or holds another kind of source. The raw pointer
  // carries no reference for the caller, who must rely on the slot to keep the source alive.
  return dynamic_cast<CQRFDataSource*>(source.get());
}

// ---- Segment ------------------------------------------------------------------------

STDMETHODIMP CQRFDataSegment::Waveform(DataSourceResultType ResultDataType, LONG FirstSample, LONG ResultCount,
                                       LONG Reduction, VARIANT* Data) {
  if (Data == nullptr) return E_POINTER;
  // The result is emptied before the checks below, so their failures leave VT_EMPTY. VariantInit
  // does not free earlier contents; the caller must have cleared them.
  VariantInit(Data);
  auto fail = [](HRESULT hr) { return runtime::ReportErrorInfo(hr, CLSID_CQRFRecordingLoader, IID_IDataSegment); };
  if (Reduction < 1 || ResultCount < 0) return fail(E_INVALIDARG);
  auto* reader = dynamic_cast<CQRFDataReader*>(GetReader());
  // Only a QRF reader can be asked whether its samples are readable; with no reader, or one of
  // another type, the call goes straight on to the base class.
  if (reader && !reader->IsReadable()) return fail(RecordingError_SampleTypeNotReadable);
  return DataSegmentBase::Waveform(ResultDataType, FirstSample, ResultCount, Reduction, Data);
}

// ---- Data source ------------------------------------------------------------------

model::DataSegmentBase* CQRFDataSource::CreateSegment(model::DataSegmentsBase* segments) {
  return CQRFDataSegmentObject::Create(segments);
}

bool CQRFDataSource::AddSweep(double start, double interval, int64_t count, double triggerTime,
                              TriggerSourceInfo triggerSource, model::DataReaderBase* reader) {
  // The cast also yields null for a null reader, so both a missing and a foreign reader are
  // refused before the base class sees the sweep.
  if (dynamic_cast<CQRFDataReader*>(reader) == nullptr) return false;
  return DataSourceBase::AddSweep(start, interval, count, triggerTime, triggerSource, reader);
}

const model::DataPathRules& CQRFDataSource::GetDataPathRules() { return kQrfDataPathRules; }

// ---- Voice marks --------------------------------------------------------------------

void CQRFDataVoiceMark::FinalRelease() {
  // The mark lets go of its stream first, before the base class runs its own release.
  stream.Reset();
  DataVoiceMarkBase::FinalRelease();
}

HRESULT CQRFDataVoiceMark::GetSamples(LONG firstSample, LONG count, VARIANT* result) {
  if (result == nullptr) return E_POINTER;
  VariantInit(result);
  if (firstSample < 0 || count < 0) return E_INVALIDARG;
  // Samples of up to 8 bits take one byte, of up to 16 bits two.
  const int32_t bytes = bitsPerSample >= 1 && bitsPerSample <= 8 ? 1 : bitsPerSample > 8 && bitsPerSample <= 16 ? 2 : 0;
  // Widths outside 1 to 16 bits give S_FALSE, whereas a readable width with nothing to deliver
  // gives S_OK. In both cases the result stays VT_EMPTY, so callers must check for an array even
  // on success.
  if (bytes == 0) return S_FALSE;
  if (!stream.IsBound() || count == 0) return S_OK;
  StreamFacts facts;
  if (FAILED(ReadStreamFacts(stream.Jss(), &facts))) return S_OK;
  // This turns negative when firstSample lies past the end, and the clamp below makes that 0. A
  // payload of 1001 bytes at two bytes a sample holds 500 samples, so 50 requested from 480 become
  // 20.
  const int64_t there = facts.Payload() / bytes - firstSample;
  const int64_t n = std::min<int64_t>(count, std::max<int64_t>(0, there));
  if (n <= 0) return S_OK;
  const VARTYPE vt = bytes == 1 ? VT_I1 : VT_I2;
  model::detail::ArrayHolder array(SafeArrayCreateVector(vt, 0, static_cast<ULONG>(n)));
  if (array.get() == nullptr) return E_OUTOFMEMORY;
  int64_t read = 0;
  {
    // The inner block ends this access before ShrinkItems runs, because a SAFEARRAY cannot be
    // redimensioned while its data is locked.
    model::detail::ArrayAccess access(array.get());
    if (access.data() == nullptr) return E_OUTOFMEMORY;
    std::vector<uint8_t> raw(static_cast<size_t>(n * bytes));
    // Sample positions count from the end of the discarded head: with 100 bytes discarded, 16-bit
    // sample 480 starts at byte 1060. What arrived is judged by read alone, which stays 0 if
    // nothing did.
    stream.ReadAt(facts.discarded + static_cast<int64_t>(firstSample) * bytes, raw.data(), n * bytes, &read);
    // From bytes to whole samples; an odd last byte of a 16-bit read is dropped.
    read /= bytes;
    if (bytes == 1) {
      std::copy(raw.begin(), raw.begin() + read, static_cast<uint8_t*>(access.data()));
    } else {
      auto* out = static_cast<int16_t*>(access.data());
      for (int64_t i = 0; i < read; ++i) out[i] = Int16At(raw.data() + 2 * i);
    }
  }
  if (read <= 0) return S_OK;
  // A short read is not an error: the array is cut to the samples that arrived, so its unfilled
  // tail is never handed out.
  if (read < n && FAILED(model::detail::ShrinkItems(array.get(), static_cast<uint32_t>(read)))) return E_OUTOFMEMORY;
  result->vt = static_cast<VARTYPE>(VT_ARRAY | vt);
  // Ownership passes from the holder to the result here; on every earlier return the holder still
  // has the array.
  result->parray = array.release();
  return S_OK;
}

}  // namespace sorv::qrf
