// CStorageEntry: one element of a container: its 128-byte directory record
// (ZssEntryRecord), a dirty flag, the objects open on it, the storage object
// open on it (a cache that holds no reference, for ElementPolicy::
// sharedOpens), and its chain: where its blocks lie and the operations that
// move its bytes.
//
// Every stream object open on an element reads and writes through its
// entry, so that objects on one element share one chain: a SetSize, Discard
// or replacement through one of them is what the others see next (they
// keep only their own position). The element's policy (ElementPolicy)
// decides where the servers differ.
//
// Locks: each entry has its own lock, held for every field and every chain
// operation, but for three that need none: Decode fills an entry no other
// thread holds yet, the name changes only under the lock of the storage
// that lists the entry (SetName), which HasName's callers hold, and the
// dirty flag is atomic (IsDirty). It comes
// after the locks of the storage that lists the entry and of the stream
// objects open on it, and before the allocation table's. Any thread.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "storagecore/block_cache.h"
#include "storagecore/element_policy.h"
#include "storagecore/entry_record.h"
#include "storagecore/lock.h"

namespace sorv::storage {

class CStorage;

// The flags a listing reports for an element with these stored flags: the
// stored flags, or where the policy reports the open access
// (ElementPolicy::reportsOpenAccess) without the access bits, plus the bit
// of the access the element is open with.
DWORD ReportedFlagsOf(const ElementPolicy& policy, DWORD stored, bool open, bool openReadOnly) noexcept;

class CStorageEntry final : public CZssRefCountedObject {
 public:
  // A new element of the container `table` holds: no name, flags 0, no
  // chain, empty, clean.
  CStorageEntry(CBlockAllocationTable* table, const ElementPolicy& policy) noexcept;
  ~CStorageEntry() override;

  const ElementPolicy& Policy() const noexcept { return policy_; }

  // Fills the entry from a record read from the file, checking it
  // (DecodeEntryRecord in the table's dialect; a root's record may have any
  // type that opens as a storage). StorageError_NotStorageFile for a record
  // that fails. The entry is clean afterwards. Only on an entry that no
  // other thread holds yet (takes no lock).
  HRESULT Decode(const BYTE* record, bool isRoot);
  // Writes the record; *generation (may be null) receives the change count
  // it reflects, for ClearDirty.
  void Encode(BYTE* record, ULONGLONG* generation) const;

  std::u16string Name() const;
  // Whether the stored name (up to its terminator, at most 32 units) equals
  // name exactly. Under the lock of the storage that lists the entry (or
  // before the entry is shared), without the entry's own.
  bool HasName(std::u16string_view name) const;
  // Keeps at most 31 units; marks the entry dirty. Under the lock of the
  // storage that lists the entry, or before the entry is shared.
  void SetName(std::u16string_view name);
  // The 64-byte name field of the record.
  void NameField(char16_t (&name)[kNameChars]) const;

  DWORD StoredFlags() const;
  void SetStoredFlags(DWORD flags);
  // The stored flags without the access bits, plus kFlagAccessReadOnly
  // while the element is open read-only and kFlagAccessReadWrite while it
  // is open read/write (ElementPolicy::reportsOpenAccess); else the stored
  // flags.
  DWORD ReportedFlags() const;
  // Whether the element opens as a storage (type bit 1) or as a stream (type
  // bit 2); a storage on a stream does both.
  bool IsStorage() const { return (StoredFlags() & kFlagTypeStorage) != 0; }
  bool IsStream() const { return (StoredFlags() & kFlagTypeStream) != 0; }

  LONGLONG FirstBlock() const;
  LONGLONG Size() const;
  LONGLONG Discarded() const;
  // Size and discarded count at once.
  void Extent(LONGLONG* size, LONGLONG* discarded) const;
  // Set the fields as a file might record them; the chain is not touched.
  void SetFirstBlock(LONGLONG block);
  void SetSize(LONGLONG size);

