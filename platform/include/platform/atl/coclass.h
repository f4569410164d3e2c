// Creatable classes: the class factory, CComCoClass (CLSID, creators, error
// helpers) and the registration declarations a class makes.
#pragma once

#include <string>
#include <vector>

#include "platform/atl/errorinfo.h"
#include "platform/atl/object.h"

namespace ATL {

// The factory of one class: CreateInstance runs the class's creator;
// LockServer counts in the module's lock count, and so does the factory
// itself while it lives (see DECLARE_CLASSFACTORY_EX). Aggregation: with an outer
// unknown the IID must be IID_IUnknown (else CLASS_E_NOAGGREGATION), and the
// class's creator decides whether it can be aggregated at all.
class CComClassFactory : public IClassFactory, public CComObjectRootEx<CComGlobalsThreadModel> {
 public:
  BEGIN_COM_MAP(CComClassFactory)
  COM_INTERFACE_ENTRY(IClassFactory)
  END_COM_MAP()

  STDMETHOD(CreateInstance)(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override {
    if (ppvObject == nullptr) return E_POINTER;
    *ppvObject = nullptr;
    if (m_pfnCreateInstance == nullptr) return E_UNEXPECTED;
    if (pUnkOuter != nullptr && !IsEqualIID(riid, IID_IUnknown)) return CLASS_E_NOAGGREGATION;
    return m_pfnCreateInstance(pUnkOuter, riid, ppvObject);
  }
  STDMETHOD(LockServer)(BOOL fLock) override {
    if (fLock)
      _AtlModuleLock();
    else
      _AtlModuleUnlock();
    return S_OK;
  }
  // Receives the class's creator from the object map (see CComCreator).
  void SetVoid(void* pv) { m_pfnCreateInstance = reinterpret_cast<_ATL_CREATORFUNC*>(pv); }

  _ATL_CREATORFUNC* m_pfnCreateInstance = nullptr;
};

// A class factory counts in the module's lock count while it lives: a client
// that holds one keeps the server loaded (DllCanUnloadNow says S_FALSE), so
// CoFreeUnusedLibraries never unloads the code under it.
#define DECLARE_CLASSFACTORY_EX(cf) typedef ::ATL::CComCreator<::ATL::CComObject<cf>> _ClassFactoryCreatorClass;
#define DECLARE_CLASSFACTORY() DECLARE_CLASSFACTORY_EX(::ATL::CComClassFactory)

// Runs a class's registration script with %CLSID% set to the class's CLSID,
// then the class's own replacements if it declares
//   static const ATL::_ATL_REGMAP_ENTRY* GetRegistryReplacements();
// (ending with {nullptr, nullptr}); the module adds %MODULE%.
template <class T>
HRESULT AtlUpdateClassRegistry(LPCOLESTR script, bool bRegister) noexcept {
  if (_pAtlModule == nullptr) return E_UNEXPECTED;
  OLECHAR clsid[40];
  if (StringFromGUID2(T::GetObjectCLSID(), clsid, 40) == 0) return E_UNEXPECTED;
  return ComGuard([&]() -> HRESULT {
    std::vector<_ATL_REGMAP_ENTRY> map;
    map.push_back({u"CLSID", clsid});
    if constexpr (requires { T::GetRegistryReplacements(); }) {
      for (const _ATL_REGMAP_ENTRY* e = T::GetRegistryReplacements(); e && e->szKey; ++e) map.push_back(*e);
    }
    map.push_back({nullptr, nullptr});
    return _pAtlModule->UpdateRegistryFromScript(script, bRegister, map.data());
  });
}

// The class registers itself with the given script (registration script
// syntax, see Registrar) in place of a resource.
#define DECLARE_REGISTRY_SCRIPT(script)                                                      \
  static LPCOLESTR WINAPI GetRegistryScript() { return script; }                             \
  static HRESULT WINAPI UpdateRegistry(BOOL bRegister) {                                     \
    return ::ATL::AtlUpdateClassRegistry<_CoClass>(GetRegistryScript(), bRegister != FALSE); \
  }

// The class writes nothing to the registry.
#define DECLARE_NO_REGISTRY() \
  static HRESULT WINAPI UpdateRegistry(BOOL /*bRegister*/) { return S_OK; }

// The public face of a creatable class: its CLSID, its factory and creator
// (aggregatable unless the class says otherwise), and helpers that report
// errors with the class as source.
template <class T, const CLSID* pclsid = &GUID_NULL>
class CComCoClass {
 public:
  DECLARE_CLASSFACTORY()
  DECLARE_AGGREGATABLE(T)
  typedef T _CoClass;

  static const CLSID& WINAPI GetObjectCLSID() { return *pclsid; }
  static LPCOLESTR WINAPI GetObjectDescription() { return nullptr; }

  // Sets error info (source = the class's ProgID) and returns hRes, or
  // DISP_E_EXCEPTION when hRes is 0.
  static HRESULT WINAPI Error(LPCOLESTR description, const IID& iid = GUID_NULL, HRESULT hRes = 0) {
    return AtlReportError(GetObjectCLSID(), description, iid, hRes);
  }
  static HRESULT WINAPI Error(LPCOLESTR description, DWORD helpContext, LPCOLESTR helpFile, const IID& iid = GUID_NULL,
                              HRESULT hRes = 0) {
    return AtlReportError(GetObjectCLSID(), description, helpContext, helpFile, iid, hRes);
  }
  static HRESULT WINAPI Error(LPCOLESTR description, HRESULT hRes, const IID& iid = GUID_NULL) {
    return AtlReportError(GetObjectCLSID(), description, iid, hRes);
  }

  // ComGuard with this class as the source of error info.
  template <class F>
  static HRESULT Guard(REFIID iid, F&& body) noexcept {
    return ComGuard(GetObjectCLSID(), iid, static_cast<F&&>(body));
  }

  // Creates an object of the class (aggregated when punkOuter is set) and
  // returns its Q.
  template <class Q>
  static HRESULT CreateInstance(IUnknown* punkOuter, Q** pp) {
    return T::_CreatorClass::CreateInstance(punkOuter, PLATFORM_UUIDOF(Q), reinterpret_cast<void**>(pp));
  }
  template <class Q>
  static HRESULT CreateInstance(Q** pp) {
    return T::_CreatorClass::CreateInstance(nullptr, PLATFORM_UUIDOF(Q), reinterpret_cast<void**>(pp));
  }
};

}  // namespace ATL
