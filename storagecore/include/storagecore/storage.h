// CStorage: a directory of named elements of a container (streams,
// storages, storages on streams), kept in its own chain as 128-byte
// records and held in memory while the storage is open.
//
// Names are compared as exact UTF-16 strings; at most 31 units are stored.
// Element indices are 1-based. Creating, destroying and renaming rewrite the
// directory at once, unless in manual-flush mode (SetManualFlush): then
// neither directories nor the allocation table are written until a Flush or
// close. Sizes and properties of entries reach the file with the next
// directory write. A storage that is read-only refuses every change
// (StateError_ReadOnly). Where the servers' rules differ (object identity on
// a second open, read-only inheritance, recovery, replace on create, the
// order of the argument checks, ...) the element's ElementPolicy decides.
//
// Locks: every operation runs under the storage's lock. A storage's lock
// comes before the locks of the storages and streams it opens, creates or
// destroys, before its entries' locks and before the table's lock. With
// shared opens, a storage that another hands out again (OpenStorage) closes
// under that other's lock: what it writes at close is on file before the
// element opens anew. Where nested growth flushes the storages above
// (ElementPolicy::nestedGrowthFlushesParents), a nested container takes the
// locks of the storages above it when it grows, and is therefore made and
// opened without the parent storage's lock. Any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "storagecore/stream.h"

namespace sorv::storage {

class CRootStorage;

class CStorage : public CStream {
 public:
  CStorage() noexcept;
  ~CStorage() override;

  // Opens the storage on entry (its chain holds the directory) and reads the
  // directory. StorageError_NotStorageFile when a record fails its checks,
  // the directory's chain is shorter than its size or it has a discarded
  // head, or its chain holds the directory of parent or of a storage above
  // it in the same container (the tree would be endless). With recovery,
  // records that fail and a directory that cannot be read whole are left
  // out instead, and the storage is then read-only (writing the directory
  // would lose them).
  HRESULT Attach(CStorage* parent, CBlockAllocationTable* table, CStorageEntry* entry, bool readOnly,
                 bool recovery);

