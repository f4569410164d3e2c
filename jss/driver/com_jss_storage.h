// CComJssStorage: the class ComJssStorage, an open storage of a Jss
// container (a plain storage, a storage on a stream, or a container's root)
// as IJssStorage. It holds one reference to its engine storage, whose locks
// guard the directory, so it is free-threaded; a root also keeps the path
// it was opened by. An object created through the class factory holds no
// engine storage: every method then answers E_FAIL.
//
// Failures are returned with COM error info (ReportError); out values are
// cleared first. Engine codes pass unchanged (CStorage).
#pragma once

#include "jss_driver.h"
#include "platform/atl/bstr.h"

namespace sorv::jss::driver {

class ATL_NO_VTABLE CComJssStorage
    : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
      public ATL::CComCoClass<CComJssStorage, &CLSID_CComJssStorage>,
      public ATL::IDispatchImpl<IJssStorage, &IID_IJssStorage, &LIBID_JssStgInterfaceLib, 1, 0>,
      public ATL::ISupportErrorInfoImpl<&IID_IJssStorage> {
 public:
  static HRESULT WINAPI UpdateRegistry(BOOL bRegister);

  BEGIN_COM_MAP(CComJssStorage)
  COM_INTERFACE_ENTRY(IJssStorage)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  HRESULT FinalConstruct();
  // Binds the object to its engine storage and, for a root, the path of its
  // file (once, right after creation).
  HRESULT Attach(CStorage* storage, std::u16string_view fileName);

  // A new stream object (each with its own position); a null pStream gives
  // ArgumentError_NullOutPointer and creates nothing.
  STDMETHOD(CreateStream)(BSTR szName, jssFlags Flags, IJssStream** pStream) override;
  STDMETHOD(OpenStream)(BSTR szName, jssFlags Flags, IJssStream** pStream) override;
  STDMETHOD(RenameElement)(BSTR pwszName, BSTR pwszNewName) override;
  STDMETHOD(DestroyElement)(BSTR pwszName) override;
  STDMETHOD(GetElementCount)(INT* pnElementCount) override;
  // Index 1 to the count; every out pointer may be null; the flags stored.
  STDMETHOD(GetElementInfo)(INT pnElementIndex, BSTR* pwszName, INT* plFlags, LONGLONG* pxlSize,
                            LONGLONG* pxlDiscarded) override;
  // A new wrapper over the storage (the engine's object already open on
  // the element when there is one).
  STDMETHOD(OpenStorage)(BSTR pwszName, INT Flags, IJssStorage** pStorage) override;
  STDMETHOD(CreateStorage)(BSTR pwszName, INT Flags, IJssStorage** pStorage) override;
  // Size, discarded count, name and stored flags of the storage's own
  // entry; a root's name is the path it was opened by. Every pointer may be
  // null.
  STDMETHOD(GetStorageInfo)(LONGLONG* pxlSize, LONGLONG* pxlDiscarded, BSTR* pszName, INT* Flags) override;
  STDMETHOD(GetStorageProperties)(INT* pnIdentifier, UCHAR* byProperties) override;
  STDMETHOD(SetStorageProperties)(INT pnIdentifier, UCHAR* byProperties) override;
  STDMETHOD(GetStorageBlockSize)(INT* pnBlockSize) override;
  STDMETHOD(SetElementProperties)(INT ElementIndex, INT identifier, UCHAR* Properties) override;
  STDMETHOD(GetElementProperties)(INT ElementIndex, INT* identifier, UCHAR* Properties) override;
  // The engine's flush of this storage (a root: directory, root entry,
  // table); a failed write is returned.
  STDMETHOD(Flush)() override;
  // Manual mode for this storage and the container's table; S_OK always
  // when bound to a storage.
  STDMETHOD(SetManualFlush)(INT bManualFlush) override;

 private:
  template <class F>
  HRESULT Call(F&& body) noexcept;

  CZssPtr<CStorage> storage_;
  ATL::CComBSTR fileName_;
  bool root_ = false;
};

}  // namespace sorv::jss::driver
