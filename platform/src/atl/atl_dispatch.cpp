#include "platform/atl/dispatch.h"

namespace ATL {

CComTypeInfoHolder::CComTypeInfoHolder(const GUID* piid, const GUID* plibid, WORD major, WORD minor) noexcept
    : m_pguid(piid), m_plibid(plibid), m_wMajor(major), m_wMinor(minor) {}

CComTypeInfoHolder::~CComTypeInfoHolder() {
  if (m_pInfo) m_pInfo->Release();
}

HRESULT CComTypeInfoHolder::SetTypeLib(ITypeLib* typeLib) noexcept {
  ITypeInfo* info = nullptr;
  if (typeLib) {
    HRESULT hr = typeLib->GetTypeInfoOfGuid(*m_pguid, &info);
    if (FAILED(hr)) return hr;
  }
  ITypeInfo* old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    old = m_pInfo;
    m_pInfo = info;
  }
  if (old) old->Release();
  return S_OK;
}

HRESULT CComTypeInfoHolder::GetTI(LCID lcid, ITypeInfo** ppInfo) noexcept {
  if (ppInfo == nullptr) return E_POINTER;
  *ppInfo = nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  if (m_pInfo == nullptr) {
    ITypeLib* lib = nullptr;
    HRESULT hr = LoadRegTypeLib(*m_plibid, m_wMajor, m_wMinor, lcid, &lib);
    // Callers pass whatever locale they run in; a library registered for
    // another one still serves when it is registered language-neutral.
    if (hr == TYPE_E_LIBNOTREGISTERED && lcid != LOCALE_NEUTRAL)
      hr = LoadRegTypeLib(*m_plibid, m_wMajor, m_wMinor, LOCALE_NEUTRAL, &lib);
    if (FAILED(hr)) return hr;
    ITypeInfo* info = nullptr;
    hr = lib->GetTypeInfoOfGuid(*m_pguid, &info);
    lib->Release();
    if (FAILED(hr)) return hr;
    m_pInfo = info;
  }
  m_pInfo->AddRef();
  *ppInfo = m_pInfo;
  return S_OK;
}

HRESULT CComTypeInfoHolder::GetTypeInfoCount(UINT* pctinfo) noexcept {
  if (pctinfo == nullptr) return E_POINTER;
  *pctinfo = 1;
  return S_OK;
}

HRESULT CComTypeInfoHolder::GetTypeInfo(UINT itinfo, LCID lcid, ITypeInfo** pptinfo) noexcept {
  if (pptinfo == nullptr) return E_POINTER;
  *pptinfo = nullptr;
  if (itinfo != 0) return DISP_E_BADINDEX;
  return GetTI(lcid, pptinfo);
}

HRESULT CComTypeInfoHolder::GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                                          DISPID* rgdispid) noexcept {
  if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
  ITypeInfo* info = nullptr;
  HRESULT hr = GetTI(lcid, &info);
  if (FAILED(hr)) return hr;
  hr = info->GetIDsOfNames(rgszNames, cNames, rgdispid);
  info->Release();
  return hr;
}

HRESULT CComTypeInfoHolder::Invoke(IDispatch* pInstance, DISPID dispidMember, REFIID riid, LCID lcid, WORD wFlags,
                                   DISPPARAMS* pdispparams, VARIANT* pvarResult, EXCEPINFO* pexcepinfo,
                                   UINT* puArgErr) noexcept {
  if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
  ITypeInfo* info = nullptr;
  HRESULT hr = GetTI(lcid, &info);
  if (FAILED(hr)) return hr;
  hr = info->Invoke(pInstance, dispidMember, wFlags, pdispparams, pvarResult, pexcepinfo, puArgErr);
  info->Release();
  return hr;
}

}  // namespace ATL
