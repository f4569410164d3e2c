// The IStorage view of CZSSStorage: the platform's storage interface over
// the same engine storage.
#include <algorithm>
#include <cstring>
#include <new>

#include "zss_flags.h"
#include "zss_storage.h"

namespace sorv::zss::server {

namespace {

// The flags an IStorage mode stands for: read/write with STGM_WRITE or
// STGM_READWRITE, read-only otherwise.
DWORD FlagsOfMode(DWORD mode) {
  // STGM_READ is 0, so there is no bit to test for reading: a mode with neither write bit falls
  // through to read-only access.
  return (mode & (STGM_WRITE | STGM_READWRITE)) ? zssFlags_AccessReadWrite : zssFlags_AccessReadOnly;
}

bool Writable(DWORD mode) { return (mode & (STGM_WRITE | STGM_READWRITE)) != 0; }

// A null list excludes nothing, whatever count says; CopyTo has already turned away a null list
// that comes with a count above 0.
bool Excludes(DWORD count, const IID* iids, REFIID iid) {
  for (DWORD i = 0; iids != nullptr && i < count; ++i) {
    if (IsEqualIID(iids[i], iid)) return true;
  }
  return false;
}

// An SNB is an array of string pointers ended by a null pointer. A null names is an empty list,
// and names match by exact comparison, case included.
bool Named(SNB names, std::u16string_view name) {
  for (SNB n = names; n != nullptr && *n != nullptr; ++n) {
    if (name == std::u16string_view(*n)) return true;
  }
  return false;
}

// The bytes of source from its position on into destination at the same
// absolute positions; count bytes.
HRESULT CopyStreamBytes(IStream* source, IStream* destination, LONGLONG from, LONGLONG count) {
  LARGE_INTEGER at;
  at.QuadPart = from;
  // Both streams are set to the same absolute position, so the copy below starts there in each and
  // the bytes keep their positions.
  HRESULT hr = source->Seek(at, STREAM_SEEK_SET, nullptr);
  if (SUCCEEDED(hr)) hr = destination->Seek(at, STREAM_SEEK_SET, nullptr);
  if (FAILED(hr)) return hr;
  ULARGE_INTEGER bytes, read, written;
  bytes.QuadPart = static_cast<ULONGLONG>(count);
  read.QuadPart = written.QuadPart = 0;
  hr = source->CopyTo(destination, bytes, &read, &written);
  if (FAILED(hr)) return hr;
  // CopyTo may succeed and still move fewer bytes than asked, for instance when the source ends
  // early; both totals are compared so that a short copy counts as a failure.
  return read.QuadPart == bytes.QuadPart && written.QuadPart == bytes.QuadPart ? S_OK : STG_E_WRITEFAULT;
}

}  // namespace

STDMETHODIMP CZSSStorage::CreateStream(const OLECHAR* pwcsName, DWORD grfMode, DWORD, DWORD, IStream** ppstm) {
  if (ppstm == nullptr) return STG_E_INVALIDPOINTER;
  *ppstm = nullptr;
  return ATL::ComGuard([&]() -> HRESULT {
    if (!storage_) return E_FAIL;
    // STGM_CREATE replaces: an element of the same name is destroyed before the new one is made.
    // Without the flag an existing name is left for DoCreateStream to judge. If destroying fails,
    // nothing is created.
    if ((grfMode & STGM_CREATE) && pwcsName != nullptr && storage_->FindElement(pwcsName)) {
      HRESULT hr = storage_->DestroyElement(pwcsName);
      if (FAILED(hr)) return hr;
    }
    ATL::ComPtr<IZSSStream> stream;
    HRESULT hr = DoCreateStream(pwcsName, FlagsOfMode(grfMode), &stream);
    if (SUCCEEDED(hr) && !Writable(grfMode)) {
      // Created, and handed out as it was asked for: read-only.
      stream.Release();
      hr = DoOpenStream(pwcsName, zssFlags_OpenStreamReadOnly, &stream);
    }
    if (FAILED(hr)) return hr;
    // QueryInterface gives the caller a reference of its own; the one held by the local pointer
    // goes when the lambda returns.
    return stream->QueryInterface(IID_IStream, reinterpret_cast<void**>(ppstm));
  });
}

STDMETHODIMP CZSSStorage::OpenStream(const OLECHAR* pwcsName, void*, DWORD grfMode, DWORD, IStream** ppstm) {
  if (ppstm == nullptr) return STG_E_INVALIDPOINTER;
  *ppstm = nullptr;
  return ATL::ComGuard([&]() -> HRESULT {
    ATL::ComPtr<IZSSStream> stream;
    HRESULT hr = DoOpenStream(pwcsName, FlagsOfMode(grfMode) | zssFlags_TypeStream, &stream);
    if (FAILED(hr)) return hr;
    return stream->QueryInterface(IID_IStream, reinterpret_cast<void**>(ppstm));
  });
}

STDMETHODIMP CZSSStorage::CreateStorage(const OLECHAR* pwcsName, DWORD grfMode, DWORD, DWORD, IStorage** ppstg) {
  if (ppstg == nullptr) return STG_E_INVALIDPOINTER;
  *ppstg = nullptr;
  return ATL::ComGuard([&]() -> HRESULT {
    if (!storage_) return E_FAIL;
    if ((grfMode & STGM_CREATE) && pwcsName != nullptr && storage_->FindElement(pwcsName)) {
      HRESULT hr = storage_->DestroyElement(pwcsName);
      if (FAILED(hr)) return hr;
    }
    ATL::ComPtr<IZSSStorage> storage;
    HRESULT hr = DoCreateStorage(pwcsName, FlagsOfMode(grfMode), &storage);
    if (SUCCEEDED(hr) && !Writable(grfMode)) {
      storage.Release();
      hr = DoOpenStorage(pwcsName, zssFlags_OpenStorageReadOnly, &storage);
    }
    if (FAILED(hr)) return hr;
    return storage->QueryInterface(IID_IStorage, reinterpret_cast<void**>(ppstg));
  });
}

STDMETHODIMP CZSSStorage::OpenStorage(const OLECHAR* pwcsName, IStorage*, DWORD grfMode, SNB, DWORD,
                                      IStorage** ppstg) {
  if (ppstg == nullptr) return STG_E_INVALIDPOINTER;
  *ppstg = nullptr;
  return ATL::ComGuard([&]() -> HRESULT {
    ATL::ComPtr<IZSSStorage> storage;
    HRESULT hr = DoOpenStorage(pwcsName, FlagsOfMode(grfMode) | zssFlags_TypeStorage, &storage);
    if (FAILED(hr)) return hr;
    return storage->QueryInterface(IID_IStorage, reinterpret_cast<void**>(ppstg));
  });
}

// Copies the elements one at a time and goes on after a failure, returning the first error. If
// element 2 of 3 fails, 1 and 3 are still tried and the caller gets the error of 2.
STDMETHODIMP CZSSStorage::CopyTo(DWORD ciidExclude, const IID* rgiidExclude, SNB snbExclude, IStorage* pstgDest) {
  if (pstgDest == nullptr) return STG_E_INVALIDPOINTER;
  if (ciidExclude != 0 && rgiidExclude == nullptr) return STG_E_INVALIDPOINTER;
  return ATL::ComGuard([&]() -> HRESULT {
    if (!storage_) return E_FAIL;
    LONG count = 0;
    HRESULT hr = storage_->GetElementCount(&count);
    if (FAILED(hr)) return hr;
    HRESULT first = S_OK;
    for (LONG index = 1; index <= count; ++index) {
      std::u16string name;
      // An index whose info cannot be read is passed over and does not count as a failure.
      if (FAILED(storage_->GetElementInfo(index, &name, nullptr, nullptr, nullptr))) continue;
      if (Named(snbExclude, name)) continue;
      hr = CopyElementTo(index, ciidExclude, rgiidExclude, pstgDest);
      if (FAILED(hr) && SUCCEEDED(first)) first = hr;
    }
    return first;
  });
}

// Nested storages recurse: this calls CopyTo on the opened source, which comes back here for each
// element it copies. The interface exclusions travel down, while the names in snbExclude apply to
// the top level only.
HRESULT CZSSStorage::CopyElementTo(LONG index, DWORD ciidExclude, const IID* rgiidExclude, IStorage* destination) {
  std::u16string name;
  DWORD flags = 0;
  LONGLONG size = 0, discarded = 0;
  HRESULT hr = storage_->GetElementInfo(index, &name, &flags, &size, &discarded);
  if (FAILED(hr)) return hr;
  LONG identifier = 0;
  BYTE properties[kPropertyBytes] = {};
  hr = storage_->GetElementProperties(index, &identifier, properties);
  if (FAILED(hr)) return hr;
  // The access bits are dropped because the storage made below is opened read/write, so that
  // elements can be created in it; the remaining bits are passed on as they were stored.
  const DWORD stored = flags & ~static_cast<DWORD>(zssFlags_AccessMask);
  ATL::Bstr bstrName(std::u16string_view{name});

  if (flags & zssFlags_TypeStorage) {
    // A storage (or a container nested in a stream): made in the
    // destination, then this one's elements copied into it.
    if (Excludes(ciidExclude, rgiidExclude, IID_IStorage)) return S_OK;
    ATL::ComPtr<IStorage> target;
    ATL::ComPtr<IZSSStorage> zssDestination;
    // A destination that answers to IZSSStorage gets the stored flags through its own
    // CreateStorage. Another implementation of IStorage has no parameter for them and gets name
    // and contents only.
    if (SUCCEEDED(destination->QueryInterface(IID_IZSSStorage, reinterpret_cast<void**>(&zssDestination)))) {
      ATL::ComPtr<IZSSStorage> made;
      hr = zssDestination->CreateStorage(bstrName, static_cast<zssFlags>(stored | zssFlags_AccessReadWrite), &made);
      if (SUCCEEDED(hr)) hr = made->QueryInterface(IID_IStorage, reinterpret_cast<void**>(&target));
    } else {
      hr = destination->CreateStorage(name.c_str(), STGM_SHARE_EXCLUSIVE | STGM_READWRITE, 0, 0, &target);
    }
    if (FAILED(hr)) return hr;
    ATL::ComPtr<IZSSStorage> source;
    hr = DoOpenStorage(name.c_str(), zssFlags_OpenStorageReadOnly, &source);
    ATL::ComPtr<IStorage> sourceView;
    if (SUCCEEDED(hr)) hr = source->QueryInterface(IID_IStorage, reinterpret_cast<void**>(&sourceView));
    if (SUCCEEDED(hr)) hr = sourceView->CopyTo(ciidExclude, rgiidExclude, nullptr, target);
    ATL::ComPtr<IZSSStorage> zssTarget;
    if (SUCCEEDED(target->QueryInterface(IID_IZSSStorage, reinterpret_cast<void**>(&zssTarget)))) {
      // The properties are set even if copying the elements failed, so a partly filled target
      // still carries them; the error of the copy takes precedence over one from here.
      HRESULT set = zssTarget->SetProperties(identifier, properties);
      if (SUCCEEDED(hr)) hr = set;
    }
    return hr;
  }

  if (Excludes(ciidExclude, rgiidExclude, IID_IStream)) return S_OK;
  ATL::ComPtr<IStream> target;
  hr = destination->CreateStream(name.c_str(), STGM_SHARE_EXCLUSIVE | STGM_READWRITE, 0, 0, &target);
  if (FAILED(hr)) return hr;
  ATL::ComPtr<IZSSStream> source;
  hr = DoOpenStream(name.c_str(), zssFlags_OpenStreamReadOnly, &source);
  ATL::ComPtr<IStream> sourceView;
  if (SUCCEEDED(hr)) hr = source->QueryInterface(IID_IStream, reinterpret_cast<void**>(&sourceView));
  // The readable bytes keep their absolute positions; a ZSS destination
  // gets the discarded head, the identifier and the properties too.
  if (SUCCEEDED(hr)) hr = CopyStreamBytes(sourceView, target, discarded, size - discarded);
  ATL::ComPtr<IZSSStream> zssTarget;
  if (SUCCEEDED(hr) && SUCCEEDED(target->QueryInterface(IID_IZSSStream, reinterpret_cast<void**>(&zssTarget)))) {
    hr = zssTarget->SetProperties(identifier, properties);
    // Discard takes no more bytes than the stream has, so it must follow the copy: on the empty
    // target it would discard nothing. With size 100 and discarded 30, bytes 30 to 99 are written
    // at position 30, then 30 bytes are discarded.
    if (SUCCEEDED(hr) && discarded > 0) hr = zssTarget->Discard(discarded);
  }
  return hr;
}

STDMETHODIMP CZSSStorage::EnumElements(DWORD, void*, DWORD, IEnumSTATSTG** ppenum) {
  if (ppenum) *ppenum = nullptr;
  return E_NOTIMPL;
}

STDMETHODIMP CZSSStorage::DestroyElement(const OLECHAR* pwcsName) {
  return ATL::ComGuard([&]() -> HRESULT {
    if (!storage_) return E_FAIL;
    return storage_->DestroyElement(pwcsName);
  });
}

STDMETHODIMP CZSSStorage::RenameElement(const OLECHAR* pwcsOldName, const OLECHAR* pwcsNewName) {
  return ATL::ComGuard([&]() -> HRESULT {
    if (!storage_) return E_FAIL;
    return storage_->RenameElement(pwcsOldName, pwcsNewName);
  });
}

// Times are accepted and dropped: S_OK lets callers that set them as a matter of course carry on.
STDMETHODIMP CZSSStorage::SetElementTimes(const OLECHAR*, const FILETIME*, const FILETIME*, const FILETIME*) {
  return S_OK;
}

STDMETHODIMP CZSSStorage::Stat(STATSTG* pstatstg, DWORD grfStatFlag) {
  if (pstatstg == nullptr) return STG_E_INVALIDPOINTER;
  // Clearing first leaves pwcsName null on the early returns, so after such a failure the caller
  // has no name to free.
  std::memset(pstatstg, 0, sizeof *pstatstg);
  if (!storage_) return E_FAIL;
  return ATL::ComGuard([&]() -> HRESULT {
    // The name comes from the COM task allocator and the caller frees it with CoTaskMemFree; with
    // STATFLAG_NONAME it stays null.
    if (!(grfStatFlag & STATFLAG_NONAME)) {
      pstatstg->pwcsName = platform::CoTaskMemString(StatName());
      if (pstatstg->pwcsName == nullptr) return STG_E_INSUFFICIENTMEMORY;
    }
    pstatstg->type = STGTY_STORAGE;
    pstatstg->cbSize.QuadPart = static_cast<ULONGLONG>(StatSize());
    pstatstg->grfMode = STGM_SHARE_EXCLUSIVE | (IsReadOnly() ? 0u : STGM_READWRITE);
    return S_OK;
  });
}

}  // namespace sorv::zss::server
