// Chunks of samples between readers and processors.
#include "model/sample_chunk.h"

#include "platform/oleauto.h"
#include "runtime/diagnostics.h"

namespace sorv::model {

// Holds a chunk of samples either in a reusable buffer or in a SAFEARRAY taken from a VARIANT,
// described by one type, data pointer, item count and pair flag. A caller gets the buffer from
// Storage, fills it and then calls SetStored; Take adopts an array instead. Each of them calls
// Clear first, which frees the array but keeps the buffer.
size_t SampleTypeBytes(VARTYPE vt) {
  switch (vt & 0x0FFF) {
    case VT_I2: return 2;
    case VT_I4:
    case VT_R4: return 4;
    case VT_I8:
    case VT_R8: return 8;
    default: return 0;
  }
}

SampleChunk::SampleChunk() = default;

SampleChunk::~SampleChunk() { Clear(); }

void SampleChunk::Clear() {
  if (array_ != nullptr) {
    SafeArrayUnaccessData(array_);
    SafeArrayDestroy(array_);
    array_ = nullptr;
  }
  vt_ = VT_EMPTY;
  data_ = nullptr;
  items_ = 0;
  pairs_ = false;
}

void* SampleChunk::Storage(size_t bytes) {
  Clear();
  // Rounds up to whole 8-byte words: 12 bytes give (12 + 7) / 8 = 2 words.
  const size_t words = (bytes + sizeof(uint64_t) - 1) / sizeof(uint64_t);
  if (storage_.size() < words) storage_.resize(words);
  return storage_.data();
}

void SampleChunk::SetStored(VARTYPE vt, size_t items, bool pairs) {
  Clear();
  vt_ = vt;
  data_ = storage_.data();
  items_ = items;
  pairs_ = pairs;
}

HRESULT SampleChunk::Take(VARIANT* result) {
  Clear();
  if (result == nullptr) return S_OK;
  if ((result->vt & VT_ARRAY) == 0 || (result->vt & VT_BYREF) != 0 || result->parray == nullptr) {
    VariantClear(result);
    return S_OK;
  }
  SAFEARRAY* array = result->parray;
  const VARTYPE vt = static_cast<VARTYPE>(result->vt & ~VT_ARRAY);
  // The chunk is now responsible for the array, so each exit below must destroy or keep it.
  result->vt = VT_EMPTY;
  result->parray = nullptr;
  size_t items = 0;
  bool pairs = false;
  // rgsabound[0] is the last dimension: the item count.
  if (array->cDims == 1) {
    items = array->rgsabound[0].cElements;
  } else if (array->cDims == 2 && array->rgsabound[1].cElements == 2) {
    items = array->rgsabound[0].cElements;
    pairs = true;
  } else {
    SORV_ASSERT_MESSAGE(runtime::kAssertInternal, "Unexpected array shape of a read (%u dimensions)", array->cDims);
    SafeArrayDestroy(array);
    return E_UNEXPECTED;
  }
  void* data = nullptr;
  // An empty or inaccessible array leaves an empty chunk and still returns S_OK.
  if (items == 0 || FAILED(SafeArrayAccessData(array, &data))) {
    SafeArrayDestroy(array);
    return S_OK;
  }
  array_ = array;
  vt_ = vt;
  data_ = data;
  items_ = items;
  pairs_ = pairs;
  return S_OK;
}

}  // namespace sorv::model
