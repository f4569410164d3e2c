/*
 * Keeps a storage's directory as a list of entries in memory: Attach reads it from the storage's
 * own chain, creating, destroying and renaming change it, and WriteDirectoryLocked encodes the
 * whole list back. Child storages and streams open on an entry of that list, with this storage as
 * parent. An entry also remembers the storage open on it, without a reference; OpenStorage hands
 * that one out again, and Close takes the holder's lock before its own so that the two cannot
 * cross. Methods ending in Locked expect the caller to hold lock_.
 */
#include "jss_storage.h"

#include <algorithm>
#include <new>
#include <thread>

#include "jss_flags.h"
#include "jss_root_storage.h"
#include "jss_stream_byte_array.h"
#include "platform/atl/exception.h"
#include "storagecore/zss_diag.h"

namespace sorv::jss {

namespace {

constexpr LONG kEntriesPerRead = 512;  // 64 KiB of directory at a time
// Nested plain storages emptied by one DestroyElement: each level holds its
// lock while it empties the level below.
constexpr int kMaxDestroyDepth = 32;
constexpr const char* kLogCategory = "jssStorage";

// Gives a null pointer when memory runs out instead of throwing, so each caller tests the result
// and returns E_OUTOFMEMORY.
template <class T, class... Args>
CZssPtr<T> Make(Args&&... args) {
  return CZssPtr<T>(new (std::nothrow) T(std::forward<Args>(args)...));
}

}  // namespace

CStorage::CStorage() noexcept = default;
CStorage::~CStorage() = default;

HRESULT CStorage::Attach(CStorage* parent, CBlockAllocationTable* table, CStorageEntry* entry, DWORD flags) {
  if (table == nullptr || entry == nullptr) return E_POINTER;
  // A damaged directory may name one of its own ancestors: if the storage starting at block 5
  // lists a child that also starts at block 5, the child would list itself again without end.
  if (parent && parent->HoldsDirectoryOfAncestor(table, entry->FirstBlock())) return StorageError_NotStorageFile;
  HRESULT hr = Open(parent, table, entry, flags);
  if (FAILED(hr)) return hr;
  CLockGuard guard(lock_);
  return ReadDirectory();
}

bool CStorage::HoldsDirectoryOfAncestor(const CBlockAllocationTable* table, LONGLONG firstBlock) const {
  // -1 means no blocks yet, which several empty storages may share without being the same
  // directory. Block numbers compare only within one table, so the walk up stops where the table
  // changes.
  if (firstBlock == -1) return false;
  // Without the ancestors' locks (they come before ours): an open storage's
  // parent, table and entry stay as they are while storages below hold it.
  for (const CStorage* storage = this; storage && storage->table_.get() == table;
       storage = storage->parent_.get()) {
    if (storage->entry_ && storage->entry_->FirstBlock() == firstBlock) return true;
  }
  return false;
}

// Set only once a storage has opened successfully. Without a slot, as for the temporary child in
// DestroyElementLocked, Close takes no holder's lock and clears no cache.
void CStorage::SetCacheSlot(CStorage* holder, CStorageEntry* entry) noexcept {
  cacheHolder_ = holder;
  cacheEntry_ = entry;
}

HRESULT CStorage::ReadDirectory() {
  entries_.clear();
  LONGLONG size = 0, discarded = 0;
  entry_->Extent(&size, &discarded);
  if (discarded != 0) return StorageError_NotStorageFile;  // no writer discards a directory
  HRESULT hr = ATL::ComGuard([&]() -> HRESULT {
    // Only whole records are read. With 128-byte records and a size of 300, want is 2 * 128 = 256;
    // the next pass would need 256 + 128 = 384 bytes, so the loop ends and the last 44 bytes are
    // ignored.
    std::vector<BYTE> chunk(static_cast<size_t>(std::min<LONGLONG>(size, kEntriesPerRead * kEntryBytes)));
    for (LONGLONG position = 0; position + kEntryBytes <= size;) {
      const LONG want =
          static_cast<LONG>(std::min<LONGLONG>(kEntriesPerRead, (size - position) / kEntryBytes) * kEntryBytes);
      LONG got = 0;
      HRESULT read = entry_->ReadAt(position, chunk.data(), want, &got);
      if (FAILED(read)) return read;
      for (LONG offset = 0; offset + kEntryBytes <= got; offset += kEntryBytes) {
        CZssPtr<CStorageEntry> element = Make<CStorageEntry>(table_.get());
        if (!element) return E_OUTOFMEMORY;
        if (FAILED(element->Decode(chunk.data() + offset, false))) return StorageError_NotStorageFile;
        entries_.push_back(element);
      }
      if (got < want) break;
      position += got;
    }
    return S_OK;
  });
  // A failure halfway must not leave part of a directory behind, which a later write would take
  // for the whole.
  if (FAILED(hr)) entries_.clear();
  return hr;
}

bool CStorage::IsDirtyLocked() const {
  return std::any_of(entries_.begin(), entries_.end(), [](const CZssPtr<CStorageEntry>& e) { return e->IsDirty(); });
}

HRESULT CStorage::WriteDirectoryLocked() {
  if (!entry_ || IsReadOnly()) return S_OK;
  const size_t count = entries_.size();
  const LONGLONG total = static_cast<LONGLONG>(count) * kEntryBytes;
  // WriteAt counts in a LONG, so at 128 bytes each 16,777,215 records still fit and one more makes
  // 2^31 bytes, which is refused.
  if (total > 0x7FFFFFFF) return STG_E_MEDIUMFULL;
  HRESULT hr = ATL::ComGuard([&]() -> HRESULT {
    // Streams open on the entries do not take this storage's lock, so an entry may change between
    // Encode and ClearDirty. The generation noted here keeps such an entry dirty for the next
    // write.
    std::vector<ULONGLONG> generations(count);
    std::vector<BYTE> buffer(static_cast<size_t>(total));
    for (size_t i = 0; i < count; ++i) entries_[i]->Encode(buffer.data() + i * kEntryBytes, &generations[i]);
    LONG put = 0;
    LONGLONG at = 0;
    HRESULT written = entry_->WriteAt(0, buffer.data(), static_cast<LONG>(total), &put, &at);
    if (FAILED(written)) return written;
    if (put != total || at != 0) return STG_E_MEDIUMFULL;  // cut short at the table's limit
    for (size_t i = 0; i < count; ++i) entries_[i]->ClearDirty(generations[i]);
    return S_OK;
  });
  if (FAILED(hr)) return hr;
  // Cut only after the new records are written. Going from three records to two writes 256 bytes
  // over a size of 384; without the cut ReadDirectory would find the stale third record again.
  // With no entries left, this empties the chain.
  if (entry_->Size() > total) return entry_->SetSize(total);
  return S_OK;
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

// Changes this storage and the table it shares with its container. Storages already open below
// keep their own flag; plain ones created or opened later copy it. The table is fetched under the
// lock, but its policy is set after the lock is released.
void CStorage::SetManualFlush(bool on) {
  manualFlush_.store(on);
  CZssPtr<CBlockAllocationTable> table;
  {
    CLockGuard guard(lock_);
    table = table_;
  }
  if (table) {
    table->SetFlushPolicy(on ? CBlockAllocationTable::FlushPolicy::kManual
                             : CBlockAllocationTable::FlushPolicy::kAfterEveryChange);
  }
}

void CStorage::WriteOnClose() noexcept {
  if (entry_ && !IsReadOnly() && IsDirtyLocked()) {
    HRESULT hr = WriteDirectoryLocked();
    // Close has no caller to report to, so the failure is only logged.
    if (FAILED(hr)) ZSS_LOG(kLogCategory, 2, "Writing a directory on close failed: 0x%x", static_cast<unsigned>(hr));
  }
}

void CStorage::Close() noexcept {
  // Nobody can revive an object being closed (its count is 0); OpenStorage
  // waits, outside the holder's lock, until it has written what it must.
  CStorage* holder = cacheHolder_;
  // The holder's lock is held until ClearStorage is done, so OpenStorage, which looks at the entry
  // under the same lock, cannot open the element between the directory write and the clearing of
  // the cache.
  if (holder) holder->lock_.Lock();
  {
    CLockGuard guard(lock_);
    WriteOnClose();
    entries_.clear();
  }
  if (cacheEntry_) cacheEntry_->ClearStorage(this);
  if (holder) holder->lock_.Unlock();
  // Last, because it drops the table and entry that the directory write needs, and the reference
  // to the parent. That may be the last one on the holder, whose lock must be free by then.
  CStream::Close();
}

// The result is 0-based, unlike the element indices callers pass. Among duplicate names the first
// in the list wins.
LONG CStorage::IndexOf(std::u16string_view name) const {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i]->HasName(name)) return static_cast<LONG>(i);
  }
  return -1;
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
  CZssPtr<CStorageEntry> made = Make<CStorageEntry>(table_.get());
  if (!made) return E_OUTOFMEMORY;
  made->SetName(name);
  made->SetStoredFlags(flags);
  HRESULT hr = ATL::ComGuard([&] { entries_.push_back(made); });
  if (FAILED(hr)) return hr;
  *entry = made;
  return S_OK;
}

