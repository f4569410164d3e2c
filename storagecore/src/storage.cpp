#include "storagecore/storage.h"

#include <algorithm>
#include <memory>
#include <thread>

#include "platform/atl/exception.h"
#include "storagecore/root_storage.h"
#include "storagecore/zss_diag.h"

namespace sorv::storage {

namespace {

constexpr LONG kEntriesPerRead = 512;  // 64 KiB of directory at a time
// Nested plain storages emptied by one DestroyElement: each level holds its
// lock while it empties the level below.
constexpr int kMaxDestroyDepth = 32;

}  // namespace

CStorage::CStorage() noexcept = default;
CStorage::~CStorage() = default;

HRESULT CStorage::Attach(CStorage* parent, CBlockAllocationTable* table, CStorageEntry* entry, bool readOnly,
                         bool recovery) {
  if (table == nullptr || entry == nullptr) return E_POINTER;
  if (parent && parent->HoldsDirectoryOfAncestor(table, entry->FirstBlock())) return StorageError_NotStorageFile;
  HRESULT hr = Open(parent, table, entry, readOnly);
  if (FAILED(hr)) return hr;
  CLockGuard guard(lock_);
  hr = LoadDirectory(recovery);
  if (hr == S_FALSE) {
    // Records were left out: writing the directory would lose them.
    SetReadOnlyFlag(true);
    hr = S_OK;
  }
  return hr;
}

bool CStorage::HoldsDirectoryOfAncestor(const CBlockAllocationTable* table, LONGLONG firstBlock) const noexcept {
  if (firstBlock == -1) return false;
  // Without the ancestors' locks (they come before ours): an open storage's
  // parent, table and entry stay as they are while storages below hold it.
  for (const CStorage* storage = this; storage && storage->table_.get() == table;
       storage = storage->parent_.get()) {
    if (storage->entry_ && storage->entry_->FirstBlock() == firstBlock) return true;
  }
  return false;
}

HRESULT CStorage::LoadDirectory(bool recovery) {
  entries_.clear();
  LONGLONG size = 0, discarded = 0;
  entry_->Extent(&size, &discarded);
  // No writer discards a directory.
  if (discarded != 0) return recovery ? S_FALSE : StorageError_NotStorageFile;
  bool skipped = false;
  HRESULT hr = ATL::ComGuard([&]() -> HRESULT {
    // Decodes the whole records among `got` bytes.
    auto decode = [&](const BYTE* records, LONG got) -> HRESULT {
      entries_.reserve(entries_.size() + static_cast<size_t>(got / kEntryBytes));
      // Each record's check asks the table; new entries take no lock.
      CBlockAllocationTable::Hold hold(*table_);
      for (LONG offset = 0; offset + kEntryBytes <= got; offset += kEntryBytes) {
        CZssPtr<CStorageEntry> element = NewObject<CStorageEntry>(table_.get(), Policy());
        if (!element) return E_OUTOFMEMORY;
        if (FAILED(element->Decode(records + offset, false))) {
          if (!recovery) return StorageError_NotStorageFile;
          skipped = true;
          continue;
        }
        entries_.push_back(element);
      }
      return S_OK;
    };
    // The copy the open's check read, when it kept one (the same bytes).
    if (const std::shared_ptr<const DirectoryCopies> copies = table_->HeldDirectoryCopies()) {
      std::span<const BYTE> copy;
      if (copies->Find(entry_->FirstBlock(), size, &copy)) return decode(copy.data(), static_cast<LONG>(copy.size()));
    }
    // Left unset: only the bytes read are decoded.
    const size_t chunkBytes = static_cast<size_t>(std::min<LONGLONG>(size, kEntriesPerRead * kEntryBytes));
    const auto chunk = std::make_unique_for_overwrite<BYTE[]>(chunkBytes);
    for (LONGLONG position = 0; position + kEntryBytes <= size;) {
      const LONG want =
          static_cast<LONG>(std::min<LONGLONG>(kEntriesPerRead, (size - position) / kEntryBytes) * kEntryBytes);
      LONG got = 0;
      const HRESULT read = entry_->ReadAt(position, chunk.get(), want, &got);
      if (FAILED(read) && !recovery) return read;
      const HRESULT decoded = decode(chunk.get(), got);
      if (FAILED(decoded)) return decoded;
      if (FAILED(read) || got < want) {
        skipped = skipped || FAILED(read);
        break;
      }
      position += got;
    }
    return S_OK;
  });
  if (FAILED(hr)) {
    entries_.clear();
    return hr;
  }
  return skipped ? S_FALSE : S_OK;
}

bool CStorage::FindChildDirectoryLocked(std::u16string_view name, DWORD flags,
                                        std::shared_ptr<const DirectoryCopies>* copies,
                                        std::span<const BYTE>* directory) const {
  if (!entry_ || (flags & Policy().recoveryFlag) != 0) return false;
  const LONG index = IndexOf(name);
  if (index < 0) return false;
  const CStorageEntry& entry = *entries_[static_cast<size_t>(index)];
  // A storage on a stream is a container of its own; an open storage may
  // hold entries that differ from its directory on file.
  if (!entry.IsStorage() || entry.IsStream() || entry.IsOpen()) return false;
  LONGLONG size = 0, discarded = 0;
  entry.Extent(&size, &discarded);
  const LONGLONG firstBlock = entry.FirstBlock();
  // What Attach refuses, the listing leaves to the open.
  if (discarded != 0 || HoldsDirectoryOfAncestor(table_.get(), firstBlock)) return false;
  // An empty directory has nothing to read (and no copy is kept of it).
  if (size < kEntryBytes) {
    *directory = {};
    return true;
  }
  *copies = table_->HeldDirectoryCopies();
  return *copies && (*copies)->Find(firstBlock, size, directory);
}

bool CStorage::IsDirtyLocked() const {
  return std::any_of(entries_.begin(), entries_.end(), [](const CZssPtr<CStorageEntry>& e) { return e->IsDirty(); });
}

bool CStorage::IsDirty() {
  CLockGuard guard(lock_);
  return IsDirtyLocked();
}

HRESULT CStorage::WriteDirectoryLocked() {
  if (!entry_ || IsReadOnly()) return S_OK;
  const size_t count = entries_.size();
  const size_t perWrite = Policy().directoryRecordsPerWrite;
  const LONGLONG total = static_cast<LONGLONG>(count) * kEntryBytes;
  HRESULT hr = ATL::ComGuard([&]() -> HRESULT {
    std::vector<ULONGLONG> generations(count);
    std::vector<BYTE> buffer(std::min(count, perWrite) * kEntryBytes);
    for (size_t start = 0; start < count; start += perWrite) {
      const size_t n = std::min(perWrite, count - start);
      for (size_t i = 0; i < n; ++i) {
        entries_[start + i]->Encode(buffer.data() + i * kEntryBytes, &generations[start + i]);
      }
      const LONGLONG offset = static_cast<LONGLONG>(start) * kEntryBytes;
      const LONG bytes = static_cast<LONG>(n * kEntryBytes);
      LONG put = 0;
      LONGLONG at = offset;
      const HRESULT written = entry_->WriteAt(offset, buffer.data(), bytes, &put, &at);
      if (FAILED(written)) return written;
      if (put != bytes || at != offset) return STG_E_MEDIUMFULL;  // cut short at the table's limit
    }
    for (size_t i = 0; i < count; ++i) entries_[i]->ClearDirty(generations[i]);
    return S_OK;
  });
  if (FAILED(hr)) return hr;
  if (entry_->Size() > total) return entry_->Resize(total);
  return S_OK;
}

HRESULT CStorage::WriteDirectory() {
  CLockGuard guard(lock_);
  return WriteDirectoryLocked();
}

HRESULT CStorage::Flush() {
  CLockGuard guard(lock_);
  if (!entry_) return E_FAIL;
  if (IsReadOnly()) return S_OK;
  if (ManualFlush()) {
    // The table's links reach the file before a directory that names them.
    HRESULT hr = table_->Flush();
    if (FAILED(hr)) return hr;
  }
  return IsDirtyLocked() ? WriteDirectoryLocked() : S_OK;
}

HRESULT CStorage::FlushUp() {
  HRESULT hr = Flush();
  if (FAILED(hr)) return hr;
  CZssPtr<CStorage> parent = Parent();
  return parent ? parent->FlushUp() : S_OK;
}

void CStorage::SetManualFlush(bool on) {
  manualFlush_.store(on);
  CZssPtr<CBlockAllocationTable> table;
  CBlockAllocationTable::FlushPolicy automatic = CBlockAllocationTable::FlushPolicy::kAfterAllocation;
  {
    CLockGuard guard(lock_);
    table = table_;
    if (policy_) automatic = policy_->tableFlush;
  }
  if (table) table->SetFlushPolicy(on ? CBlockAllocationTable::FlushPolicy::kManual : automatic);
}

void CStorage::WriteOnClose() noexcept {
  if (entry_ && !IsReadOnly() && IsDirtyLocked()) {
    HRESULT hr = WriteDirectoryLocked();
    if (FAILED(hr)) {
      ZSS_LOG(Policy().storageLogCategory, 2, "Writing a directory on close failed: 0x%x", static_cast<unsigned>(hr));
    }
  }
}

void CStorage::Close() noexcept {
  // Nobody can revive an object that closes (TryAddRef fails); OpenStorage
  // waits, outside the holder's lock, until it has written what it must.
  CStorage* holder = cacheHolder_;
  if (holder) holder->lock_.Lock();
  {
    CLockGuard guard(lock_);
    WriteOnClose();
    entries_.clear();
  }
  if (cacheEntry_) cacheEntry_->ClearStorage(this);
  if (holder) holder->lock_.Unlock();
  CStream::Close();
}

LONG CStorage::IndexOf(std::u16string_view name) const {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i]->HasName(name)) return static_cast<LONG>(i);
  }
  return -1;
}

