// CStorageEntry: one 128-byte directory entry (name, flags, identifier,
// first block, size, discarded head, 24 property bytes: ZssEntryRecord) and
// the in-memory
// flags dirty, open and read-only. Each entry has its own small lock (taken
// last of all, around single field accesses), so that the storage that
// lists it and the stream open on it can use it from different threads.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "storagecore/entry_record.h"
#include "storagecore/zss_ref_counted_object.h"

namespace sorv::zss {

class CStorageEntry final : public CZssRefCountedObject {
 public:
  // A new entry: no name, flags 0, no chain, empty, clean.
  CStorageEntry() noexcept;

  // Fills the entry from a record read from a file, checking its place
  // (ParseEntryPlace). StorageError_NotStorageFile for a record that fails.
  // The entry is clean afterwards.
  HRESULT Decode(const BYTE* record, const CBlockAllocationTable& table, bool isRoot);
  // Writes the record; *generation (may be null) receives the change count
  // it reflects, for ClearDirty.
  void Encode(BYTE* record, ULONGLONG* generation) const;

  std::u16string Name() const;
  bool HasName(std::u16string_view name) const;
  // Keeps at most 31 characters; marks the entry dirty.
  void SetName(std::u16string_view name);

  // The flags as stored.
  DWORD StoredFlags() const;
  void SetStoredFlags(DWORD flags);
  // The stored flags without the access bits, plus 0x10000 while the
  // element is open read-only and 0x20000 while it is open read/write.
  DWORD GetFlags() const;
  DWORD Type() const { return StoredFlags() & 0xF; }

  LONGLONG FirstBlock() const;
  LONGLONG Size() const;
  LONGLONG Discarded() const;
  // Size and discarded count at once.
  void Extent(LONGLONG* size, LONGLONG* discarded) const;
  void SetFirstBlock(LONGLONG block);
  void SetSize(LONGLONG size);
  void SetDiscarded(LONGLONG discarded);

  void GetProperties(LONG* identifier, BYTE* properties) const;
  void SetProperties(LONG identifier, const BYTE* properties);

  bool IsDirty() const;
  // Clears the dirty flag unless the entry changed after `generation`.
  void ClearDirty(ULONGLONG generation);

  // Marks the element open (read-only or not). False when it already is.
  bool TryOpen(bool readOnly);
  void CloseElement();
  // Changes the read-only flag of an open element.
  void SetOpenReadOnly(bool readOnly);
  bool IsOpen() const;
  bool IsReadOnly() const;

 private:
  void Changed() { dirty_ = true; ++generation_; }

  mutable std::mutex lock_;
  ZssEntryRecord record_;
  bool dirty_ = false;
  bool open_ = false;
  bool readOnly_ = false;
  ULONGLONG generation_ = 0;
};

}  // namespace sorv::zss
