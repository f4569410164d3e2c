// CStorage: a directory of named elements (storages, streams, storages on
// streams), kept in its own stream as 128-byte entries and held in memory
// while the storage is open.
//
// Names are compared as exact UTF-16 strings; at most 31 characters are
// stored. Element indices are 1-based. Creating, destroying and renaming
// rewrite the directory at once; sizes and properties of entries reach the
// file with the next directory write (Flush, or the storage's close).
// A storage open read-only refuses every change (ZSS_E_READ_ONLY) and opens
// its elements read-only.
//
// Locks: every operation runs under the storage's lock; a storage's lock is
// taken before the locks of the elements it opens or destroys, and before
// the table's lock. A container nested in a stream takes the locks of the
// storages above it when it grows (FlushUp): nested containers are
// therefore made and opened without the parent storage's lock. Any thread.
#pragma once

#include <string_view>
#include <vector>

#include "stream.h"

namespace sorv::zss {

// A directory of elements; a CStream because the directory is the bytes of
// its own chain, read and written through the stream operations.
class CStorage : public CStream {
 public:
  CStorage() noexcept;
  ~CStorage() override;

  // Opens the storage on entry (its chain holds the directory) and loads the
  // directory. With recovery, entries that fail their checks are left out
  // instead of failing the load (StorageError_NotStorageFile). An entry
  // whose chain holds the directory of parent or of a storage above it in
  // the same container gives StorageError_NotStorageFile: it would make
  // the tree endless.
  HRESULT Attach(CStorage* parent, CBlockAllocationTable* table, CStorageEntry* entry, bool readOnly,
                 bool recovery);

  // Creates a storage (flags type 1) or a storage on a stream (type 3: a
  // nested container formatted with the block size and table width of the
  // flags), open read/write. Checks in this order: ZSS_E_READ_ONLY,
  // ZSS_E_NULL_NAME, StorageError_EmptyName, ZSS_E_NULL_RESULT,
  // StorageError_AlreadyExists (skipped with kFlagAllowDuplicateName).
  // Nothing remains of a creation that fails.
  HRESULT CreateStorage(LPCOLESTR name, DWORD flags, CZssPtr<CStorage>* storage);
  // Creates a stream, open read/write; the checks of CreateStorage.
  HRESULT CreateStream(LPCOLESTR name, DWORD flags, CZssPtr<CStream>* stream);
  // Opens a storage (type 1 or 3). Forced read-only when this storage is.
  // ZSS_E_NULL_NAME, StorageError_EmptyName, ZSS_E_NULL_RESULT,
  // StorageError_NotFound (also for a plain stream), StorageError_InUse; a
  // nested container that does not open gives its error unless flags has
  // zssFlags_TryRecovery (it then opens read-only as far as it can).
  HRESULT OpenStorage(LPCOLESTR name, DWORD flags, CZssPtr<CStorage>* storage);
  // Opens a stream (type 2, or a storage on a stream as its raw bytes).
  HRESULT OpenStream(LPCOLESTR name, DWORD flags, CZssPtr<CStream>* stream);
  // Removes an element and frees its blocks (a plain storage's elements
  // first). The last entry moves into its place.
  HRESULT DestroyElement(LPCOLESTR name);
  HRESULT RenameElement(LPCOLESTR name, LPCOLESTR newName);
  // ZSS_E_NULL_NAME for a null pointer.
  HRESULT GetElementCount(LONG* count);
  // StorageError_BadIndex outside 1..count. Any out pointer may be null.
  HRESULT GetElementInfo(LONG index, std::u16string* name, DWORD* flags, LONGLONG* size, LONGLONG* discarded);
  HRESULT GetElementProperties(LONG index, LONG* identifier, BYTE* properties);
  HRESULT SetElementProperties(LONG index, LONG identifier, const BYTE* properties);

  // The first entry of that name in directory order, or null.
  CZssPtr<CStorageEntry> FindElement(std::u16string_view name);
  // Whether any entry, or the storage's own entry, changed since the last
  // directory write.
  bool IsDirty();
  // Writes the whole directory. On failure every entry stays marked changed
  // and the directory keeps its former length.
  HRESULT WriteDirectory();
  // Writes the directory when it changed.
  virtual HRESULT Flush();
  // Flush, then the same for the storages above, up to the root of the
  // outermost container: what this storage holds is then durable.
  virtual HRESULT FlushUp();

 protected:
  // Writes the directory when it changed, releases the entries, then closes
  // the stream.
  void Close() noexcept override;
  HRESULT LoadDirectory(bool recovery);
  HRESULT WriteDirectoryLocked();

 private:
  HRESULT DestroyElementLocked(std::u16string_view name, int depth);
  // Whether this storage or one above it in the same container has its
  // directory in the chain from firstBlock. Reads only what stays fixed
  // while storages below are open.
  bool HoldsDirectoryOfAncestor(const CBlockAllocationTable* table, LONGLONG firstBlock) const noexcept;
  // Opens the nested container in the open stream; called without this
  // storage's lock.
  HRESULT OpenStorageOnStream(CStream* stream, DWORD flags, bool readOnly, CZssPtr<CStorage>* storage);
  // Takes a just-created entry out of the directory again and frees its
  // blocks.
  void RemoveNewEntry(CStorageEntry* entry) noexcept;
  LONG IndexOf(std::u16string_view name);

  std::vector<CZssPtr<CStorageEntry>> entries_;
};

}  // namespace sorv::zss