  void GetProperties(LONG* identifier, BYTE* properties) const;
  void SetProperties(LONG identifier, const BYTE* properties);
  // What a listing of the storage tells of the entry, under one lock: the
  // name field, ReportedFlags and the properties.
  void Listing(char16_t (&name)[kNameChars], DWORD* flags, LONG* identifier, BYTE* properties) const;

  // Whether the entry changed since its last write (takes no lock).
  bool IsDirty() const;
  // Clears the dirty flag unless the entry changed after `generation`.
  void ClearDirty(ULONGLONG generation);

  // One more object open on the element, read-only or not. False (nothing
  // changes) when the element is open already and the policy opens an
  // element once only.
  bool TryOpen(bool readOnly);
  // One object less.
  void CloseElement();
  bool IsOpen() const;
  // Changes the read-only flag of an open element.
  void SetOpenReadOnly(bool readOnly);

  // The storage object open on the element with one more reference, or
  // null when there is none or it is closing (*closing tells which).
  CZssPtr<CStorage> LiveStorage(bool* closing);
  void SetStorage(CStorage* storage);
  // Forgets the storage object when it is `storage`.
  void ClearStorage(const CStorage* storage);

  // ---- The chain ----
  // Reads up to count bytes at `position` (absolute, the discarded head
  // included). A position in the discarded head: StorageError_InDiscarded;
  // at or past the size, or count 0: S_OK with nothing (a negative count:
  // ElementPolicy::emptyReadsSucceedFirst). A chain that ends before the
  // size: what it holds, and StorageError_NotStorageFile. Blocks past the
  // end of the byte array: ElementPolicy::zerosPastArrayEnd.
  HRESULT ReadAt(LONGLONG position, void* buffer, LONG count, LONG* done);
  // Writes count bytes at `position`, allocating what the chain lacks (the
  // blocks of a gap too); the size grows to cover them. *at receives where
  // the bytes went (ElementPolicy::restartsElementWithoutBlocks). count <= 0:
  // S_OK with nothing. StorageError_InDiscarded for a position in the
  // discarded head; STG_E_MEDIUMFULL when not one block can be had for an
  // element without blocks. At the limit of the table's width (a dialect
  // with short allocations) fewer bytes are written and S_OK returned. On
  // failure *done tells what reached the chain and the size stays.
  HRESULT WriteAt(LONGLONG position, const void* buffer, LONG count, LONG* done, LONGLONG* at);
  // Grows (allocating blocks and extending the byte array over them) or
  // cuts the element to size >= 0; the discarded count is lowered to a
  // smaller size. At the limit of the table's width the element grows only
  // as far as its blocks reach (S_OK). On failure nothing changes.
  HRESULT Resize(LONGLONG size);
  // Discards up to count bytes at the head (no more than there are), freeing
  // the whole blocks that no longer hold readable bytes.
  HRESULT Discard(LONGLONG count);
  // Frees the whole chain: the element is empty, nothing discarded. Flags
  // and properties stay.
  HRESULT Empty();
  // Makes the chain hold at least `bytes` (from its first block) without
  // changing the size, so that writing them later cannot run out of blocks.
  // STG_E_MEDIUMFULL when the table's width names no further block.
  HRESULT Reserve(LONGLONG bytes);

 private:
  DWORD ReportedFlagsLocked() const;
  void Changed() {
    dirty_ = true;
    ++generation_;
  }
  LONGLONG Base() const { return record_.discarded - record_.discarded % blockSize_; }
  // Makes the chain at least `count` blocks long as far as the table allows;
  // *known receives how many it has now. extendArray: as for
  // CBlockAllocationTable::AllocateBlocks.
  HRESULT EnsureBlocks(LONGLONG count, bool extendArray, LONGLONG* known);

  mutable CLock lock_;
  const ElementPolicy& policy_;
  const CZssPtr<CBlockAllocationTable> table_;
  const LONG blockSize_;
  ZssEntryRecord record_;
  std::atomic<bool> dirty_{false};  // changed under lock_, read without it
  ULONGLONG generation_ = 0;
  LONG openCount_ = 0;
  bool openReadOnly_ = false;
  CStorage* storage_ = nullptr;
  CBlockCache cache_;
};

}  // namespace sorv::storage
