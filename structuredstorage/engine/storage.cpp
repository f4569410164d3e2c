/*
 * Keeps a directory of named elements in memory as entries_ and stores it as the storage's own
 * stream. Attach opens that stream and LoadDirectory decodes it; creating, destroying and renaming
 * change entries_ first, then rewrite the directory with WriteDirectoryLocked, and undo the change
 * in memory when that write fails. An entry object is shared between the directory and the stream
 * or storage opened on it, which is how IsOpen tells that an element is in use. IndexOf,
 * RemoveNewEntry and the methods ending in Locked expect the caller to hold lock_.
 */
#include "storage.h"

#include <algorithm>
#include <new>

#include "root_storage.h"
#include "stream_byte_array.h"
#include "storagecore/zss_diag.h"
#include "zss_flags.h"
#include "storagecore/zss_format.h"
#include "platform/atl/exception.h"

namespace sorv::zss {

namespace {

constexpr size_t kEntriesPerWrite = 8192;     // one write of 1 MiB
constexpr LONG kEntriesPerRead = 512;         // 64 KiB
// Nested plain storages destroyed in one call: each level holds its lock
// while it destroys the level below.
constexpr int kMaxDestroyDepth = 32;
constexpr const char* kLogCategory = "zssStorage";

template <class T>
CZssPtr<T> Make() {
  return CZssPtr<T>(new (std::nothrow) T());
}

}  // namespace

CStorage::CStorage() noexcept = default;
CStorage::~CStorage() = default;

HRESULT CStorage::Attach(CStorage* parent, CBlockAllocationTable* table, CStorageEntry* entry, bool readOnly,
                         bool recovery) {
  if (parent && entry && parent->HoldsDirectoryOfAncestor(table, entry->FirstBlock())) {
    return StorageError_NotStorageFile;
  }
  HRESULT hr = Open(parent, table, entry, readOnly);
  if (FAILED(hr)) return hr;
  CLockGuard guard(lock_);
  hr = LoadDirectory(recovery);
  if (hr == S_FALSE) {
    // Entries were left out: writing the directory would lose them.
    SetReadOnlyFlag(true);
    hr = S_OK;
  }
  return hr;
}

// Decodes the directory in file order. S_FALSE, possible in recovery alone, tells Attach that
// something was left out, and Attach then makes the storage read-only. An entry of size 0 gives an
// empty directory without a read.
HRESULT CStorage::LoadDirectory(bool recovery) {
  entries_.clear();
  if (entry_->Discarded() != 0) return recovery ? S_FALSE : StorageError_NotStorageFile;
  const LONGLONG size = entry_->Size();
  bool skipped = false;
  HRESULT hr = ATL::ComGuard([&]() -> HRESULT {
    std::vector<BYTE> chunk(static_cast<size_t>(std::min<LONGLONG>(size, kEntriesPerRead * kEntryBytes)));
    for (LONGLONG position = 0; position + kEntryBytes <= size;) {
      // Asks for whole entries: with a size of 1000 bytes, 1000 / 128 = 7 entries give want = 896;
      // at position 896 the remaining 104 bytes are too few for another entry and the loop ends. A
      // directory of 600 entries takes two reads, 512 and then 88.
      LONG want = static_cast<LONG>(
          std::min<LONGLONG>(kEntriesPerRead, (size - position) / kEntryBytes) * kEntryBytes);
      LONG got = 0;
      const HRESULT read = ReadLocked(position, chunk.data(), want, &got);
      if (FAILED(read) && !recovery) return read;
      for (LONG offset = 0; offset + kEntryBytes <= got; offset += kEntryBytes) {
        CZssPtr<CStorageEntry> entry = Make<CStorageEntry>();
        if (!entry) return E_OUTOFMEMORY;
        if (FAILED(entry->Decode(chunk.data() + offset, *table_, false))) {
          if (!recovery) return StorageError_NotStorageFile;
          skipped = true;
          continue;
        }
        entries_.push_back(entry);
      }
      if (FAILED(read) || got < want) {
        skipped = skipped || FAILED(read);
        break;
      }
      position += got;
    }
    return S_OK;
  });
  if (FAILED(hr)) {
    // A load that fails leaves no entries, so Close finds nothing changed and does not write a
    // partial directory.
    entries_.clear();
    return hr;
  }
  return skipped ? S_FALSE : S_OK;
}

// Rewrites the unchanged entries too, so that the file follows the order of entries_. A closed or
// read-only storage returns S_OK without writing, so callers such as Close need not test for it.
HRESULT CStorage::WriteDirectoryLocked() {
  if (!entry_ || IsReadOnly()) return S_OK;
  const size_t count = entries_.size();
  const LONGLONG total = static_cast<LONGLONG>(count) * kEntryBytes;
  HRESULT hr = ATL::ComGuard([&]() -> HRESULT {
    std::vector<ULONGLONG> generations(count);
    // 10000 entries go out as 8192 at offset 0 and 1808 at offset 1048576, both from this one
    // buffer.
    std::vector<BYTE> buffer(std::min(count, kEntriesPerWrite) * kEntryBytes);
    for (size_t start = 0; start < count; start += kEntriesPerWrite) {
      size_t n = std::min(kEntriesPerWrite, count - start);
      // Encode reports the generation it wrote and ClearDirty below gets the same number back, so
      // the clearing refers to the state that was written and not to a later change.
      for (size_t i = 0; i < n; ++i) entries_[start + i]->Encode(buffer.data() + i * kEntryBytes, &generations[start + i]);
      LONG put = 0;
      const HRESULT written = WriteLocked(static_cast<LONGLONG>(start) * kEntryBytes, buffer.data(),
                                          static_cast<LONG>(n * kEntryBytes), &put);
      if (FAILED(written)) return written;
    }
    // The marks are cleared after the last write: when a later piece fails, the entries of the
    // earlier pieces stay marked too, and the next flush repeats the whole directory.
    for (size_t i = 0; i < count; ++i) entries_[i]->ClearDirty(generations[i]);
    return S_OK;
  });
  if (FAILED(hr)) return hr;
  // A shorter directory needs its tail cut, or the next load would read removed entries again.
  // With nine entries left of ten, total is 1152 against a size of 1280.
  if (entry_->Size() > total) return SetSizeLocked(total);
  return S_OK;
}

HRESULT CStorage::WriteDirectory() {
  CLockGuard guard(lock_);
  return WriteDirectoryLocked();
}

// Takes the lock although Flush and Close already hold it when they call this, so lock_ has to
// stay re-entrant.
bool CStorage::IsDirty() {
  CLockGuard guard(lock_);
  for (const CZssPtr<CStorageEntry>& entry : entries_) {
    if (entry->IsDirty()) return true;
  }
  return false;
}

HRESULT CStorage::Flush() {
  CLockGuard guard(lock_);
  if (!entry_) return E_FAIL;
  return IsDirty() ? WriteDirectoryLocked() : S_OK;
}

// Works from the inside out, because writing this directory can change the storage's own entry,
// which the parent's directory stores. This storage's lock is released when Flush returns, so
// taking the parent's lock next keeps the lock order. At a container's root the override in
// CRootStorage takes over.
HRESULT CStorage::FlushUp() {
  HRESULT hr = Flush();
  if (FAILED(hr)) return hr;
  CZssPtr<CStorage> parent = Parent();
  return parent ? parent->FlushUp() : S_OK;
}

bool CStorage::HoldsDirectoryOfAncestor(const CBlockAllocationTable* table, LONGLONG firstBlock) const noexcept {
  // An element without blocks has -1 here; two empty elements must not count as sharing a chain.
  if (firstBlock == -1) return false;
  // Without the ancestors' locks (they come before ours in the lock order):
  // an open storage's parent, table and entry stay as they are while
  // storages below it hold it.
  for (const CStorage* storage = this; storage && storage->table_.get() == table; storage = storage->parent_.get()) {
    // The walk ends at a different table, since block numbers can be compared only within one
    // container.
    if (storage->entry_ && storage->entry_->FirstBlock() == firstBlock) return true;
  }
  return false;
}

// The write needs both the entries and the open stream, so it comes before either is released. Its
// error can only be logged, as there is no result to return.
void CStorage::Close() noexcept {
  {
    CLockGuard guard(lock_);
    if (entry_ && IsDirty()) {
      HRESULT hr = WriteDirectoryLocked();
      if (FAILED(hr)) ZSS_LOG(kLogCategory, 2, "Writing a directory on close failed: 0x%x", static_cast<unsigned>(hr));
    }
    entries_.clear();
  }
  CStream::Close();
}

CZssPtr<CStorageEntry> CStorage::FindElement(std::u16string_view name) {
  CLockGuard guard(lock_);
  LONG index = IndexOf(name);
  return index < 0 ? CZssPtr<CStorageEntry>() : entries_[static_cast<size_t>(index)];
}

// A linear search in which the first match wins. The index holds only while lock_ is held, since
// destroying an element moves the last entry into its place.
LONG CStorage::IndexOf(std::u16string_view name) {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i]->HasName(name)) return static_cast<LONG>(i);
  }
  return -1;
}