bool CStorage::OpensReadOnly(DWORD flags) const noexcept {
  return IsReadOnlyAccess(flags) || (Policy().inheritsReadOnly && IsReadOnly());
}

HRESULT CStorage::CheckCreation(LPCOLESTR name, bool hasResult) const {
  if (IsReadOnly()) return StateError_ReadOnly;
  if (name == nullptr) return ArgumentError_NullName;
  if (name[0] == 0) return StorageError_EmptyName;
  if (!hasResult) return ArgumentError_NullOutPointer;
  return S_OK;
}

HRESULT CStorage::ReserveRecord() {
  // The chain gets room for one more record now, so that a directory
  // written later (manual mode too) is never cut short; the records come
  // with the next directory write.
  const LONGLONG needed = static_cast<LONGLONG>(entries_.size() + 1) * kEntryBytes;
  if (needed > 0x7FFFFFFF) return STG_E_MEDIUMFULL;
  return entry_->Reserve(needed);
}

HRESULT CStorage::AppendEntry(LPCOLESTR name, DWORD flags, CZssPtr<CStorageEntry>* entry) {
  if (Policy().reservesDirectoryRecord) {
    HRESULT hr = ReserveRecord();
    if (FAILED(hr)) return hr;
  }
  CZssPtr<CStorageEntry> made = NewObject<CStorageEntry>(table_.get(), Policy());
  if (!made) return Policy().cannotCreate;
  made->SetName(name);
  made->SetStoredFlags(flags);
  HRESULT hr = ATL::ComGuard([&] { entries_.push_back(made); });
  if (FAILED(hr)) return hr;
  *entry = made;
  return S_OK;
}

