// Voice marks of a ZRF recording.
#include "zrf/zrf_voicemarks.h"

#include <algorithm>

#include "zrf/zrf_recording.h"
#include "zrf/zrf_stream.h"

namespace sorv::legacy {

namespace {

// Serves voice marks from a record list and one sample stream per mark. CZrfVoicemarks loads the
// list once, when a count or record is first needed, and its marks keep only the collection and a
// 1-based index, going back to it for each value. GetData opens the sample stream, clips the
// request to the record and the stream, then reads into a SAFEARRAY. That order is needed because
// ReadSamples and SampleStreamSize neither load nor open anything themselves.
constexpr uint64_t kVoiceRecordSize = 32;

}  // namespace

CZrfVoicemarks::CZrfVoicemarks(CZrfRecording* recording, IStorage* data)
    : CURITimemarksBase(recording->Interface()), recording_(recording) {
  // May stay null; OpenChildStream then returns null too, and the collection is simply empty.
  storage_ = OpenChildStorage(data, u"Voicemarks", recording->AccessMode());
}

void CZrfVoicemarks::LoadRecords() {
  ObjectLock lock(this);
  if (loaded_) return;
  // Set before anything can fail, so a failed load is not repeated and entries_ does not change
  // after the first load.
  loaded_ = true;
  ComPtr<IStream> stream = OpenChildStream(storage_, u"Intern01", recording_->AccessMode());
  if (!stream) return;
  ZrfReader reader(stream);
  int32_t count = 0;
  if (!reader.ReadInt32(&count)) return;
  const int64_t n = reader.BoundCount(count, kVoiceRecordSize);
  entries_.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    Entry entry;
    ZrfVoiceRecord& r = entry.record;
    // Six int32 fields and a double make the 32 bytes of kVoiceRecordSize. Reading field by field
    // avoids relying on the struct's layout; a failure keeps the records already complete.
    if (!reader.ReadInt32(&r.recordSize) || !reader.ReadInt32(&r.number) || !reader.ReadInt32(&r.samplesPerSec) ||
        !reader.ReadInt32(&r.bitsPerSample) || !reader.ReadInt32(&r.channels) || !reader.ReadInt32(&r.length) ||
        !reader.ReadDouble(&r.time))
      break;
    entries_.push_back(std::move(entry));
  }
}

LONG CZrfVoicemarks::EntryCount() {
  LoadRecords();
  ObjectLock lock(this);
  return static_cast<LONG>(entries_.size());
}

double CZrfVoicemarks::EntryTime(LONG index) {
  ZrfVoiceRecord record{};
  return Record(index, &record) ? record.time : 0.0;
}

bool CZrfVoicemarks::Record(LONG index, ZrfVoiceRecord* record) {
  LoadRecords();
  ObjectLock lock(this);
  if (index < 1 || index > static_cast<LONG>(entries_.size())) return false;
  *record = entries_[static_cast<size_t>(index - 1)].record;
  return true;
}

HRESULT CZrfVoicemarks::OpenSampleStream(LONG index) {
  LoadRecords();
  ObjectLock lock(this);
  if (index < 1 || index > static_cast<LONG>(entries_.size())) return E_INVALIDARG;
  Entry& entry = entries_[static_cast<size_t>(index - 1)];
  // An open stream is reused, but a failed open is not remembered, so the next call tries again.
  if (entry.samples) return S_OK;
  HRESULT hr = E_FAIL;
  // The name comes from the record's number, not from index: the first mark with number 7 uses
  // "Voicemark7".
  entry.samples =
      OpenChildStream(storage_, NumberedName(u"Voicemark", entry.record.number).c_str(), recording_->AccessMode(), &hr);
  // If this fails, size is 0 and GetData finds no frames to return.
  if (entry.samples) StreamSize(entry.samples, &entry.size);
  return hr;
}

HRESULT CZrfVoicemarks::ReadSamples(LONG index, uint64_t offset, void* out, size_t count, size_t* read) {
  *read = 0;
  // Held across ReadAt because its seek and read share one stream pointer; another thread's seek
  // in between would yield the wrong samples.
  ObjectLock lock(this);
  if (index < 1 || index > static_cast<LONG>(entries_.size())) return E_INVALIDARG;
  IStream* samples = entries_[static_cast<size_t>(index - 1)].samples;
  if (samples == nullptr) return E_FAIL;
  return ReadAt(samples, offset, out, count, read);
}

uint64_t CZrfVoicemarks::SampleStreamSize(LONG index) {
  ObjectLock lock(this);
  if (index < 1 || index > static_cast<LONG>(entries_.size())) return 0;
  return entries_[static_cast<size_t>(index - 1)].size;
}

STDMETHODIMP CZrfVoicemarks::get_Item(LONG Index, IUnknown** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  // EntryCount also triggers the load, so the range is checked against the real list.
  if (Index < 1 || Index > EntryCount()) return E_INVALIDARG;
  return ATL::ComGuard([&] {
    auto* mark = new CURIHoldingObject<CZrfVoicemark>(static_cast<ITimemarks*>(this), this, Index);
    return mark->QueryInterface(IID_IVoiceMark, reinterpret_cast<void**>(pVal));
  });
}

