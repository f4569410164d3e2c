// CStream: an open element's bytes, a chain of blocks with an absolute
// position (0 is the first byte ever written, the discarded head included).
//
// A position p lies in chain block (p - base) / block size, base being the
// block size times floor(discarded / block size): discarding frees whole
// blocks at the head without moving data, so positions stay valid.
//
// Every public operation runs under the stream's own lock (re-entrant);
// the table's lock is taken after it. Any thread.
#pragma once

#include <string>

#include "storagecore/block_allocation_table.h"
#include "storagecore/block_cache.h"
#include "storage_entry.h"

namespace sorv::zss {

class CStorage;

// An open element's chain of bytes; the base of CStorage, whose own chain
// holds its directory.
class CStream : public CZssRefCountedObject {
 public:
  CStream() noexcept;
  ~CStream() override;

  // Opens the element: marks the entry open (StorageError_InUse when it
  // already is), takes references to parent (may be null), table and entry;
  // position 0.
  HRESULT Open(CStorage* parent, CBlockAllocationTable* table, CStorageEntry* entry, bool readOnly);

  // Reads up to count bytes at the position and moves it on. A position in
  // the discarded head: StorageError_InDiscarded; at or past the end: S_OK
  // with nothing. A chain that ends before the size says gives what it has
  // and StorageError_NotStorageFile (the position stays).
  HRESULT Read(void* buffer, LONG count, LONG* done);
  // Writes count bytes at the position (allocating blocks, those of a gap
  // included) and moves it on; the size grows to the position. Open
  // read-only: ZSS_E_READ_ONLY; a position in the discarded head:
  // StorageError_InDiscarded. On failure the position and size stay and done
  // tells how many bytes reached the chain.
  HRESULT Write(const void* buffer, LONG count, LONG* done);
  // zssSeekFlags_Begin: p; _Current: position + p; _End: size - p; another
  // origin leaves the position. No range check (E_INVALIDARG only when the
  // sum overflows). *newPosition (may be null) receives the position.
  HRESULT Seek(LONGLONG position, DWORD origin, LONGLONG* newPosition);
  // Grows (allocating blocks) or cuts (freeing blocks) the stream; a size
  // below the discarded count also lowers that. ZSS_E_READ_ONLY when open
  // read-only.
  HRESULT SetSize(LONGLONG size);
  // Discards up to count bytes at the head (no more than there are), freeing
  // the whole blocks that no longer hold readable bytes. ZSS_E_READ_ONLY
  // when open read-only.
  HRESULT Discard(LONGLONG count);
  // Any pointer may be null.
  HRESULT GetInfo(LONGLONG* size, LONGLONG* discarded, std::u16string* name, DWORD* flags);
  HRESULT GetProperties(LONG* identifier, BYTE* properties);
  // ZSS_E_READ_ONLY when open read-only.
  HRESULT SetProperties(LONG identifier, const BYTE* properties);

  // Reads and writes at an offset, for the byte array of a nested container
  // (the position moves as with Seek and Read/Write).
  HRESULT ReadAt(LONGLONG offset, void* buffer, LONG count, LONG* done);
  HRESULT WriteAt(LONGLONG offset, const void* buffer, LONG count, LONG* done);

  LONGLONG Size() const;
  bool IsReadOnly() const noexcept { return readOnly_.load(); }
  CStorageEntry* Entry() const noexcept { return entry_.get(); }
  CBlockAllocationTable* Table() const noexcept { return table_.get(); }
  // The storage that lists this element (null for a root).
  CZssPtr<CStorage> Parent() const;

 protected:
  // Runs when the last reference goes: releases the table, marks the entry
  // closed, releases the entry and the parent.
  virtual void Close() noexcept;
  void FinalRelease() noexcept override { Close(); }

  // The operations without the read-only check and without moving the
  // position; the caller holds lock_.
  HRESULT ReadLocked(LONGLONG position, void* buffer, LONG count, LONG* done);
  HRESULT WriteLocked(LONGLONG position, const void* buffer, LONG count, LONG* done);
  HRESULT SetSizeLocked(LONGLONG size);
  void SetReadOnlyFlag(bool readOnly) noexcept { readOnly_.store(readOnly); }

  mutable CLock lock_;
  CZssPtr<CBlockAllocationTable> table_;
  CZssPtr<CStorageEntry> entry_;
  CZssPtr<CStorage> parent_;

 private:
  // The absolute offset of the chain's first block.
  LONGLONG Base() const;
  // Makes the chain at least `count` blocks long, allocating what is
  // missing. forWrite: the caller writes the last of them at once (the byte
  // array need not be extended first).
  HRESULT EnsureBlocks(LONGLONG count, bool forWrite);

  CBlockCache cache_;
  LONGLONG position_ = 0;
  LONG blockSize_ = 0;
  std::atomic<bool> readOnly_{false};
};

}  // namespace sorv::zss
