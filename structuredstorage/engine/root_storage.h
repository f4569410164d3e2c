// CRootStorage: the root of a container on a byte array: its allocation
// table, the root entry at header offset 0x40 and the root directory; and
// the engine's open and create functions for whole containers.
#pragma once

#include "storage.h"

namespace sorv::zss {

class CRootStorage final : public CStorage {
 public:
  // Opens the container on byteArray: the table, the root entry, the check
  // that no two chains share a block (CheckChains, only forWriting: a
  // container opened for reading is never written, so shared blocks cannot
  // spread damage, and every walk it makes is bounded anyway), the root
  // directory. IsValid and Error tell the outcome. The root starts
  // read/write; the opener decides with SetReadOnly before handing it out,
  // and opens read-only what it did not open forWriting.
  explicit CRootStorage(CPhysicalByteArray* byteArray, bool forWriting = true) noexcept;
  ~CRootStorage() override;

  bool IsValid() const noexcept { return valid_; }
  HRESULT Error() const noexcept { return error_; }
  // Recovery: opens as much of a container whose table, chains or directory
  // failed their checks as can be read. Afterwards the root is valid and read-only
  // (nothing is ever written to a recovered container). Returns the error
  // when not even the header could be read.
  HRESULT LoadAllocationTable();
  // Read-only roots (and their tables) refuse every change and write nothing,
  // not even on close.
  void SetReadOnly(bool readOnly);
  bool IsRecovered() const noexcept { return recovered_; }

  // Writes a changed root directory, a changed root entry and the table;
  // for a container nested in a stream, then flushes the storages above
  // it, so that the stream's length that covers it is durable too. The
  // first failure is returned.
  HRESULT Flush() override;
  HRESULT FlushUp() override { return Flush(); }

  CPhysicalByteArray* ByteArray() const noexcept { return byteArray_.get(); }

 protected:
  // Writes what changed (directory, root entry), then releases the table,
  // which writes its changed pieces.
  void Close() noexcept override;

 private:
  HRESULT OpenRoot(bool recovery);

  CZssPtr<CPhysicalByteArray> byteArray_;
  CZssPtr<CBlockAllocationTable> ownTable_;
  bool forWriting_ = true;
  bool valid_ = false;
  bool recovered_ = false;
  HRESULT error_ = S_OK;
};

// Opens the container on byteArray as the storage server does: read-only or
// read/write; with recovery, a container whose table or directory is damaged
// opens read-only as far as it can be read. Returns the open's error
// otherwise (StorageError_NotStorageFile, StorageError_PartMissing, ...).
HRESULT OpenRootStorage(CPhysicalByteArray* byteArray, bool readOnly, bool recovery, CZssPtr<CRootStorage>* root);
// Formats a new container on byteArray (block size and table width from
// flags; the root entry gets the flags) and opens it read/write.
HRESULT CreateRootStorage(CPhysicalByteArray* byteArray, DWORD flags, CZssPtr<CRootStorage>* root);

}  // namespace sorv::zss