// Finds the entry by address and not by name, since CreateStorage may have allowed a duplicate
// name. A failure to free is only logged: the caller returns the error that made the creation
// fail.
void CStorage::RemoveNewEntry(CStorageEntry* entry) noexcept {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [entry](const CZssPtr<CStorageEntry>& e) { return e.get() == entry; });
  if (it != entries_.end()) entries_.erase(it);
  if (entry->FirstBlock() != -1) {
    HRESULT hr = table_->FreeBlocks(entry->FirstBlock(), -1, nullptr);
    if (FAILED(hr)) ZSS_LOG(kLogCategory, 2, "Freeing the blocks of a failed creation: 0x%x", static_cast<unsigned>(hr));
  }
}

HRESULT CStorage::CreateStorage(LPCOLESTR name, DWORD flags, CZssPtr<CStorage>* storage) {
  if (storage) storage->reset();
  CLockGuard guard(lock_);
  if (!entry_) return E_FAIL;
  if (IsReadOnly()) return StateError_ReadOnly;
  if (name == nullptr) return ArgumentError_NullName;
  if (name[0] == 0) return StorageError_EmptyName;
  if (storage == nullptr) return ArgumentError_NullOutPointer;
  // The storage bit is added to whatever type the caller gave, so a caller who passes the stream
  // bit as well gets a container nested in a stream, and one who passes neither gets a plain
  // storage.
  flags |= jssType_Storage;
  if (!(flags & kFlagAllowDuplicateName) && IndexOf(name) >= 0) return StorageError_AlreadyExists;
  HRESULT hr = ReserveRecord();
  if (FAILED(hr)) return hr;
  CZssPtr<CStorageEntry> entry;
  hr = AppendEntry(name, flags, &entry);
  if (FAILED(hr)) return hr;
  CZssPtr<CStorage> made;
  if ((flags & jssType_StorageOnStream) == jssType_StorageOnStream) {
    hr = ATL::ComGuard([&] { return CreateNestedContainer(this, entry.get(), flags, &made); });
  } else {
    made = Make<CStorage>();
    hr = made ? made->Attach(this, table_.get(), entry.get(), flags) : E_OUTOFMEMORY;
  }
  if (SUCCEEDED(hr)) {
    // Through SetManualFlush and not the flag alone, because a nested container has a table of its
    // own whose policy must change too.
    if (ManualFlush()) made->SetManualFlush(true);
    made->SetCacheSlot(this, entry.get());
    entry->SetStorage(made.get());
    hr = WriteUnlessManual();
  }
  if (FAILED(hr)) {
    // Must come before RemoveNewEntry: closing may still write to the entry's chain, whose blocks
    // are freed next. Close takes this storage's lock again, which works because the lock is
    // re-entrant.
    made.reset();  // closes what was opened on the entry
    RemoveNewEntry(entry.get());
    return hr;
  }
  *storage = made;
  return S_OK;
}

