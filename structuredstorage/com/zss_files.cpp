/*
 * Creates, opens, measures, deletes and time-stamps containers and raw byte arrays for COM
 * clients. The path-based calls work on a multi-file array, while the two OnInterface calls work
 * on a byte array the client supplies. Storage calls lay an engine root over the array and wrap it
 * in a COM object; the byte array calls wrap the array itself. Work runs inside ComGuard, and its
 * result leaves through ReturnError where the client passes flags, otherwise through ReportError.
 */
#include "zss_files.h"

#include <new>
#include <string>

#include "com_physical_byte_array.h"
#include "platform/files.h"
#include "platform/module.h"
#include "platform/utf.h"
#include "runtime/host_switch.h"
#include "zss_flags.h"

namespace sorv::zss::server {

namespace {

// A create call must set at least one bit in each of these groups, since a new container has no
// stored format to take the values from.
constexpr DWORD kCreateMasks[] = {zssFlags_AccessMask, zssFlags_BlockSizeMask, zssFlags_BATMask};

// Anything but exact read-only maps to read and write, so callers run HasExactAccess or
// ValidCreateFlags first to turn away other access values.
DWORD AccessRights(DWORD flags) {
  return (flags & zssFlags_AccessMask) == zssFlags_AccessReadOnly ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
}

bool ValidCreateFlags(DWORD flags) {
  for (DWORD mask : kCreateMasks) {
    if ((flags & mask) == 0) return false;
  }
  // The loop only proves that some access bit is set; this also rejects a mixture that is neither
  // exactly read-only nor exactly read/write.
  return HasExactAccess(flags);
}

// The length comes from the BSTR itself, not from a terminator, and a null name becomes the empty
// path.
std::u16string PathOf(BSTR name) { return name ? std::u16string(name, SysStringLen(name)) : std::u16string(); }

// The client's IPhysicalByteArray, wrapped as an engine byte array.
HRESULT ClientByteArray(IUnknown* byteArray, CZssPtr<CPhysicalByteArray>* array) {
  if (byteArray == nullptr) return E_POINTER;
  ATL::ComPtr<IPhysicalByteArray> client;
  // QueryInterface hands over a counted reference, which the smart pointer releases on every way
  // out.
  HRESULT hr = byteArray->QueryInterface(IID_IPhysicalByteArray, reinterpret_cast<void**>(&client));
  if (FAILED(hr)) return hr;
  if (!client) return E_NOINTERFACE;
  *array = new (std::nothrow) CComPhysicalByteArray(client);
  // The non-throwing new yields null when memory runs out, which is reported here as an engine
  // creation error.
  return *array ? S_OK : CreationError_EngineObject;
}

}  // namespace

bool HostAsksForRecovery() {
  // Every storage open asks: the answer is kept per command line.
  static const runtime::HostSwitch kRecover{u"/ZSSRECOVER"};
  return kRecover.IsSet();
}

HRESULT CZSSFiles::FinalConstruct() {
  UseModuleTypeLib();
  return S_OK;
}

// With zssFlags_NoErrorReturn a failure comes back as S_OK and sets no error info. The client then
// has to look at the returned interface pointer, which stays null when nothing was opened or
// created.
HRESULT CZSSFiles::ReturnError(DWORD flags, HRESULT hr) noexcept {
  if (SUCCEEDED(hr)) return hr;
  if (flags & zssFlags_NoErrorReturn) return S_OK;
  return ReportError(hr);
}

HRESULT CZSSFiles::OpenRootStorageObject(CPhysicalByteArray* byteArray, bool readOnly, bool recovery,
                                         LPCOLESTR path, IZSSStorage** storage) {
  // The local pointer holds the root until CreateRootStorageObject has built the COM object around
  // it; on failure it lets the root go.
  CZssPtr<CRootStorage> root;
  HRESULT hr = OpenRootStorage(byteArray, readOnly, recovery, &root);
  if (FAILED(hr)) return hr;
  return CreateRootStorageObject(root.get(), path ? std::u16string_view(path) : std::u16string_view(), storage);
}

STDMETHODIMP CZSSFiles::OpenStorage(BSTR StorageName, zssFlags Flags, IZSSStorage** Storage) {
  DWORD flags = static_cast<DWORD>(Flags);
  HRESULT hr = ATL::ComGuard(CLSID_ZSSFiles, IID_IZSSFiles, [&]() -> HRESULT {
    if (Storage == nullptr) return E_POINTER;
    *Storage = nullptr;
    if (!HasExactAccess(flags)) return E_INVALIDARG;
    // The host's switch can only add recovery, never take away a request made in the flags. It
    // applies to containers opened by path; OpenStorageOnInterface goes by its flags alone.
    if (HostAsksForRecovery()) flags |= zssFlags_TryRecovery;
    const std::u16string path = PathOf(StorageName);
    CZssPtr<CMultiFileArray> array;
    HRESULT result = OpenMultiFileArrayShared(path, AccessRights(flags),
                                                   (flags & zssFlags_MinimumNumberOfFiles) != 0, &array);
    if (FAILED(result)) return result;
    // The engine is told the access separately from the file rights, and both derive from the same
    // flag bits, so they agree.
    const bool readOnly = (flags & zssFlags_AccessMask) == zssFlags_AccessReadOnly;
    result = OpenRootStorageObject(array.get(), readOnly, (flags & zssFlags_TryRecovery) != 0, path.c_str(),
                                   Storage);
    // Only a container that opened is marked for deletion: a failed open
    // never removes the files it was pointed at.
    if (SUCCEEDED(result) && (flags & zssFlags_DeleteOnRelease)) array->Delete();
    return result;
  });
  return ReturnError(flags, hr);
}

STDMETHODIMP CZSSFiles::CreateStorage(BSTR StorageName, zssFlags Flags, IZSSStorage** Storage) {
  DWORD flags = static_cast<DWORD>(Flags);
  HRESULT hr = ATL::ComGuard(CLSID_ZSSFiles, IID_IZSSFiles, [&]() -> HRESULT {
    if (Storage == nullptr) return E_POINTER;
    *Storage = nullptr;
    if (!ValidCreateFlags(flags)) return E_INVALIDARG;
    // Clears bits 1 to 3 of the client's value and then sets the storage type, so those bits
    // cannot reach the format. For example, a low hex digit of 7 becomes 1 before the type is
    // added.
    flags = (flags & ~static_cast<DWORD>(0xE)) | zssFlags_TypeStorage;
    const std::u16string path = PathOf(StorageName);
    CZssPtr<CMultiFileArray> array;
    // The share mode of 0 keeps others from opening the files while the container is being
    // formatted and used; CreateByteArray shares reading and writing instead.
    HRESULT result = OpenMultiFileArray(path, AccessRights(flags), 0,
                                             (flags & zssFlags_Hidden) ? FILE_ATTRIBUTE_HIDDEN : FILE_ATTRIBUTE_NORMAL,
                                             (flags & zssFlags_MinimumNumberOfFiles) != 0, &array);
    if (FAILED(result)) return result;
    // Unlike in OpenStorage, the mark is set before the container exists, so it also covers files
    // whose formatting then fails.
    if (flags & zssFlags_DeleteOnRelease) array->Delete();
    // The format's own result counts: a container that cannot be written
    // reports why.
    CZssPtr<CRootStorage> root;
    result = CreateRootStorage(array.get(), flags, &root);
    if (FAILED(result)) return result;
    return CreateRootStorageObject(root.get(), path, Storage);
  });
  return ReturnError(flags, hr);
}

STDMETHODIMP CZSSFiles::DeleteStorage(BSTR StorageName) {
  HRESULT hr = ATL::ComGuard(CLSID_ZSSFiles, IID_IZSSFiles, [&]() -> HRESULT {
    const std::u16string path = PathOf(StorageName);
    // Only the part names are needed: the array is never opened.
    CZssPtr<CMultiFileArray> array(new CMultiFileArray(path, LONGLONG{1} << 62));
    // Deletes parts in number order until one is missing. With parts 1 to 3 present, the miss at
    // part 4 ends the loop with S_OK, while a miss at part 1 means there was no storage. Any other
    // error stops at once, and the parts before it are already gone.
    for (int part = 1;; ++part) {
      if (DeleteFileW(array->MakeFileName(part).c_str())) continue;
      const DWORD error = GetLastError();
      if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
        return part == 1 ? StorageError_NotFound : S_OK;
      return HRESULT_FROM_WIN32(error);
    }
  });
  return ReportError(hr);
}

STDMETHODIMP CZSSFiles::GetStorageSize(BSTR StorageName, LONGLONG* Size) {
  if (Size == nullptr) return ReportError(E_POINTER);
  *Size = 0;
  HRESULT hr = ATL::ComGuard(CLSID_ZSSFiles, IID_IZSSFiles, [&]() -> HRESULT {
    const std::u16string path = PathOf(StorageName);
    // The part size limit of 2 to the power 62 stands in for the volume's real limit, and the size
    // is asked without calling Open first.
    CZssPtr<CMultiFileArray> array(new CMultiFileArray(path, LONGLONG{1} << 62));
    return array->GetSize(Size);
  });
  return ReportError(hr);
}

STDMETHODIMP CZSSFiles::GetStorageSize32(BSTR StorageName, INT* SizeLow, INT* SizeHigh) {
  if (SizeLow) *SizeLow = 0;
  if (SizeHigh) *SizeHigh = 0;
  LONGLONG size = 0;
  // GetStorageSize has already set the error info for a failure, so hr is returned as it is.
  HRESULT hr = GetStorageSize(StorageName, &size);
  // Splitting the unsigned bits keeps the halves exact. 5368709120 bytes (0x140000000) give low
  // 1073741824 and high 1. A low half of 0x80000000 or more shows as a negative INT: 3000000000
  // bytes give low -1294967296 and high 0, so clients must read it as unsigned.
  const ULONGLONG bits = static_cast<ULONGLONG>(size);
  if (SizeLow) *SizeLow = static_cast<INT>(static_cast<ULONG>(bits & 0xFFFFFFFFu));
  if (SizeHigh) *SizeHigh = static_cast<INT>(static_cast<ULONG>(bits >> 32));
  return hr;
}

STDMETHODIMP CZSSFiles::OpenByteArray(BSTR ByteArrayName, zssFlags Flags, IPhysicalByteArray** PhysicalByteArray) {
  const DWORD flags = static_cast<DWORD>(Flags);
  HRESULT hr = ATL::ComGuard(CLSID_ZSSFiles, IID_IZSSFiles, [&]() -> HRESULT {
    if (PhysicalByteArray == nullptr) return E_POINTER;
    *PhysicalByteArray = nullptr;
    // Only the access bits are checked, because no container format is read here; recovery and
    // delete-on-release flags have no effect on this call.
    if (!HasExactAccess(flags)) return E_INVALIDARG;
    CZssPtr<CMultiFileArray> array;
    HRESULT result = OpenMultiFileArrayShared(PathOf(ByteArrayName), AccessRights(flags),
                                                   (flags & zssFlags_MinimumNumberOfFiles) != 0, &array);
    if (FAILED(result)) return result;
    return WrapByteArray(array.get(), PhysicalByteArray);
  });
  return ReturnError(flags, hr);
}

STDMETHODIMP CZSSFiles::CreateByteArray(BSTR ByteArrayName, zssFlags Flags, IPhysicalByteArray** PhysicalByteArray) {
  const DWORD flags = static_cast<DWORD>(Flags);
  HRESULT hr = ATL::ComGuard(CLSID_ZSSFiles, IID_IZSSFiles, [&]() -> HRESULT {
    if (PhysicalByteArray == nullptr) return E_POINTER;
    *PhysicalByteArray = nullptr;
    // Block size and BAT bits are not required, as the array stays unformatted until a client
    // creates a storage on it.
    if (!HasExactAccess(flags)) return E_INVALIDARG;
    CZssPtr<CMultiFileArray> array;
    HRESULT result = OpenMultiFileArray(
        PathOf(ByteArrayName), AccessRights(flags), FILE_SHARE_READ | FILE_SHARE_WRITE,
        (flags & zssFlags_Hidden) ? FILE_ATTRIBUTE_HIDDEN : FILE_ATTRIBUTE_NORMAL,
        (flags & zssFlags_MinimumNumberOfFiles) != 0, &array);
    if (FAILED(result)) return result;
    return WrapByteArray(array.get(), PhysicalByteArray);
  });
  return ReturnError(flags, hr);
}

STDMETHODIMP CZSSFiles::SetFileTime(BSTR FileName, LONGLONG FileTime) {
  HRESULT hr = ATL::ComGuard(CLSID_ZSSFiles, IID_IZSSFiles, [&]() -> HRESULT {
    const std::u16string path = PathOf(FileName);
    // This array is really opened, so it gets the limit GetMaxFileSize finds for the path instead
    // of a placeholder.
    CZssPtr<CMultiFileArray> array(new CMultiFileArray(path, GetMaxFileSize(path, false)));
    // Opening with share mode 0 makes the call fail while the file is open elsewhere.
    HRESULT result = array->Open(GENERIC_READ | GENERIC_WRITE, 0, FILE_ATTRIBUTE_NORMAL);
    if (FAILED(result)) return result;
    return array->SetFileTime(FileTime);
  });
  return ReportError(hr);
}

STDMETHODIMP CZSSFiles::CreateStorageOnInterface(IUnknown* ByteArray, BSTR Name, zssFlags Flags,
                                                 IZSSStorage** Storage) {
  DWORD flags = static_cast<DWORD>(Flags);
  HRESULT hr = ATL::ComGuard(CLSID_ZSSFiles, IID_IZSSFiles, [&]() -> HRESULT {
    if (Storage == nullptr) return E_POINTER;
    *Storage = nullptr;
    CZssPtr<CPhysicalByteArray> array;
    // The interface is examined before the flags, so a null or unsuitable ByteArray decides the
    // error even when the flags are invalid too.
    HRESULT result = ClientByteArray(ByteArray, &array);
    if (FAILED(result)) return result;
    if (!ValidCreateFlags(flags)) return E_INVALIDARG;
    flags = (flags & ~static_cast<DWORD>(0xE)) | zssFlags_TypeStorage;
    CZssPtr<CRootStorage> root;
    result = CreateRootStorage(array.get(), flags, &root);
    if (FAILED(result)) return result;
    // Name opens no file here; it only becomes the path the storage object keeps.
    return CreateRootStorageObject(root.get(), PathOf(Name), Storage);
  });
  return ReturnError(flags, hr);
}

STDMETHODIMP CZSSFiles::OpenStorageOnInterface(IUnknown* ByteArray, BSTR Name, zssFlags Flags,
                                               IZSSStorage** Storage) {
  const DWORD flags = static_cast<DWORD>(Flags);
  HRESULT hr = ATL::ComGuard(CLSID_ZSSFiles, IID_IZSSFiles, [&]() -> HRESULT {
    if (Storage == nullptr) return E_POINTER;
    *Storage = nullptr;
    CZssPtr<CPhysicalByteArray> array;
    HRESULT result = ClientByteArray(ByteArray, &array);
    if (FAILED(result)) return result;
    if (!HasExactAccess(flags)) return E_INVALIDARG;
    const std::u16string path = PathOf(Name);
    // The container lives on the client's array, so the flags for file attributes, part count and
    // deletion on release are not consulted.
    return OpenRootStorageObject(array.get(), (flags & zssFlags_AccessMask) == zssFlags_AccessReadOnly,
                                 (flags & zssFlags_TryRecovery) != 0, path.c_str(), Storage);
  });
  return ReturnError(flags, hr);
}

}  // namespace sorv::zss::server