void CStorage::RemoveNewEntry(CStorageEntry* entry) noexcept {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [entry](const CZssPtr<CStorageEntry>& e) { return e.get() == entry; });
  if (it != entries_.end()) entries_.erase(it);
  if (entry->FirstBlock() != -1) {
    HRESULT hr = table_->FreeBlocks(entry->FirstBlock(), -1, nullptr);
    if (FAILED(hr)) {
      ZSS_LOG(Policy().storageLogCategory, 2, "Freeing the blocks of a failed creation: 0x%x",
              static_cast<unsigned>(hr));
    }
  }
}

void CStorage::Remember(CStorage* storage, CStorageEntry* entry) {
  if (!Policy().sharedOpens) return;
  storage->cacheHolder_ = this;
  storage->cacheEntry_ = entry;
  entry->SetStorage(storage);
}

HRESULT CStorage::CreateStorage(LPCOLESTR name, DWORD flags, CZssPtr<CStorage>* storage) {
  if (storage) storage->reset();
  CUniqueLock guard(lock_);
  if (!entry_) return E_FAIL;
  HRESULT hr = CheckCreation(name, storage != nullptr);
  if (FAILED(hr)) return hr;
  flags |= kFlagTypeStorage;
  if (!(flags & kFlagAllowDuplicateName) && IndexOf(name) >= 0) return StorageError_AlreadyExists;
  CZssPtr<CStorageEntry> entry;
  hr = AppendEntry(name, flags, &entry);
  if (FAILED(hr)) return hr;
  if (flags & kFlagTypeStream) return CreateNested(guard, entry.get(), flags, storage);
  CZssPtr<CStorage> made = NewObject<CStorage>();
  hr = made ? made->Attach(this, table_.get(), entry.get(), CreatesReadOnly(flags), false) : Policy().cannotCreate;
  if (SUCCEEDED(hr)) {
    if (ManualFlush()) made->SetManualFlush(true);
    Remember(made.get(), entry.get());
    hr = WriteUnlessManual();
  }
  if (FAILED(hr)) {
    made.reset();  // closes what was opened on the entry
    RemoveNewEntry(entry.get());
    return hr;
  }
  *storage = std::move(made);
  return S_OK;
}

