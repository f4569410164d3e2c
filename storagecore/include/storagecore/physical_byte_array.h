// CPhysicalByteArray: the addressable run of bytes a container lies on (a
// file, numbered part files, a client's byte array, a stream of another
// container, memory).
//
// Contract of every implementation: offsets and sizes are 64-bit, counts
// 32-bit and never negative; done counts are set to 0 first. ReadAt returns
// fewer bytes than asked only at the end of the array, and fails (typically
// E_INVALIDARG) for an offset at or past the end; WriteAt writes everything
// or fails, extending the array when it writes past the end. Errors are
// HRESULTs. Implementations say which threads may call them.
#pragma once

#include "storagecore/zss_ref_counted_object.h"

namespace sorv::storage {

class CPhysicalByteArray : public CZssRefCountedObject {
 public:
  // Makes what was written durable where the medium allows it.
  virtual HRESULT Flush() = 0;
  virtual HRESULT ReadAt(LONGLONG offset, void* buffer, LONG count, LONG* done) = 0;
  virtual HRESULT WriteAt(LONGLONG offset, const void* buffer, LONG count, LONG* done) = 0;
  virtual HRESULT GetSize(LONGLONG* size) = 0;
  // Cuts or extends the array (new bytes read as zeros where the medium
  // guarantees it).
  virtual HRESULT SetSize(LONGLONG size) = 0;
  // Sets the creation, access and write times of the backing files to
  // fileTime (a FILETIME as a 64-bit count); S_OK where there are none.
  virtual HRESULT SetFileTime(LONGLONG fileTime) = 0;
  // Removes the backing store where there is one (multi-file arrays: when
  // the array is released); S_OK elsewhere.
  virtual HRESULT Delete() = 0;
  // Whether the array must be grown with SetSize before anything is written
  // past its end (true where its length is itself data that must reach the
  // disk first, as for a stream of another container).
  virtual bool GrowsOnlyBySetSize() const noexcept { return false; }
};

}  // namespace sorv::storage
