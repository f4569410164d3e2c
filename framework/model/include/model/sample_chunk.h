// One chunk of samples or pairs on its way from a reader to a sample
// processor: either an array result of DataReaderBase::ReadData, held and
// accessed in place, or bytes a reader wrote straight into the chunk's own
// storage, which is kept from chunk to chunk so that one buffer serves a
// whole read.
//
// A chunk belongs to one read on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/oaidl.h"

namespace sorv::model {

class SampleChunk {
 public:
  SampleChunk();
  ~SampleChunk();
  SampleChunk(const SampleChunk&) = delete;
  SampleChunk& operator=(const SampleChunk&) = delete;

  // Storage of at least `bytes` bytes (8-byte aligned) for a reader that
  // reads straight into memory; it grows when asked for more and is never
  // shrunk. The chunk becomes empty. Throws std::bad_alloc.
  void* Storage(size_t bytes);
  // Marks the first `items` values of type vt in the storage as the chunk:
  // samples, or (first, second) pairs when `pairs` (2 x items values).
  void SetStored(VARTYPE vt, size_t items, bool pairs);
  // Takes over a ReadData result (the VARIANT becomes VT_EMPTY). A vector is
  // a chunk of samples; a 2 x N array a chunk of N pairs. Anything that is
  // no array, or an array without elements, gives an empty chunk and S_OK;
  // an array of another shape asserts, gives an empty chunk and E_UNEXPECTED.
  HRESULT Take(VARIANT* result);
  // Drops what the chunk holds (the storage stays for the next chunk).
  void Clear();

  bool empty() const { return items_ == 0; }
  VARTYPE vt() const { return vt_; }
  const void* data() const { return data_; }
  // Samples, or pairs when pairs() holds.
  size_t items() const { return items_; }
  bool pairs() const { return pairs_; }
  size_t values() const { return pairs_ ? 2 * items_ : items_; }

  // Keeps only the first `items` items (fewer than held).
  void Truncate(size_t items) {
    if (items < items_) items_ = items;
  }

 private:
  std::vector<uint64_t> storage_;
  SAFEARRAY* array_ = nullptr;  // accessed while held
  VARTYPE vt_ = VT_EMPTY;
  const void* data_ = nullptr;
  size_t items_ = 0;
  bool pairs_ = false;
};

// Bytes per value of a sample type (VT_I2, VT_I4, VT_I8, VT_R4, VT_R8);
// 0 for any other.
size_t SampleTypeBytes(VARTYPE vt);

}  // namespace sorv::model
