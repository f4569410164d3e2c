// CRootStorage: the root of a Jss container on a byte array (a file, or the
// stream of an enclosing container): its allocation table in the Jss
// dialect, the root entry at header offset 0x40 and the root directory;
// and the engine's functions that open, create and nest containers.
#pragma once

#include "jss_storage.h"
#include "storagecore/physical_byte_array.h"

namespace sorv::jss {

class CRootStorage final : public CStorage {
 public:
  // Opens the container on byteArray: the table (writing itself after every
  // change), the root entry (any type: a root opens as a storage), the check
  // that no two chains share a block (unless readOnly: nothing is written
  // through a container opened for reading, and every walk it makes is
  // bounded), the root directory. IsValid and Error tell the outcome; every
  // failure of the container is StorageError_NotStorageFile. readOnly: the
  // container refuses every change (StateError_ReadOnly) and writes nothing,
  // not even on close.
  CRootStorage(zss::CPhysicalByteArray* byteArray, bool readOnly) noexcept;
  ~CRootStorage() override;

  bool IsValid() const noexcept { return valid_; }
  HRESULT Error() const noexcept { return error_; }

  // Writes a changed root directory and a changed root entry (positioned,
  // at header offset 0x40), and the allocation table before them in manual
  // mode, then flushes the byte array in manual mode. The first failure is
  // returned; S_OK for a read-only container.
  HRESULT Flush() override;

  zss::CPhysicalByteArray* ByteArray() const noexcept { return byteArray_.get(); }

 protected:
  // Writes a changed directory, the root entry (changed or not) and the
  // table's changed pieces, unless read-only.
  void WriteOnClose() noexcept override;

 private:
  HRESULT OpenRoot(bool readOnly);
  HRESULT WriteRootEntryLocked();

  zss::CZssPtr<zss::CPhysicalByteArray> byteArray_;
  CZssPtr<CBlockAllocationTable> ownTable_;
  bool valid_ = false;
  HRESULT error_ = S_OK;
};

// Opens the container on byteArray. S_OK and *root, or
// StorageError_NotStorageFile (E_OUTOFMEMORY) and null.
HRESULT OpenRootStorage(zss::CPhysicalByteArray* byteArray, bool readOnly, CZssPtr<CRootStorage>* root);
// Writes a new, empty container on byteArray (block size and table width
// from flags; the root entry keeps flags as given; header area 256) and
// opens it read/write. The write's failure, or that of the open.
HRESULT CreateRootStorage(zss::CPhysicalByteArray* byteArray, DWORD flags, CZssPtr<CRootStorage>* root);
// Makes a storage on a stream: a new container formatted with flags in the
// chain of entry (an element of parent, that nothing else has open), its
// root entry named after the element, opened read/write. On failure
// nothing is left open on the entry.
HRESULT CreateNestedContainer(CStorage* parent, CStorageEntry* entry, DWORD flags, CZssPtr<CStorage>* root);

}  // namespace sorv::jss