  // Creates a storage (flags OR 1) or, with flags type 3, a storage on a
  // stream: a nested container in the element's chain, formatted with the
  // block size and table width of flags. Checks in this order:
  // StateError_ReadOnly, ArgumentError_NullName, StorageError_EmptyName,
  // ArgumentError_NullOutPointer, StorageError_AlreadyExists (skipped with
  // kFlagAllowDuplicateName). Nothing remains of a creation that fails.
  HRESULT CreateStorage(LPCOLESTR name, DWORD flags, CZssPtr<CStorage>* storage);
  // Creates a stream (flags without 1, with 2); the checks of
  // CreateStorage, and ElementPolicy::replaceStreamFlag.
  HRESULT CreateStream(LPCOLESTR name, DWORD flags, CZssPtr<CStream>* stream);
  // Opens a storage (type bit 1). ArgumentError_NullName,
  // StorageError_EmptyName, ArgumentError_NullOutPointer,
  // StorageError_NotFound (none, or a plain stream), StorageError_InUse
  // (ElementPolicy::sharedOpens), the error of a nested container that does
  // not open (ElementPolicy::openFailsAsNotStorageFile, recoveryFlag).
  HRESULT OpenStorage(LPCOLESTR name, DWORD flags, CZssPtr<CStorage>* storage);
  // Opens a stream (type bit 2; a storage on a stream as its raw bytes);
  // the checks of OpenStorage (ElementPolicy::refusesEmptyNameEverywhere).
  HRESULT OpenStream(LPCOLESTR name, DWORD flags, CZssPtr<CStream>* stream);
  // Removes an element and frees its blocks (a plain storage's elements
  // first, at most 32 levels deep). The last entry moves into its place.
  // ArgumentError_NullName, StorageError_EmptyName (as OpenStream),
  // StateError_ReadOnly, StorageError_NotFound, StorageError_InUse (the
  // element is open).
  HRESULT DestroyElement(LPCOLESTR name);
  // StateError_ReadOnly (ElementPolicy::readOnlyBeforeRenameNames),
  // ArgumentError_NullName (either name), StorageError_EmptyName (new
  // name), StorageError_AlreadyExists, StorageError_NotFound,
  // StorageError_InUse.
  HRESULT RenameElement(LPCOLESTR name, LPCOLESTR newName);
  // ArgumentError_NullName for a null pointer.
  HRESULT GetElementCount(LONG* count);
  // StorageError_BadIndex outside 1..count. Any out pointer may be null;
  // the flags as CStorageEntry::ReportedFlags.
  HRESULT GetElementInfo(LONG index, std::u16string* name, DWORD* flags, LONGLONG* size, LONGLONG* discarded);
  HRESULT GetElementProperties(LONG index, LONG* identifier, BYTE* properties);
  // The listing of many elements in one step: visit(entry) for the entries
  // 1 to at most count in GetElementInfo's order, under lock_ (visit reads
  // the entry and must not call back into the storage). Returns how many
  // entries were visited.
  template <class Visit>
  LONG VisitElements(LONG count, Visit&& visit) {
    CLockGuard guard(lock_);
    const size_t n = count <= 0 ? 0 : std::min(static_cast<size_t>(count), entries_.size());
    for (size_t i = 0; i < n; ++i) visit(static_cast<const CStorageEntry&>(*entries_[i]));
    return static_cast<LONG>(n);
  }
  // The listing of the plain storage listed as name without opening it:
  // visit(record) for each of its records in directory order, decoded as
  // its open decodes them, the flags as that storage's listing reports them
  // (none of its elements is open). Only where the answer is certain: name
  // is a plain storage that is not open, flags ask for no recovery, its
  // directory is empty or one of the copies the container's open kept
  // (nothing changed since) and every record decodes. S_FALSE in every other case:
  // records may have been visited, the caller drops them and opens the
  // storage instead. Under lock_ (visit must not call back into the
  // storage).
  template <class Visit>
  HRESULT ListChildElements(std::u16string_view name, DWORD flags, Visit&& visit) {
    CLockGuard guard(lock_);
    std::shared_ptr<const DirectoryCopies> copies;
    std::span<const BYTE> directory;
    if (!FindChildDirectoryLocked(name, flags, &copies, &directory)) return S_FALSE;
    CBlockAllocationTable::Hold hold(*table_);
    ZssEntryRecord record;
    for (size_t offset = 0; offset + kEntryBytes <= directory.size(); offset += kEntryBytes) {
      if (FAILED(DecodeEntryRecord(directory.data() + offset, *table_, false, &record))) return S_FALSE;
      record.flags = ReportedFlagsOf(Policy(), record.flags, false, false);
      visit(static_cast<const ZssEntryRecord&>(record));
    }
    return S_OK;
  }
  // Marks the entry changed; the directory is written at the next
  // directory write. StateError_ReadOnly, E_POINTER for null properties
  // (ElementPolicy::readOnlyBeforeProperties), StorageError_BadIndex.
  HRESULT SetElementProperties(LONG index, LONG identifier, const BYTE* properties);

  // The first entry of that name in directory order, or null.
  CZssPtr<CStorageEntry> FindElement(std::u16string_view name);
  // Whether any entry changed since the last directory write.
  bool IsDirty();
  // Writes the whole directory (not read-only).
  HRESULT WriteDirectory();

  // Sets the storage's manual-flush flag and the container table's flush
  // policy (manual, or the element policy's). Storages already open keep
  // their flag; storages it creates or opens take it.
  void SetManualFlush(bool on);
  bool ManualFlush() const noexcept { return manualFlush_.load(); }

  // Writes the directory when it changed (not read-only), after the table in
  // manual mode. The write's failure is returned; the directory then stays
  // marked changed.
  HRESULT Flush() override;
  // Flush, then the same for the storages above, up to the root of the
  // outermost container: what this storage holds is then durable.
  virtual HRESULT FlushUp();