// Finds the entry by its address, since with kFlagAllowDuplicateName an older element can have the
// same name. The caller has already closed the stream or storage on the entry, so that nothing of
// its own still uses the blocks freed here.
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
  if (IsReadOnly()) return ZSS_E_READ_ONLY;
  if (name == nullptr) return ZSS_E_NULL_NAME;
  if (name[0] == 0) return StorageError_EmptyName;
  if (storage == nullptr) return ZSS_E_NULL_RESULT;
  storage->reset();
  // Type 0 or 1 becomes 1, a plain storage made entirely under the lock; type 2 or 3 becomes 3, a
  // storage on a stream, which goes through the second half of this method.
  flags |= zssFlags_TypeStorage;
  CZssPtr<CStorageEntry> entry;
  CZssPtr<CStream> stream;
  {
    CLockGuard guard(lock_);
    if (!entry_) return E_FAIL;
    if (!(flags & kFlagAllowDuplicateName) && IndexOf(name) >= 0) return StorageError_AlreadyExists;
    entry = Make<CStorageEntry>();
    if (!entry) return ZSS_E_CANNOT_CREATE;
    entry->SetName(name);
    entry->SetStoredFlags(flags);
    if (HRESULT hr = ATL::ComGuard([&] { entries_.push_back(entry); }); FAILED(hr)) return hr;
    if (!(flags & zssFlags_TypeStream)) {
      CZssPtr<CStorage> made = Make<CStorage>();
      HRESULT hr = made ? made->Attach(this, table_.get(), entry.get(), false, false) : ZSS_E_CANNOT_CREATE;
      if (SUCCEEDED(hr)) hr = WriteDirectoryLocked();
      if (FAILED(hr)) {
        made.reset();  // closes what was opened on the entry
        RemoveNewEntry(entry.get());
        return hr;
      }
      *storage = made;
      return S_OK;
    }
    // A storage on a stream: the stream is opened here, so that nobody else
    // can reach the element; its nested container is made without this
    // storage's lock, which the nested container takes when it grows.
    stream = Make<CStream>();
    HRESULT hr = stream ? stream->Open(this, table_.get(), entry.get(), false) : ZSS_E_CANNOT_CREATE;
    if (FAILED(hr)) {
      stream.reset();
      RemoveNewEntry(entry.get());
      return hr;
    }
  }
  CZssPtr<CRootStorage> root;
  HRESULT hr = S_OK;
  {
    CZssPtr<CStreamByteArray> array(new (std::nothrow) CStreamByteArray(stream.get()));
    hr = array ? FormatPhysicalByteArray(array.get(), flags, kHeaderBytes) : ZSS_E_CANNOT_CREATE;
    if (SUCCEEDED(hr)) {
      root = new (std::nothrow) CRootStorage(array.get());
      if (!root) {
        hr = ZSS_E_CANNOT_CREATE;
      } else if (!root->IsValid()) {
        hr = root->Error();
      } else {
        root->SetReadOnly(false);
      }
    }
  }
  // The root has to hold the last reference to the stream, so that root.reset() below closes it
  // before RemoveNewEntry frees the blocks.
  stream.reset();
  if (SUCCEEDED(hr)) {
    CLockGuard guard(lock_);
    hr = WriteDirectoryLocked();
  }
  if (FAILED(hr)) {
    root.reset();  // closes the stream on the entry, outside this storage's lock
    CLockGuard guard(lock_);
    RemoveNewEntry(entry.get());
    return hr;
  }
  *storage = root;
  return S_OK;
}

