// Values of a recording: numbers and texts with their data-source face.
#include "model/data_values.h"

#include "model/xml_helpers.h"
#include "model_helpers.h"

namespace sorv::model {

// Holds a single named number or text of a recording and lets it be used wherever a data source is
// expected. The base class keeps name, units and properties under the object's lock and gives
// fixed answers to the questions about time: static, no sweeps, no samples, no valid UTC time. The
// two derived classes add the stored value and its data type. Texts are owned by the object and
// copied out to callers, who free their copy.
DataValueBase::DataValueBase(DataValuesBase* parent) : ParentChildDef<DataValuesBase>(parent) {}

DataValueBase::~DataValueBase() {
  // Releases the properties if that has not happened yet; after an earlier FinalRelease the
  // pointer is null and the call does nothing.
  FinalRelease();
  SysFreeString(units_);
  SysFreeString(name_);
}

void DataValueBase::FinalRelease() {
  DataSourcePropertiesContainerBase* properties;
  {
    ObjectLock lock(this);
    // Detached under the lock but released after it, so the release does not run with the object
    // locked.
    properties = properties_;
    properties_ = nullptr;
  }
  if (properties) properties->ReleaseFromOwner();
}

HRESULT DataValueBase::SetName(const OLECHAR* name) {
  ObjectLock lock(this);
  return ReplaceText(&name_, name);
}

HRESULT DataValueBase::SetNameAndUnits(const OLECHAR* name, const OLECHAR* units) {
  ObjectLock lock(this);
  HRESULT hr = ReplaceText(&name_, name);
  // Units are replaced once the name has succeeded. If the units then fail, the error is returned
  // with the new name already in place.
  if (SUCCEEDED(hr)) hr = ReplaceText(&units_, units);
  return hr;
}

HRESULT DataValueBase::SetProperty(const OLECHAR* name, const VARIANT& value) {
  HRESULT hr;
  {
    ObjectLock lock(this);
    // The address of properties_ is passed, so the helper can set the container pointer as well as
    // use it; that is why the lock covers the whole call.
    hr = ATL::ComGuard([&] { return SetOwnerProperty(this, &properties_, name, value); });
  }
  // Fired after the lock is gone, so that a listener calling back does not run under it, and not
  // at all when the property could not be set.
  if (SUCCEEDED(hr)) Fire_PropertiesChanged();
  return hr;
}

STDMETHODIMP DataValueBase::get_Name(BSTR* pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  ObjectLock lock(this);
  return CopyTextOut(name_, pVal);
}

STDMETHODIMP DataValueBase::get_Units(BSTR* pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  ObjectLock lock(this);
  return CopyTextOut(units_, pVal);
}

STDMETHODIMP DataValueBase::get_XUnit(BSTR* pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  *pVal = nullptr;
  return S_OK;
}

STDMETHODIMP DataValueBase::get_YUnit(BSTR* pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  // The value's units serve as the Y unit; there is no X unit, as a single value has no axis to
  // run along.
  get_Units(pVal);
  return S_OK;
}

STDMETHODIMP DataValueBase::get_TimeInfo(DataSourceTimeInfo* pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  *pVal = DataSourceTimeInfo_Implicit;
  return S_OK;
}

STDMETHODIMP DataValueBase::get_Status(DataSourceStatus* pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  *pVal = DataSourceStatus_Static;
  return S_OK;
}

// A value has no samples over time, so a range query succeeds with an empty variant.
STDMETHODIMP DataValueBase::Data(DOUBLE, DOUBLE, VARIANT* Data) {
  if (Data == nullptr) return ReportError(E_POINTER);
  VariantInit(Data);
  return S_OK;
}

STDMETHODIMP DataValueBase::get_Sweeps(IDataSweeps** pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  *pVal = nullptr;
  return S_OK;
}

STDMETHODIMP DataValueBase::get_Properties(IProperties** pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  *pVal = nullptr;
  ObjectLock lock(this);
  // Until a container exists there are no properties, and the caller gets null with success.
  DataSourceProperties* properties = properties_ ? properties_->GetProperties() : nullptr;
  return properties ? properties->QueryInterface(IID_IProperties, reinterpret_cast<void**>(pVal)) : S_OK;
}

STDMETHODIMP DataValueBase::GetValueAtTime(DOUBLE, VARIANT* Data) {
  if (Data == nullptr) return ReportError(E_POINTER);
  VariantInit(Data);
  return S_OK;
}

// The time parts are fixed placeholders, so callers must look at Valid, which is VARIANT_FALSE,
// before using them.
STDMETHODIMP DataValueBase::GetUTCTime(LONG* Year, LONG* YearDay, DOUBLE* Time, VARIANT_BOOL* Valid) {
  if (Year) *Year = kValueUtcYear;
  if (YearDay) *YearDay = kValueUtcDay;
  if (Time) *Time = kValueUtcSeconds;
  if (Valid) *Valid = VARIANT_FALSE;
  return S_OK;
}

// ---- Numbers and texts ---------------------------------------------------------------

DataValueNumber::DataValueNumber(DataValuesBase* parent) : DataValueBase(parent), number_(UnsetDouble()) {}

HRESULT DataValueNumber::SetValue(const OLECHAR* name, double number, const OLECHAR* units) {
  // The result reports on name and units alone; the number is stored even when they fail.
  // SetNameAndUnits has released its lock before the one below is taken.
  const HRESULT hr = SetNameAndUnits(name, units);
  ObjectLock lock(this);
  number_ = number;
  return hr;
}

STDMETHODIMP DataValueNumber::get_Value(VARIANT* pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  VariantInit(pVal);
  ObjectLock lock(this);
  V_VT(pVal) = VT_R8;
  // Before the first SetValue this is NaN, the unset value from the constructor.
  V_R8(pVal) = number_;
  return S_OK;
}

STDMETHODIMP DataValueNumber::get_DataType(DataSourceDataType* pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  *pVal = DataSourceDataType_Numerical;
  return S_OK;
}

DataValueString::~DataValueString() { SysFreeString(text_); }

HRESULT DataValueString::SetValue(const OLECHAR* name, const OLECHAR* text) {
  HRESULT hr = SetName(name);
  ObjectLock lock(this);
  // Unlike the number, the text is left as it was when the name could not be set.
  if (SUCCEEDED(hr)) hr = ReplaceText(&text_, text);
  return hr;
}

STDMETHODIMP DataValueString::get_Value(VARIANT* pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  VariantInit(pVal);
  ObjectLock lock(this);
  // The type is VT_BSTR even for a null text, which is a valid way to express an empty string. The
  // caller owns the copy and frees it by clearing the variant.
  V_VT(pVal) = VT_BSTR;
  CopyTextOut(text_, &V_BSTR(pVal));  // a text that cannot be copied answers null
  return S_OK;
}

STDMETHODIMP DataValueString::get_DataType(DataSourceDataType* pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  *pVal = DataSourceDataType_String;
  return S_OK;
}

}  // namespace sorv::model
