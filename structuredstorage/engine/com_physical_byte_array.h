// CComPhysicalByteArray: the engine's byte array over a client's
// IPhysicalByteArray (holds one reference to it). The client's answers are
// outside input: counts it reports beyond what was asked are refused.
// Thread use is that of the client's object. (Not the server's
// CCOMPhysicalByteArray, the COM object over an engine array.)
#pragma once

#include "StructuredStorage.h"
#include "storagecore/physical_byte_array.h"
#include "zss_names.h"

namespace sorv::zss {

// Engine side: a client's IPhysicalByteArray as an engine byte array.
class CComPhysicalByteArray final : public CPhysicalByteArray {
 public:
  // client may be null: every call then returns E_FAIL.
  explicit CComPhysicalByteArray(IPhysicalByteArray* client) noexcept;
  ~CComPhysicalByteArray() override;

  HRESULT Flush() override;
  HRESULT ReadAt(LONGLONG offset, void* buffer, LONG count, LONG* done) override;
  HRESULT WriteAt(LONGLONG offset, const void* buffer, LONG count, LONG* done) override;
  HRESULT GetSize(LONGLONG* size) override;
  HRESULT SetSize(LONGLONG size) override;
  HRESULT SetFileTime(LONGLONG) override { return S_OK; }
  HRESULT Delete() override { return S_OK; }

 private:
  IPhysicalByteArray* client_;
};

}  // namespace sorv::zss
