// CRootStorage: the root of a container on a byte array (a file, part
// files, a client's array, or the stream of an enclosing container): its
// allocation table in the policy's dialect, the root entry at header offset
// 0x40 and the root directory; and the functions that open, create and nest
// whole containers.
#pragma once

#include "storagecore/physical_byte_array.h"
#include "storagecore/storage.h"

namespace sorv::storage {

class CRootStorage final : public CStorage {
 public:
  // Opens the container on byteArray under policy: the table (writing itself
  // as ElementPolicy::tableFlush says), the root entry (of a type that opens
  // as a storage), the check that no two chains share a block (CheckChains;
  // not readOnly: nothing is written through a container opened for
  // reading, and every walk it makes is bounded), the root directory.
  // IsValid and Error tell the outcome (ElementPolicy::
  // openFailsAsNotStorageFile). readOnly: the container refuses every change
  // (StateError_ReadOnly) and writes nothing, not even on close.
  CRootStorage(CPhysicalByteArray* byteArray, const ElementPolicy& policy, bool readOnly) noexcept;
  ~CRootStorage() override;

  bool IsValid() const noexcept { return valid_; }
  HRESULT Error() const noexcept { return error_; }
  // Recovery: opens as much of a container whose table, chains or directory
  // failed their checks as can be read. Afterwards the root is valid and
  // read-only (nothing is ever written to a recovered container). Returns
  // the error when not even the header could be read.
  HRESULT LoadAllocationTable();
  // Read-only roots (and their tables) refuse every change and write
  // nothing, not even on close. A recovered root stays read-only.
  void SetReadOnly(bool readOnly);
  bool IsRecovered() const noexcept { return recovered_; }

  // Writes a changed root directory, a changed root entry (at header offset
  // 0x40) and the table (ElementPolicy::flushWritesTableFirst), then
  // flushes the byte array in manual mode, and for a container nested in a
  // stream the storages above it (ElementPolicy::nestedGrowthFlushesParents),
  // so that the stream's length that covers it is durable too. The first
  // failure is returned; S_OK for a read-only container.
  HRESULT Flush() override;
  HRESULT FlushUp() override { return Flush(); }

  CPhysicalByteArray* ByteArray() const noexcept { return byteArray_.get(); }

 protected:
  // Writes a changed directory and the root entry, and the table where the
  // policy says (ElementPolicy::closeWritesRootEntryAndTable), unless
  // read-only.
  void WriteOnClose() noexcept override;
  // Closes the storage, then releases the table, which writes its changed
  // pieces.
  void Close() noexcept override;

 private:
  HRESULT OpenRoot(bool recovery);
  HRESULT WriteRootEntryLocked();

  CZssPtr<CPhysicalByteArray> byteArray_;
  CZssPtr<CBlockAllocationTable> ownTable_;
  const ElementPolicy& rootPolicy_;
  const bool openReadOnly_;
  bool valid_ = false;
  bool recovered_ = false;
  HRESULT error_ = S_OK;
};

// Opens the container on byteArray under policy, read-only or read/write;
// with recovery, a container whose table or directory is damaged opens
// read-only as far as it can be read. S_OK and *root, or the open's error
// (StorageError_NotStorageFile, StorageError_PartMissing, ...) and null.
HRESULT OpenRootStorage(CPhysicalByteArray* byteArray, const ElementPolicy& policy, bool readOnly, bool recovery,
                        CZssPtr<CRootStorage>* root);
// Formats a new container on byteArray (block size and table width from
// flags, header area 256 or the block, as the dialect says; the root entry
// gets the flags, ElementPolicy::rootKeepsCreationType) and opens it
// read/write. The write's failure, or that of the open.
HRESULT CreateRootStorage(CPhysicalByteArray* byteArray, const ElementPolicy& policy, DWORD flags,
                          CZssPtr<CRootStorage>* root);

// For CStorage: a new container formatted with flags in the chain of the
// open stream (nothing else may reach the element), opened read/write
// (ElementPolicy::namesNestedRootAfterElement), and the nested container
// of an open stream, opened as the stream is (with recovery, a damaged one
// read-only as far as it can be read). S_OK and *root, or the failure and
// null.
HRESULT CreateNestedContainer(CStream* stream, DWORD flags, CZssPtr<CRootStorage>* root);
HRESULT OpenNestedContainer(CStream* stream, bool recovery, CZssPtr<CRootStorage>* root);

}  // namespace sorv::storage
