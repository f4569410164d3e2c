// The alias data source: forwards to the referenced source.
#include "szrfloader/szrf_data_sources.h"

namespace sorv::szrf {

using model::CModelPtr;
using model::DataSourceBase;

// Sets the one piece of state behind this class: the getters below fetch reference_ through
// GetReference and pass the call on to it. The lock keeps a swap on one thread from being seen
// half done on another. With null the alias has no target: the COM getters answer E_INVALIDARG,
// CreateReader gives null, HasSweeps false, and the two times come from the base class.
void SZRFAliasDataSource::SetReference(DataSourceBase* source) {
  ObjectLock lock(this);
  reference_ = source;
}

// The pointer is built while the lock is held, so the caller's source outlives a SetReference that
// follows at once.
CModelPtr<DataSourceBase> SZRFAliasDataSource::GetReference() {
  ObjectLock lock(this);
  return reference_;
}

namespace {

// Calls f on the referenced source (held for the call); E_INVALIDARG without
// one.
template <class F>
HRESULT Forward(SZRFAliasDataSource* alias, F&& f) {
  // The object lock is already released when f runs. The local pointer alone keeps the source
  // alive, so a slow source does not block SetReference on another thread.
  CModelPtr<DataSourceBase> source = alias->GetReference();
  if (!source) return E_INVALIDARG;
  return f(source.get());
}

}  // namespace

STDMETHODIMP SZRFAliasDataSource::get_XUnit(BSTR* pVal) {
  // Cleared first because Forward returns without touching pVal when there is no reference; the
  // caller then finds null and not an old pointer. A null pVal is passed on for the source to
  // judge.
  if (pVal) *pVal = nullptr;
  return Forward(this, [&](DataSourceBase* s) { return s->get_XUnit(pVal); });
}
STDMETHODIMP SZRFAliasDataSource::get_YUnit(BSTR* pVal) {
  if (pVal) *pVal = nullptr;
  return Forward(this, [&](DataSourceBase* s) { return s->get_YUnit(pVal); });
}
STDMETHODIMP SZRFAliasDataSource::get_DataType(DataSourceDataType* pVal) {
  return Forward(this, [&](DataSourceBase* s) { return s->get_DataType(pVal); });
}
STDMETHODIMP SZRFAliasDataSource::get_TimeInfo(DataSourceTimeInfo* pVal) {
  return Forward(this, [&](DataSourceBase* s) { return s->get_TimeInfo(pVal); });
}
STDMETHODIMP SZRFAliasDataSource::get_Status(DataSourceStatus* pVal) {
  return Forward(this, [&](DataSourceBase* s) { return s->get_Status(pVal); });
}
STDMETHODIMP SZRFAliasDataSource::Data(DOUBLE StartTime, DOUBLE EndTime, VARIANT* Data) {
  // VariantInit sets VT_EMPTY without freeing earlier contents, so a caller that reuses a VARIANT
  // must clear it beforehand.
  if (Data) VariantInit(Data);
  return Forward(this, [&](DataSourceBase* s) { return s->Data(StartTime, EndTime, Data); });
}
STDMETHODIMP SZRFAliasDataSource::get_Value(VARIANT* pVal) {
  if (pVal) VariantInit(pVal);
  return Forward(this, [&](DataSourceBase* s) { return s->get_Value(pVal); });
}
STDMETHODIMP SZRFAliasDataSource::get_Sweeps(IDataSweeps** pVal) {
  if (pVal) *pVal = nullptr;
  return Forward(this, [&](DataSourceBase* s) { return s->get_Sweeps(pVal); });
}
STDMETHODIMP SZRFAliasDataSource::get_Properties(IProperties** pVal) {
  if (pVal) *pVal = nullptr;
  return Forward(this, [&](DataSourceBase* s) { return s->get_Properties(pVal); });
}
STDMETHODIMP SZRFAliasDataSource::GetValueAtTime(DOUBLE Time, VARIANT* Data) {
  if (Data) VariantInit(Data);
  return Forward(this, [&](DataSourceBase* s) { return s->GetValueAtTime(Time, Data); });
}
STDMETHODIMP SZRFAliasDataSource::GetUTCTime(LONG* Year, LONG* YearDay, DOUBLE* Time, VARIANT_BOOL* Valid) {
  return Forward(this, [&](DataSourceBase* s) { return s->GetUTCTime(Year, YearDay, Time, Valid); });
}

model::CRefCountedPtr<model::DataReaderBase> SZRFAliasDataSource::CreateReader(model::DataRecorderSweepBase* sweep) {
  CModelPtr<DataSourceBase> source = GetReference();
  return source ? source->CreateReader(sweep) : nullptr;
}
bool SZRFAliasDataSource::HasSweeps() {
  CModelPtr<DataSourceBase> source = GetReference();
  return source && source->HasSweeps();
}
double SZRFAliasDataSource::GetDataEndTime() {
  CModelPtr<DataSourceBase> source = GetReference();
  // The qualified name bypasses virtual dispatch, so the fallback does not call this override
  // again.
  return source ? source->GetDataEndTime() : DataSourceBase::GetDataEndTime();
}
double SZRFAliasDataSource::GetDataStartTime() {
  CModelPtr<DataSourceBase> source = GetReference();
  return source ? source->GetDataStartTime() : DataSourceBase::GetDataStartTime();
}

}  // namespace sorv::szrf
