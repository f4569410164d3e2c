/*
 * Opens, flushes and closes a whole container: the block table comes first, then the root entry is
 * decoded, then CStorage::Attach loads the root directory through that table. The constructor
 * makes the strict attempt and records its outcome; LoadAllocationTable makes a second, tolerant
 * one on the same table object and leaves the root read-only from then on. Writing runs directory,
 * root entry, table, since a step can change what the next one stores.
 */
#include "root_storage.h"

#include <new>

#include "storagecore/chain_check.h"
#include "stream_byte_array.h"
#include "storagecore/zss_diag.h"
#include "zss_flags.h"
#include "storagecore/zss_format.h"

namespace sorv::zss {

namespace {
constexpr const char* kLogCategory = "zssRootStorage";
}  // namespace

CRootStorage::CRootStorage(CPhysicalByteArray* byteArray, bool forWriting) noexcept
    : byteArray_(byteArray), forWriting_(forWriting) {
  error_ = OpenRoot(false);
  valid_ = SUCCEEDED(error_);
  // Any success code becomes S_OK, so Error() tells a failure exactly when IsValid() is false.
  if (valid_) error_ = S_OK;
}

CRootStorage::~CRootStorage() = default;

HRESULT CRootStorage::OpenRoot(bool recovery) {
  if (!byteArray_) return E_POINTER;
  if (!ownTable_) {
    ownTable_ = new (std::nothrow) CBlockAllocationTable(byteArray_.get());
    if (!ownTable_) return ZSS_E_CANNOT_CREATE;
  }
  HRESULT hr = S_OK;
  if (!ownTable_->IsValid()) {
    if (!recovery) return ownTable_->Error();
    hr = ownTable_->AcceptDamagedTable();
    if (FAILED(hr)) return hr;
  }
  CZssPtr<CStorageEntry> rootEntry(new (std::nothrow) CStorageEntry());
  if (!rootEntry) return ZSS_E_CANNOT_CREATE;
  BYTE record[kEntryBytes];
  hr = ownTable_->ReadRootEntry(record);
  if (SUCCEEDED(hr)) hr = rootEntry->Decode(record, *ownTable_, true);
  // No two chains of a container opened for writing may share a block;
  // recovery reads what it can regardless.
  if (SUCCEEDED(hr) && !recovery && forWriting_) hr = CheckChains(ownTable_.get(), rootEntry->FirstBlock(), rootEntry->Size());
  if (FAILED(hr)) {
    if (!recovery) return hr;
    // A damaged root entry: an empty root, so that at least the container opens.
    rootEntry = new (std::nothrow) CStorageEntry();
    if (!rootEntry) return ZSS_E_CANNOT_CREATE;
    rootEntry->SetName(u"$Root$");
    rootEntry->SetStoredFlags(zssFlags_TypeStorage);
  }
  // With a null parent, walks through parent_ end at this root, even in a nested container; Flush
  // reaches the outer storages through the byte array instead.
  return Attach(nullptr, ownTable_.get(), rootEntry.get(), recovery, recovery);
}

HRESULT CRootStorage::LoadAllocationTable() {
  if (valid_) return S_OK;
  HRESULT hr = OpenRoot(true);
  if (FAILED(hr)) return hr;
  valid_ = true;
  recovered_ = true;
  error_ = S_OK;
  SetReadOnly(true);
  ZSS_LOG(kLogCategory, 2, "A damaged container was opened read-only for recovery");
  return S_OK;
}

void CRootStorage::SetReadOnly(bool readOnly) {
  CLockGuard guard(lock_);
  // A recovered root stays read-only even when the caller passes false, which is why
  // LoadAllocationTable sets recovered_ before it calls this.
  readOnly = readOnly || recovered_;
  SetReadOnlyFlag(readOnly);
  if (entry_) entry_->SetOpenReadOnly(readOnly);
  if (table_) table_->SetReadOnly(readOnly);
}

HRESULT CRootStorage::Flush() {
  CLockGuard guard(lock_);
  if (!valid_ || !entry_) return E_UNEXPECTED;
  if (IsReadOnly()) return S_OK;
  // The directory goes first: writing it can grow or shrink its chain, and the root entry written
  // next has to carry the new size.
  HRESULT hr = IsDirty() ? WriteDirectoryLocked() : S_OK;
  if (SUCCEEDED(hr) && entry_->IsDirty()) {
    BYTE record[kEntryBytes];
    ULONGLONG generation = 0;
    entry_->Encode(record, &generation);
    hr = table_->WriteRootEntry(record);
    if (SUCCEEDED(hr)) entry_->ClearDirty(generation);
  }
  // The table is flushed even after a failed write above; the earlier error is still the one
  // returned.
  HRESULT tableResult = table_->Flush();
  if (FAILED(hr)) return hr;
  if (FAILED(tableResult)) return tableResult;
  if (auto* nested = dynamic_cast<CStreamByteArray*>(byteArray_.get())) return nested->FlushParents();
  return S_OK;
}

void CRootStorage::Close() noexcept {
  {
    CLockGuard guard(lock_);
    if (valid_ && entry_ && !IsReadOnly()) {
      HRESULT hr = IsDirty() ? WriteDirectoryLocked() : S_OK;
      if (SUCCEEDED(hr) && entry_->IsDirty()) {
        BYTE record[kEntryBytes];
        entry_->Encode(record, nullptr);
        hr = table_->WriteRootEntry(record);
      }
      if (FAILED(hr)) ZSS_LOG(kLogCategory, 2, "Closing the container failed: 0x%x", static_cast<unsigned>(hr));
    }
  }
  // The table must outlive this call, because the base class writes a directory that is still
  // marked changed and closes the stream through it.
  CStorage::Close();
  ownTable_.reset();
}

HRESULT OpenRootStorage(CPhysicalByteArray* byteArray, bool readOnly, bool recovery, CZssPtr<CRootStorage>* root) {
  if (root == nullptr) return E_POINTER;
  root->reset();
  if (byteArray == nullptr) return E_POINTER;
  CZssPtr<CRootStorage> made(new (std::nothrow) CRootStorage(byteArray, !readOnly));
  if (!made) return ZSS_E_CANNOT_CREATE;
  if (!made->IsValid()) {
    if (!recovery) return made->Error();
    HRESULT hr = made->LoadAllocationTable();
    if (FAILED(hr)) return hr;
    readOnly = true;
  }
  made->SetReadOnly(readOnly);
  *root = made;
  return S_OK;
}

HRESULT CreateRootStorage(CPhysicalByteArray* byteArray, DWORD flags, CZssPtr<CRootStorage>* root) {
  if (root == nullptr) return E_POINTER;
  root->reset();
  if (byteArray == nullptr) return E_POINTER;
  // Type 2 or 3 in flags becomes type 1, so the root of a new container is a plain storage.
  flags = (flags & ~static_cast<DWORD>(zssFlags_TypeMask)) | zssFlags_TypeStorage;
  HRESULT hr = FormatPhysicalByteArray(byteArray, flags, kHeaderBytes);
  if (FAILED(hr)) return hr;
  return OpenRootStorage(byteArray, false, false, root);
}

}  // namespace sorv::zss
