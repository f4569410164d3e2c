// The Save Recording class and its save segments.
#include "szrfloader/save_recording.h"

#include <cmath>
#include <mutex>

#include "model/xml_helpers.h"
#include "platform/clock.h"
#include "platform/oleauto.h"
#include "runtime/critical_section_guard.h"
#include "runtime/diagnostics.h"
#include "szrfloader/recording_copier.h"

namespace sorv::szrf {

using ATL::Bstr;
using ATL::ComPtr;
using runtime::CriticalSectionGuard;

namespace {

// The progress of every SaveRecording object is counted under one lock.
std::mutex& ProgressLock() {
  // std::mutex is not recursive, so nothing may call out to a client while holding it: a callback
  // asking GetProgress on the same thread would deadlock.
  static std::mutex lock;
  return lock;
}

constexpr HRESULT kBusy = HRESULT_FROM_WIN32(ERROR_BUSY);
constexpr char16_t kBusyText[] = u"A save of this object is running.";

}  // namespace

// ---- SaveSegment ---------------------------------------------------------------------

SaveSegment::SaveSegment()
    : sweepTriggerTime_(model::UnsetDouble()), areaStart_(model::UnsetDouble()), areaEnd_(model::UnsetDouble()) {}

// Guards the properties that belong to one segment type. A mismatch is reported as a diagnostic
// but does not fail the call: getters answer 0 or the unset double, setters drop the value, and
// both return S_OK.
bool SaveSegment::Is(SaveSegmentType type) const {
  if (type_ == type) return true;
  runtime::DiagnosticsAssert("SaveSegment", __LINE__,
                             type == SaveSegmentType_Sweep ? "m_eSegmentType == SaveSegmentType_Sweep"
                                                           : "m_eSegmentType == SaveSegmentType_TimeArea",
                             runtime::kAssertInternal);
  return false;
}

STDMETHODIMP SaveSegment::get_SegmentType(SaveSegmentType* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = type_;
  return S_OK;
}

STDMETHODIMP SaveSegment::get_SweepNumber(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = Is(SaveSegmentType_Sweep) ? sweepNumber_ : 0;
  return S_OK;
}

STDMETHODIMP SaveSegment::put_SweepNumber(LONG value) {
  if (Is(SaveSegmentType_Sweep)) sweepNumber_ = value;
  return S_OK;
}

STDMETHODIMP SaveSegment::get_SweepTriggerTime(DOUBLE* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = Is(SaveSegmentType_Sweep) ? sweepTriggerTime_ : model::UnsetDouble();
  return S_OK;
}

STDMETHODIMP SaveSegment::put_SweepTriggerTime(DOUBLE value) {
  if (Is(SaveSegmentType_Sweep)) sweepTriggerTime_ = value;
  return S_OK;
}

STDMETHODIMP SaveSegment::get_AreaStartTime(DOUBLE* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = Is(SaveSegmentType_TimeArea) ? areaStart_ : model::UnsetDouble();
  return S_OK;
}

STDMETHODIMP SaveSegment::put_AreaStartTime(DOUBLE value) {
  if (Is(SaveSegmentType_TimeArea)) areaStart_ = value;
  return S_OK;
}

STDMETHODIMP SaveSegment::get_AreaEndTime(DOUBLE* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = Is(SaveSegmentType_TimeArea) ? areaEnd_ : model::UnsetDouble();
  return S_OK;
}

STDMETHODIMP SaveSegment::put_AreaEndTime(DOUBLE value) {
  if (Is(SaveSegmentType_TimeArea)) areaEnd_ = value;
  return S_OK;
}

// ---- SaveRecording -------------------------------------------------------------------

SaveRecording::SaveRecording() { InitializeCriticalSection(&lock_); }

SaveRecording::~SaveRecording() { DeleteCriticalSection(&lock_); }

// Moves the references into locals under lock_ and lets them go after the guard has ended, because
// a Release can run foreign code that must not find this object locked.
void SaveRecording::FinalRelease() {
  std::vector<ComPtr<ISaveSegment>> segments;
  ComPtr<ISaveRecordingCallback> callback;
  ComPtr<IRecording> recording;
  {
    CriticalSectionGuard guard(lock_);
    segments.swap(segments_);
    callback.Attach(callback_.Detach());
    recording.Attach(recording_.Detach());
  }
}

STDMETHODIMP SaveRecording::get_Filename(BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  CriticalSectionGuard guard(lock_);
  *pVal = filename_.Copy();
  return S_OK;
}

STDMETHODIMP SaveRecording::put_Filename(BSTR value) {
  CriticalSectionGuard guard(lock_);
  if (saving_.load()) return AtlReportError(CLSID_SaveRecording, kBusyText, IID_ISaveRecording, kBusy);
  filename_ = value;
  return S_OK;
}

STDMETHODIMP SaveRecording::Save(IRecording* Recording, ISaveRecordingCallback* Callback) {
  if (Recording == nullptr) return E_POINTER;
  bool idle = false;
  // One atomic step tests and claims the object, so of two threads only one goes on. Once claimed,
  // every path has to reach the reset of saving_ at the end.
  if (!saving_.compare_exchange_strong(idle, true))
    return AtlReportError(CLSID_SaveRecording, kBusyText, IID_ISaveRecording, kBusy);
  {
    std::lock_guard<std::mutex> progress(ProgressLock());
    processed_ = 0;
    toProcess_ = 0;
    status_ = SaveStatus_Initializing;
    history_.clear();
    startTime_ = timeGetTime();
  }
  // Cleared only after the claim: a refused second Save cannot wipe an Abort meant for the running
  // one. An Abort given before Save has no effect on it.
  aborted_ = false;
  {
    CriticalSectionGuard guard(lock_);
    recording_ = Recording;
    callback_ = Callback;
  }
  ComPtr<ISupportSave> saver;
  // A recording that answers ISupportSave writes itself; E_NOINTERFACE, or success with a null
  // pointer, leads to RecordingCopier. Other failures are returned, after the same closing steps.
  HRESULT hr = Recording->QueryInterface(IID_ISupportSave, reinterpret_cast<void**>(&saver));
  if (SUCCEEDED(hr) && saver) {
    // This object passes itself as both request and callback, so the counts arrive in Increment.
    // Initialize comes first because a remaining time needs the total in toProcess_.
    hr = saver->Initialize(this, this);
    if (SUCCEEDED(hr)) {
      {
        std::lock_guard<std::mutex> progress(ProgressLock());
        status_ = SaveStatus_Saving;
      }
      hr = saver->Save(this, nullptr, this);
    }
  } else if (hr == E_NOINTERFACE || (SUCCEEDED(hr) && !saver)) {
    // Other recordings are copied through the outside recording writer; the
    // client's callback, not this object, hears the copier's progress.
    hr = RecordingCopier(Recording, this, Callback).Run();
  }
  {
    std::lock_guard<std::mutex> progress(ProgressLock());
    // Finished means ended, not succeeded: it is set after a failure too, and the outcome is in
    // hr.
    status_ = SaveStatus_Finished;
  }
  ComPtr<IRecording> done;
  {
    CriticalSectionGuard guard(lock_);
    done.Attach(recording_.Detach());
  }
  // Both references go while saving_ is still true, so that no new Save is admitted until whatever
  // these releases set off has run.
  saver = nullptr;
  done = nullptr;
  saving_ = false;
  return hr;
}

STDMETHODIMP SaveRecording::get_DataType(SaveDataType* pVal) {
  if (pVal == nullptr) return E_POINTER;
  CriticalSectionGuard guard(lock_);
  *pVal = dataType_;
  return S_OK;
}

STDMETHODIMP SaveRecording::put_DataType(SaveDataType value) {
  CriticalSectionGuard guard(lock_);
  dataType_ = value;
  return S_OK;
}

STDMETHODIMP SaveRecording::CreateSegment(SaveSegmentType SegmentType, ISaveSegment** Segment) {
  if (SegmentType != SaveSegmentType_Sweep && SegmentType != SaveSegmentType_TimeArea) return S_OK;
  CComObject<SaveSegment>* object = nullptr;
  HRESULT hr = CComObject<SaveSegment>::CreateInstance(&object);
  if (FAILED(hr)) return hr;
  object->SetType(SegmentType);
  ComPtr<ISaveSegment> segment;
  hr = object->QueryInterface(IID_ISaveSegment, reinterpret_cast<void**>(&segment));
  if (FAILED(hr)) return hr;
  {
    CriticalSectionGuard guard(lock_);
    segments_.push_back(segment);
  }
  // The list keeps its own reference, so a null Segment is allowed and the new segment can still
  // be fetched with GetSegment.
  if (Segment) *Segment = segment.Detach();
  return S_OK;
}

STDMETHODIMP SaveRecording::get_SegmentCount(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  CriticalSectionGuard guard(lock_);
  *pVal = static_cast<LONG>(segments_.size());
  return S_OK;
}

STDMETHODIMP SaveRecording::GetSegment(LONG Index, ISaveSegment** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  CriticalSectionGuard guard(lock_);
  // Index counts from 1: with two segments, 0 and 3 give E_INVALIDARG and a null *pVal. Testing
  // below 1 first keeps a negative index from becoming a huge size_t.
  if (Index < 1 || static_cast<size_t>(Index) > segments_.size()) return E_INVALIDARG;
  return segments_[static_cast<size_t>(Index - 1)].CopyTo(pVal);
}

// Extends the rate between the two points to the rest of the work. With 2,000 processed at 1,000
// ms and 10,000 at 5,000 ms, of 30,000 in all, r is 4,000 x 20,000 / 8,000 / 1,000 = 10.0 and the
// result 11 seconds.
LONG SaveRecording::EstimateRemaining(const ProgressPoint& first, const ProgressPoint& last, double toProcess) {
  if (first.processed == last.processed) return 0;
  // timeGetTime wraps after 2^32 ms, about 49.7 days; the 32-bit difference stays right across the
  // wrap: 0xFFFFFF00 to 0x100 gives 512.
  const auto dt = static_cast<int32_t>(last.time - first.time);
  const double r = dt * (toProcess - last.processed) / (last.processed - first.processed) / 1000.0;
  if (std::isnan(r)) return 0;
  // Converting a double outside the range of LONG is undefined, so both ends are clamped first. r
  // is negative when more was processed than announced.
  if (r >= 2147483637.0) return 2147483637;
  if (r + 1.0 <= -2147483648.0) return INT32_MIN;
  return static_cast<LONG>(r + 1.0);
}

STDMETHODIMP SaveRecording::GetProgress(SaveStatus* Status, DOUBLE* ToProcess, DOUBLE* Processed,
                                        LONG* ElapsedSeconds, LONG* RemainingSeconds) {
  std::lock_guard<std::mutex> progress(ProgressLock());
  if (Status) *Status = status_;
  if (ToProcess) *ToProcess = toProcess_;
  if (Processed) *Processed = processed_;
  if (ElapsedSeconds) *ElapsedSeconds = startTime_ == 0 ? 0 : static_cast<LONG>((timeGetTime() - startTime_) / 1000);
  if (RemainingSeconds) {
    *RemainingSeconds = 0;
    // A rate needs two points, so the answer stays 0 until the second report of processed data,
    // and is 0 again once the save has ended.
    if (status_ != SaveStatus_Finished && history_.size() >= 2)
      *RemainingSeconds = EstimateRemaining(history_.front(), history_.back(), toProcess_);
  }
  return S_OK;
}

STDMETHODIMP SaveRecording::Abort() {
  // Only raises the flag; nothing is interrupted here. The code doing the save has to ask
  // get_Aborted and stop by itself.
  aborted_ = true;
  return S_OK;
}

STDMETHODIMP SaveRecording::get_Aborted(VARIANT_BOOL* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = aborted_.load() ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

STDMETHODIMP SaveRecording::get_Flags(SaveRecordingFlags* pVal) {
  if (pVal == nullptr) return E_POINTER;
  CriticalSectionGuard guard(lock_);
  *pVal = flags_;
  return S_OK;
}

STDMETHODIMP SaveRecording::put_Flags(SaveRecordingFlags value) {
  CriticalSectionGuard guard(lock_);
  flags_ = value;
  return S_OK;
}

STDMETHODIMP SaveRecording::Increment(SaveStatusValue Value, LONGLONG Increment) {
  if (Increment != 0) {
    std::lock_guard<std::mutex> progress(ProgressLock());
    if (Value == SaveStatusValue_ToProcess) {
      toProcess_ += static_cast<double>(Increment);
    } else if (Value == SaveStatusValue_Processed) {
      processed_ += static_cast<double>(Increment);
      // Each point holds the running total, not the step. Dropping the oldest beyond kMaxHistory
      // bounds the memory and lets the estimate follow the recent rate.
      history_.push_back({timeGetTime(), processed_});
      while (history_.size() > kMaxHistory) history_.pop_front();
    }
  }
  ComPtr<ISaveRecordingCallback> callback;
  {
    CriticalSectionGuard guard(lock_);
    // The copy holds its own reference and is called after both locks taken here are left, so the
    // client may call GetProgress from its callback.
    callback = callback_;
  }
  if (callback) callback->Increment(Value, Increment);
  return S_OK;
}

}  // namespace sorv::szrf
