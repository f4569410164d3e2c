// CStreamByteArray: the byte array of a container nested in a stream of
// another container. Each call is one positioned operation under the
// stream's lock (no separate seek), taken after the nested table's.
#pragma once

#include "storagecore/physical_byte_array.h"
#include "storagecore/stream.h"

namespace sorv::storage {

class CStreamByteArray final : public CPhysicalByteArray {
 public:
  // Keeps a reference to the open stream.
  explicit CStreamByteArray(CStream* stream) noexcept;

  HRESULT Flush() override { return S_OK; }
  // An offset at or past the stream's end gives E_INVALIDARG.
  HRESULT ReadAt(LONGLONG offset, void* buffer, LONG count, LONG* done) override;
  // A write cut short at the outer table's limit gives STG_E_MEDIUMFULL.
  HRESULT WriteAt(LONGLONG offset, const void* buffer, LONG count, LONG* done) override;
  HRESULT GetSize(LONGLONG* size) override;
  // Growing also flushes the storages above the stream where the policy
  // says (ElementPolicy::nestedGrowthFlushesParents), so that the longer
  // stream is durable before the nested container writes into it.
  HRESULT SetSize(LONGLONG size) override;
  HRESULT SetFileTime(LONGLONG) override { return S_OK; }
  HRESULT Delete() override { return S_OK; }
  bool GrowsOnlyBySetSize() const noexcept override { return growsOnlyBySetSize_; }

  // Flushes the storage that lists the stream and those above it.
  HRESULT FlushParents();
  CStream* Stream() const noexcept { return stream_.get(); }

 private:
  CZssPtr<CStream> stream_;
  const bool growsOnlyBySetSize_;
};

}  // namespace sorv::storage