HRESULT CStorage::CreateNested(CUniqueLock& guard, CStorageEntry* entry, DWORD flags, CZssPtr<CStorage>* storage) {
  // The stream keeps the element for us while the container is made in it;
  // where a nested container takes this storage's lock to grow, it is made
  // and closed without that lock.
  const bool outside = Policy().nestedGrowthFlushesParents && !Policy().sharedOpens;
  CZssPtr<CStream> stream = NewObject<CStream>();
  HRESULT hr = stream ? stream->Open(this, table_.get(), entry, CreatesReadOnly(flags)) : Policy().cannotCreate;
  if (FAILED(hr)) {
    stream.reset();
    RemoveNewEntry(entry);
    return hr;
  }
  if (outside) guard.Unlock();
  CZssPtr<CRootStorage> root;
  hr = CreateNestedContainer(stream.get(), flags, &root);
  stream.reset();
  if (SUCCEEDED(hr)) {
    guard.Lock();
    if (ManualFlush()) root->SetManualFlush(true);
    Remember(root.get(), entry);
    hr = WriteUnlessManual();
  }
  if (FAILED(hr)) {
    if (outside) guard.Unlock();
    root.reset();  // closes the stream on the entry
    guard.Lock();
    RemoveNewEntry(entry);
    return hr;
  }
  *storage = std::move(root);
  return S_OK;
}

HRESULT CStorage::CreateStream(LPCOLESTR name, DWORD flags, CZssPtr<CStream>* stream) {
  if (stream) stream->reset();
  CLockGuard guard(lock_);
  if (!entry_) return E_FAIL;
  HRESULT hr = CheckCreation(name, stream != nullptr);
  if (FAILED(hr)) return hr;
  flags = (flags & ~kFlagTypeStorage) | kFlagTypeStream;
  CZssPtr<CStorageEntry> entry;
  bool added = false;
  const LONG index = IndexOf(name);
  if (index >= 0) {
    // Only a plain stream is replaced (its chain may be shared by open
    // stream objects, which then see it empty).
    entry = entries_[static_cast<size_t>(index)];
    const DWORD replace = Policy().replaceStreamFlag;
    const DWORD type = entry->StoredFlags() & (kFlagTypeStorage | kFlagTypeStream);
    if (replace == 0 || !(flags & replace) || type != kFlagTypeStream) return StorageError_AlreadyExists;
    hr = entry->Empty();
    if (FAILED(hr)) return hr;
  } else {
    hr = AppendEntry(name, flags, &entry);
    if (FAILED(hr)) return hr;
    added = true;
  }
  CZssPtr<CStream> made = NewObject<CStream>();
  hr = made ? made->Open(this, table_.get(), entry.get(), CreatesReadOnly(flags)) : Policy().cannotCreate;
  if (SUCCEEDED(hr)) hr = WriteUnlessManual();
  if (FAILED(hr)) {
    made.reset();
    if (added) RemoveNewEntry(entry.get());
    return hr;
  }
  *stream = std::move(made);
  return S_OK;
}

HRESULT CStorage::OpenStorage(LPCOLESTR name, DWORD flags, CZssPtr<CStorage>* storage) {
  if (storage) storage->reset();
  if (name == nullptr) return ArgumentError_NullName;
  if (name[0] == 0) return StorageError_EmptyName;
  if (storage == nullptr) return ArgumentError_NullOutPointer;
  for (;;) {
    HRESULT hr = OpenStorageOnce(name, flags, storage);
    if (hr != S_FALSE) return hr;
    // The storage open on it is closing: it writes its directory under this
    // storage's lock first, and the element opens anew after it.
    std::this_thread::yield();
  }
}