STDMETHODIMP CZrfVoicemarks::Add(DOUBLE, LONG, LONG, LONG, IVoiceMark** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return E_NOTIMPL;
}

HRESULT CZrfVoicemark::Field(LONG* out, int32_t ZrfVoiceRecord::*field) {
  if (out == nullptr) return E_POINTER;
  // The result is ignored on purpose of the flow below: the field comes from the record list,
  // which does not need the sample stream.
  collection_->OpenSampleStream(index_);
  // Zeroed, so a mark without a record reports 0.
  ZrfVoiceRecord record{};
  collection_->Record(index_, &record);
  *out = record.*field;
  return S_OK;
}

STDMETHODIMP CZrfVoicemark::get_Time(DOUBLE* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = collection_->EntryTime(index_);
  return S_OK;
}

STDMETHODIMP CZrfVoicemark::get_Index(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = index_;
  return S_OK;
}

STDMETHODIMP CZrfVoicemark::get_Parent(IVoiceMarks** pVal) {
  if (pVal == nullptr) return E_POINTER;
  return HandOut(collection_, pVal);
}

STDMETHODIMP CZrfVoicemark::get_Length(LONG* pVal) { return Field(pVal, &ZrfVoiceRecord::length); }
STDMETHODIMP CZrfVoicemark::get_Channels(LONG* pVal) { return Field(pVal, &ZrfVoiceRecord::channels); }
STDMETHODIMP CZrfVoicemark::get_SamplesPerSec(LONG* pVal) { return Field(pVal, &ZrfVoiceRecord::samplesPerSec); }
STDMETHODIMP CZrfVoicemark::get_BitsPerSample(LONG* pVal) { return Field(pVal, &ZrfVoiceRecord::bitsPerSample); }
STDMETHODIMP CZrfVoicemark::Remove() { return E_NOTIMPL; }
STDMETHODIMP CZrfVoicemark::Append(VARIANT) { return E_NOTIMPL; }

STDMETHODIMP CZrfVoicemark::GetData(LONG FirstSample, LONG Count, VARIANT* Result) {
  if (Result == nullptr) return E_POINTER;
  VariantInit(Result);
  return ATL::ComGuard([&]() -> HRESULT {
    if (FAILED(collection_->OpenSampleStream(index_))) return E_OUTOFMEMORY;
    if (FirstSample <= 0) return E_INVALIDARG;
    ZrfVoiceRecord record{};
    if (!collection_->Record(index_, &record)) return E_INVALIDARG;
    // Samples wider than 16 bits do not fit the result's element types.
    if (record.bitsPerSample < 1 || record.bitsPerSample > 16 || record.channels < 1) return E_FAIL;
    int64_t count = Count;
    // Clips to the record: length 100, FirstSample 91 and Count 20 end at 110, so count becomes
    // 10. The 64-bit sum cannot overflow.
    if (static_cast<int64_t>(FirstSample) + count - 1 > record.length) count = record.length - FirstSample + 1LL;
    // Rounds bits up to whole bytes: 8 gives 1, 12 gives 2.
    const int64_t sampleBytes = (record.bitsPerSample - 1) / 8 + 1;
    const int64_t frameBytes = sampleBytes * record.channels;
    // Frames are interleaved: FirstSample 11 with two 16-bit channels starts at 10 * 4 = 40.
    const uint64_t offset = static_cast<uint64_t>(FirstSample - 1) * static_cast<uint64_t>(frameBytes);
    const uint64_t size = collection_->SampleStreamSize(index_);
    // Only the whole frames the stream holds.
    count = std::min<int64_t>(count, offset < size ? static_cast<int64_t>((size - offset) / frameBytes) : 0);
    // Also ends a zero or negative Count, leaving Result empty.
    if (count <= 0) return S_OK;
    // The element width equals sampleBytes, so the stream's bytes can be read straight into the
    // array.
    const VARTYPE vt = record.bitsPerSample > 8 ? VT_I2 : VT_I1;
    SAFEARRAY* array = nullptr;
    if (record.channels == 1) {
      array = SafeArrayCreateVector(vt, 0, static_cast<ULONG>(count));
    } else {
      // The leftmost dimension of a SAFEARRAY varies fastest in memory, so putting channels first
      // matches the interleaved frames without reordering.
      SAFEARRAYBOUND bounds[2] = {{static_cast<ULONG>(record.channels), 1}, {static_cast<ULONG>(count), 1}};
      array = SafeArrayCreate(vt, 2, bounds);
    }
    if (array == nullptr) return E_OUTOFMEMORY;
    size_t read = 0;
    const HRESULT hr =
        collection_->ReadSamples(index_, offset, array->pvData, static_cast<size_t>(count * frameBytes), &read);
    if (FAILED(hr)) {
      // Result does not own the array yet, so it must be freed here.
      SafeArrayDestroy(array);
      return hr;
    }
    Result->vt = VT_ARRAY | vt;
    Result->parray = array;
    return S_OK;
  });
}

}  // namespace sorv::legacy
