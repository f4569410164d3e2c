// CStreamByteArray: the byte array of a Jss container nested in a stream of
// another container. Each call is one positioned operation under the
// stream's lock (no separate seek), taken after the nested table's.
#pragma once

#include "jss_stream.h"
#include "storagecore/physical_byte_array.h"

namespace sorv::jss {

class CStreamByteArray final : public zss::CPhysicalByteArray {
 public:
  // Keeps a reference to the open stream.
  explicit CStreamByteArray(CStream* stream) noexcept : stream_(stream) {}

  HRESULT Flush() override { return S_OK; }
  // An offset at or past the stream's end gives E_INVALIDARG.
  HRESULT ReadAt(LONGLONG offset, void* buffer, LONG count, LONG* done) override;
  HRESULT WriteAt(LONGLONG offset, const void* buffer, LONG count, LONG* done) override;
  HRESULT GetSize(LONGLONG* size) override;
  HRESULT SetSize(LONGLONG size) override { return stream_->SetSize(size); }
  HRESULT SetFileTime(LONGLONG) override { return S_OK; }
  HRESULT Delete() override { return S_OK; }

  CStream* Stream() const noexcept { return stream_.get(); }

 private:
  CZssPtr<CStream> stream_;
};

}  // namespace sorv::jss