HRESULT CStorage::CreateStream(LPCOLESTR name, DWORD flags, CZssPtr<CStream>* stream) {
  if (IsReadOnly()) return ZSS_E_READ_ONLY;
  if (name == nullptr) return ZSS_E_NULL_NAME;
  if (name[0] == 0) return StorageError_EmptyName;
  if (stream == nullptr) return ZSS_E_NULL_RESULT;
  stream->reset();
  CLockGuard guard(lock_);
  if (!entry_) return E_FAIL;
  if (IndexOf(name) >= 0) return StorageError_AlreadyExists;
  CZssPtr<CStorageEntry> entry = Make<CStorageEntry>();
  if (!entry) return ZSS_E_CANNOT_CREATE;
  entry->SetName(name);
  // Type 0, 1 or 3 becomes 2. The duplicate check above cannot be switched off here:
  // kFlagAllowDuplicateName has an effect in CreateStorage alone.
  entry->SetStoredFlags((flags & ~static_cast<DWORD>(zssFlags_TypeStorage)) | zssFlags_TypeStream);
  if (HRESULT hr = ATL::ComGuard([&] { entries_.push_back(entry); }); FAILED(hr)) return hr;
  CZssPtr<CStream> made = Make<CStream>();
  HRESULT hr = made ? made->Open(this, table_.get(), entry.get(), false) : ZSS_E_CANNOT_CREATE;
  if (SUCCEEDED(hr)) hr = WriteDirectoryLocked();
  if (FAILED(hr)) {
    made.reset();
    RemoveNewEntry(entry.get());
    return hr;
  }
  *stream = made;
  return S_OK;
}