 protected:
  // Under the lock of the storage that remembers it (shared opens): writes
  // what changed (WriteOnClose), releases the entries and leaves the
  // element's cache. Then closes the stream.
  void Close() noexcept override;
  // Writes the directory when it changed (not read-only); the caller holds
  // lock_.
  virtual void WriteOnClose() noexcept;
  // Reads the directory (Attach); S_FALSE when recovery left records out.
  HRESULT LoadDirectory(bool recovery);
  // Writes every record from position 0, then cuts the chain to what they
  // need; the caller holds lock_. On failure (a write cut short at the
  // table's limit: STG_E_MEDIUMFULL) the entries stay marked changed and the
  // directory keeps its former length.
  HRESULT WriteDirectoryLocked();
  bool IsDirtyLocked() const;

 private:
  // The index of the entry named name, -1 when none. Under lock_.
  LONG IndexOf(std::u16string_view name) const;
  // For ListChildElements, under lock_: the kept copy of the directory of
  // the plain storage listed as name (*copies keeps it readable), when the
  // listing can take it; false otherwise.
  bool FindChildDirectoryLocked(std::u16string_view name, DWORD flags,
                                std::shared_ptr<const DirectoryCopies>* copies,
                                std::span<const BYTE>* directory) const;
  // Whether an element opened with flags is read-only
  // (ElementPolicy::inheritsReadOnly).
  bool OpensReadOnly(DWORD flags) const noexcept;
  // Whether an element created with flags opens read-only
  // (ElementPolicy::createHonoursAccess).
  bool CreatesReadOnly(DWORD flags) const noexcept {
    return Policy().createHonoursAccess && IsReadOnlyAccess(flags);
  }
  // The checks of a creation, in their order; the caller holds lock_.
  HRESULT CheckCreation(LPCOLESTR name, bool hasResult) const;
  // The directory's chain grown for one more record; STG_E_MEDIUMFULL when
  // the table cannot give it.
  HRESULT ReserveRecord();
  // Appends a new entry (name, flags, no chain), with its record reserved
  // where the policy says.
  HRESULT AppendEntry(LPCOLESTR name, DWORD flags, CZssPtr<CStorageEntry>* entry);
  // Takes a just-created entry out again and frees its blocks.
  void RemoveNewEntry(CStorageEntry* entry) noexcept;
  // Makes the nested container of a new storage on a stream (CreateStorage);
  // guard holds lock_ and is let go for the making where the policy says.
  HRESULT CreateNested(CUniqueLock& guard, CStorageEntry* entry, DWORD flags, CZssPtr<CStorage>* storage);
  // One try of OpenStorage: S_FALSE when the storage open on the element is
  // closing (it writes under this storage's lock first; try again).
  HRESULT OpenStorageOnce(LPCOLESTR name, DWORD flags, CZssPtr<CStorage>* storage);
  // With shared opens: storage, made or opened on entry, is remembered as
  // the one open on it; lock_ held. Nothing otherwise.
  void Remember(CStorage* storage, CStorageEntry* entry);
  HRESULT DestroyElementLocked(std::u16string_view name, int depth);
  // Whether this storage or one above it in the same container has its
  // directory in the chain from firstBlock. Reads only what stays fixed
  // while storages below are open.
  bool HoldsDirectoryOfAncestor(const CBlockAllocationTable* table, LONGLONG firstBlock) const noexcept;
  // After a change: the directory is written unless in manual mode.
  HRESULT WriteUnlessManual() { return ManualFlush() ? S_OK : WriteDirectoryLocked(); }

  std::vector<CZssPtr<CStorageEntry>> entries_;
  std::atomic<bool> manualFlush_{false};
  // Where this object is remembered as the storage open on an element (the
  // storage whose lock guards that, and the entry); closing clears it.
  CStorage* cacheHolder_ = nullptr;
  CStorageEntry* cacheEntry_ = nullptr;
};

}  // namespace sorv::storage
