// CStream: one opening of a container element: a position of its own over
// the element's chain (CStorageEntry), which it shares with every other
// object open on the element where the policy allows several
// (ElementPolicy::sharedOpens). Positions are absolute: 0 is the first byte
// ever written, the discarded head included.
//
// A position p lies in chain block (p - base) / block size, base being the
// block size times floor(discarded / block size): discarding frees whole
// blocks at the head without moving data, so positions stay valid.
//
// Every operation runs under the stream's own lock (re-entrant), then the
// entry's, then the table's. Any thread.
#pragma once

#include <atomic>
#include <string>

#include "storagecore/storage_entry.h"

namespace sorv::storage {

class CStorage;

// An open element's bytes; the base of CStorage, whose own chain holds its
// directory.
class CStream : public CZssRefCountedObject {
 public:
  CStream() noexcept;
  ~CStream() override;

  // Opens the element: one more object open on the entry
  // (StorageError_InUse when it is open already and the policy opens an
  // element once only), references to parent (may be null), table and
  // entry; position 0. E_POINTER without a table or entry.
  HRESULT Open(CStorage* parent, CBlockAllocationTable* table, CStorageEntry* entry, bool readOnly);

  // Reads up to count bytes at the position and moves it past them
  // (ElementPolicy::failedReadMovesPosition for a read that fails): nothing
  // at or past the end; StorageError_InDiscarded in the discarded head; a
  // chain shorter than the size: what it holds and
  // StorageError_NotStorageFile. The rest as CStorageEntry::ReadAt.
  HRESULT Read(void* buffer, LONG count, LONG* done);
  // Writes count bytes at the position (allocating blocks, those of a gap
  // included) and moves it past them; the size grows. Read-only:
  // StateError_ReadOnly; the rest as CStorageEntry::WriteAt. On failure the
  // position and size stay and done tells how many bytes reached the chain.
  HRESULT Write(const void* buffer, LONG count, LONG* done);
  // kSeekBegin: offset; kSeekCurrent: position + offset; kSeekEnd: size -
  // offset; another origin leaves the position. No range check
  // (E_INVALIDARG only when the sum overflows). *newPosition (may be null)
  // receives the position.
  HRESULT Seek(LONGLONG offset, DWORD origin, LONGLONG* newPosition);
  // Grows (allocating blocks) or cuts (freeing blocks) the element; a size
  // below the discarded count lowers that too. StateError_ReadOnly when
  // read-only; a negative size: ElementPolicy::negativeSizeIsEmpty; the
  // position: ElementPolicy::cutMovesPosition.
  HRESULT SetSize(LONGLONG size);
  HRESULT GetSize(LONGLONG* size);
  // Discards up to count bytes at the head (no more than there are), freeing
  // the whole blocks that no longer hold readable bytes; the position stays.
  // StateError_ReadOnly when read-only.
  HRESULT Discard(LONGLONG count);
  // Size, discarded count, name and flags (CStorageEntry::ReportedFlags);
  // any pointer may be null.
  HRESULT GetInfo(LONGLONG* size, LONGLONG* discarded, std::u16string* name, DWORD* flags);
  HRESULT GetProperties(LONG* identifier, BYTE* properties);
  // StateError_ReadOnly when read-only; E_POINTER for null properties (in
  // the order ElementPolicy::readOnlyBeforeProperties says).
  HRESULT SetProperties(LONG identifier, const BYTE* properties);
  HRESULT GetBlockSize(LONG* blockSize);
  // Writes the container's allocation table (nothing when read-only); its
  // failure is returned.
  virtual HRESULT Flush();

  // Reads and writes at an offset in one step (the byte array of a nested
  // container); the position does not move.
  HRESULT ReadAt(LONGLONG offset, void* buffer, LONG count, LONG* done);
  HRESULT WriteAt(LONGLONG offset, const void* buffer, LONG count, LONG* done);

  LONGLONG Size() const;
  // Read-only: opened so, or the container is (opened for reading).
  bool IsReadOnly() const noexcept;
  CStorageEntry* Entry() const noexcept { return entry_.get(); }
  CBlockAllocationTable* Table() const noexcept { return table_.get(); }
  // The rules of the element (valid once open).
  const ElementPolicy& Policy() const noexcept { return *policy_; }
  // The storage that lists this element (null for a root).
  CZssPtr<CStorage> Parent() const;

 protected:
  // Runs when the last reference goes: one object less open on the entry,
  // then the references go (the parent's last may close it, which then
  // writes its directory).
  virtual void Close() noexcept;
  void FinalRelease() noexcept override { Close(); }
  void SetReadOnlyFlag(bool readOnly) noexcept { readOnly_.store(readOnly); }
  // The checks of a change of properties, in the policy's order
  // (ElementPolicy::readOnlyBeforeProperties): StateError_ReadOnly, E_POINTER
  // for null properties, or S_OK. The object is open.
  HRESULT CheckPropertyChange(const BYTE* properties) const noexcept;

  mutable CLock lock_;
  const ElementPolicy* policy_ = nullptr;
  CZssPtr<CBlockAllocationTable> table_;
  CZssPtr<CStorageEntry> entry_;
  CZssPtr<CStorage> parent_;

 private:
  LONGLONG position_ = 0;
  std::atomic<bool> readOnly_{false};
};

}  // namespace sorv::storage
