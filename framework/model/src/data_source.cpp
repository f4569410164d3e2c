// The data source base: names, units, status, UTC start, properties and
// events of a channel's source. The data path is in data_source_data.cpp.
#include "model/data_source.h"

#include <cmath>
#include <utility>

#include "model/channels.h"
#include "model/data_sweeps.h"
#include "model/recorder_sweeps.h"
#include "model/vnorm.h"
#include "model/xml_helpers.h"
#include "runtime/critical_section_guard.h"

namespace sorv::model {

// Holds the state of one channel's source and gives out its sweeps, properties, value and UTC
// start. Sweeps come from the source's own list once it has one, and otherwise from the channel's
// recorder list for the source type. Fields that threads share are guarded by the object lock, and
// setters that fire events do so after letting it go, so a handler can call back in. New sources
// can be filled without lock or events before they are shared. FinalRelease gives up what the
// source holds, and the destructor runs it only if something is left.
DataSourceBase::DataSourceBase(DataChannelBase* parent)
    : ParentChildDef<DataChannelBase>(parent), utcSeconds_(UnsetDouble()) {
  VariantInit(&value_);
}

// Called from a destructor, FinalRelease runs as this class has it, never as a derived class might
// override it. The value is cleared here because FinalRelease leaves it alone.
DataSourceBase::~DataSourceBase() {
  // The last reference is gone, so the fields are read without the locks:
  // a source that went through FinalRelease holds nothing more.
  if (!properties_.Empty() || ownSweeps_ || vnorms_.CountUnlocked() > 0) FinalRelease();
  if (V_VT(&value_) != VT_EMPTY) VariantClear(&value_);  // most sources never hold a value
}

void DataSourceBase::FinalRelease() {
  // The last reference is gone (or the destructor runs): no other thread
  // reaches the source, so its fields are taken without its locks.
  DataSourcePropertiesContainerBase* properties = properties_.Detach();
  // The field is nulled before the container is released, so a second run, such as the
  // destructor's, finds nothing to release twice.
  DataSweepsContainerBase* sweeps = std::exchange(ownSweeps_, nullptr);
  if (properties) properties->ReleaseFromOwner();
  if (sweeps) sweeps->ReleaseCreation();
  vnorms_.Clear(/*exclusive=*/true);
}

// ---- Virtual operations --------------------------------------------------------

bool DataSourceBase::HasSweeps() {
  // Its own list and its type under one taking of the lock.
  DataSweepsContainerBase* container;
  LONG type;
  {
    ObjectLock lock(this);
    container = ownSweeps_;
    type = sourceType_;
  }
  DataSweepsBase* own = container ? container->GetCollection() : nullptr;
  // An own list without sweeps does not settle the answer; the channel's list for this type is
  // then asked.
  if (own && own->GetCount() > 0) return true;
  DataRecorderSweepsBase* list = parent_ ? parent_->GetSweepList(type) : nullptr;
  return list && list->GetCount() > 0;
}

void DataSourceBase::SetStatus(DataSourceStatus status) {
  bool toStatic;
  {
    ObjectLock lock(this);
    // The change is judged under the same lock that stores it, so when two threads set Static at
    // once only one fires the event. Changes to other statuses fire nothing.
    toStatic = status_ != status && status == DataSourceStatus_Static;
    status_ = status;
  }
  if (toStatic) FireInfoChanged(DataSrcInfoMaskItem_Status);
}

double DataSourceBase::GetDataEndTime() {
  ATL::ComPtr<IDataSweeps> sweeps;
  get_Sweeps(&sweeps);
  // This value is returned as it is when neither the source nor the channel has a list of sweeps.
  double end = UnsetDouble();
  if (sweeps) sweeps->GetStartAndEndTime(nullptr, &end);
  return end;
}

double DataSourceBase::GetDataStartTime() {
  ATL::ComPtr<IDataSweeps> sweeps;
  get_Sweeps(&sweeps);
  double start = UnsetDouble();
  if (sweeps) sweeps->GetStartAndEndTime(&start, nullptr);
  return start;
}

void DataSourceBase::OnDataAdded(double start, double end) { Fire_DataAdded(start, end); }

void DataSourceBase::FireInfoChanged(LONG mask) { Fire_InfoChanged(static_cast<DataSrcInfoMaskItem>(mask)); }

bool DataSourceBase::AddSweep(double start, double interval, int64_t count, double triggerTime,
                              TriggerSourceInfo triggerSource, DataReaderBase* reader) {
  // The first call makes the source's own list, and from then on get_Sweeps answers with that list
  // instead of the channel's.
  DataSweepsBase* sweeps = GetOwnSweeps();
  if (sweeps == nullptr) return false;
  CModelPtr<DataSweepBase> sweep =
      CModelPtr<DataSweepBase>::Adopt(ParentChildImpl<DataSweepBase, DataSweepsBase>::Create(sweeps));
  if (!sweep) return false;
  // Times and reader are set before the sweep is added, so nobody going through the collection
  // meets a half-filled one.
  sweep->SetInfo(start, interval, count, 0, triggerTime, triggerSource, true);
  sweep->SetReader(reader);
  if (!sweeps->Add(sweep)) return false;
  // The end is the time of the last sample: a start of 2.0, an interval of 0.5 and 5 samples give
  // 4.0. An empty sweep has no last sample and is added without an event.
  if (count > 0) OnDataAdded(start, start + static_cast<double>(count - 1) * interval);
  return true;
}

const CDataVNorm* DataSourceBase::GetVNorm(int index) {
  int own = 0;
  const CDataVNorm* entry = vnorms_.GetAt(index, &own);
  // Own entries replace the channel's as a whole. Once there are any, the result for this index is
  // returned even if it is null, and the two lists are never mixed.
  if (own > 0) return entry;
  return parent_ ? parent_->GetVNorm(index) : nullptr;
}

const DataPathRules& DataSourceBase::GetDataPathRules() { return kRecorderDataPathRules; }

// ---- Own sweeps and entries ------------------------------------------------------

DataSweepsBase* DataSourceBase::FindOwnSweeps() {
  // Only looks and never makes a container, so queries can use it without switching the source to
  // a list of its own. GetOwnSweeps is the one that creates it.
  DataSweepsContainerBase* container;
  {
    ObjectLock lock(this);
    container = ownSweeps_;
  }
  return container ? container->GetCollection() : nullptr;
}

DataSweepsBase* DataSourceBase::GetOwnSweeps() {
  DataSweepsContainerBase* container;
  {
    ObjectLock lock(this);
    // The test and the creation share one taking of the lock, so two threads cannot each make a
    // container. If creation fails the field stays null and the next call tries again.
    if (ownSweeps_ == nullptr) ownSweeps_ = ParentChildImpl<DataSweepsContainer, DataSourceBase>::Create(this);
    container = ownSweeps_;
  }
  // The container lives while the source does; its collection is made once.
  return container ? container->GetCollection() : nullptr;
}

bool DataSourceBase::HasOwnSweeps() {
  DataSweepsBase* sweeps = FindOwnSweeps();
  return sweeps && sweeps->GetCount() > 0;
}

HRESULT DataSourceBase::AddVNormEntry(std::unique_ptr<CDataVNorm> entry) {
  if (!entry) return E_INVALIDARG;
  // The contents are moved into the list, and the emptied entry is freed with the pointer on
  // return.
  return vnorms_.Add(std::move(*entry));
}

int DataSourceBase::GetOwnVNormCount() { return vnorms_.Count(); }

// ---- Setters ----------------------------------------------------------------------

void DataSourceBase::SetSourceType(LONG type) {
  ObjectLock lock(this);
  sourceType_ = type;
}

LONG DataSourceBase::GetSourceType() {
  ObjectLock lock(this);
  return sourceType_;
}

// Takes no lock and fires no event, so it may be called only while no other thread can reach the
// source.
void DataSourceBase::InitializeNew(LONG type, const PropertyPairs* properties) {
  sourceType_ = type;
  if (properties == nullptr || properties->Pairs().empty()) return;
  // A failure leaves the property out, as SetProperties does.
  ATL::ComGuard([&] {
    HRESULT first = S_OK;
    return properties_.SetAll(this, *properties, &first);
  });
}

void DataSourceBase::SetUTCTime(SHORT year, SHORT dayOfYear, double seconds) {
  {
    // Year, day and seconds change under one lock, so GetUTCTime cannot return a mix of old and
    // new parts.
    ObjectLock lock(this);
    utcYear_ = year;
    utcDay_ = dayOfYear;
    utcSeconds_ = seconds;
  }
  FireInfoChanged(DataSrcInfoMaskItem_UTCTime);
}

// Runs the given callable under the object lock and fires one change event afterwards if it
// succeeded. The callable must not fire events itself, as handlers would then run with the lock
// held.
template <class Set>
HRESULT DataSourceBase::SetPropertyBy(Set&& set) {
  HRESULT hr;
  {
    ObjectLock lock(this);
    hr = ATL::ComGuard(set);
  }
  if (SUCCEEDED(hr)) Fire_PropertiesChanged();
  return hr;
}

HRESULT DataSourceBase::SetProperty(const OLECHAR* name, const VARIANT& value) {
  return SetPropertyBy([&] { return properties_.Set(this, name, value); });
}

HRESULT DataSourceBase::SetTextProperty(const OLECHAR* name, const SharedText& text) {
  return SetPropertyBy([&] { return properties_.SetText(this, name, text); });
}

// The shared body of Publish and PublishNew. It neither locks nor fires, but reports both outcomes
// so that the caller can choose the events. Without a file the UTC start stays as it was and named
// stays E_FAIL.
void DataSourceBase::SetPublished(const SharedText& timeMarks, const SharedText* file, SHORT year, SHORT day,
                                  double seconds, HRESULT* marks, HRESULT* named) {
  *named = E_FAIL;
  *marks = ATL::ComGuard([&] { return properties_.SetText(this, u"TimeMarksDS", timeMarks); });
  if (file == nullptr) return;
  *named = ATL::ComGuard([&] { return properties_.SetText(this, u"RecordingFile", *file); });
  // The time is stored even if setting the file name failed, which is why Publish fires the UTC
  // event whatever named says.
  utcYear_ = year;
  utcDay_ = day;
  utcSeconds_ = seconds;
}

void DataSourceBase::PublishNew(const SharedText& timeMarks, const SharedText* file, SHORT year, SHORT day,
                                double seconds) {
  // The outcomes are dropped: a new source has no listeners to tell, and a property that failed is
  // simply left out.
  HRESULT marks, named;
  SetPublished(timeMarks, file, year, day, seconds, &marks, &named);
}

void DataSourceBase::Publish(const SharedText& timeMarks, const SharedText* file, SHORT year, SHORT day,
                             double seconds) {
  HRESULT marks, named;
  {
    // One taking of the lock covers both properties and the time, so other threads see them change
    // together. The events follow once it is released, one for each property that went in.
    ObjectLock lock(this);
    SetPublished(timeMarks, file, year, day, seconds, &marks, &named);
  }
  if (SUCCEEDED(marks)) Fire_PropertiesChanged();
  if (file == nullptr) return;
  if (SUCCEEDED(named)) Fire_PropertiesChanged();
  FireInfoChanged(DataSrcInfoMaskItem_UTCTime);
}

// One failing setting does not stop the others. If the second of three fails, the first and third
// are stored, one event fires and the second's error is returned.
HRESULT DataSourceBase::SetProperties(std::span<const PropertySetting> settings) {
  if (settings.empty()) return S_OK;
  HRESULT first = S_OK;
  // Fires once when any set went in (else every one failed).
  const HRESULT hr = SetPropertyBy([&] {
    bool set = false;
    for (const PropertySetting& setting : settings) {
      // The value pointer is dereferenced unchecked, so every setting must carry one.
      const HRESULT one = properties_.Set(this, setting.name, *setting.value);
      set = set || SUCCEEDED(one);
      if (FAILED(one) && SUCCEEDED(first)) first = one;
    }
    return set ? S_OK : first;
  });
  return FAILED(first) ? first : hr;
}

HRESULT DataSourceBase::SetProperties(const PropertyPairs& pairs) {
  if (pairs.Pairs().empty()) return S_OK;
  HRESULT first = S_OK;
  // The result of SetAll decides whether the event fires, while first carries the error for the
  // caller, so a partial success can do both.
  const HRESULT hr = SetPropertyBy([&] { return properties_.SetAll(this, pairs, &first); });
  return FAILED(first) ? first : hr;
}

double DataSourceBase::GetTimeShift() { return parent_ ? parent_->GetTimeShift() : 0.0; }

HRESULT DataSourceBase::SetValue(const VARIANT& value) {
  ObjectLock lock(this);
  // VariantCopy clears the old content of its destination first, which is why the constructor has
  // to initialise value_.
  return VariantCopy(&value_, &value);
}

// ---- IDataSrc ------------------------------------------------------------------------

STDMETHODIMP DataSourceBase::get_Name(BSTR* pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  *pVal = nullptr;
  return parent_ ? parent_->get_Name(pVal) : S_OK;
}

STDMETHODIMP DataSourceBase::get_XUnit(BSTR* pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  *pVal = parent_ ? parent_->GetXUnit() : nullptr;
  return S_OK;
}

STDMETHODIMP DataSourceBase::get_YUnit(BSTR* pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  *pVal = parent_ ? parent_->GetYUnit() : nullptr;
  return S_OK;
}

STDMETHODIMP DataSourceBase::get_DataType(DataSourceDataType* pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  *pVal = DataSourceDataType_AnalogWaveform;
  return S_OK;
}

STDMETHODIMP DataSourceBase::get_TimeInfo(DataSourceTimeInfo* pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  *pVal = static_cast<DataSourceTimeInfo>(parent_ ? parent_->GetTimeInfo() : DataSourceTimeInfo_Implicit);
  return S_OK;
}

STDMETHODIMP DataSourceBase::get_Status(DataSourceStatus* pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  ObjectLock lock(this);
  *pVal = status_;
  return S_OK;
}

STDMETHODIMP DataSourceBase::get_Value(VARIANT* pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  // The caller's variant may be uninitialised, and VariantCopy would try to clear whatever it
  // seemed to hold. Old content is not freed, so callers must pass an empty one.
  VariantInit(pVal);
  ObjectLock lock(this);
  return VariantCopy(pVal, &value_);
}

STDMETHODIMP DataSourceBase::get_Sweeps(IDataSweeps** pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  *pVal = nullptr;
  // An own collection is returned even while it is empty. With neither an own nor a channel list
  // the result is S_OK and a null pointer, which callers must check.
  if (DataSweepsBase* own = FindOwnSweeps())
    return own->QueryInterface(IID_IDataSweeps, reinterpret_cast<void**>(pVal));
  DataRecorderSweepsBase* list = parent_ ? parent_->GetSweepList(GetSourceType()) : nullptr;
  return list ? list->QueryInterface(IID_IDataSweeps, reinterpret_cast<void**>(pVal)) : S_OK;
}

STDMETHODIMP DataSourceBase::get_Properties(IProperties** pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  *pVal = nullptr;
  ObjectLock lock(this);
  DataSourceProperties* properties = nullptr;
  const HRESULT hr = ATL::ComGuard([&] { return properties_.Get(this, &properties); });
  if (FAILED(hr)) return ReportError(hr);
  return properties ? properties->QueryInterface(IID_IProperties, reinterpret_cast<void**>(pVal)) : S_OK;
}

STDMETHODIMP DataSourceBase::GetUTCTime(LONG* Year, LONG* YearDay, DOUBLE* Time, VARIANT_BOOL* Valid) {
  ObjectLock lock(this);
  if (Year) *Year = utcYear_;
  if (YearDay) *YearDay = utcDay_;
  if (Time) *Time = utcSeconds_;
  // NaN seconds mark a UTC start that was never set. The other outputs are written all the same,
  // so callers should test Valid before using them.
  if (Valid) *Valid = std::isnan(utcSeconds_) ? VARIANT_FALSE : VARIANT_TRUE;
  return S_OK;
}

}  // namespace sorv::model
