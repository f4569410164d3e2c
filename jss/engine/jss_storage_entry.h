// CStorageEntry: one element of a Jss container: its 128-byte directory
// record (ZssEntryRecord), a dirty flag, how many stream and storage objects
// are open on it, the storage object last opened on it (a cache that holds
// no reference), and the state of its chain: where its blocks lie.
//
// Every stream object open on an element reads and writes through the
// element's entry, so several objects on one stream share one chain state:
// a SetSize, Discard or replacement through one of them is what the others
// see next (they keep only their own position).
//
// Locks: each entry has its own lock, held for every field and every chain
// operation. It comes after the locks of the storage that lists the entry
// and of the stream objects open on it, and before the allocation table's.
// Any thread.
#pragma once

#include <string>
#include <string_view>

#include "jss_ref_object.h"
#include "storagecore/block_allocation_table.h"
#include "storagecore/block_cache.h"
#include "storagecore/entry_record.h"
#include "storagecore/lock.h"

namespace sorv::jss {

using zss::CBlockAllocationTable;
using zss::CLock;
using zss::CLockGuard;
using zss::CZssPtr;
using zss::kEntryBytes;
using zss::kNameChars;
using zss::kPropertyBytes;
using zss::kStoredNameChars;

class CStorage;

class CStorageEntry final : public CRefObject {
 public:
  // A new element of the container `table` holds: no name, flags 0, no
  // chain, empty, clean.
  explicit CStorageEntry(CBlockAllocationTable* table) noexcept;
  ~CStorageEntry() override;

  // Fills the entry from a record read from the file, checking it
  // (zss::DecodeEntryRecord in the table's dialect; a root's record may have
  // any type). StorageError_NotStorageFile for a record that fails. The
  // entry is clean afterwards.
  HRESULT Decode(const BYTE* record, bool isRoot);
  // Writes the record; *generation (may be null) receives the change count
  // it reflects, for ClearDirty.
  void Encode(BYTE* record, ULONGLONG* generation) const;

  std::u16string Name() const;
  // Whether the stored name (up to its terminator, at most 32 units) equals
  // name exactly.
  bool HasName(std::u16string_view name) const;
  // Keeps at most 31 units; marks the entry dirty.
  void SetName(std::u16string_view name);
  // The 64-byte name field of the record.
  void NameField(char16_t (&name)[kNameChars]) const;

  DWORD StoredFlags() const;
  void SetStoredFlags(DWORD flags);
  // Whether the element opens as a storage (flag value 1) or as a stream
  // (flag value 2); a storage on a stream does both.
  bool IsStorage() const { return (StoredFlags() & 1) != 0; }
  bool IsStream() const { return (StoredFlags() & 2) != 0; }

  LONGLONG FirstBlock() const;
  LONGLONG Size() const;
  LONGLONG Discarded() const;
  // Size and discarded count at once.
  void Extent(LONGLONG* size, LONGLONG* discarded) const;

  void GetProperties(LONG* identifier, BYTE* properties) const;
  void SetProperties(LONG identifier, const BYTE* properties);

  bool IsDirty() const;
  // Clears the dirty flag unless the entry changed after `generation`.
  void ClearDirty(ULONGLONG generation);

  // Stream and storage objects open on the element.
  void AddOpen();
  void RemoveOpen();
  bool IsOpen() const;

  // The storage object open on the element with one more reference, or
  // null when there is none or it is being closed (*closing tells which).
  CZssPtr<CStorage> LiveStorage(bool* closing);
  void SetStorage(CStorage* storage);
  // Forgets the storage object when it is `storage`.
  void ClearStorage(const CStorage* storage);

  // ---- The chain ----
  // Reads up to count bytes at `position` (absolute, the discarded head
  // included). A position in the discarded head: StorageError_InDiscarded;
  // at or past the size, or count <= 0: S_OK with nothing. A chain that
  // ends before the size: what it holds, and StorageError_NotStorageFile.
  // Bytes of the chain's blocks that lie past the end of the byte array
  // (never written) read as zeros.
  HRESULT ReadAt(LONGLONG position, void* buffer, LONG count, LONG* done);
  // Writes count bytes at `position`, allocating what the chain lacks (the
  // blocks of a gap too); the size grows to cover them. An element without
  // blocks starts again at its first byte that is not discarded (0 when
  // none is): *at receives where the bytes went. count <= 0: S_OK with
  // nothing. StorageError_InDiscarded for a position in the discarded head;
  // STG_E_MEDIUMFULL when not one block can be had for an element without
  // blocks. At the limit of the table's width fewer bytes are written and
  // S_OK returned. On failure *done tells what reached the chain and the
  // size stays.
  HRESULT WriteAt(LONGLONG position, const void* buffer, LONG count, LONG* done, LONGLONG* at);
  // Grows (allocating blocks and extending the byte array over them) or
  // cuts the element (a negative size is 0); the discarded count is lowered
  // to a smaller size. At the limit of the table's width the element grows
  // only as far as its blocks reach (S_OK). On failure nothing changes.
  HRESULT SetSize(LONGLONG size);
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
  void Changed() { dirty_ = true; ++generation_; }
  LONGLONG Base() const { return record_.discarded - record_.discarded % blockSize_; }
  // Makes the chain at least `count` blocks long as far as the table allows;
  // *known receives how many it has now. extendArray: as for
  // CBlockAllocationTable::AllocateBlocks.
  HRESULT EnsureBlocks(LONGLONG count, bool extendArray, LONGLONG* known);

  mutable CLock lock_;
  const CZssPtr<CBlockAllocationTable> table_;
  const LONG blockSize_;
  zss::ZssEntryRecord record_;
  bool dirty_ = false;
  ULONGLONG generation_ = 0;
  LONG openCount_ = 0;
  CStorage* storage_ = nullptr;
  zss::CBlockCache cache_;
};

}  // namespace sorv::jss