// The constructor of the root makes the strict attempt, with the chain check when opened for
// writing. Recovery is a second step on the same root and overrides a request for write access.
HRESULT CStorage::OpenStorageOnStream(CStream* stream, DWORD flags, bool readOnly, CZssPtr<CStorage>* storage) {
  CZssPtr<CStreamByteArray> array(new (std::nothrow) CStreamByteArray(stream));
  if (!array) return ZSS_E_CANNOT_CREATE;
  CZssPtr<CRootStorage> root(new (std::nothrow) CRootStorage(array.get(), !readOnly));
  if (!root) return ZSS_E_CANNOT_CREATE;
  if (!root->IsValid()) {
    if (!(flags & zssFlags_TryRecovery)) return root->Error();
    HRESULT hr = root->LoadAllocationTable();
    if (FAILED(hr)) return hr;
    readOnly = true;
  }
  root->SetReadOnly(readOnly);
  *storage = root;
  return S_OK;
}

HRESULT CStorage::OpenStorage(LPCOLESTR name, DWORD flags, CZssPtr<CStorage>* storage) {
  if (name == nullptr) return ZSS_E_NULL_NAME;
  if (IsReadOnly()) {
    flags = (flags & ~static_cast<DWORD>(0xE0000)) | zssFlags_AccessReadOnly;
  }
  if (name[0] == 0) return StorageError_EmptyName;
  if (storage == nullptr) return ZSS_E_NULL_RESULT;
  storage->reset();
  const bool readOnly = (flags & zssFlags_AccessMask) == zssFlags_AccessReadOnly;
  CZssPtr<CStream> stream;
  {
    CLockGuard guard(lock_);
    if (!entry_) return E_FAIL;
    LONG index = IndexOf(name);
    if (index < 0) return StorageError_NotFound;
    CZssPtr<CStorageEntry> entry = entries_[static_cast<size_t>(index)];
    if (!(entry->Type() & zssFlags_TypeStorage)) return StorageError_NotFound;
    // Tested under the same lock as the Open or Attach that follows, so two callers cannot both
    // get past it and open the same element.
    if (entry->IsOpen()) return StorageError_InUse;
    if (!(entry->Type() & zssFlags_TypeStream)) {
      CZssPtr<CStorage> made = Make<CStorage>();
      if (!made) return ZSS_E_CANNOT_CREATE;
      HRESULT hr = made->Attach(this, table_.get(), entry.get(), readOnly, (flags & zssFlags_TryRecovery) != 0);
      if (FAILED(hr)) return hr;
      *storage = made;
      return S_OK;
    }
    // A storage on a stream: the stream keeps the element for us; the nested
    // container opens without this storage's lock (it takes it to grow).
    stream = Make<CStream>();
    if (!stream) return ZSS_E_CANNOT_CREATE;
    HRESULT hr = stream->Open(this, table_.get(), entry.get(), readOnly);
    if (FAILED(hr)) return hr;
  }
  return OpenStorageOnStream(stream.get(), flags, readOnly, storage);
}

