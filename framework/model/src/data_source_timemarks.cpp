// The time-marks source of a recorder.
#include "model/data_source_timemarks.h"

#include <cmath>

#include "model/channels.h"
#include "model/mark_kinds.h"
#include "model/recorders.h"
#include "model/recording.h"
#include "model/time_marks.h"
#include "model/triggers.h"
#include "model/xml_helpers.h"
#include "model_helpers.h"

namespace sorv::model {

// Presents the marks of a recording as a data source of a channel. The object itself stores just
// its own copy of the name; times, sweeps and marks are fetched on request by walking from the
// channel to its recorder and recording. A missing link in that chain is not an error but gives an
// empty or invalid answer. Data builds a fresh collection per call, so its result is a snapshot
// for the caller to keep.
DataSourceTimemarksBase::DataSourceTimemarksBase(DataChannelBase* parent, const OLECHAR* name)
    : DataSourceBase(parent) {
  if (name) {
    name_ = SysAllocString(name);
    if (name_ == nullptr) ATL::AtlThrow(E_OUTOFMEMORY);
  }
}

DataSourceTimemarksBase::~DataSourceTimemarksBase() { SysFreeString(name_); }

STDMETHODIMP DataSourceTimemarksBase::get_Name(BSTR* pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  return CopyTextOut(name_, pVal);
}

STDMETHODIMP DataSourceTimemarksBase::get_DataType(DataSourceDataType* pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  *pVal = DataSourceDataType_TimeMarks;
  return S_OK;
}

// A mark has no value at a given time, so the answer is an empty variant with success.
STDMETHODIMP DataSourceTimemarksBase::GetValueAtTime(DOUBLE, VARIANT* Data) {
  if (Data == nullptr) return ReportError(E_POINTER);
  VariantInit(Data);
  return S_OK;
}

STDMETHODIMP DataSourceTimemarksBase::GetUTCTime(LONG* Year, LONG* YearDay, DOUBLE* Time, VARIANT_BOOL* Valid) {
  LONG year = 0, day = 0;
  // NaN marks the time as unset. It survives when there is no recording or the recording supplies
  // no time, and then turns into Valid = VARIANT_FALSE below. Each output pointer may be null.
  double seconds = UnsetDouble();
  DataChannelBase* channel = GetChannel();
  if (DataRecordingBase* recording = channel ? channel->GetRecording() : nullptr)
    recording->GetUTCTime(&year, &day, &seconds);
  if (Year) *Year = year;
  if (YearDay) *YearDay = day;
  if (Time) *Time = seconds;
  if (Valid) *Valid = std::isnan(seconds) ? VARIANT_FALSE : VARIANT_TRUE;
  return S_OK;
}

STDMETHODIMP DataSourceTimemarksBase::get_Sweeps(IDataSweeps** pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  *pVal = nullptr;
  // Sweeps of its own come first, then those of the channel's mixed source; the base class answers
  // when neither exists.
  if (HasOwnSweeps()) return DataSourceBase::get_Sweeps(pVal);
  DataChannelBase* channel = GetChannel();
  if (CModelPtr<DataSourceBase> mixed = channel ? channel->GetDataSourceSlot(DataSourceSelect_Mixed) : nullptr)
    return mixed->get_Sweeps(pVal);
  return DataSourceBase::get_Sweeps(pVal);
}

STDMETHODIMP DataSourceTimemarksBase::Data(DOUBLE StartTime, DOUBLE EndTime, VARIANT* Data) {
  if (Data == nullptr) return ReportError(E_POINTER);
  VariantInit(Data);
  DataChannelBase* channel = GetChannel();
  DataRecorderBase* recorder = channel ? channel->GetRecorder() : nullptr;
  DataRecordingBase* recording = recorder ? recorder->GetRecording() : nullptr;
  // Without a recording there is nothing to collect: the caller gets success and an empty variant.
  if (recording == nullptr) return S_OK;
  return ATL::ComGuard([&]() -> HRESULT {
    auto* marks = ParentChildImpl<DataTimeMarks, DataRecordingBase>::Create(recording);
    if (marks == nullptr) return E_OUTOFMEMORY;
    // Adopt takes over the reference that Create returned, so the early return and an exception
    // both release the collection.
    CModelPtr<DataTimeMarks> created = CModelPtr<DataTimeMarks>::Adopt(marks);
    // Triggers come from the recorder, the other kinds from the recording. An entry may be null
    // and is then skipped.
    DataTimeMarksBase* sources[] = {recorder->GetTriggerCollection(), recording->GetBookMarks(),
                                    recording->GetEventMarks(),       recording->GetVoiceMarks(),
                                    recording->GetMarkers(),          recording->GetVideoMarks()};
    for (DataTimeMarksBase* source : sources)
      if (source) source->CopyMarksBetween(StartTime, EndTime, marks);
    IDispatch* dispatch = nullptr;
    // QueryInterface adds the reference that the caller receives in Data, while the one held by
    // created goes away on return. Data is filled after this has succeeded, so a failure leaves it
    // empty.
    const HRESULT hr = static_cast<ITimeMarks*>(marks)->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch));
    if (FAILED(hr)) return hr;
    Data->vt = VT_DISPATCH;
    Data->pdispVal = dispatch;
    return S_OK;
  });
}

}  // namespace sorv::model
