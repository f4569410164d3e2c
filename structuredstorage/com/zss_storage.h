// CZSSStorage: an open storage of a container, as IZSSStorage and as the
// platform's IStorage; CZSSRootStorage: the root of a container, which also
// answers IZSSStatistics.
//
// Each object holds one reference to its engine storage; the engine's locks
// guard the storage's state, so the objects are free-threaded. A storage
// open read-only refuses every change (0x82001100 through IZSSStorage), and
// so does the IStorage view for what it opened without write access.
//
// Failing IZSSStorage methods set COM error info with the text of their
// HRESULT, except where zssFlags_NoErrorReturn turns the failure into S_OK
// (the out pointer then tells whether the call succeeded). The IStorage view
// returns HRESULTs only.
#pragma once

#include <string>

#include "StreamBytes.h"
#include "zss_com.h"
#include "zss_statistics_impl.h"

namespace sorv::zss::server {

class ATL_NO_VTABLE CZSSStorage
    : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
      public ATL::IDispatchImpl<IZSSStorage, &IID_IZSSStorage, &LIBID_StructuredStorage, 1, 0>,
      public ATL::ISupportErrorInfoImpl<&IID_IZSSStorage>,
      public IStorage,
      public IStorageListing {
 public:
  DECLARE_NOT_AGGREGATABLE(CZSSStorage)

  BEGIN_COM_MAP(CZSSStorage)
  COM_INTERFACE_ENTRY(IZSSStorage)
  COM_INTERFACE_ENTRY2(IDispatch, IZSSStorage)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  COM_INTERFACE_ENTRY(IStorage)
  COM_INTERFACE_ENTRY(IStorageListing)
  END_COM_MAP()

  HRESULT FinalConstruct();

  // IStorageListing: each element's name, flags and properties as
  // GetElementInfo and GetElementProperties give them, in one step.
  STDMETHOD(ListElements)(INT Count, StorageElementRecord* Records, INT* Listed) override;
  // Answers where the engine can list the storage's directory without
  // opening it (CStorage::ListChildElements); never when the host asks for
  // recovery.
  STDMETHOD(ListStorageElements)
  (LPCOLESTR Name, DWORD Flags, INT Count, StorageElementRecord* Records, INT* Listed, INT* Total) override;

  // Binds the object to its engine storage and the name its parent lists it
  // by (once, right after creation).
  void Init(CStorage* storage, std::u16string_view name);

  // The dispatch of IZSSStorage. The four members that move 24 property
  // bytes are refused (DISP_E_BADVARTYPE): automation passes no buffer of
  // that size.
  STDMETHOD(Invoke)
  (DISPID dispidMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pdispparams, VARIANT* pvarResult,
   EXCEPINFO* pexcepinfo, UINT* puArgErr) override;

  // IZSSStorage.
  // Creates a stream (flags without a storage type bit, else E_INVALIDARG),
  // open read/write.
  STDMETHOD(CreateStream)(BSTR Name, zssFlags Flags, IZSSStream** Stream) override;
  // Opens a stream; read-only with zssFlags_AccessReadOnly or in a storage
  // open read-only.
  STDMETHOD(OpenStream)(BSTR Name, zssFlags Flags, IZSSStream** Stream) override;
  // Creates a storage (type 1) or a container nested in a stream (type 3).
  STDMETHOD(CreateStorage)(BSTR Name, zssFlags Flags, IZSSStorage** Storage) override;
  // Opens a storage; zssFlags_TryRecovery is added when the host asks for
  // recovery ("/ZSSRecover").
  STDMETHOD(OpenStorage)(BSTR Name, zssFlags Flags, IZSSStorage** Storage) override;
  STDMETHOD(DestroyElement)(BSTR Name) override;
  STDMETHOD(RenameElement)(BSTR Name, BSTR NewName) override;
  STDMETHOD(GetElementCount)(INT* Count) override;
  // Index 1 to the count. Any out pointer may be null.
  STDMETHOD(GetElementInfo)(INT ElementIndex, BSTR* Name, zssFlags* Flags, LONGLONG* Size, LONGLONG* Discarded) override;
  // The storage's name ("$Root$" for the root of a container file) and its
  // flags, with the access bit it is open with.
  STDMETHOD(GetInfo)(BSTR* Name, zssFlags* Flags) override;
  STDMETHOD(GetElementProperties)(INT ElementIndex, INT* Identifier, UCHAR* Properties) override;
  STDMETHOD(SetElementProperties)(INT ElementIndex, INT Identifier, UCHAR* Properties) override;
  STDMETHOD(GetProperties)(INT* Identifier, UCHAR* Properties) override;
  STDMETHOD(SetProperties)(INT Identifier, UCHAR* Properties) override;
  STDMETHOD(Flush)() override;

  // IStorage. Modes become flags: STGM_WRITE or STGM_READWRITE open (and
  // create) read/write, any other mode read-only. Reserved arguments, the
  // priority storage and exclusion lists of opens are ignored.
  STDMETHOD(CreateStream)(const OLECHAR* pwcsName, DWORD grfMode, DWORD reserved1, DWORD reserved2,
                          IStream** ppstm) override;
  STDMETHOD(OpenStream)(const OLECHAR* pwcsName, void* reserved1, DWORD grfMode, DWORD reserved2,
                        IStream** ppstm) override;
  STDMETHOD(CreateStorage)(const OLECHAR* pwcsName, DWORD grfMode, DWORD reserved1, DWORD reserved2,
                           IStorage** ppstg) override;
  STDMETHOD(OpenStorage)(const OLECHAR* pwcsName, IStorage* pstgPriority, DWORD grfMode, SNB snbExclude,
                         DWORD reserved, IStorage** ppstg) override;
  // Copies every element (storages recursively, streams with their
  // discarded heads and, into a ZSS destination, identifiers and
  // properties). rgiidExclude may hold IID_IStorage and IID_IStream to leave
  // those kinds out; snbExclude names elements of this storage to leave out.
  // An element that fails to copy does not stop the others; the first
  // failure is returned, S_OK when everything was copied.
  STDMETHOD(CopyTo)(DWORD ciidExclude, const IID* rgiidExclude, SNB snbExclude, IStorage* pstgDest) override;
  STDMETHOD(MoveElementTo)(const OLECHAR*, IStorage*, const OLECHAR*, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(Commit)(DWORD) override { return S_OK; }
  STDMETHOD(Revert)() override { return E_NOTIMPL; }
  STDMETHOD(EnumElements)(DWORD, void*, DWORD, IEnumSTATSTG** ppenum) override;
  // The engine's results (StorageError_NotFound, StorageError_InUse,
  // 0x82001100, ...).
  STDMETHOD(DestroyElement)(const OLECHAR* pwcsName) override;
  STDMETHOD(RenameElement)(const OLECHAR* pwcsOldName, const OLECHAR* pwcsNewName) override;
  // Only a root keeps a time: the creation time, set on the container's
  // files when the root object is released. Elsewhere S_OK and nothing.
  STDMETHOD(SetElementTimes)(const OLECHAR* pwcsName, const FILETIME* pctime, const FILETIME* patime,
                             const FILETIME* pmtime) override;
  STDMETHOD(SetClass)(REFCLSID) override { return S_OK; }
  STDMETHOD(SetStateBits)(DWORD, DWORD) override { return S_OK; }
  // Name (for a root opened by path: the path), type STGTY_STORAGE, size
  // (the container's for a root, else 0) and mode: STGM_SHARE_EXCLUSIVE,
  // plus STGM_READWRITE while the storage is open read/write.
  STDMETHOD(Stat)(STATSTG* pstatstg, DWORD grfStatFlag) override;

  CStorage* Engine() const noexcept { return storage_.get(); }

 protected:
  // The name Stat reports, and the size.
  virtual std::u16string StatName() const;
  virtual LONGLONG StatSize() const { return 0; }
  bool IsReadOnly() const noexcept { return storage_ && storage_->IsReadOnly(); }

  // The operations without error reporting. flags as the IZSSStorage
  // methods take them.
  HRESULT DoCreateStream(LPCOLESTR name, DWORD flags, IZSSStream** stream);
  HRESULT DoOpenStream(LPCOLESTR name, DWORD flags, IZSSStream** stream);
  HRESULT DoCreateStorage(LPCOLESTR name, DWORD flags, IZSSStorage** storage);
  HRESULT DoOpenStorage(LPCOLESTR name, DWORD flags, IZSSStorage** storage);
  // The result of an operation whose flags allow zssFlags_NoErrorReturn.
  static HRESULT FlagResult(DWORD flags, HRESULT hr) noexcept;

  HRESULT CopyElementTo(LONG index, DWORD ciidExclude, const IID* rgiidExclude, IStorage* destination);

  CZssPtr<CStorage> storage_;
  std::u16string name_;
};

class ATL_NO_VTABLE CZSSRootStorage
    : public CZSSStorage,
      public IZSSStatisticsImpl<CZSSRootStorage> {
 public:
  DECLARE_NOT_AGGREGATABLE(CZSSRootStorage)

  BEGIN_COM_MAP(CZSSRootStorage)
  COM_INTERFACE_ENTRY(IZSSStatistics)
  COM_INTERFACE_ENTRY_CHAIN(CZSSStorage)
  END_COM_MAP()

  // The creation time kept by SetElementTimes goes to the container's files
  // (not for a container open read-only).
  void FinalRelease();

  void InitRoot(CRootStorage* root, std::u16string_view path);

  // IDispatch asked by its IID is IZSSStorage's; IZSSStatistics keeps its
  // own dispatch.

  // IZSSStatistics (IZSSStatisticsImpl) reads the statistics of the
  // container's byte array: all zero for a container on a client's array.
  CPhysicalByteArray* StatisticsArray() const noexcept { return byteArray_.get(); }

  STDMETHOD(SetElementTimes)(const OLECHAR* pwcsName, const FILETIME* pctime, const FILETIME* patime,
                             const FILETIME* pmtime) override;

 protected:
  std::u16string StatName() const override;
  LONGLONG StatSize() const override;

 private:
  CZssPtr<CPhysicalByteArray> byteArray_;
  std::u16string path_;
  LONGLONG creationTime_ = 0;  // FILETIME; 0: none. Guarded by the object's lock.
};

}  // namespace sorv::zss::server