HRESULT CStorage::OpenStream(LPCOLESTR name, DWORD flags, CZssPtr<CStream>* stream) {
  if (name == nullptr) return ZSS_E_NULL_NAME;
  if (name[0] == 0) return StorageError_EmptyName;
  if (stream == nullptr) return ZSS_E_NULL_RESULT;
  stream->reset();
  CLockGuard guard(lock_);
  if (!entry_) return E_FAIL;
  LONG index = IndexOf(name);
  if (index < 0) return StorageError_NotFound;
  CZssPtr<CStorageEntry> entry = entries_[static_cast<size_t>(index)];
  if (!(entry->Type() & zssFlags_TypeStream)) return StorageError_NotFound;
  if (entry->IsOpen()) return StorageError_InUse;
  // The access value sits in bits 16 to 19: 0x10000 gives 1, read-only, while 0x30000 gives 3 and
  // leaves the stream writable unless this storage is read-only.
  const bool readOnly = IsReadOnly() || ((flags >> 16) & 0xF) == 1;
  CZssPtr<CStream> made = Make<CStream>();
  if (!made) return ZSS_E_CANNOT_CREATE;
  HRESULT hr = made->Open(this, table_.get(), entry.get(), readOnly);
  if (FAILED(hr)) return hr;
  *stream = made;
  return S_OK;
}

HRESULT CStorage::DestroyElement(LPCOLESTR name) {
  if (name == nullptr) return ZSS_E_NULL_NAME;
  if (name[0] == 0) return StorageError_EmptyName;
  if (IsReadOnly()) return ZSS_E_READ_ONLY;
  CLockGuard guard(lock_);
  if (!entry_) return E_FAIL;
  return DestroyElementLocked(name, 0);
}

