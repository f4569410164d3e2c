// IZSSStorage and IZSSStatistics of CZSSStorage and CZSSRootStorage, and
// the makers of storage objects. The IStorage view is in zss_storage_view.cpp.
#include "zss_storage.h"

#include <cstring>
#include <new>

#include "storagecore/storage_entry.h"
#include "zss_errors.h"
#include "zss_flags.h"

namespace sorv::zss::server {

namespace {

// Invoke tests the closed range from 10 to 13, so the dispatch ids of the four property members
// have to stay consecutive.
constexpr DISPID kFirstPropertyMember = 10;  // GetElementProperties
constexpr DISPID kLastPropertyMember = 13;   // SetProperties

// The flags of an open element: the stored flags with the access bit it is
// open with.
DWORD OpenFlags(DWORD stored, bool readOnly) {
  // The stored access bits are cleared before one is set: an element stored read/write but open
  // read-only shows the read-only bit alone, not both.
  return (stored & ~static_cast<DWORD>(zssFlags_AccessMask)) |
         (readOnly ? zssFlags_AccessReadOnly : zssFlags_AccessReadWrite);
}

}  // namespace

// ---- Makers ----------------------------------------------------------------

HRESULT CreateStorageObject(CStorage* storage, std::u16string_view name, IZSSStorage** result) {
  return MakeObject<CZSSStorage>(IID_IZSSStorage, result, [&](CZSSStorage* object) -> HRESULT {
    // Without this test Init would bind an object that has no engine storage, whose operations
    // then answer E_FAIL.
    if (storage == nullptr) return E_POINTER;
    object->Init(storage, name);
    return S_OK;
  });
}

HRESULT CreateRootStorageObject(CRootStorage* root, std::u16string_view path, IZSSStorage** result) {
  return MakeObject<CZSSRootStorage>(IID_IZSSStorage, result, [&](CZSSRootStorage* object) -> HRESULT {
    // InitRoot calls ByteArray() on the root, so a null root has to stop here.
    if (root == nullptr) return E_POINTER;
    object->InitRoot(root, path);
    return S_OK;
  });
}

// ---- CZSSStorage: IZSSStorage ----------------------------------------------

HRESULT CZSSStorage::FinalConstruct() {
  UseModuleTypeLib();
  return S_OK;
}

void CZSSStorage::Init(CStorage* storage, std::u16string_view name) {
  storage_ = storage;
  // Only the name this object reports is cut, to kStoredNameChars characters; a shorter one is
  // taken whole. The engine got the caller's full name before.
  name_.assign(name.substr(0, kStoredNameChars));
}

STDMETHODIMP CZSSStorage::Invoke(DISPID dispidMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pdispparams,
                                 VARIANT* pvarResult, EXCEPINFO* pexcepinfo, UINT* puArgErr) {
  // The refusal comes before IDispatchImpl unpacks any argument: id 12 ends here, id 14 is passed
  // on. Callers through the vtable still reach the four methods.
  if (dispidMember >= kFirstPropertyMember && dispidMember <= kLastPropertyMember) return DISP_E_BADVARTYPE;
  return IDispatchImpl::Invoke(dispidMember, riid, lcid, wFlags, pdispparams, pvarResult, pexcepinfo, puArgErr);
}

// Success codes pass through unchanged, before the flag is looked at. A failure such as
// E_INVALIDARG becomes S_OK with zssFlags_NoErrorReturn, and error info is then not set; without
// the flag it goes to ReportError.
HRESULT CZSSStorage::FlagResult(DWORD flags, HRESULT hr) noexcept {
  if (SUCCEEDED(hr)) return hr;
  if (flags & zssFlags_NoErrorReturn) return S_OK;
  return ReportError(hr);
}

HRESULT CZSSStorage::DoCreateStream(LPCOLESTR name, DWORD flags, IZSSStream** stream) {
  // The out pointer is checked and cleared before anything else can fail, because under
  // zssFlags_NoErrorReturn a null result is the caller's only sign of failure. The other Do
  // methods keep the same order.
  if (stream == nullptr) return ArgumentError_NullOutPointer;
  *stream = nullptr;
  if (!storage_) return E_FAIL;
  if (flags & zssFlags_TypeStorage) return E_INVALIDARG;
  // Holds the engine stream until the COM object has taken its own reference; if making that
  // object fails, this one is dropped on return.
  CZssPtr<CStream> made;
  HRESULT hr = storage_->CreateStream(name, flags, &made);
  if (FAILED(hr)) return hr;
  return CreateStreamObject(made.get(), stream);
}

HRESULT CZSSStorage::DoOpenStream(LPCOLESTR name, DWORD flags, IZSSStream** stream) {
  if (stream == nullptr) return ArgumentError_NullOutPointer;
  *stream = nullptr;
  if (!storage_) return E_FAIL;
  CZssPtr<CStream> made;
  // The type bits are not tested here as they are in DoCreateStream; the engine judges the flags
  // of an open.
  HRESULT hr = storage_->OpenStream(name, flags, &made);
  if (FAILED(hr)) return hr;
  return CreateStreamObject(made.get(), stream);
}

HRESULT CZSSStorage::DoCreateStorage(LPCOLESTR name, DWORD flags, IZSSStorage** storage) {
  if (storage == nullptr) return ArgumentError_NullOutPointer;
  *storage = nullptr;
  if (!storage_) return E_FAIL;
  CZssPtr<CStorage> made;
  HRESULT hr = storage_->CreateStorage(name, flags, &made);
  if (FAILED(hr)) return hr;
  // The new object is given the name the caller asked for, which its GetInfo reports later.
  return CreateStorageObject(made.get(), name, storage);
}

HRESULT CZSSStorage::DoOpenStorage(LPCOLESTR name, DWORD flags, IZSSStorage** storage) {
  if (storage == nullptr) return ArgumentError_NullOutPointer;
  *storage = nullptr;
  if (!storage_) return E_FAIL;
  // Added to the local copy of the flags before the engine sees them. Only opens do this;
  // DoCreateStorage passes its flags on as given. Reading the switch may throw on first use, so
  // callers need a guard around this method, as OpenStorage has.
  if (HostAsksForRecovery()) flags |= zssFlags_TryRecovery;
  CZssPtr<CStorage> made;
  HRESULT hr = storage_->OpenStorage(name, flags, &made);
  if (FAILED(hr)) return hr;
  return CreateStorageObject(made.get(), name, storage);
}

STDMETHODIMP CZSSStorage::CreateStream(BSTR Name, zssFlags Flags, IZSSStream** Stream) {
  // The guard sits inside FlagResult, so an exception it turns into an HRESULT obeys
  // zssFlags_NoErrorReturn like any other failure. The next three methods are built the same way.
  return FlagResult(Flags, ATL::ComGuard(CLSID_ZSSFiles, IID_IZSSStorage,
                                         [&] { return DoCreateStream(Name, Flags, Stream); }));
}

STDMETHODIMP CZSSStorage::OpenStream(BSTR Name, zssFlags Flags, IZSSStream** Stream) {
  return FlagResult(Flags, ATL::ComGuard(CLSID_ZSSFiles, IID_IZSSStorage,
                                         [&] { return DoOpenStream(Name, Flags, Stream); }));
}

STDMETHODIMP CZSSStorage::CreateStorage(BSTR Name, zssFlags Flags, IZSSStorage** Storage) {
  return FlagResult(Flags, ATL::ComGuard(CLSID_ZSSFiles, IID_IZSSStorage,
                                         [&] { return DoCreateStorage(Name, Flags, Storage); }));
}

STDMETHODIMP CZSSStorage::OpenStorage(BSTR Name, zssFlags Flags, IZSSStorage** Storage) {
  return FlagResult(Flags, ATL::ComGuard(CLSID_ZSSFiles, IID_IZSSStorage,
                                         [&] { return DoOpenStorage(Name, Flags, Storage); }));
}

STDMETHODIMP CZSSStorage::DestroyElement(BSTR Name) {
  // There are no flags to silence a failure here, so the result goes straight to ReportError
  // instead of FlagResult.
  return ReportError(ATL::ComGuard(CLSID_ZSSFiles, IID_IZSSStorage, [&]() -> HRESULT {
    if (!storage_) return E_FAIL;
    return storage_->DestroyElement(Name);
  }));
}

STDMETHODIMP CZSSStorage::RenameElement(BSTR Name, BSTR NewName) {
  return ReportError(ATL::ComGuard(CLSID_ZSSFiles, IID_IZSSStorage, [&]() -> HRESULT {
    if (!storage_) return E_FAIL;
    return storage_->RenameElement(Name, NewName);
  }));
}

STDMETHODIMP CZSSStorage::GetElementCount(INT* Count) {
  if (Count == nullptr) return ReportError(E_POINTER);
  *Count = 0;
  return ReportError(ATL::ComGuard(CLSID_ZSSFiles, IID_IZSSStorage, [&]() -> HRESULT {
    if (!storage_) return E_FAIL;
    LONG count = 0;
    HRESULT hr = storage_->GetElementCount(&count);
    // The engine counts into a local LONG, and the caller's INT is written only on success; after
    // a failure it still holds the 0 set above.
    if (SUCCEEDED(hr)) *Count = count;
    return hr;
  }));
}

STDMETHODIMP CZSSStorage::GetElementInfo(INT ElementIndex, BSTR* Name, zssFlags* Flags, LONGLONG* Size,
                                         LONGLONG* Discarded) {
  // Outputs are cleared before the first step that can fail, so after an error the caller finds a
  // null name and zeros rather than its own old values.
  if (Name) *Name = nullptr;
  if (Flags) *Flags = static_cast<zssFlags>(0);
  if (Size) *Size = 0;
  if (Discarded) *Discarded = 0;
  return ReportError(ATL::ComGuard(CLSID_ZSSFiles, IID_IZSSStorage, [&]() -> HRESULT {
    if (!storage_) return E_FAIL;
    std::u16string name;
    DWORD flags = 0;
    LONGLONG size = 0, discarded = 0;
    // The name is asked for only when the caller wants it. The results land in locals, so a
    // failing engine call leaves the cleared outputs alone.
    HRESULT hr = storage_->GetElementInfo(ElementIndex, Name ? &name : nullptr, &flags, &size, &discarded);
    if (FAILED(hr)) return hr;
    if (Name) {
      *Name = SysAllocStringLen(name.data(), static_cast<UINT>(name.size()));
      // The name is the only output whose making can fail, so it comes first: when memory runs
      // out, flags and sizes are still 0.
      if (*Name == nullptr) return E_OUTOFMEMORY;
    }
    if (Flags) *Flags = static_cast<zssFlags>(flags);
    if (Size) *Size = size;
    if (Discarded) *Discarded = discarded;
    return S_OK;
  }));
}

static_assert(sizeof(StorageElementRecord::name) == storage::kNameChars * sizeof(char16_t),
              "a listed name holds a whole name field");

namespace {

// A listed record from an element's name field and flags (the identifier
// and properties are in place).
void FinishRecord(const char16_t (&name)[storage::kNameChars], DWORD flags, StorageElementRecord* record) {
  // The length stops at the first zero or at the end of the field: "abc" followed by a zero gives
  // 3, while a name that fills the field has no terminator and gives kNameChars. Readers of a
  // record must go by nameLength.
  record->nameLength = 0;
  while (record->nameLength < storage::kNameChars && name[record->nameLength] != 0) ++record->nameLength;
  // Copies the whole field, not just nameLength characters. The byte count is that of the
  // destination, which the static_assert above keeps equal to the source's size.
  std::memcpy(record->name, name, sizeof record->name);
  record->flags = flags;
}

}  // namespace

STDMETHODIMP CZSSStorage::ListElements(INT Count, StorageElementRecord* Records, INT* Listed) {
  if (Listed == nullptr) return E_POINTER;
  *Listed = 0;
  if (Count < 0) return E_INVALIDARG;
  // A null Records is accepted with a Count of 0, as nothing is written then.
  if (Count > 0 && Records == nullptr) return E_POINTER;
  if (!storage_) return E_FAIL;
  // The visitor advances this pointer without a bounds test, so it relies on VisitElements calling
  // it at most Count times.
  StorageElementRecord* next = Records;
  *Listed = storage_->VisitElements(Count, [&](const storage::CStorageEntry& entry) {
    StorageElementRecord& record = *next++;
    char16_t name[storage::kNameChars];
    DWORD flags = 0;
    // Identifier and properties go directly into the caller's record; name and flags pass through
    // locals because FinishRecord also has to work out the length.
    entry.Listing(name, &flags, &record.identifier, record.properties);
    FinishRecord(name, flags, &record);
  });
  return S_OK;
}

STDMETHODIMP CZSSStorage::ListStorageElements(LPCOLESTR Name, DWORD Flags, INT Count, StorageElementRecord* Records,
                                              INT* Listed, INT* Total) {
  if (Listed == nullptr || Total == nullptr) return E_POINTER;
  *Listed = 0;
  *Total = 0;
  if (Count < 0) return E_INVALIDARG;
  if (Name == nullptr || (Count > 0 && Records == nullptr)) return E_POINTER;
  if (!storage_) return E_FAIL;
  // The host switch is read (and its command line parsed) on first use: no
  // exception of that may leave the call.
  return ATL::ComGuard([&]() -> HRESULT {
    // Recovery opens what it can read, which only the open itself knows.
    if (HostAsksForRecovery()) return S_FALSE;
    INT listed = 0, total = 0;
    const HRESULT hr = storage_->ListChildElements(Name, Flags, [&](const storage::ZssEntryRecord& element) {
      // Elements beyond Count are still counted, only not stored: with Count 2 and five elements,
      // Listed is 2 and Total 5, which tells the caller how much room a full list needs.
      if (total++ >= Count) return;
      StorageElementRecord& record = Records[listed++];
      record.identifier = element.identifier;
      std::memcpy(record.properties, element.properties, sizeof record.properties);
      FinishRecord(element.name, element.flags, &record);
    });
    // Any result but S_OK, failures included, becomes S_FALSE, meaning no answer was given this
    // way. Records may be partly filled by then, but Listed and Total are still 0.
    if (hr != S_OK) return S_FALSE;
    *Listed = listed;
    *Total = total;
    return S_OK;
  });
}

STDMETHODIMP CZSSStorage::GetInfo(BSTR* Name, zssFlags* Flags) {
  if (Name) *Name = nullptr;
  if (Flags) *Flags = static_cast<zssFlags>(0);
  return ReportError(ATL::ComGuard(CLSID_ZSSFiles, IID_IZSSStorage, [&]() -> HRESULT {
    if (!storage_) return E_FAIL;
    DWORD stored = 0;
    // Only the stored flags are needed from the engine; the name comes from name_, bound in Init.
    HRESULT hr = storage_->GetInfo(nullptr, nullptr, nullptr, &stored);
    if (FAILED(hr)) return hr;
    if (Name) {
      *Name = SysAllocStringLen(name_.data(), static_cast<UINT>(name_.size()));
      if (*Name == nullptr) return E_OUTOFMEMORY;
    }
    if (Flags) *Flags = static_cast<zssFlags>(OpenFlags(stored, IsReadOnly()));
    return S_OK;
  }));
}

STDMETHODIMP CZSSStorage::GetElementProperties(INT ElementIndex, INT* Identifier, UCHAR* Properties) {
  // Identifier is optional and cleared even when the call is then refused for a null Properties,
  // which is required.
  if (Identifier) *Identifier = 0;
  if (Properties == nullptr) return ReportError(E_POINTER);
  // The engine writes into this buffer directly, so it is zeroed beforehand and holds no old bytes
  // of the caller's if the call fails early.
  std::memset(Properties, 0, kPropertyBytes);
  return ReportError(ATL::ComGuard(CLSID_ZSSFiles, IID_IZSSStorage, [&]() -> HRESULT {
    if (!storage_) return E_FAIL;
    LONG identifier = 0;
    HRESULT hr = storage_->GetElementProperties(ElementIndex, &identifier, Properties);
    if (SUCCEEDED(hr) && Identifier) *Identifier = identifier;
    return hr;
  }));
}

STDMETHODIMP CZSSStorage::SetElementProperties(INT ElementIndex, INT Identifier, UCHAR* Properties) {
  if (Properties == nullptr) return ReportError(E_POINTER);
  return ReportError(ATL::ComGuard(CLSID_ZSSFiles, IID_IZSSStorage, [&]() -> HRESULT {
    if (!storage_) return E_FAIL;
    return storage_->SetElementProperties(ElementIndex, Identifier, Properties);
  }));
}

STDMETHODIMP CZSSStorage::GetProperties(INT* Identifier, UCHAR* Properties) {
  return GetOwnProperties(storage_.get(), IID_IZSSStorage, Identifier, Properties);
}

STDMETHODIMP CZSSStorage::SetProperties(INT Identifier, UCHAR* Properties) {
  return SetOwnProperties(storage_.get(), IID_IZSSStorage, Identifier, Properties);
}

STDMETHODIMP CZSSStorage::Flush() {
  return ReportError(ATL::ComGuard(CLSID_ZSSFiles, IID_IZSSStorage, [&]() -> HRESULT {
    if (!storage_) return E_FAIL;
    return storage_->Flush();
  }));
}

std::u16string CZSSStorage::StatName() const { return name_; }

// ---- CZSSRootStorage -------------------------------------------------------

void CZSSRootStorage::InitRoot(CRootStorage* root, std::u16string_view path) {
  // GetInfo reports this fixed name, while the path is kept apart for StatName.
  Init(root, u"$Root$");
  // The object keeps its own reference to the array, which size, statistics and the file time set
  // at release all go through.
  byteArray_ = root->ByteArray();
  path_.assign(path);
}

void CZSSRootStorage::FinalRelease() {
  LONGLONG creationTime = 0;
  {
    // The lock covers only the copy of the time, so the file operation below runs without it.
    ObjectLock lock(this);
    creationTime = creationTime_;
  }
  // A container open read-only (a recovered one included) is never written.
  if (creationTime != 0 && byteArray_ && !IsReadOnly()) byteArray_->SetFileTime(creationTime);
  // Both references are dropped only after the file time is set. IsReadOnly answers false once
  // storage_ is empty, so an earlier reset would let the time be written to a container open
  // read-only.
  byteArray_.reset();
  storage_.reset();
}

STDMETHODIMP CZSSRootStorage::SetElementTimes(const OLECHAR* pwcsName, const FILETIME* pctime, const FILETIME* patime,
                                              const FILETIME* pmtime) {
  // Tested before the arguments, so a read-only root refuses even a call that brings no creation
  // time.
  if (IsReadOnly()) return STG_E_ACCESSDENIED;
  // Element name, access time and write time are ignored; without a creation time, one kept
  // earlier stays.
  if (pctime == nullptr) return S_OK;
  ObjectLock lock(this);
  // The high half is widened to 64 bits before the shift, since shifting a 32-bit value by 32 is
  // undefined: high 1 and low 2 give 0x100000002. The last call wins, and a FILETIME of zero
  // cancels a time kept before.
  creationTime_ = static_cast<LONGLONG>((static_cast<ULONGLONG>(pctime->dwHighDateTime) << 32) |
                                        static_cast<ULONGLONG>(pctime->dwLowDateTime));
  return S_OK;
}

// A root bound with an empty path falls back to "$Root$".
std::u16string CZSSRootStorage::StatName() const { return path_.empty() ? name_ : path_; }

LONGLONG CZSSRootStorage::StatSize() const {
  LONGLONG size = 0;
  // Stat has no way to pass on this error, so a size that cannot be read counts as 0, whatever the
  // failed call left in the variable.
  if (byteArray_ && FAILED(byteArray_->GetSize(&size))) size = 0;
  return size;
}

}  // namespace sorv::zss::server
