// CStream: one opening of a Jss stream element: a position of its own over
// the element's chain, which it shares with every other object open on the
// element (CStorageEntry). Positions are absolute: 0 is the first byte ever
// written, the discarded head included.
//
// Every operation runs under the stream's own lock (re-entrant), then the
// entry's, then the table's. Any thread.
#pragma once

#include <atomic>
#include <string>

#include "jss_storage_entry.h"

namespace sorv::jss {

class CStream : public CRefObject {
 public:
  CStream() noexcept;
  ~CStream() override;

  // Attaches to an element: references to parent (may be null), table and
  // entry; one more open object on the entry; position 0; read-only when
  // the access bits of flags are jssAccess_ReadOnly. E_POINTER without a
  // table or entry.
  HRESULT Open(CStorage* parent, CBlockAllocationTable* table, CStorageEntry* entry, DWORD flags);

  // Writes count bytes at the position and moves it past them; the element
  // grows. A stream without blocks starts again at its first byte that is
  // not discarded. Read-only (this object, or its container):
  // StateError_ReadOnly; the rest as CStorageEntry::WriteAt.
  HRESULT Write(const void* buffer, LONG count, LONG* done);
  // Reads up to count bytes at the position and moves it on: nothing at or
  // past the end or for count <= 0; StorageError_InDiscarded in the
  // discarded head; a chain shorter than the size: what it holds and
  // StorageError_NotStorageFile.
  HRESULT Read(void* buffer, LONG count, LONG* done);
  // jssSeek_Begin: offset; jssSeek_Current: position + offset; jssSeek_End:
  // size - offset; another origin leaves the position. No range check
  // (E_INVALIDARG only when the sum overflows). *newPosition (may be null)
  // receives the position.
  HRESULT Seek(LONGLONG offset, DWORD origin, LONGLONG* newPosition);
  // Grows or cuts the element (a negative size is 0); a position past the
  // new size moves to it. StateError_ReadOnly when read-only.
  HRESULT SetSize(LONGLONG size);
  HRESULT GetSize(LONGLONG* size);
  // Discards up to count bytes at the head; the position stays.
  // StateError_ReadOnly when read-only.
  HRESULT Discard(LONGLONG count);
  // Size, discarded count, name and stored flags; any pointer may be null.
  HRESULT GetInfo(LONGLONG* size, LONGLONG* discarded, std::u16string* name, DWORD* flags);
  HRESULT GetProperties(LONG* identifier, BYTE* properties);
  // StateError_ReadOnly when read-only; E_POINTER for null properties.
  HRESULT SetProperties(LONG identifier, const BYTE* properties);
  HRESULT GetBlockSize(LONG* blockSize);
  // Writes the container's allocation table; its failure is returned.
  virtual HRESULT Flush();

  // Reads and writes at an offset in one step (the byte array of a nested
  // container); the position does not move.
  HRESULT ReadAt(LONGLONG offset, void* buffer, LONG count, LONG* done);
  HRESULT WriteAt(LONGLONG offset, const void* buffer, LONG count, LONG* done);

  // Read-only: opened so, or the container is (a file opened for reading).
  bool IsReadOnly() const noexcept;
  CStorageEntry* Entry() const noexcept { return entry_.get(); }
  CBlockAllocationTable* Table() const noexcept { return table_.get(); }
  // The storage that lists this element (null for a root).
  CStorage* Parent() const noexcept { return parent_.get(); }

 protected:
  // Runs when the last reference goes: one open object less on the entry,
  // then the references go.
  virtual void Close() noexcept;
  void FinalRelease() noexcept override { Close(); }
  void SetReadOnlyFlag(bool readOnly) noexcept { readOnly_.store(readOnly); }

  mutable CLock lock_;
  CZssPtr<CBlockAllocationTable> table_;
  CZssPtr<CStorageEntry> entry_;
  CZssPtr<CStorage> parent_;

 private:
  LONGLONG position_ = 0;
  std::atomic<bool> readOnly_{false};
};

}  // namespace sorv::jss