HRESULT CStorage::CreateStream(LPCOLESTR name, DWORD flags, CZssPtr<CStream>* stream) {
  if (stream) stream->reset();
  CLockGuard guard(lock_);
  if (!entry_) return E_FAIL;
  if (IsReadOnly()) return StateError_ReadOnly;
  if (name == nullptr) return ArgumentError_NullName;
  if (name[0] == 0) return StorageError_EmptyName;
  if (stream == nullptr) return ArgumentError_NullOutPointer;
  // The type is forced to a plain stream, whatever type bits the caller passed.
  flags = (flags & ~static_cast<DWORD>(jssType_Storage)) | jssType_Stream;
  CZssPtr<CStorageEntry> entry;
  bool added = false;
  const LONG index = IndexOf(name);
  HRESULT hr = S_OK;
  if (index >= 0) {
    // Only a plain stream is replaced (its chain may be shared by open
    // stream objects, which then see it empty).
    entry = entries_[static_cast<size_t>(index)];
    // The comparison looks at both type bits, so a storage on a stream, which has both set, is
    // refused just like a plain storage. Without the replace flag any existing name is refused.
    if (!(flags & kFlagReplaceStream) || (entry->StoredFlags() & jssType_StorageOnStream) != jssType_Stream) {
      return StorageError_AlreadyExists;
    }
    // The entry stays in the list with its stored flags and properties; the flags of this call
    // then serve only to open the stream object. The old contents are gone from here on, even if a
    // later step fails.
    hr = entry->Empty();
    if (FAILED(hr)) return hr;
  } else {
    hr = ReserveRecord();
    if (SUCCEEDED(hr)) hr = AppendEntry(name, flags, &entry);
    if (FAILED(hr)) return hr;
    added = true;
  }
  CZssPtr<CStream> made = Make<CStream>();
  hr = made ? made->Open(this, table_.get(), entry.get(), flags) : E_OUTOFMEMORY;
  if (SUCCEEDED(hr)) hr = WriteUnlessManual();
  if (FAILED(hr)) {
    made.reset();
    // A replaced entry was in the directory before this call and stays there; only one added here
    // is taken out.
    if (added) RemoveNewEntry(entry.get());
    return hr;
  }
  *stream = made;
  return S_OK;
}

