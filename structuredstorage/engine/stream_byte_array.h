// CStreamByteArray: the byte array of a container nested in a stream of
// another container. Each call takes the stream's lock (after the nested
// table's), so a seek and its transfer go together.
#pragma once

#include "storagecore/physical_byte_array.h"
#include "stream.h"

namespace sorv::zss {

class CStreamByteArray final : public CPhysicalByteArray {
 public:
  // Keeps a reference to the open stream.
  explicit CStreamByteArray(CStream* stream) noexcept : stream_(stream) {}

  HRESULT Flush() override { return S_OK; }
  // An offset at or past the stream's end gives E_INVALIDARG.
  HRESULT ReadAt(LONGLONG offset, void* buffer, LONG count, LONG* done) override;
  HRESULT WriteAt(LONGLONG offset, const void* buffer, LONG count, LONG* done) override;
  HRESULT GetSize(LONGLONG* size) override;
  // Growing also flushes the storages above the stream, so that the longer
  // stream is durable before the nested container writes into it.
  HRESULT SetSize(LONGLONG size) override;
  HRESULT SetFileTime(LONGLONG) override { return S_OK; }
  HRESULT Delete() override { return S_OK; }
  bool GrowsOnlyBySetSize() const noexcept override { return true; }

  // Flushes the storage that lists the stream and those above it.
  HRESULT FlushParents();

 private:
  CZssPtr<CStream> stream_;
};

}  // namespace sorv::zss