HRESULT CStorage::OpenStorageOnce(LPCOLESTR name, DWORD flags, CZssPtr<CStorage>* storage) {
  CUniqueLock guard(lock_);
  if (!entry_) return E_FAIL;
  const LONG index = IndexOf(name);
  if (index < 0) return StorageError_NotFound;
  CZssPtr<CStorageEntry> entry = entries_[static_cast<size_t>(index)];
  if (!entry->IsStorage()) return StorageError_NotFound;
  const ElementPolicy& policy = Policy();
  if (policy.sharedOpens) {
    // The storage open on the element is handed out again while it lives.
    bool closing = false;
    if (CZssPtr<CStorage> live = entry->LiveStorage(&closing)) {
      *storage = std::move(live);
      return S_OK;
    }
    if (closing) return S_FALSE;
  } else if (entry->IsOpen()) {
    return StorageError_InUse;
  }
  const bool readOnly = OpensReadOnly(flags);
  const bool recovery = (flags & policy.recoveryFlag) != 0;
  CZssPtr<CStorage> made;
  if (!entry->IsStream()) {
    made = NewObject<CStorage>();
    HRESULT hr = made ? made->Attach(this, table_.get(), entry.get(), readOnly, recovery) : policy.cannotCreate;
    if (FAILED(hr)) return hr;
    made->manualFlush_.store(ManualFlush());
  } else {
    // A storage on a stream: the stream keeps the element for us; where the
    // nested container takes this storage's lock to grow, it opens without
    // that lock.
    CZssPtr<CStream> stream = NewObject<CStream>();
    HRESULT hr = stream ? stream->Open(this, table_.get(), entry.get(), readOnly) : policy.cannotCreate;
    if (FAILED(hr)) return hr;
    if (policy.nestedGrowthFlushesParents && !policy.sharedOpens) guard.Unlock();
    CZssPtr<CRootStorage> root;
    hr = OpenNestedContainer(stream.get(), recovery, &root);
    if (FAILED(hr)) return hr;
    made = std::move(root);
  }
  Remember(made.get(), entry.get());  // shared opens: under the lock
  *storage = std::move(made);
  return S_OK;
}

HRESULT CStorage::OpenStream(LPCOLESTR name, DWORD flags, CZssPtr<CStream>* stream) {
  if (stream) stream->reset();
  CLockGuard guard(lock_);
  if (!entry_) return E_FAIL;
  if (name == nullptr) return ArgumentError_NullName;
  if (Policy().refusesEmptyNameEverywhere && name[0] == 0) return StorageError_EmptyName;
  if (stream == nullptr) return ArgumentError_NullOutPointer;
  const LONG index = IndexOf(name);
  if (index < 0) return StorageError_NotFound;
  CZssPtr<CStorageEntry> entry = entries_[static_cast<size_t>(index)];
  if (!entry->IsStream()) return StorageError_NotFound;
  if (!Policy().sharedOpens && entry->IsOpen()) return StorageError_InUse;
  CZssPtr<CStream> made = NewObject<CStream>();
  HRESULT hr = made ? made->Open(this, table_.get(), entry.get(), OpensReadOnly(flags)) : Policy().cannotCreate;
  if (FAILED(hr)) return hr;
  *stream = std::move(made);
  return S_OK;
}

HRESULT CStorage::DestroyElement(LPCOLESTR name) {
  CLockGuard guard(lock_);
  if (!entry_) return E_FAIL;
  if (name == nullptr) return ArgumentError_NullName;
  if (Policy().refusesEmptyNameEverywhere && name[0] == 0) return StorageError_EmptyName;
  if (IsReadOnly()) return StateError_ReadOnly;
  return DestroyElementLocked(name, 0);
}