HRESULT CStorage::OpenNested(CStorageEntry* entry, DWORD flags, CZssPtr<CStorage>* storage) {
  CZssPtr<CStream> stream = Make<CStream>();
  if (!stream) return E_OUTOFMEMORY;
  HRESULT hr = stream->Open(this, table_.get(), entry, flags);
  if (FAILED(hr)) return hr;
  CZssPtr<CStreamByteArray> array(new (std::nothrow) CStreamByteArray(stream.get()));
  if (!array) return E_OUTOFMEMORY;
  // Asked of the stream and not read from flags, since the stream is also read-only when the
  // enclosing container is.
  const bool readOnly = stream->IsReadOnly();
  CZssPtr<CRootStorage> root = Make<CRootStorage>(array.get(), readOnly);
  if (!root) return E_OUTOFMEMORY;
  // The constructor cannot return an error, so a container that did not open shows only here.
  if (!root->IsValid()) return StorageError_NotStorageFile;
  *storage = root;
  return S_OK;
}

HRESULT CStorage::OpenStorage(LPCOLESTR name, DWORD flags, CZssPtr<CStorage>* storage) {
  if (storage) storage->reset();
  // The guard lives inside the loop body, so the lock is free during the yield; the closing
  // storage needs it to finish. Each pass looks the name up again, as the list may have changed
  // meanwhile.
  for (;;) {
    {
      CLockGuard guard(lock_);
      if (!entry_) return E_FAIL;
      if (name == nullptr) return ArgumentError_NullName;
      if (name[0] == 0) return StorageError_EmptyName;
      if (storage == nullptr) return ArgumentError_NullOutPointer;
      const LONG index = IndexOf(name);
      if (index < 0) return StorageError_NotFound;
      CZssPtr<CStorageEntry> entry = entries_[static_cast<size_t>(index)];
      if (!entry->IsStorage()) return StorageError_NotFound;
      // The storage open on the element is handed out again while it lives.
      bool closing = false;
      if (CZssPtr<CStorage> live = entry->LiveStorage(&closing)) {
        *storage = live;
        return S_OK;
      }
      if (!closing) return OpenAnew(entry.get(), flags, storage);
    }
    // One that is closing writes its directory under this storage's lock
    // first: the element opens anew after it.
    std::this_thread::yield();
  }
}

// Runs under the caller's lock. The cache is filled only after success, so a failed object closes
// without touching the entry's cached storage.
HRESULT CStorage::OpenAnew(CStorageEntry* entry, DWORD flags, CZssPtr<CStorage>* storage) {
  CZssPtr<CStorage> made;
  HRESULT hr = S_OK;
  if ((entry->StoredFlags() & jssType_StorageOnStream) == jssType_StorageOnStream) {
    hr = OpenNested(entry, flags, &made);
  } else {
    made = Make<CStorage>();
    hr = made ? made->Attach(this, table_.get(), entry, flags) : E_OUTOFMEMORY;
    // A plain child uses the same table, whose policy is already set, so copying the flag is
    // enough.
    if (SUCCEEDED(hr)) made->manualFlush_.store(ManualFlush());
  }
  if (FAILED(hr)) return hr;
  made->SetCacheSlot(this, entry);
  entry->SetStorage(made.get());
  *storage = made;
  return S_OK;
}

HRESULT CStorage::OpenStream(LPCOLESTR name, DWORD flags, CZssPtr<CStream>* stream) {
  if (stream) stream->reset();
  CLockGuard guard(lock_);
  if (!entry_) return E_FAIL;
  if (name == nullptr) return ArgumentError_NullName;
  if (stream == nullptr) return ArgumentError_NullOutPointer;
  const LONG index = IndexOf(name);
  if (index < 0) return StorageError_NotFound;
  CZssPtr<CStorageEntry> entry = entries_[static_cast<size_t>(index)];
  // A storage on a stream passes this test too, so its container can also be read as raw bytes.
  if (!entry->IsStream()) return StorageError_NotFound;
  CZssPtr<CStream> made = Make<CStream>();
  HRESULT hr = made ? made->Open(this, table_.get(), entry.get(), flags) : E_OUTOFMEMORY;
  if (FAILED(hr)) return hr;
  *stream = made;
  return S_OK;
}

