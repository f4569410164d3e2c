/*
 * Exposes an engine storage as IJssStorage: the methods clear their counts and pointers, then run
 * the engine call through Call, which refuses an unbound object and reports failures as COM error
 * info. CreateStorageObject makes the wrappers, for roots and nested storages alike, and binds
 * them by Attach before a caller gets an interface. Streams and storages that the engine hands
 * back are wrapped in new COM objects with references of their own. The path matters for a root
 * alone, where GetStorageInfo gives it as the name.
 */
#include "com_jss_storage.h"

#include <string>

#include "jss_flags.h"

namespace sorv::jss::driver {

namespace {

// A BSTR of text into *out. E_OUTOFMEMORY when it cannot be made.
HRESULT PutName(const std::u16string& text, BSTR* out) {
  *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  // The copy goes by length, so an empty name gives an empty BSTR, not null; null means only that
  // memory ran out. The caller frees the BSTR.
  return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

}  // namespace

HRESULT CreateStorageObject(CStorage* storage, std::u16string_view fileName, IJssStorage** result) {
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  if (storage == nullptr) return E_POINTER;
  ATL::CComObject<CComJssStorage>* object = nullptr;
  HRESULT hr = ATL::CComObject<CComJssStorage>::CreateInstance(&object);
  if (FAILED(hr)) return hr;
  // CreateInstance gives an object without references. This one holds it through Attach and
  // QueryInterface; the Release below leaves the caller's reference, or destroys the object when
  // either step failed.
  object->AddRef();
  hr = object->Attach(storage, fileName);
  if (SUCCEEDED(hr)) hr = object->QueryInterface(IID_IJssStorage, reinterpret_cast<void**>(result));
  object->Release();
  return hr;
}

HRESULT CComJssStorage::FinalConstruct() {
  UseInterfaceTypeLib();
  return S_OK;
}

HRESULT CComJssStorage::Attach(CStorage* storage, std::u16string_view fileName) {
  return ATL::ComGuard([&] {
    storage_ = storage;
    // A root bound without a path counts as a plain storage, so GetStorageInfo asks the engine for
    // its name instead of copying an empty path.
    root_ = dynamic_cast<CRootStorage*>(storage) != nullptr && !fileName.empty();
    fileName_ = ATL::CComBSTR(fileName);
  });
}

// The check of storage_ runs before body, so bodies use it untested and an unbound object answers
// E_FAIL even when an argument is wrong too. Call is noexcept: an exception that got past ComGuard
// would end the process.
template <class F>
HRESULT CComJssStorage::Call(F&& body) noexcept {
  return ReportError(ATL::ComGuard(CLSID_CComJssStorage, IID_IJssStorage, [&]() -> HRESULT {
                       if (!storage_) return E_FAIL;
                       return body();
                     }),
                     IID_IJssStorage);
}

STDMETHODIMP CComJssStorage::CreateStream(BSTR szName, jssFlags Flags, IJssStream** pStream) {
  if (pStream) *pStream = nullptr;
  return Call([&]() -> HRESULT {
    CZssPtr<CStream> stream;
    // A null pStream goes on as null, so the engine refuses before it creates anything. With
    // &stream in every case, the element would exist before CreateStreamObject failed.
    HRESULT hr = storage_->CreateStream(szName, static_cast<DWORD>(Flags), pStream ? &stream : nullptr);
    if (FAILED(hr)) return hr;
    return CreateStreamObject(stream.get(), pStream);
  });
}

STDMETHODIMP CComJssStorage::OpenStream(BSTR szName, jssFlags Flags, IJssStream** pStream) {
  if (pStream) *pStream = nullptr;
  return Call([&]() -> HRESULT {
    CZssPtr<CStream> stream;
    HRESULT hr = storage_->OpenStream(szName, static_cast<DWORD>(Flags), pStream ? &stream : nullptr);
    if (FAILED(hr)) return hr;
    return CreateStreamObject(stream.get(), pStream);
  });
}

STDMETHODIMP CComJssStorage::RenameElement(BSTR pwszName, BSTR pwszNewName) {
  return Call([&] { return storage_->RenameElement(pwszName, pwszNewName); });
}

STDMETHODIMP CComJssStorage::DestroyElement(BSTR pwszName) {
  return Call([&] { return storage_->DestroyElement(pwszName); });
}

STDMETHODIMP CComJssStorage::GetElementCount(INT* pnElementCount) {
  if (pnElementCount) *pnElementCount = 0;
  return Call([&]() -> HRESULT {
    LONG count = 0;
    HRESULT hr = storage_->GetElementCount(pnElementCount ? &count : nullptr);
    if (SUCCEEDED(hr)) *pnElementCount = count;
    return hr;
  });
}

STDMETHODIMP CComJssStorage::GetElementInfo(INT pnElementIndex, BSTR* pwszName, INT* plFlags, LONGLONG* pxlSize,
                                            LONGLONG* pxlDiscarded) {
  if (pwszName) *pwszName = nullptr;
  if (plFlags) *plFlags = 0;
  if (pxlSize) *pxlSize = 0;
  if (pxlDiscarded) *pxlDiscarded = 0;
  return Call([&]() -> HRESULT {
    std::u16string name;
    DWORD flags = 0;
    // The name is fetched only when wanted, the flags in every case. Their cast to INT keeps the
    // bits: 0x80000000 arrives as -2147483648.
    HRESULT hr = storage_->GetElementInfo(pnElementIndex, pwszName ? &name : nullptr, &flags, pxlSize, pxlDiscarded);
    if (FAILED(hr)) return hr;
    if (plFlags) *plFlags = static_cast<INT>(flags);
    return pwszName ? PutName(name, pwszName) : S_OK;
  });
}

STDMETHODIMP CComJssStorage::OpenStorage(BSTR pwszName, INT Flags, IJssStorage** pStorage) {
  if (pStorage) *pStorage = nullptr;
  return Call([&]() -> HRESULT {
    CZssPtr<CStorage> storage;
    HRESULT hr = storage_->OpenStorage(pwszName, static_cast<DWORD>(Flags), pStorage ? &storage : nullptr);
    if (FAILED(hr)) return hr;
    // The empty path keeps root_ false in the new wrapper, so it reports its own entry's name.
    return CreateStorageObject(storage.get(), {}, pStorage);
  });
}

STDMETHODIMP CComJssStorage::CreateStorage(BSTR pwszName, INT Flags, IJssStorage** pStorage) {
  if (pStorage) *pStorage = nullptr;
  return Call([&]() -> HRESULT {
    CZssPtr<CStorage> storage;
    HRESULT hr = storage_->CreateStorage(pwszName, static_cast<DWORD>(Flags), pStorage ? &storage : nullptr);
    if (FAILED(hr)) return hr;
    return CreateStorageObject(storage.get(), {}, pStorage);
  });
}

STDMETHODIMP CComJssStorage::GetStorageInfo(LONGLONG* pxlSize, LONGLONG* pxlDiscarded, BSTR* pszName, INT* Flags) {
  if (pxlSize) *pxlSize = 0;
  if (pxlDiscarded) *pxlDiscarded = 0;
  if (pszName) *pszName = nullptr;
  if (Flags) *Flags = 0;
  return Call([&]() -> HRESULT {
    // For a root the last argument is false: GetOwnInfo then makes no BSTR, which the path copied
    // below would overwrite and leak.
    HRESULT hr = GetOwnInfo(storage_.get(), pxlSize, pxlDiscarded, pszName, Flags, !root_);
    if (FAILED(hr) || !root_ || pszName == nullptr) return hr;
    // A root answers with the path it was opened by, not "$Root$".
    *pszName = fileName_.Copy();
    // Copy gives null for a null fileName_ as well as for lack of memory; only the second is an
    // error.
    return *pszName == nullptr && fileName_ != nullptr ? E_OUTOFMEMORY : S_OK;
  });
}

STDMETHODIMP CComJssStorage::GetStorageProperties(INT* pnIdentifier, UCHAR* byProperties) {
  if (pnIdentifier) *pnIdentifier = 0;
  return Call([&] { return GetOwnProperties(storage_.get(), pnIdentifier, byProperties); });
}

STDMETHODIMP CComJssStorage::SetStorageProperties(INT pnIdentifier, UCHAR* byProperties) {
  return Call([&] { return storage_->SetProperties(pnIdentifier, byProperties); });
}

STDMETHODIMP CComJssStorage::GetStorageBlockSize(INT* pnBlockSize) {
  if (pnBlockSize) *pnBlockSize = 0;
  return Call([&] { return GetBlockSize(storage_.get(), pnBlockSize); });
}

STDMETHODIMP CComJssStorage::SetElementProperties(INT ElementIndex, INT identifier, UCHAR* Properties) {
  return Call([&] { return storage_->SetElementProperties(ElementIndex, identifier, Properties); });
}

STDMETHODIMP CComJssStorage::GetElementProperties(INT ElementIndex, INT* identifier, UCHAR* Properties) {
  if (identifier) *identifier = 0;
  return Call([&]() -> HRESULT {
    if (Properties == nullptr) return E_POINTER;
    LONG id = 0;
    HRESULT hr = storage_->GetElementProperties(ElementIndex, &id, Properties);
    if (SUCCEEDED(hr) && identifier) *identifier = id;
    return hr;
  });
}

STDMETHODIMP CComJssStorage::Flush() {
  return Call([&] { return storage_->Flush(); });
}

STDMETHODIMP CComJssStorage::SetManualFlush(INT bManualFlush) {
  return Call([&] {
    // Any nonzero value turns manual mode on, so 1 and -1 act alike.
    storage_->SetManualFlush(bManualFlush != 0);
    return S_OK;
  });
}

}  // namespace sorv::jss::driver
