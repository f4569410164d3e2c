// CComRootStorage: the class ComRootStorage, which opens and creates Jss
// container files and hands out their root storages. It keeps nothing:
// any thread, concurrently.
//
// Failures are returned with COM error info (ReportError); the out pointer
// is cleared first and set only on success.
#pragma once

#include "jss_driver.h"

namespace sorv::jss::driver {

class ATL_NO_VTABLE CComRootStorage
    : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
      public ATL::CComCoClass<CComRootStorage, &CLSID_CComRootStorage>,
      public ATL::IDispatchImpl<IJssRootStorage, &IID_IJssRootStorage, &LIBID_JssStgInterfaceLib, 1, 0>,
      public ATL::ISupportErrorInfoImpl<&IID_IJssRootStorage> {
 public:
  static HRESULT WINAPI UpdateRegistry(BOOL bRegister);

  BEGIN_COM_MAP(CComRootStorage)
  COM_INTERFACE_ENTRY(IJssRootStorage)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  HRESULT FinalConstruct();

  // Opens the file pwszName for reading (shared for reading) and its
  // container; the container is read-only (every change:
  // StateError_ReadOnly). E_POINTER for a null ppIStorage; E_ACCESSDENIED
  // when the file cannot be opened (missing, shared, no rights);
  // StorageError_NotStorageFile when it holds no valid container.
  STDMETHOD(OpenRootStorage)(BSTR pwszName, IJssStorage** ppIStorage) override;
  // Creates (replaces) the file pwszName and a new, empty container in it
  // with the block size and table width of Flags (the root entry keeps
  // Flags as given), open read/write. E_POINTER for a null ppIStorage;
  // E_INVALIDARG when the file cannot be created; the write's error when
  // the container cannot be written.
  STDMETHOD(CreateRootStorage)(BSTR pwszName, INT Flags, IJssStorage** ppIStorage) override;
};

}  // namespace sorv::jss::driver