HRESULT CStorage::DestroyElement(LPCOLESTR name) {
  CLockGuard guard(lock_);
  if (!entry_) return E_FAIL;
  if (name == nullptr) return ArgumentError_NullName;
  if (IsReadOnly()) return StateError_ReadOnly;
  return DestroyElementLocked(name, 0);
}

HRESULT CStorage::DestroyElementLocked(std::u16string_view name, int depth) {
  const LONG index = IndexOf(name);
  if (index < 0) return StorageError_NotFound;
  CZssPtr<CStorageEntry> entry = entries_[static_cast<size_t>(index)];
  // Also covers elements further down: something open inside a storage keeps that storage open,
  // and so its entry counts as open.
  if (entry->IsOpen()) return StorageError_InUse;
  HRESULT hr = S_OK;
  if (!entry->IsStream()) {
    // A plain storage: its elements go first (a storage on a stream holds
    // its nested container inside its own chain). Nothing in it is open:
    // an open element keeps the storage above it open.
    if (depth >= kMaxDestroyDepth) return StorageError_NotStorageFile;
    // A temporary storage, gone at the end of this block, so its own opening of the entry has
    // ended before the chain is checked and freed below.
    CZssPtr<CStorage> child = Make<CStorage>();
    if (!child) return E_OUTOFMEMORY;
    hr = child->Attach(this, table_.get(), entry.get(), 0);
    if (FAILED(hr)) return hr;
    child->manualFlush_.store(true);  // its directory goes with it
    for (;;) {
      CLockGuard childGuard(child->lock_);
      if (child->entries_.empty()) break;
      std::u16string childName;
      // Taking the last element spares the swap further down. With duplicate names the lookup may
      // pick an earlier one, but each pass still removes one element, so the loop ends.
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
  // The last entry fills the gap, so the order changes: destroying B in A, B, C, D leaves A, D, C.
  // Element indices taken before a destroy may then name another element.
  entries_[static_cast<size_t>(index)] = entries_.back();
  entries_.pop_back();
  hr = WriteUnlessManual();
  if (FAILED(hr)) {
    // The directory was not written, so the element is put back in its old place and its blocks
    // stay allocated.
    entries_ = std::move(saved);
    return hr;
  }
  if (entry->FirstBlock() != -1) return table_->FreeBlocks(entry->FirstBlock(), -1, nullptr);
  return S_OK;
}

HRESULT CStorage::RenameElement(LPCOLESTR name, LPCOLESTR newName) {
  CLockGuard guard(lock_);
  if (!entry_) return E_FAIL;
  if (IsReadOnly()) return StateError_ReadOnly;
  if (name == nullptr || newName == nullptr) return ArgumentError_NullName;
  if (newName[0] == 0) return StorageError_EmptyName;
  // Tested before the old name is looked up, so renaming an element to its own name also gives
  // StorageError_AlreadyExists.
  if (IndexOf(newName) >= 0) return StorageError_AlreadyExists;
  const LONG index = IndexOf(name);
  if (index < 0) return StorageError_NotFound;
  CZssPtr<CStorageEntry> entry = entries_[static_cast<size_t>(index)];
  if (entry->IsOpen()) return StorageError_InUse;
  std::u16string old;
  // Copied before the change, so that undoing it after a failed write needs no new copy that could
  // fail.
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
  // Index 1 is entries_[0]; 0 and anything above the count are refused.
  if (index < 1 || index > static_cast<LONG>(entries_.size())) return StorageError_BadIndex;
  const CZssPtr<CStorageEntry>& entry = entries_[static_cast<size_t>(index - 1)];
  LONGLONG s = 0, d = 0;
  // Size and discarded count are taken in one call, so they belong together even while a stream on
  // the element is writing.
  entry->Extent(&s, &d);
  if (flags) *flags = entry->StoredFlags();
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

// Changes the entry in memory only: unlike creating or renaming, it does not itself write the
// directory, in either flush mode.
HRESULT CStorage::SetElementProperties(LONG index, LONG identifier, const BYTE* properties) {
  if (properties == nullptr) return E_POINTER;
  CLockGuard guard(lock_);
  if (IsReadOnly()) return StateError_ReadOnly;
  if (index < 1 || index > static_cast<LONG>(entries_.size())) return StorageError_BadIndex;
  entries_[static_cast<size_t>(index - 1)]->SetProperties(identifier, properties);
  return S_OK;
}

}  // namespace sorv::jss
