// CZSSFiles: the creatable class ZSSFiles. It opens, creates, deletes and
// measures container files (a path and its numbered part files) and raw
// multi-file byte arrays, and formats or opens containers on byte arrays
// that clients supply.
//
// Results of the methods that take flags: with zssFlags_NoErrorReturn S_OK
// whatever happened (the out pointer tells success); otherwise a failure is
// returned and set as COM error info with its text (ReportError). The
// methods without flags report their failures the same way.
//
// The object holds no state of its own: any thread, concurrently.
#pragma once

#include "runtime/error_reporting.h"
#include "zss_com.h"
#include "zss_errors.h"

namespace sorv::zss::server {

class ATL_NO_VTABLE CZSSFiles : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                                public ATL::CComCoClass<CZSSFiles, &CLSID_ZSSFiles>,
                                public runtime::CErrorLib,
                                public ATL::IDispatchImpl<IZSSFiles, &IID_IZSSFiles, &LIBID_StructuredStorage, 1, 0>,
                                public ATL::ISupportErrorInfoImpl<&IID_IZSSFiles> {
 public:
  static HRESULT WINAPI UpdateRegistry(BOOL bRegister);

  BEGIN_COM_MAP(CZSSFiles)
  COM_INTERFACE_ENTRY(IZSSFiles)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  HRESULT FinalConstruct();

  // Opens the container at StorageName. The access bits must be exactly
  // read-only or read/write (else E_INVALIDARG). A damaged container opens
  // read-only with zssFlags_TryRecovery (added when the host's command line
  // holds "/ZSSRecover"). With zssFlags_DeleteOnRelease the files go when
  // the container is closed. No file: StorageError_NotFound; no container:
  // StorageError_NotStorageFile.
  STDMETHOD(OpenStorage)(BSTR StorageName, zssFlags Flags, IZSSStorage** Storage) override;
  // Creates (replaces) the container at StorageName with the block size and
  // table width of Flags; access, block size and table width bits must be
  // given (else E_INVALIDARG). Hidden files with zssFlags_Hidden. A
  // container that cannot be written fails with the write's error.
  STDMETHOD(CreateStorage)(BSTR StorageName, zssFlags Flags, IZSSStorage** Storage) override;
  // Deletes part 1, 2, ... of the container at StorageName until one is
  // missing. StorageError_NotFound when there is no part 1; the error of a
  // part that cannot be deleted.
  STDMETHOD(DeleteStorage)(BSTR StorageName) override;
  // The sum of the sizes of the part files (0 when there are none).
  STDMETHOD(GetStorageSize)(BSTR StorageName, LONGLONG* Size) override;
  // GetStorageSize as its low and high 32 bits (either pointer may be null).
  STDMETHOD(GetStorageSize32)(BSTR StorageName, INT* SizeLow, INT* SizeHigh) override;
  // Opens the part files of ByteArrayName as one raw byte array.
  STDMETHOD(OpenByteArray)(BSTR ByteArrayName, zssFlags Flags, IPhysicalByteArray** PhysicalByteArray) override;
  // Creates (replaces) ByteArrayName as a raw byte array, shared for reading
  // and writing.
  STDMETHOD(CreateByteArray)(BSTR ByteArrayName, zssFlags Flags, IPhysicalByteArray** PhysicalByteArray) override;
  // Sets creation, access and write time of every part file of FileName
  // (FileTime: a FILETIME as a 64-bit count).
  STDMETHOD(SetFileTime)(BSTR FileName, LONGLONG FileTime) override;
  // Formats a new container on the client's IPhysicalByteArray (asked of
  // ByteArray: E_NOINTERFACE without it) and opens it read/write. Flags as
  // for CreateStorage. Name is what IStorage::Stat of the root reports.
  STDMETHOD(CreateStorageOnInterface)(IUnknown* ByteArray, BSTR Name, zssFlags Flags, IZSSStorage** Storage) override;
  // Opens the container on the client's IPhysicalByteArray. Access bits as
  // for OpenStorage; zssFlags_TryRecovery as given (the host's switch is not
  // consulted).
  STDMETHOD(OpenStorageOnInterface)(IUnknown* ByteArray, BSTR Name, zssFlags Flags, IZSSStorage** Storage) override;

 private:
  // The engine's open of a container root and the COM object around it.
  static HRESULT OpenRootStorageObject(CPhysicalByteArray* byteArray, bool readOnly, bool recovery,
                                       LPCOLESTR path, IZSSStorage** storage);
  static HRESULT ReturnError(DWORD flags, HRESULT hr) noexcept;
};

}  // namespace sorv::zss::server
