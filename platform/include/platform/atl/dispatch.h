// IDispatch from type information: IDispatchImpl<IThing, &IID_IThing,
// &LIBID_ThingLib, 1, 0> implements the dual interface IThing's IDispatch
// part by the type library registered for LIBID_ThingLib version 1.0.
#pragma once

#include <mutex>

#include "platform/atl/base.h"
#include "platform/oaidl.h"
#include "platform/objidl.h"
#include "platform/typelib.h"
#include "platform/typelib_data.h"

namespace ATL {

// The type information of one interface, loaded on first use: once, under a
// lock (LoadRegTypeLib by LIBID and version, then GetTypeInfoOfGuid). A
// failed load is retried on the next call. Any thread.
class PLATFORM_EXPORT CComTypeInfoHolder {
 public:
  CComTypeInfoHolder(const GUID* piid, const GUID* plibid, WORD major, WORD minor) noexcept;
  ~CComTypeInfoHolder();
  CComTypeInfoHolder(const CComTypeInfoHolder&) = delete;
  CComTypeInfoHolder& operator=(const CComTypeInfoHolder&) = delete;

  // Uses the given, already loaded library instead of the registered one
  // (for tests and for servers that carry their type information). Null
  // returns to loading by LIBID.
  HRESULT SetTypeLib(ITypeLib* typeLib) noexcept;

  // The interface's type info, AddRef'ed.
  HRESULT GetTI(LCID lcid, ITypeInfo** ppInfo) noexcept;

  HRESULT GetTypeInfoCount(UINT* pctinfo) noexcept;
  // Index 0 only (DISP_E_BADINDEX otherwise).
  HRESULT GetTypeInfo(UINT itinfo, LCID lcid, ITypeInfo** pptinfo) noexcept;
  // riid must be IID_NULL (DISP_E_UNKNOWNINTERFACE).
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgdispid) noexcept;
  // Calls the member on pInstance, the interface the type info describes.
  HRESULT Invoke(IDispatch* pInstance, DISPID dispidMember, REFIID riid, LCID lcid, WORD wFlags,
                 DISPPARAMS* pdispparams, VARIANT* pvarResult, EXCEPINFO* pexcepinfo, UINT* puArgErr) noexcept;

 private:
  const GUID* m_pguid;
  const GUID* m_plibid;
  WORD m_wMajor;
  WORD m_wMinor;
  std::mutex mutex_;
  ITypeInfo* m_pInfo = nullptr;  // guarded by mutex_
};

// The type information holder of a module that links a library's tables
// (Tables: the generated accessor GetTypeLibData_<Library>): before its first
// use it binds to the library made from them, so dispatch works whether or
// not the library is registered; when the tables cannot be read it loads the
// registered library as CComTypeInfoHolder does. The library is made once per
// module and accessor, on first use, and never released. Any thread.
template <const PlatformTypeLibData* (*Tables)()>
class CComLinkedTypeInfoHolder : public CComTypeInfoHolder {
 public:
  CComLinkedTypeInfoHolder(const GUID* piid, const GUID* plibid, WORD major, WORD minor) noexcept
      : CComTypeInfoHolder(piid, plibid, major, minor) {}

  // The library made from the tables; null when they cannot be read.
  static ITypeLib* LinkedLibrary() noexcept {
    static ITypeLib* const library = [] {
      ITypeLib* lib = nullptr;
      return SUCCEEDED(PlatformCreateTypeLib(Tables(), &lib)) ? lib : nullptr;
    }();
    return library;
  }

  // Uses the given library instead (null: back to the linked one or, without
  // it, the registered one).
  HRESULT SetTypeLib(ITypeLib* typeLib) noexcept {
    Bind();
    return CComTypeInfoHolder::SetTypeLib(typeLib != nullptr ? typeLib : LinkedLibrary());
  }
  HRESULT GetTI(LCID lcid, ITypeInfo** ppInfo) noexcept {
    Bind();
    return CComTypeInfoHolder::GetTI(lcid, ppInfo);
  }
  HRESULT GetTypeInfoCount(UINT* pctinfo) noexcept { return CComTypeInfoHolder::GetTypeInfoCount(pctinfo); }
  HRESULT GetTypeInfo(UINT itinfo, LCID lcid, ITypeInfo** pptinfo) noexcept {
    Bind();
    return CComTypeInfoHolder::GetTypeInfo(itinfo, lcid, pptinfo);
  }
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgdispid) noexcept {
    Bind();
    return CComTypeInfoHolder::GetIDsOfNames(riid, rgszNames, cNames, lcid, rgdispid);
  }
  HRESULT Invoke(IDispatch* pInstance, DISPID dispidMember, REFIID riid, LCID lcid, WORD wFlags,
                 DISPPARAMS* pdispparams, VARIANT* pvarResult, EXCEPINFO* pexcepinfo, UINT* puArgErr) noexcept {
    Bind();
    return CComTypeInfoHolder::Invoke(pInstance, dispidMember, riid, lcid, wFlags, pdispparams, pvarResult,
                                      pexcepinfo, puArgErr);
  }

 private:
  void Bind() noexcept {
    std::call_once(bound_, [this] {
      if (ITypeLib* lib = LinkedLibrary()) CComTypeInfoHolder::SetTypeLib(lib);
    });
  }
  std::once_flag bound_;
};

// The IDispatch half of a dual interface T.
template <class T, const IID* piid = &PLATFORM_UUIDOF(T), const GUID* plibid = &GUID_NULL, WORD wMajor = 1,
          WORD wMinor = 0, class tihclass = CComTypeInfoHolder>
class ATL_NO_VTABLE IDispatchImpl : public T {
 public:
  typedef tihclass _tihclass;

  STDMETHOD(GetTypeInfoCount)(UINT* pctinfo) override { return _tih.GetTypeInfoCount(pctinfo); }
  STDMETHOD(GetTypeInfo)(UINT itinfo, LCID lcid, ITypeInfo** pptinfo) override {
    return _tih.GetTypeInfo(itinfo, lcid, pptinfo);
  }
  STDMETHOD(GetIDsOfNames)(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgdispid) override {
    return _tih.GetIDsOfNames(riid, rgszNames, cNames, lcid, rgdispid);
  }
  STDMETHOD(Invoke)
  (DISPID dispidMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pdispparams, VARIANT* pvarResult,
   EXCEPINFO* pexcepinfo, UINT* puArgErr) override {
    return _tih.Invoke(static_cast<T*>(this), dispidMember, riid, lcid, wFlags, pdispparams, pvarResult, pexcepinfo,
                       puArgErr);
  }

  // One holder per interface and library version in each module.
  static inline tihclass _tih{piid, plibid, wMajor, wMinor};
};

// IProvideClassInfo of a coclass: the type info of *pcoclsid in the
// library registered for *plibid and the version (LoadRegTypeLib, once).
template <const CLSID* pcoclsid, const GUID* plibid = &GUID_NULL, WORD wMajor = 1, WORD wMinor = 0>
class ATL_NO_VTABLE IProvideClassInfoImpl : public IProvideClassInfo {
 public:
  // S_OK with the coclass's type info (counted); E_POINTER for a null ppTI;
  // the load's failure with *ppTI null.
  STDMETHOD(GetClassInfo)(ITypeInfo** ppTI) override {
    if (ppTI == nullptr) return E_POINTER;
    *ppTI = nullptr;
    return _tih.GetTI(0, ppTI);
  }

  static inline CComTypeInfoHolder _tih{pcoclsid, plibid, wMajor, wMinor};
};

}  // namespace ATL
