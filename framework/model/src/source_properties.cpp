// Named properties of data sources and values.
#include "model/source_properties.h"

#include "platform/oleauto.h"
#include "platform/utf.h"
#include "runtime/critical_section_guard.h"

namespace sorv::model {

using runtime::CriticalSectionGuard;

HRESULT DataSourcePropertiesContainerBase::FinalConstruct() {
  properties_ = ParentChildImpl<DataSourceProperties, DataSourcePropertiesContainerBase>::Create(this);
  return S_OK;
}

void DataSourcePropertiesContainerBase::FinalRelease() {
  DataSourceProperties* properties = properties_;
  properties_ = nullptr;
  if (properties) static_cast<ParentChildDef<DataSourcePropertiesContainerBase>*>(properties)->InternalRelease();
}

DataSourceProperty::DataSourceProperty(DataSourceProperties* parent) : ParentChildDef<DataSourceProperties>(parent) {
  VariantInit(&value_);
}

DataSourceProperty::~DataSourceProperty() {
  VariantClear(&value_);
  SysFreeString(name_);
}

HRESULT DataSourceProperty::SetName(const OLECHAR* name) {
  BSTR copy = nullptr;
  if (name) {
    copy = SysAllocString(name);
    if (copy == nullptr) return E_OUTOFMEMORY;
  }
  ObjectLock lock(this);
  SysFreeString(name_);
  name_ = copy;
  return S_OK;
}

HRESULT DataSourceProperty::SetValue(const VARIANT& value) {
  ObjectLock lock(this);
  HRESULT hr = VariantCopy(&value_, &value);
  if (FAILED(hr)) {
    VariantClear(&value_);
    V_VT(&value_) = VT_ERROR;
    V_ERROR(&value_) = hr;
  }
  return hr;
}

int DataSourceProperty::CompareName(const OLECHAR* name) const {
  return platform::CompareIgnoreCase(std::u16string_view(name_ ? name_ : u""), std::u16string_view(name ? name : u""));
}

STDMETHODIMP DataSourceProperty::InterfaceSupportsErrorInfo(REFIID riid) {
  return IsEqualIID(riid, IID_IProperty) ? S_OK : S_FALSE;
}

STDMETHODIMP DataSourceProperty::get_Name(BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  ObjectLock lock(this);
  if (name_ == nullptr) return S_OK;
  *pVal = SysAllocStringLen(name_, SysStringLen(name_));
  return *pVal ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP DataSourceProperty::get_Value(VARIANT* pVal) {
  if (pVal == nullptr) return E_POINTER;
  VariantInit(pVal);
  ObjectLock lock(this);
  VariantCopy(pVal, &value_);
  return S_OK;
}

STDMETHODIMP DataSourceProperty::put_Value(VARIANT newVal) {
  SetValue(newVal);
  return S_OK;
}

STDMETHODIMP DataSourceProperty::get_Index(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = 0;
  return S_OK;
}

STDMETHODIMP DataSourceProperty::Delete() { return S_OK; }

bool DataSourceProperties::InsertAt(int position, DataSourceProperty* property) {
  CriticalSectionGuard guard(collectionLock_);
  ItemAddRef(property);
  if (!items_.InsertAt(position, property)) {
    ItemRelease(property);
    return false;
  }
  return true;
}

int DataSourceProperties::CompareItemToKey(DataSourceProperty* item, const VARIANT& key) {
  if (V_VT(&key) != VT_BSTR) return -1;
  return item->CompareName(V_BSTR(&key));
}

HRESULT DataSourceProperties::FindOrInsert(const OLECHAR* name, DataSourceProperty** property) {
  *property = nullptr;
  // The key only lends the caller's text to the lookup (never freed).
  VARIANT key;
  V_VT(&key) = VT_BSTR;
  V_BSTR(&key) = const_cast<OLECHAR*>(name ? name : u"");
  CriticalSectionGuard guard(collectionLock_);
  bool found = false;
  const int position = FindIndex(key, &found, true);
  HRESULT hr = S_OK;
  if (found) {
    *property = items_.GetAt(position);
  } else if (position < 0) {
    hr = E_UNEXPECTED;
  } else {
    auto* created = ParentChildImpl<DataSourceProperty, DataSourceProperties>::Create(this);
    if (created == nullptr) {
      hr = E_OUTOFMEMORY;
    } else {
      hr = created->SetName(V_BSTR(&key));
      if (SUCCEEDED(hr) && !InsertAt(position, created)) hr = E_OUTOFMEMORY;
      if (SUCCEEDED(hr)) *property = created;
      created->InternalRelease();  // the collection's reference keeps it
    }
  }
  return hr;
}

HRESULT DataSourceProperties::SetProperty(const OLECHAR* name, const VARIANT& value) {
  CriticalSectionGuard guard(collectionLock_);
  DataSourceProperty* property = nullptr;
  HRESULT hr = FindOrInsert(name, &property);
  if (FAILED(hr)) return hr;
  return property->SetValue(value);
}

STDMETHODIMP DataSourceProperties::get_Names(SAFEARRAY** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  CriticalSectionGuard guard(collectionLock_);
  const int count = items_.GetSize();
  if (count == 0) return S_OK;
  SAFEARRAY* names = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(count));
  if (names == nullptr) return E_OUTOFMEMORY;
  for (LONG i = 0; i < count; ++i) {
    BSTR name = nullptr;
    HRESULT hr = items_.GetAt(static_cast<int>(i))->get_Name(&name);
    if (SUCCEEDED(hr)) hr = SafeArrayPutElement(names, &i, name);
    SysFreeString(name);
    if (FAILED(hr)) {
      SafeArrayDestroy(names);
      return hr;
    }
  }
  *pVal = names;
  return S_OK;
}

STDMETHODIMP DataSourceProperties::AddProperty(BSTR Name, IProperty** Result) {
  if (Result) *Result = nullptr;
  DataSourceProperty* property = nullptr;
  CriticalSectionGuard guard(collectionLock_);
  HRESULT hr = FindOrInsert(Name, &property);
  if (FAILED(hr)) return hr;
  return static_cast<IProperty*>(property)->QueryInterface(IID_IProperty, reinterpret_cast<void**>(Result));
}

}  // namespace sorv::model
