// The placeholder classes of the interface library: VirtualJssStream,
// VirtualJssStorage and VirtualJssRootStorage. Clients use them as default
// values where a stream or storage member must never be null. Every method
// returns S_OK at once and writes none of its outputs, so out values keep
// what the caller put there. They hold no state; their reference counts are
// atomic, since every object here is called on its caller's thread, from
// any thread.
#pragma once

#include "JssStgInterface.h"
#include "jss_interface_dispatch.h"
#include "platform/atl.h"

namespace sorv::jss::stginterface {

// The dispatch of the interfaces from the tables this module carries.
inline void UseModuleTypeLib() noexcept { UseJssInterfaceTypeLib(); }

class ATL_NO_VTABLE CVirtualJssStream
    : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
      public ATL::CComCoClass<CVirtualJssStream, &CLSID_VirtualJssStream>,
      public ATL::IDispatchImpl<IJssStream, &IID_IJssStream, &LIBID_JssStgInterfaceLib, 1, 0> {
 public:
  static HRESULT WINAPI UpdateRegistry(BOOL bRegister);

  BEGIN_COM_MAP(CVirtualJssStream)
  COM_INTERFACE_ENTRY(IJssStream)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT FinalConstruct() {
    UseModuleTypeLib();
    return S_OK;
  }

  STDMETHOD(Write)(UCHAR*, INT, INT*) override { return S_OK; }
  STDMETHOD(Read)(UCHAR*, INT, INT*) override { return S_OK; }
  STDMETHOD(Seek)(LONGLONG, jssSeekFlags, LONGLONG*) override { return S_OK; }
  STDMETHOD(SetSize)(LONGLONG) override { return S_OK; }
  STDMETHOD(GetSize)(LONGLONG*) override { return S_OK; }
  STDMETHOD(Discard)(LONGLONG) override { return S_OK; }
  STDMETHOD(GetStreamInfo)(LONGLONG*, LONGLONG*, BSTR*, INT*) override { return S_OK; }
  STDMETHOD(GetStreamProperties)(INT*, UCHAR*) override { return S_OK; }
  STDMETHOD(SetStreamProperties)(INT, UCHAR*) override { return S_OK; }
  STDMETHOD(GetStreamBlockSize)(INT*) override { return S_OK; }
  STDMETHOD(Flush)() override { return S_OK; }
};

// Refuses aggregation (CLASS_E_NOAGGREGATION), unlike the other two.
class ATL_NO_VTABLE CVirtualJssStorage
    : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
      public ATL::CComCoClass<CVirtualJssStorage, &CLSID_VirtualJssStorage>,
      public ATL::IDispatchImpl<IJssStorage, &IID_IJssStorage, &LIBID_JssStgInterfaceLib, 1, 0> {
 public:
  DECLARE_NOT_AGGREGATABLE(CVirtualJssStorage)
  static HRESULT WINAPI UpdateRegistry(BOOL bRegister);

  BEGIN_COM_MAP(CVirtualJssStorage)
  COM_INTERFACE_ENTRY(IJssStorage)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT FinalConstruct() {
    UseModuleTypeLib();
    return S_OK;
  }

  STDMETHOD(CreateStream)(BSTR, jssFlags, IJssStream**) override { return S_OK; }
  STDMETHOD(OpenStream)(BSTR, jssFlags, IJssStream**) override { return S_OK; }
  STDMETHOD(RenameElement)(BSTR, BSTR) override { return S_OK; }
  STDMETHOD(DestroyElement)(BSTR) override { return S_OK; }
  STDMETHOD(GetElementCount)(INT*) override { return S_OK; }
  STDMETHOD(GetElementInfo)(INT, BSTR*, INT*, LONGLONG*, LONGLONG*) override { return S_OK; }
  STDMETHOD(OpenStorage)(BSTR, INT, IJssStorage**) override { return S_OK; }
  STDMETHOD(CreateStorage)(BSTR, INT, IJssStorage**) override { return S_OK; }
  STDMETHOD(GetStorageInfo)(LONGLONG*, LONGLONG*, BSTR*, INT*) override { return S_OK; }
  STDMETHOD(GetStorageProperties)(INT*, UCHAR*) override { return S_OK; }
  STDMETHOD(SetStorageProperties)(INT, UCHAR*) override { return S_OK; }
  STDMETHOD(GetStorageBlockSize)(INT*) override { return S_OK; }
  STDMETHOD(SetElementProperties)(INT, INT, UCHAR*) override { return S_OK; }
  STDMETHOD(GetElementProperties)(INT, INT*, UCHAR*) override { return S_OK; }
  STDMETHOD(Flush)() override { return S_OK; }
  STDMETHOD(SetManualFlush)(INT) override { return S_OK; }
};

class ATL_NO_VTABLE CVirtualJssRootStorage
    : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
      public ATL::CComCoClass<CVirtualJssRootStorage, &CLSID_VirtualJssRootStorage>,
      public ATL::IDispatchImpl<IJssRootStorage, &IID_IJssRootStorage, &LIBID_JssStgInterfaceLib, 1, 0> {
 public:
  static HRESULT WINAPI UpdateRegistry(BOOL bRegister);

  BEGIN_COM_MAP(CVirtualJssRootStorage)
  COM_INTERFACE_ENTRY(IJssRootStorage)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT FinalConstruct() {
    UseModuleTypeLib();
    return S_OK;
  }

  STDMETHOD(OpenRootStorage)(BSTR, IJssStorage**) override { return S_OK; }
  STDMETHOD(CreateRootStorage)(BSTR, INT, IJssStorage**) override { return S_OK; }
};

}  // namespace sorv::jss::stginterface
