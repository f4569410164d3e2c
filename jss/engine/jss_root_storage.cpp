#include "jss_root_storage.h"

#include <new>

#include "jss_flags.h"
#include "jss_stream_byte_array.h"
#include "storagecore/chain_check.h"
#include "storagecore/zss_diag.h"
#include "storagecore/zss_format.h"

namespace sorv::jss {

namespace {

constexpr const char* kLogCategory = "jssRootStorage";

// What the opener reports for a container that fails: it is not a storage
// file (a Jss container has no part files and no recovery).
HRESULT AsOpenError(HRESULT hr) noexcept {
  return hr == E_OUTOFMEMORY || SUCCEEDED(hr) ? hr : StorageError_NotStorageFile;
}

}  // namespace

CRootStorage::CRootStorage(zss::CPhysicalByteArray* byteArray, bool readOnly) noexcept : byteArray_(byteArray) {
  error_ = AsOpenError(OpenRoot(readOnly));
  valid_ = SUCCEEDED(error_);
  if (valid_) error_ = S_OK;
}

CRootStorage::~CRootStorage() = default;

HRESULT CRootStorage::OpenRoot(bool readOnly) {
  if (!byteArray_) return E_POINTER;
  ownTable_ = new (std::nothrow) CBlockAllocationTable(byteArray_.get(), zss::kJssDialect);
  if (!ownTable_) return E_OUTOFMEMORY;
  if (!ownTable_->IsValid()) return ownTable_->Error();
  ownTable_->SetFlushPolicy(CBlockAllocationTable::FlushPolicy::kAfterEveryChange);
  ownTable_->SetReadOnly(readOnly);
  CZssPtr<CStorageEntry> rootEntry(new (std::nothrow) CStorageEntry(ownTable_.get()));
  if (!rootEntry) return E_OUTOFMEMORY;
  BYTE record[kEntryBytes];
  HRESULT hr = ownTable_->ReadRootEntry(record);
  if (SUCCEEDED(hr)) hr = rootEntry->Decode(record, true);
  // No two chains of a container that may be written share a block.
  if (SUCCEEDED(hr) && !readOnly) hr = zss::CheckChains(ownTable_.get(), rootEntry->FirstBlock(), rootEntry->Size());
  if (FAILED(hr)) return hr;
  return Attach(nullptr, ownTable_.get(), rootEntry.get(), readOnly ? jssAccess_ReadOnly : 0);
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
  const bool manual = ManualFlush();
  // The table's links reach the file before the directories that name them.
  HRESULT hr = table_->Flush();
  if (SUCCEEDED(hr) && IsDirtyLocked()) hr = WriteDirectoryLocked();
  if (SUCCEEDED(hr) && entry_->IsDirty()) hr = WriteRootEntryLocked();
  if (SUCCEEDED(hr)) hr = table_->Flush();  // what the directory's write changed
  if (SUCCEEDED(hr) && manual) hr = byteArray_->Flush();
  return hr;
}

void CRootStorage::WriteOnClose() noexcept {
  if (!valid_ || !entry_ || IsReadOnly()) return;
  HRESULT hr = IsDirtyLocked() ? WriteDirectoryLocked() : S_OK;
  // The root entry is written back whether it changed or not.
  if (SUCCEEDED(hr)) hr = WriteRootEntryLocked();
  // What the table holds too, before the container can be opened anew (the
  // table's last reference would write it only later).
  if (SUCCEEDED(hr)) hr = table_->Flush();
  if (FAILED(hr)) ZSS_LOG(kLogCategory, 2, "Closing the container failed: 0x%x", static_cast<unsigned>(hr));
}

HRESULT OpenRootStorage(zss::CPhysicalByteArray* byteArray, bool readOnly, CZssPtr<CRootStorage>* root) {
  if (root == nullptr) return E_POINTER;
  root->reset();
  if (byteArray == nullptr) return E_POINTER;
  CZssPtr<CRootStorage> made(new (std::nothrow) CRootStorage(byteArray, readOnly));
  if (!made) return E_OUTOFMEMORY;
  if (!made->IsValid()) return made->Error();
  *root = made;
  return S_OK;
}

HRESULT CreateRootStorage(zss::CPhysicalByteArray* byteArray, DWORD flags, CZssPtr<CRootStorage>* root) {
  if (root == nullptr) return E_POINTER;
  root->reset();
  if (byteArray == nullptr) return E_POINTER;
  HRESULT hr = zss::FormatPhysicalByteArray(byteArray, flags, zss::kHeaderBytes, zss::kJssDialect);
  if (FAILED(hr)) return hr;
  return OpenRootStorage(byteArray, false, root);
}

HRESULT CreateNestedContainer(CStorage* parent, CStorageEntry* entry, DWORD flags, CZssPtr<CStorage>* root) {
  CZssPtr<CStream> stream(new (std::nothrow) CStream());
  if (!stream) return E_OUTOFMEMORY;
  HRESULT hr = stream->Open(parent, parent->Table(), entry, flags);
  if (FAILED(hr)) return hr;
  CZssPtr<CStreamByteArray> array(new (std::nothrow) CStreamByteArray(stream.get()));
  if (!array) return E_OUTOFMEMORY;
  hr = zss::FormatPhysicalByteArray(array.get(), flags, zss::kHeaderBytes, zss::kJssDialect);
  if (FAILED(hr)) return hr;
  // The nested root is named after its element.
  BYTE header[zss::kHeaderBytes];
  LONG moved = 0;
  hr = array->ReadAt(0, header, zss::kHeaderBytes, &moved);
  if (SUCCEEDED(hr) && moved != zss::kHeaderBytes) hr = STG_E_READFAULT;
  if (FAILED(hr)) return hr;
  char16_t name[kNameChars];
  entry->NameField(name);
  for (int i = 0; i < kNameChars; ++i) zss::StoreLE(header + zss::kOffsetRootEntry + 2 * i, name[i], 2);
  hr = array->WriteAt(0, header, zss::kHeaderBytes, &moved);
  if (FAILED(hr)) return hr;
  CZssPtr<CRootStorage> made(new (std::nothrow) CRootStorage(array.get(), stream->IsReadOnly()));
  if (!made) return E_OUTOFMEMORY;
  if (!made->IsValid()) return made->Error();
  *root = made;
  return S_OK;
}

}  // namespace sorv::jss
