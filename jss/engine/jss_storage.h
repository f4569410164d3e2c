// CStorage: a directory of named elements of a Jss container (streams,
// storages, storages on streams), kept in its own chain as 128-byte
// records and held in memory while the storage is open.
//
// Rules of the Jss engine: every OpenStream and CreateStream makes a new
// stream object with its own position (objects on one element share its
// chain, CStorageEntry); OpenStorage of an open storage returns that same
// object (the flags of the later call are ignored); read-only is decided
// per object from its own flags and is not inherited from the storage it
// comes from, but every element of a container opened for reading is
// read-only. In manual-flush mode (SetManualFlush) neither directories nor
// the allocation table are written until Flush or close; otherwise
// creating, destroying and renaming rewrite the directory at once and the
// table writes itself after every change.
//
// Names are compared as exact UTF-16 strings; at most 31 units are stored.
// Element indices are 1-based.
//
// Locks: every operation runs under the storage's lock. A storage's lock
// comes before the locks of the storages and streams it opens, creates or
// destroys (a nested container's too), before its entries' locks and
// before the table's lock. A storage that another hands out again
// (OpenStorage) closes under that other's lock: what it writes at close is
// on file before the element opens anew. Any thread.
#pragma once

#include <atomic>
#include <string_view>
#include <vector>

#include "jss_stream.h"

namespace sorv::jss {

class CStorage : public CStream {
 public:
  CStorage() noexcept;
  ~CStorage() override;

  // Opens the storage on entry (its chain holds the directory) with flags,
  // and reads the directory. StorageError_NotStorageFile when a record
  // fails its checks, the directory's chain is shorter than its size or it
  // has a discarded head, or its chain holds the directory of parent or of
  // a storage above it in the same container (the tree would be endless).
  HRESULT Attach(CStorage* parent, CBlockAllocationTable* table, CStorageEntry* entry, DWORD flags);

  // Creates a storage (flags OR 1) or, with flags type 3, a storage on a
  // stream: a nested container in the element's chain, formatted with the
  // block size and table width of flags, whose root entry carries the
  // element's name and flags. Checks in this order: StateError_ReadOnly,
  // ArgumentError_NullName, StorageError_EmptyName,
  // ArgumentError_NullOutPointer, StorageError_AlreadyExists (skipped with
  // kFlagAllowDuplicateName). Nothing remains of a creation that fails.
  HRESULT CreateStorage(LPCOLESTR name, DWORD flags, CZssPtr<CStorage>* storage);
  // Creates a stream (flags without 1, with 2); the checks of
  // CreateStorage. With kFlagReplaceStream an existing plain stream of the
  // name is emptied instead (its flags and properties stay, nothing
  // discarded); any other existing element gives StorageError_AlreadyExists.
  HRESULT CreateStream(LPCOLESTR name, DWORD flags, CZssPtr<CStream>* stream);
  // Opens a storage (flag value 1): the object already open on it, or a new
  // one with flags. ArgumentError_NullName, StorageError_EmptyName,
  // ArgumentError_NullOutPointer, StorageError_NotFound (none, or a plain
  // stream), StorageError_NotStorageFile for a nested container that does
  // not open.
  HRESULT OpenStorage(LPCOLESTR name, DWORD flags, CZssPtr<CStorage>* storage);
  // Opens a new stream object (flag value 2) with flags; the checks of
  // OpenStorage.
  HRESULT OpenStream(LPCOLESTR name, DWORD flags, CZssPtr<CStream>* stream);
  // Removes an element and frees its blocks (a plain storage's elements
  // first, at most 32 levels deep). The last entry moves into its place.
  // StateError_ReadOnly, ArgumentError_NullName, StorageError_NotFound,
  // StorageError_InUse (the element is open).
  HRESULT DestroyElement(LPCOLESTR name);
  // StateError_ReadOnly, ArgumentError_NullName (either name),
  // StorageError_EmptyName (new name), StorageError_AlreadyExists,
  // StorageError_NotFound, StorageError_InUse.
  HRESULT RenameElement(LPCOLESTR name, LPCOLESTR newName);
  // ArgumentError_NullName for a null pointer.
  HRESULT GetElementCount(LONG* count);
  // StorageError_BadIndex outside 1..count. Any out pointer may be null;
  // the flags are those stored.
  HRESULT GetElementInfo(LONG index, std::u16string* name, DWORD* flags, LONGLONG* size, LONGLONG* discarded);
  HRESULT GetElementProperties(LONG index, LONG* identifier, BYTE* properties);
  // Marks the entry changed; the directory is written at the next
  // directory write. StateError_ReadOnly; E_POINTER for null properties.
  HRESULT SetElementProperties(LONG index, LONG identifier, const BYTE* properties);

  // Sets the storage's manual-flush flag and the container table's flush
  // policy (manual, or after every change). Storages already open keep
  // their flag.
  void SetManualFlush(bool on);
  bool ManualFlush() const noexcept { return manualFlush_.load(); }

  // Writes the directory when it changed (not read-only). The write's
  // failure is returned; the directory then stays marked changed.
  HRESULT Flush() override;

  // Where this object is remembered as the storage open on an element: the
  // entry and the storage whose lock guards it. Closing clears it there.
  void SetCacheSlot(CStorage* holder, CStorageEntry* entry) noexcept;

 protected:
  // Under the lock of the storage that remembers it: writes what changed
  // (WriteOnClose), releases the entries and leaves the element's cache.
  // Then closes the stream.
  void Close() noexcept final;
  // Writes the directory when it changed (not read-only); the caller holds
  // lock_.
  virtual void WriteOnClose() noexcept;
  HRESULT ReadDirectory();
  // Writes every record in one write from position 0, then cuts the chain
  // to what they need. On failure (a write cut short at the table's limit:
  // STG_E_MEDIUMFULL) the entries stay marked changed and the directory
  // keeps its former length.
  HRESULT WriteDirectoryLocked();
  bool IsDirtyLocked() const;

 private:
  LONG IndexOf(std::u16string_view name) const;
  // The directory's chain grown for one more record; STG_E_MEDIUMFULL when
  // the table cannot give it.
  HRESULT ReserveRecord();
  // Appends a new entry (name, flags, no chain).
  HRESULT AppendEntry(LPCOLESTR name, DWORD flags, CZssPtr<CStorageEntry>* entry);
  // Takes a just-created entry out again and frees its blocks.
  void RemoveNewEntry(CStorageEntry* entry) noexcept;
  HRESULT DestroyElementLocked(std::u16string_view name, int depth);
  // A new storage object on entry (a storage, or the nested container of a
  // storage on a stream), remembered as the one open on it; lock_ held.
  HRESULT OpenAnew(CStorageEntry* entry, DWORD flags, CZssPtr<CStorage>* storage);
  // Opens the nested container of a storage on a stream.
  HRESULT OpenNested(CStorageEntry* entry, DWORD flags, CZssPtr<CStorage>* storage);
  // Whether this storage or one above it in the same container has its
  // directory in the chain from firstBlock.
  bool HoldsDirectoryOfAncestor(const CBlockAllocationTable* table, LONGLONG firstBlock) const;
  // After a change: the directory is written unless in manual mode.
  HRESULT WriteUnlessManual() { return ManualFlush() ? S_OK : WriteDirectoryLocked(); }

  std::vector<CZssPtr<CStorageEntry>> entries_;
  std::atomic<bool> manualFlush_{false};
  CStorage* cacheHolder_ = nullptr;
  CStorageEntry* cacheEntry_ = nullptr;
};

}  // namespace sorv::jss
