// CMemoryByteArray: a byte array in memory, for containers that never reach
// a file (and for tests and fuzzing). All operations lock; any thread.
#pragma once

#include <mutex>
#include <vector>

#include "storagecore/physical_byte_array.h"

namespace sorv::storage {

class CMemoryByteArray final : public CPhysicalByteArray {
 public:
  // maxSize bounds the size the array may grow to (E_OUTOFMEMORY beyond).
  explicit CMemoryByteArray(std::vector<BYTE> bytes = {}, LONGLONG maxSize = LONGLONG{1} << 32);

  HRESULT Flush() override { return S_OK; }
  HRESULT ReadAt(LONGLONG offset, void* buffer, LONG count, LONG* done) override;
  HRESULT WriteAt(LONGLONG offset, const void* buffer, LONG count, LONG* done) override;
  HRESULT GetSize(LONGLONG* size) override;
  HRESULT SetSize(LONGLONG size) override;
  HRESULT SetFileTime(LONGLONG) override { return S_OK; }
  HRESULT Delete() override { return S_OK; }

  // A copy of the bytes.
  std::vector<BYTE> Bytes() const;

 private:
  mutable std::mutex lock_;
  std::vector<BYTE> bytes_;
  const LONGLONG maxSize_;
};

}  // namespace sorv::storage
