#include "storagecore/root_storage.h"

#include "storagecore/chain_check.h"
#include "storagecore/stream_byte_array.h"
#include "storagecore/zss_diag.h"

namespace sorv::storage {

namespace {

// What the opener reports for a container that fails to open
// (ElementPolicy::openFailsAsNotStorageFile).
HRESULT AsOpenError(const ElementPolicy& policy, HRESULT hr) noexcept {
  if (!policy.openFailsAsNotStorageFile || SUCCEEDED(hr) || hr == E_OUTOFMEMORY) return hr;
  return StorageError_NotStorageFile;
}

}  // namespace

CRootStorage::CRootStorage(CPhysicalByteArray* byteArray, const ElementPolicy& policy, bool readOnly) noexcept
    : byteArray_(byteArray), rootPolicy_(policy), openReadOnly_(readOnly) {
  policy_ = &policy;
  error_ = AsOpenError(policy, OpenRoot(false));
  valid_ = SUCCEEDED(error_);
  if (valid_) error_ = S_OK;
}

CRootStorage::~CRootStorage() = default;

HRESULT CRootStorage::OpenRoot(bool recovery) {
  if (!byteArray_) return E_POINTER;
  if (!ownTable_) {
    ownTable_ = new (std::nothrow) CBlockAllocationTable(byteArray_.get(), *rootPolicy_.dialect);
    if (!ownTable_) return rootPolicy_.cannotCreate;
  }
  HRESULT hr = S_OK;
  if (!ownTable_->IsValid()) {
    if (!recovery) return ownTable_->Error();
    hr = ownTable_->AcceptDamagedTable();
    if (FAILED(hr)) return hr;
  }
  const bool readOnly = openReadOnly_ || recovery;
  ownTable_->SetFlushPolicy(rootPolicy_.tableFlush);
  ownTable_->SetReadOnly(readOnly);
  CZssPtr<CStorageEntry> rootEntry = NewObject<CStorageEntry>(ownTable_.get(), rootPolicy_);
  if (!rootEntry) return rootPolicy_.cannotCreate;
  BYTE record[kEntryBytes];
  hr = ownTable_->ReadRootEntry(record);
  if (SUCCEEDED(hr)) hr = rootEntry->Decode(record, true);
  // No two chains of a container that may be written share a block;
  // recovery reads what it can regardless. The directories the check reads,
  // and the bytes the open read ahead, serve later reads only while no one
  // else may change the container: not when it is read-only (a writer may
  // hold the file) or lies in a stream of another one (whose bytes that
  // container's other streams may change).
  const bool keepCopies = !readOnly && dynamic_cast<CStreamByteArray*>(byteArray_.get()) == nullptr;
  if (SUCCEEDED(hr) && !readOnly) {
    hr = CheckChains(ownTable_.get(), rootEntry->FirstBlock(), rootEntry->Size(), keepCopies);
  }
  if (!keepCopies) ownTable_->DropReadAhead();
  if (FAILED(hr)) {
    if (!recovery) return hr;
    // A damaged root entry: an empty root, so that at least the container opens.
    rootEntry = NewObject<CStorageEntry>(ownTable_.get(), rootPolicy_);
    if (!rootEntry) return rootPolicy_.cannotCreate;
    rootEntry->SetName(u"$Root$");
    rootEntry->SetStoredFlags(kFlagTypeStorage);
  }
  return Attach(nullptr, ownTable_.get(), rootEntry.get(), readOnly, recovery);
}

HRESULT CRootStorage::LoadAllocationTable() {
  if (valid_) return S_OK;
  HRESULT hr = OpenRoot(true);
  if (FAILED(hr)) return hr;
  valid_ = true;
  recovered_ = true;
  error_ = S_OK;
  SetReadOnly(true);
  ZSS_LOG(rootPolicy_.rootLogCategory, 2, "A damaged container was opened read-only for recovery");
  return S_OK;
}

void CRootStorage::SetReadOnly(bool readOnly) {
  CLockGuard guard(lock_);
  readOnly = readOnly || recovered_;
  SetReadOnlyFlag(readOnly);
  if (entry_) entry_->SetOpenReadOnly(readOnly);
  if (table_) table_->SetReadOnly(readOnly);
}

HRESULT CRootStorage::WriteRootEntryLocked() {
  BYTE record[kEntryBytes];
  ULONGLONG generation = 0;
  entry_->Encode(record, &generation);
  HRESULT hr = table_->WriteRootEntry(record);
  if (SUCCEEDED(hr)) entry_->ClearDirty(generation);
  return hr;
}

HRESULT CRootStorage::Flush() {
  CLockGuard guard(lock_);
  if (!valid_ || !entry_) return E_UNEXPECTED;
  if (IsReadOnly()) return S_OK;
  const bool tableFirst = rootPolicy_.flushWritesTableFirst;
  // In manual mode the table's links reach the file before the directories
  // that name them.
  HRESULT hr = tableFirst ? table_->Flush() : S_OK;
  if (SUCCEEDED(hr) && IsDirtyLocked()) hr = WriteDirectoryLocked();
  if (SUCCEEDED(hr) && entry_->IsDirty()) hr = WriteRootEntryLocked();
  if (tableFirst) {
    if (SUCCEEDED(hr)) hr = table_->Flush();  // what the directory's write changed
  } else {
    // Frees follow the directory that stops naming their blocks; written
    // whatever the directory's write gave.
    const HRESULT tableResult = table_->Flush();
    if (SUCCEEDED(hr)) hr = tableResult;
  }
  if (SUCCEEDED(hr) && ManualFlush()) hr = byteArray_->Flush();
  if (SUCCEEDED(hr) && rootPolicy_.nestedGrowthFlushesParents) {
    if (auto* nested = dynamic_cast<CStreamByteArray*>(byteArray_.get())) hr = nested->FlushParents();
  }
  return hr;
}

void CRootStorage::WriteOnClose() noexcept {
  if (!valid_ || !entry_ || IsReadOnly()) return;
  const bool always = rootPolicy_.closeWritesRootEntryAndTable;
  HRESULT hr = IsDirtyLocked() ? WriteDirectoryLocked() : S_OK;
  if (SUCCEEDED(hr) && (always || entry_->IsDirty())) hr = WriteRootEntryLocked();
  // The table too, before the container can be opened anew (its last
  // reference would write it only later).
  if (SUCCEEDED(hr) && always) hr = table_->Flush();
  if (FAILED(hr)) {
    ZSS_LOG(rootPolicy_.rootLogCategory, 2, "Closing the container failed: 0x%x", static_cast<unsigned>(hr));
  }
}

void CRootStorage::Close() noexcept {
  CStorage::Close();
  ownTable_.reset();
}

HRESULT OpenRootStorage(CPhysicalByteArray* byteArray, const ElementPolicy& policy, bool readOnly, bool recovery,
                        CZssPtr<CRootStorage>* root) {
  if (root == nullptr) return E_POINTER;
  root->reset();
  if (byteArray == nullptr) return E_POINTER;
  CZssPtr<CRootStorage> made = NewObject<CRootStorage>(byteArray, policy, readOnly);
  if (!made) return policy.cannotCreate;
  if (!made->IsValid()) {
    if (!recovery) return made->Error();
    HRESULT hr = made->LoadAllocationTable();
    if (FAILED(hr)) return hr;
  }
  *root = std::move(made);
  return S_OK;
}

HRESULT CreateRootStorage(CPhysicalByteArray* byteArray, const ElementPolicy& policy, DWORD flags,
                          CZssPtr<CRootStorage>* root) {
  if (root == nullptr) return E_POINTER;
  root->reset();
  if (byteArray == nullptr) return E_POINTER;
  if (!policy.rootKeepsCreationType) flags = (flags & ~kFlagTypeMask) | kFlagTypeStorage;
  HRESULT hr = FormatPhysicalByteArray(byteArray, flags, kHeaderBytes, *policy.dialect);
  if (FAILED(hr)) return hr;
  return OpenRootStorage(byteArray, policy, false, false, root);
}

HRESULT CreateNestedContainer(CStream* stream, DWORD flags, CZssPtr<CRootStorage>* root) {
  const ElementPolicy& policy = stream->Policy();
  CZssPtr<CStreamByteArray> array = NewObject<CStreamByteArray>(stream);
  if (!array) return policy.cannotCreate;
  HRESULT hr = FormatPhysicalByteArray(array.get(), flags, kHeaderBytes, *policy.dialect);
  if (FAILED(hr)) return hr;
  if (policy.namesNestedRootAfterElement) {
    BYTE header[kHeaderBytes];
    LONG moved = 0;
    hr = array->ReadAt(0, header, kHeaderBytes, &moved);
    if (SUCCEEDED(hr) && moved != kHeaderBytes) hr = STG_E_READFAULT;
    if (FAILED(hr)) return hr;
    char16_t name[kNameChars];
    stream->Entry()->NameField(name);
    for (int i = 0; i < kNameChars; ++i) StoreLE(header + kOffsetRootEntry + 2 * i, name[i], 2);
    hr = array->WriteAt(0, header, kHeaderBytes, &moved);
    if (FAILED(hr)) return hr;
  }
  CZssPtr<CRootStorage> made = NewObject<CRootStorage>(array.get(), policy, stream->IsReadOnly());
  if (!made) return policy.cannotCreate;
  if (!made->IsValid()) return made->Error();
  *root = std::move(made);
  return S_OK;
}

HRESULT OpenNestedContainer(CStream* stream, bool recovery, CZssPtr<CRootStorage>* root) {
  const ElementPolicy& policy = stream->Policy();
  CZssPtr<CStreamByteArray> array = NewObject<CStreamByteArray>(stream);
  if (!array) return policy.cannotCreate;
  CZssPtr<CRootStorage> made = NewObject<CRootStorage>(array.get(), policy, stream->IsReadOnly());
  if (!made) return policy.cannotCreate;
  if (!made->IsValid()) {
    if (!recovery) return policy.openFailsAsNotStorageFile ? StorageError_NotStorageFile : made->Error();
    HRESULT hr = made->LoadAllocationTable();
    if (FAILED(hr)) return hr;
  }
  *root = std::move(made);
  return S_OK;
}

}  // namespace sorv::storage
