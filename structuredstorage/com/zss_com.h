// What the COM classes of the storage server share: the makers of the
// objects around engine storages, streams and byte arrays, the host's
// recovery switch and the flag checks.
//
// Every function may be called from any thread.
#pragma once

#include <string_view>

#include "StructuredStorage.h"
#include "multi_file_array.h"
#include "platform/atl.h"
#include "platform/objidl.h"
#include "zss_root_storage.h"

namespace sorv::zss::server {

// Points the dispatch of the dual interfaces (IZSSFiles, IZSSStorage,
// IZSSStatistics) at the type library this module carries, so that
// IDispatch works whether or not the library is registered. Once.
void UseModuleTypeLib() noexcept;

// Whether the host process's command line holds "/ZSSRecover" (any case).
bool HostAsksForRecovery();

// The access bits of flags are exactly read-only or exactly read/write.
inline bool HasExactAccess(DWORD flags) noexcept {
  const DWORD access = flags & zssFlags_AccessMask;
  return access == zssFlags_AccessReadOnly || access == zssFlags_AccessReadWrite;
}

// Makes a new object of class T of this server, binds it with init(T*)
// (which may return a failure or throw: the object goes again), and hands
// out its interface iid in *result. S_OK, or the failure and null.
template <class T, class Itf, class Init>
HRESULT MakeObject(REFIID iid, Itf** result, Init&& init) {
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  ATL::CComObject<T>* object = nullptr;
  HRESULT hr = ATL::CComObject<T>::CreateInstance(&object);
  if (FAILED(hr)) return hr;
  object->AddRef();
  hr = ATL::ComGuard(CLSID_ZSSFiles, iid, [&] { return init(object); });
  if (SUCCEEDED(hr)) hr = object->QueryInterface(iid, reinterpret_cast<void**>(result));
  object->Release();
  return hr;
}

// The COM object around an engine storage (a plain storage, or a container
// nested in a stream), listed in its parent under `name`. S_OK and
// *storage, or the failure and null.
HRESULT CreateStorageObject(CStorage* storage, std::u16string_view name, IZSSStorage** result);
// The COM object around the root of a container, which keeps the path it
// was opened by (for Stat) and its byte array (statistics, file time).
HRESULT CreateRootStorageObject(CRootStorage* root, std::u16string_view path, IZSSStorage** result);
// The COM object around an engine stream.
HRESULT CreateStreamObject(CStream* stream, IZSSStream** result);
// GetProperties and SetProperties of IZSSStorage and IZSSStream (iid): the
// element's own identifier and 24 property bytes, with error info. E_POINTER
// for null Properties, E_FAIL without an element.
HRESULT GetOwnProperties(CStream* element, REFIID iid, INT* Identifier, UCHAR* Properties);
HRESULT SetOwnProperties(CStream* element, REFIID iid, INT Identifier, UCHAR* Properties);

// The COM object around a multi-file byte array.
HRESULT WrapByteArray(CMultiFileArray* array, IPhysicalByteArray** result);

}  // namespace sorv::zss::server
