/*
 * Turns a path into a root storage object: the file is opened, WrapFile puts the engine's byte
 * array over its handle, the engine opens or creates a container on that array, and
 * CreateStorageObject wraps the root together with the path. Smart pointers hold the array and the
 * root between the steps, so an early return needs no cleanup. No state stays in the object
 * between calls.
 */
#include "com_root_storage.h"

#include <new>

#include "platform/files.h"
#include "storagecore/file_array.h"

namespace sorv::jss::driver {

namespace {

// The engine's byte array over an open file handle (closed with it).
HRESULT WrapFile(HANDLE file, CZssPtr<storage::CPhysicalByteArray>* array) {
  // The handle belongs to this function once it is called: the array takes it over, or it is
  // closed here when there is no array. Callers must not close it.
  storage::CFileArray* made = new (std::nothrow) storage::CFileArray(file, false);
  if (made == nullptr) {
    CloseHandle(file);
    return E_OUTOFMEMORY;
  }
  *array = made;
  return S_OK;
}

// The view points into the BSTR and must not outlive it; CreateStorageObject copies the path.
std::u16string_view NameOf(BSTR name) { return name ? std::u16string_view(name, SysStringLen(name)) : std::u16string_view(); }

}  // namespace

HRESULT CComRootStorage::FinalConstruct() {
  UseInterfaceTypeLib();
  return S_OK;
}

STDMETHODIMP CComRootStorage::OpenRootStorage(BSTR pwszName, IJssStorage** ppIStorage) {
  if (ppIStorage == nullptr) return ReportError(E_POINTER, IID_IJssRootStorage);
  *ppIStorage = nullptr;
  return ReportError(ATL::ComGuard(CLSID_CComRootStorage, IID_IJssRootStorage, [&]() -> HRESULT {
                       if (pwszName == nullptr) return E_ACCESSDENIED;
                       const DWORD attributes = GetFileAttributesW(pwszName);
                       // INVALID_FILE_ATTRIBUTES has every bit set, so it is replaced by 0;
                       // otherwise a missing file would be opened with all flags on.
                       HANDLE file = CreateFileW(
                           pwszName, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           (attributes == INVALID_FILE_ATTRIBUTES ? 0 : attributes) | FILE_ATTRIBUTE_NORMAL, nullptr);
                       if (file == INVALID_HANDLE_VALUE) return E_ACCESSDENIED;
                       CZssPtr<storage::CPhysicalByteArray> array;
                       HRESULT hr = WrapFile(file, &array);
                       if (FAILED(hr)) return hr;
                       // A file opened for reading: its container refuses changes.
                       CZssPtr<CRootStorage> root;
                       // The jss:: is needed: inside this method the plain name would find the COM
                       // method itself.
                       hr = jss::OpenRootStorage(array.get(), true, &root);
                       if (FAILED(hr)) return hr;
                       return CreateStorageObject(root.get(), NameOf(pwszName), ppIStorage);
                     }),
                     IID_IJssRootStorage);
}

STDMETHODIMP CComRootStorage::CreateRootStorage(BSTR pwszName, INT Flags, IJssStorage** ppIStorage) {
  if (ppIStorage == nullptr) return ReportError(E_POINTER, IID_IJssRootStorage);
  *ppIStorage = nullptr;
  return ReportError(ATL::ComGuard(CLSID_CComRootStorage, IID_IJssRootStorage, [&]() -> HRESULT {
                       if (pwszName == nullptr) return E_INVALIDARG;
                       // CREATE_ALWAYS empties an existing file here, so its old content is gone
                       // even when a later step fails.
                       HANDLE file = CreateFileW(pwszName, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
                       if (file == INVALID_HANDLE_VALUE) return E_INVALIDARG;
                       CZssPtr<storage::CPhysicalByteArray> array;
                       HRESULT hr = WrapFile(file, &array);
                       if (FAILED(hr)) return hr;
                       CZssPtr<CRootStorage> root;
                       hr = jss::CreateRootStorage(array.get(), static_cast<DWORD>(Flags), &root);
                       if (FAILED(hr)) return hr;
                       return CreateStorageObject(root.get(), NameOf(pwszName), ppIStorage);
                     }),
                     IID_IJssRootStorage);
}

}  // namespace sorv::jss::driver
