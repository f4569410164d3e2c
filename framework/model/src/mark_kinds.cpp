// The generic kinds of time marks and their collections.
#include "model/mark_kinds.h"

#include "model/recording.h"
#include "model_helpers.h"

namespace sorv::model {

namespace {

// Makes a generic mark of a kind in collection, lets fill set its fields,
// gives it its time and type and inserts it. E_OUTOFMEMORY when it cannot be
// made or stored.
template <class Mark, class Fill>
HRESULT MakeMark(DataTimeMarksBase* collection, double time, TimeMarkType type, Fill&& fill) {
  auto* mark = ParentChildImpl<Mark, DataTimeMarksBase>::Create(collection);
  if (mark == nullptr) return E_OUTOFMEMORY;
  // A failure here skips the insertion, so a mark with incomplete fields never enters the
  // collection.
  HRESULT hr = fill(mark);
  if (SUCCEEDED(hr)) {
    // Set before AddMark, so the mark already has its time and type when the collection receives
    // it.
    mark->SetTimeAndType(time, type);
    if (!collection->AddMark(mark)) hr = E_OUTOFMEMORY;
  }
  mark->InternalRelease();  // the collection's reference keeps it
  return hr;
}

}  // namespace

// ---- Bookmarks, event marks, markers -----------------------------------------

DataBookMarkBase::~DataBookMarkBase() { SysFreeString(text_); }

HRESULT DataBookMarkBase::SetText(const OLECHAR* text) {
  ObjectLock lock(this);
  return ReplaceText(&text_, text);
}

STDMETHODIMP DataBookMarkBase::get_Text(BSTR* pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  ObjectLock lock(this);
  return CopyTextOut(text_, pVal);
}

DataEventMarkBase::~DataEventMarkBase() { SysFreeString(eventInfo_); }

HRESULT DataEventMarkBase::SetEvent(EventMarkType type, const OLECHAR* info) {
  ObjectLock lock(this);
  // Stored before the text is copied, so a failed copy still leaves the new type behind. In
  // AddEventMark that does no harm, as the failed mark is dropped.
  eventType_ = type;
  return ReplaceText(&eventInfo_, info);
}

STDMETHODIMP DataEventMarkBase::get_EventType(EventMarkType* pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  ObjectLock lock(this);
  *pVal = eventType_;
  return S_OK;
}

STDMETHODIMP DataEventMarkBase::get_EventInfo(BSTR* pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  ObjectLock lock(this);
  return CopyTextOut(eventInfo_, pVal);
}

DataMarkerBase::~DataMarkerBase() { SysFreeString(text_); }

HRESULT DataMarkerBase::SetText(const OLECHAR* text) {
  ObjectLock lock(this);
  return ReplaceText(&text_, text);
}

HRESULT DataMarkerBase::GetMarkerText(BSTR* text) {
  if (text == nullptr) return ReportError(E_POINTER);
  ObjectLock lock(this);
  return CopyTextOut(text_, text);
}

// ---- Video marks ---------------------------------------------------------------

DataVideoMarkBase::~DataVideoMarkBase() { SysFreeString(videoInfo_); }

bool DataVideoMarkBase::IsChanged() {
  ObjectLock lock(this);
  return changed_;
}

void DataVideoMarkBase::SetChanged(bool changed) {
  {
    // The lock covers only the flag. It is given up before the recording is notified, so
    // NotifyMarksChanged does not run under a lock taken here.
    ObjectLock lock(this);
    changed_ = changed;
  }
  // Clearing the flag is silent. Setting it notifies each time, even if it was already set.
  if (!changed) return;
  if (DataRecordingBase* recording = GetRecording()) recording->NotifyMarksChanged();
}

STDMETHODIMP DataVideoMarkBase::Delete() {
  CModelPtr<DataVideoMarkBase> self(this);  // the collection's reference goes below
  if (parent_) parent_->RemoveMark(this);
  // Comes after the removal, so the recording hears of the change when the mark has already been
  // taken out of its collection.
  SetChanged(true);
  return S_OK;
}

STDMETHODIMP DataVideoMarkBase::get_Stream(IUnknown** pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  *pVal = nullptr;
  // There is no stream at this level: the call succeeds with a null pointer, which callers must
  // expect.
  return S_OK;
}

STDMETHODIMP DataVideoMarkBase::get_VideoInfo(BSTR* pVal) {
  // Unlike the other getters here, a null pointer is not reported as an error; the call just does
  // nothing.
  if (pVal == nullptr) return S_OK;
  ObjectLock lock(this);
  return CopyTextOut(videoInfo_, pVal);
}

STDMETHODIMP DataVideoMarkBase::put_VideoInfo(BSTR newVal) {
  {
    ObjectLock lock(this);
    BSTR copy = nullptr;
    // The copy is made before the old text is touched. If it fails, the mark keeps its text and no
    // change is notified.
    if (FAILED(CopyTextOut(newVal, &copy))) return ReportError(E_OUTOFMEMORY);
    CommitText(&videoInfo_, copy);
  }
  SetChanged(true);
  return S_OK;
}

STDMETHODIMP DataVideoMarkBase::get_VideoFormat(VideoMarkFormat* pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  ObjectLock lock(this);
  *pVal = format_;
  return S_OK;
}

STDMETHODIMP DataVideoMarkBase::put_VideoFormat(VideoMarkFormat newVal) {
  {
    ObjectLock lock(this);
    // An equal value returns before SetChanged, so writing the same format again does not mark the
    // recording as changed.
    if (format_ == newVal) return S_OK;
    format_ = newVal;
  }
  SetChanged(true);
  return S_OK;
}

STDMETHODIMP DataVideoMarkBase::get_MarkerTime(DOUBLE* pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  *pVal = GetTime();
  return S_OK;
}

STDMETHODIMP DataVideoMarkBase::put_MarkerTime(DOUBLE newVal) {
  // There is no test for an equal value as in put_VideoFormat: writing the same time again still
  // counts as a change.
  ChangeOrdered([&] { time_ = newVal; });
  SetChanged(true);
  return S_OK;
}

// ---- Voice marks ---------------------------------------------------------------

void DataVoiceMarkBase::SetVoiceInfo(LONG length, LONG channels, LONG samplesPerSecond, LONG bitsPerSample) {
  // One lock spans all four fields, so a getter on another thread cannot read between two of these
  // writes.
  ObjectLock lock(this);
  length_ = length;
  channels_ = channels;
  samplesPerSecond_ = samplesPerSecond;
  bitsPerSample_ = bitsPerSample;
}

STDMETHODIMP DataVoiceMarkBase::Delete() {
  CModelPtr<DataVoiceMarkBase> self(this);  // the collection's reference goes below
  // Runs while the mark is still in its collection. A failure is returned to the caller but does
  // not prevent the removal.
  const HRESULT hr = OnDelete();
  if (parent_) parent_->RemoveMark(this);
  return hr;
}

STDMETHODIMP DataVoiceMarkBase::GetInfo(LONG* Length, LONG* Channels, LONG* SampleRate, LONG* BitsPerSample) {
  // Each output is optional. Null ones are skipped here, so the getters cannot fail with E_POINTER
  // and their results need no check.
  if (Length) get_Length(Length);
  if (Channels) get_Channels(Channels);
  if (SampleRate) get_SamplesPerSec(SampleRate);
  if (BitsPerSample) get_BitsPerSample(BitsPerSample);
  return S_OK;
}

STDMETHODIMP DataVoiceMarkBase::get_Length(LONG* pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  ObjectLock lock(this);
  *pVal = length_;
  return S_OK;
}

STDMETHODIMP DataVoiceMarkBase::get_Channels(LONG* pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  ObjectLock lock(this);
  *pVal = channels_;
  return S_OK;
}

STDMETHODIMP DataVoiceMarkBase::get_SamplesPerSec(LONG* pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  ObjectLock lock(this);
  *pVal = samplesPerSecond_;
  return S_OK;
}

STDMETHODIMP DataVoiceMarkBase::get_BitsPerSample(LONG* pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  ObjectLock lock(this);
  *pVal = bitsPerSample_;
  return S_OK;
}

STDMETHODIMP DataVoiceMarkBase::Append(VARIANT Data) {
  // No exception of the derived class's work leaves the call.
  return ATL::ComGuard([&] {
    ATL::Variant copy;
    const HRESULT hr = copy.Copy(&Data);
    // AppendSamples is called only with a complete local copy, never with the caller's own
    // variant.
    if (FAILED(hr)) return hr;
    return AppendSamples(copy);
  });
}

STDMETHODIMP DataVoiceMarkBase::GetData(LONG FirstSample, LONG Count, VARIANT* Result) {
  if (Result == nullptr) return ReportError(E_POINTER);
  // Initialised, not cleared: the caller must pass a variant that owns nothing, or its old content
  // would leak. As this precedes the guarded call, Result is a valid empty variant even if
  // GetSamples throws at once.
  VariantInit(Result);
  return ATL::ComGuard([&] { return GetSamples(FirstSample, Count, Result); });
}

// ---- Collections ------------------------------------------------------------------

HRESULT DataBookMarksBase::AddBookMark(double time, const OLECHAR* text) {
  // The result of SetText decides whether the mark is inserted: if the text cannot be stored, no
  // bookmark appears.
  return MakeMark<DataBookMarkBase>(this, time, TimeMarkType_BookMark,
                                    [&](DataBookMarkBase* mark) { return mark->SetText(text); });
}

STDMETHODIMP DataBookMarksBase::Add(DOUBLE Time, BSTR Text) {
  // The result is not passed on, so the caller gets S_OK even if no mark was made. Code that must
  // know calls AddBookMark; the event mark and marker collections work the same way.
  AddBookMark(Time, Text);
  return S_OK;
}

HRESULT DataEventMarksBase::AddEventMark(double time, EventMarkType type, const OLECHAR* info) {
  return MakeMark<DataEventMarkBase>(this, time, TimeMarkType_EventMark,
                                     [&](DataEventMarkBase* mark) { return mark->SetEvent(type, info); });
}

STDMETHODIMP DataEventMarksBase::Add(DOUBLE Time, EventMarkType EventType, BSTR EventInfo) {
  AddEventMark(Time, EventType, EventInfo);
  return S_OK;
}

HRESULT DataMarkersBase::AddMarker(double time) {
  // A new marker has no further fields to fill, so this step simply succeeds; its text can be set
  // later with SetText.
  return MakeMark<DataMarkerBase>(this, time, TimeMarkType_Marker, [](DataMarkerBase*) { return S_OK; });
}

STDMETHODIMP DataMarkersBase::Add(DOUBLE Time) {
  AddMarker(Time);
  return S_OK;
}

STDMETHODIMP DataVoiceMarksBase::Add(DOUBLE dTime, LONG SamplesPerSecond, LONG BitsPerChannel, LONG Channels,
                                     IVoiceMark** Voicemark) {
  if (Voicemark == nullptr) return E_INVALIDARG;
  *Voicemark = nullptr;
  DataRecordingBase* recording = GetRecording();
  // Without a recording the call succeeds with a null mark, so callers must test the pointer and
  // not only the result.
  if (recording == nullptr) return S_OK;
  DataVoiceMarkBase* mark = nullptr;
  HRESULT hr = recording->CreateVoiceMark(dTime, &mark);
  if (FAILED(hr) || mark == nullptr) return hr;
  // Takes over the reference that CreateVoiceMark handed out and drops it on return. The caller's
  // own reference comes from QueryInterface below.
  CModelPtr<DataVoiceMarkBase> held = CModelPtr<DataVoiceMarkBase>::Adopt(mark);
  // The order differs from this method's parameters: channels come before the sample rate and the
  // bits. All are LONG, so the compiler would not notice a swap. The length starts at 0.
  mark->SetVoiceInfo(0, Channels, SamplesPerSecond, BitsPerChannel);
  mark->SetTimeAndType(dTime, TimeMarkType_VoiceMark);
  return mark->QueryInterface(IID_IVoiceMark, reinterpret_cast<void**>(Voicemark));
}

STDMETHODIMP DataVideoMarksBase::AddVideoMark(DOUBLE dTime, IVideoMark** Result) {
  if (Result) *Result = nullptr;
  DataRecordingBase* recording = GetRecording();
  if (recording == nullptr) return S_OK;
  DataVideoMarkBase* mark = nullptr;
  HRESULT hr = recording->CreateVideoMark(dTime, &mark);
  if (FAILED(hr) || mark == nullptr) return hr;
  CModelPtr<DataVideoMarkBase> held = CModelPtr<DataVideoMarkBase>::Adopt(mark);
  // Result is optional: without it the mark is still made, and only the interface query is left
  // out.
  return Result ? mark->QueryInterface(IID_IVideoMark, reinterpret_cast<void**>(Result)) : S_OK;
}

}  // namespace sorv::model