HRESULT CStorage::DestroyElementLocked(std::u16string_view name, int depth) {
  const LONG index = IndexOf(name);
  if (index < 0) return StorageError_NotFound;
  CZssPtr<CStorageEntry> entry = entries_[static_cast<size_t>(index)];
  if (entry->IsOpen()) return StorageError_InUse;
  HRESULT hr = S_OK;
  if (!entry->IsStream()) {
    // A plain storage: its elements go first (a storage on a stream holds
    // its nested container inside its own chain). Nothing in it is open:
    // an open element keeps the storage above it open.
    if (depth >= kMaxDestroyDepth) return StorageError_NotStorageFile;
    CZssPtr<CStorage> child = NewObject<CStorage>();
    if (!child) return Policy().cannotCreate;
    hr = child->Attach(this, table_.get(), entry.get(), false, false);
    if (FAILED(hr)) return hr;
    child->manualFlush_.store(!Policy().destroyWritesInnerDirectories);
    for (;;) {
      CLockGuard childGuard(child->lock_);
      if (child->entries_.empty()) break;
      std::u16string childName;
      hr = ATL::ComGuard([&] { childName = child->entries_.back()->Name(); });
      if (SUCCEEDED(hr)) hr = child->DestroyElementLocked(childName, depth + 1);
      if (FAILED(hr)) return hr;
    }
  }
  // The directory without it reaches the file before its blocks are freed;
  // a chain that cannot be freed leaves the element where it is.
  hr = table_->CheckChain(entry->FirstBlock());
  if (FAILED(hr)) return hr;
  std::vector<CZssPtr<CStorageEntry>> saved;
  hr = ATL::ComGuard([&] { saved = entries_; });
  if (FAILED(hr)) return hr;
  entries_[static_cast<size_t>(index)] = entries_.back();
  entries_.pop_back();
  hr = WriteUnlessManual();
  if (FAILED(hr)) {
    entries_ = std::move(saved);
    return hr;
  }
  if (entry->FirstBlock() != -1) return table_->FreeBlocks(entry->FirstBlock(), -1, nullptr);
  return S_OK;
}

HRESULT CStorage::RenameElement(LPCOLESTR name, LPCOLESTR newName) {
  CLockGuard guard(lock_);
  if (!entry_) return E_FAIL;
  const bool readOnlyFirst = Policy().readOnlyBeforeRenameNames;
  if (readOnlyFirst && IsReadOnly()) return StateError_ReadOnly;
  if (name == nullptr || newName == nullptr) return ArgumentError_NullName;
  if (newName[0] == 0) return StorageError_EmptyName;
  if (!readOnlyFirst && IsReadOnly()) return StateError_ReadOnly;
  if (IndexOf(newName) >= 0) return StorageError_AlreadyExists;
  const LONG index = IndexOf(name);
  if (index < 0) return StorageError_NotFound;
  CZssPtr<CStorageEntry> entry = entries_[static_cast<size_t>(index)];
  if (entry->IsOpen()) return StorageError_InUse;
  std::u16string old;
  if (HRESULT hr = ATL::ComGuard([&] { old = entry->Name(); }); FAILED(hr)) return hr;
  entry->SetName(newName);
  HRESULT hr = WriteUnlessManual();
  if (FAILED(hr)) entry->SetName(old);
  return hr;
}

HRESULT CStorage::GetElementCount(LONG* count) {
  if (count == nullptr) return ArgumentError_NullName;
  *count = 0;
  CLockGuard guard(lock_);
  *count = static_cast<LONG>(entries_.size());
  return S_OK;
}

HRESULT CStorage::GetElementInfo(LONG index, std::u16string* name, DWORD* flags, LONGLONG* size,
                                 LONGLONG* discarded) {
  CLockGuard guard(lock_);
  if (index < 1 || index > static_cast<LONG>(entries_.size())) return StorageError_BadIndex;
  const CZssPtr<CStorageEntry>& entry = entries_[static_cast<size_t>(index - 1)];
  LONGLONG s = 0, d = 0;
  entry->Extent(&s, &d);
  if (flags) *flags = entry->ReportedFlags();
  if (size) *size = s;
  if (discarded) *discarded = d;
  if (name) {
    if (HRESULT hr = ATL::ComGuard([&] { *name = entry->Name(); }); FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT CStorage::GetElementProperties(LONG index, LONG* identifier, BYTE* properties) {
  CLockGuard guard(lock_);
  if (index < 1 || index > static_cast<LONG>(entries_.size())) return StorageError_BadIndex;
  entries_[static_cast<size_t>(index - 1)]->GetProperties(identifier, properties);
  return S_OK;
}

HRESULT CStorage::SetElementProperties(LONG index, LONG identifier, const BYTE* properties) {
  CLockGuard guard(lock_);
  if (!entry_) return E_FAIL;
  if (HRESULT hr = CheckPropertyChange(properties); FAILED(hr)) return hr;
  if (index < 1 || index > static_cast<LONG>(entries_.size())) return StorageError_BadIndex;
  entries_[static_cast<size_t>(index - 1)]->SetProperties(identifier, properties);
  return S_OK;
}

CZssPtr<CStorageEntry> CStorage::FindElement(std::u16string_view name) {
  CLockGuard guard(lock_);
  const LONG index = IndexOf(name);
  return index < 0 ? CZssPtr<CStorageEntry>() : entries_[static_cast<size_t>(index)];
}

}  // namespace sorv::storage