// Calls itself on a temporary child storage to remove the contents of a plain storage. depth is 0
// for the element the caller named and 31 for the deepest plain storage still accepted. Children
// removed before a later failure are not put back.
HRESULT CStorage::DestroyElementLocked(std::u16string_view name, int depth) {
  LONG index = IndexOf(name);
  if (index < 0) return StorageError_NotFound;
  CZssPtr<CStorageEntry> entry = entries_[static_cast<size_t>(index)];
  if (entry->IsOpen()) return StorageError_InUse;
  HRESULT hr = S_OK;
  if (!(entry->Type() & zssFlags_TypeStream)) {
    // A plain storage: its elements go first (a storage on a stream holds
    // its nested container inside its own chain).
    if (depth >= kMaxDestroyDepth) return StorageError_NotStorageFile;
    // The child lives until the end of this block, so it is closed before the chain under it is
    // checked and freed.
    CZssPtr<CStorage> child = Make<CStorage>();
    if (!child) return ZSS_E_CANNOT_CREATE;
    hr = child->Attach(this, table_.get(), entry.get(), false, false);
    if (FAILED(hr)) return hr;
    for (;;) {
      // Each round removes one element, looked up by the last entry's name, until the directory is
      // empty. The name is copied because the child's lock is released before it is used.
      std::u16string childName;
      {
        CLockGuard childGuard(child->lock_);
        if (child->entries_.empty()) break;
        hr = ATL::ComGuard([&] { childName = child->entries_.back()->Name(); });
        if (FAILED(hr)) return hr;
      }
      CLockGuard childGuard(child->lock_);
      hr = child->DestroyElementLocked(childName, depth + 1);
      if (FAILED(hr)) return hr;
    }
  }
  // The directory without it reaches the file before its blocks are freed;
  // a chain that cannot be freed leaves the element where it is.
  hr = table_->CheckChain(entry->FirstBlock());
  if (FAILED(hr)) return hr;
  // Made before the change, since copying the pointers can fail; putting the copy back after a
  // failed write restores the old order as well.
  std::vector<CZssPtr<CStorageEntry>> saved;
  hr = ATL::ComGuard([&] { saved = entries_; });
  if (FAILED(hr)) return hr;
  // Removing B from A, B, C, D gives A, D, C; a single entry is assigned to itself and then
  // dropped.
  entries_[static_cast<size_t>(index)] = entries_.back();
  entries_.pop_back();
  hr = WriteDirectoryLocked();
  if (FAILED(hr)) {
    entries_ = std::move(saved);
    return hr;
  }
  // The local pointer keeps the entry alive here, although the directory no longer holds it.
  if (entry->FirstBlock() != -1) return table_->FreeBlocks(entry->FirstBlock(), -1, nullptr);
  return S_OK;
}

HRESULT CStorage::RenameElement(LPCOLESTR name, LPCOLESTR newName) {
  if (name == nullptr || newName == nullptr) return ZSS_E_NULL_NAME;
  if (newName[0] == 0) return StorageError_EmptyName;
  if (IsReadOnly()) return ZSS_E_READ_ONLY;
  CLockGuard guard(lock_);
  if (!entry_) return E_FAIL;
  // Renaming an element to its present name also ends here, as it finds itself. A taken newName
  // gives StorageError_AlreadyExists even when there is no element called name.
  if (IndexOf(newName) >= 0) return StorageError_AlreadyExists;
  LONG index = IndexOf(name);
  if (index < 0) return StorageError_NotFound;
  CZssPtr<CStorageEntry> entry = entries_[static_cast<size_t>(index)];
  if (entry->IsOpen()) return StorageError_InUse;
  // Copied before the change: a failed copy then leaves the entry untouched, and a failed write
  // can be undone.
  std::u16string old;
  if (HRESULT hr = ATL::ComGuard([&] { old = entry->Name(); }); FAILED(hr)) return hr;
  entry->SetName(newName);
  HRESULT hr = WriteDirectoryLocked();
  if (FAILED(hr)) entry->SetName(old);
  return hr;
}

HRESULT CStorage::GetElementCount(LONG* count) {
  if (count == nullptr) return ZSS_E_NULL_NAME;
  CLockGuard guard(lock_);
  *count = static_cast<LONG>(entries_.size());
  return S_OK;
}

HRESULT CStorage::GetElementInfo(LONG index, std::u16string* name, DWORD* flags, LONGLONG* size,
                                 LONGLONG* discarded) {
  CLockGuard guard(lock_);
  // Index 1 is entries_[0]; with three entries, 0 and 4 are refused.
  if (index < 1 || index > static_cast<LONG>(entries_.size())) return StorageError_BadIndex;
  const CZssPtr<CStorageEntry>& entry = entries_[static_cast<size_t>(index - 1)];
  if (flags) *flags = entry->GetFlags();
  if (size) *size = entry->Size();
  if (discarded) *discarded = entry->Discarded();
  // The name comes last because its copy can fail; the other outputs are already set by then.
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
  if (IsReadOnly()) return ZSS_E_READ_ONLY;
  if (properties == nullptr) return E_POINTER;
  CLockGuard guard(lock_);
  if (index < 1 || index > static_cast<LONG>(entries_.size())) return StorageError_BadIndex;
  // IsOpen is not asked, so the properties of an open element can be changed too.
  entries_[static_cast<size_t>(index - 1)]->SetProperties(identifier, properties);
  return S_OK;
}

}  // namespace sorv::zss
