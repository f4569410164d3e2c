// Accepting the outside writer's array answers.
#include "szrfloader/live/writer_values.h"

#include <algorithm>
#include <cstring>

#include "platform/oleauto.h"
#include "runtime/diagnostics.h"

namespace sorv::szrf {

namespace {

// Bytes of one element of the accepted numeric types; 0 for the others.
size_t NumericElementBytes(VARTYPE type) {
  // An unlisted type gives 0, which WriterBytesOf treats as a refusal, so a new element type must
  // be added here before it is accepted.
  switch (type) {
    case VT_I1:
    case VT_UI1: return 1;
    case VT_I2:
    case VT_UI2: return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4: return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8: return 8;
    default: return 0;
  }
}

}  // namespace

// On success *data points into the array that `from` still owns, so `from` must stay uncleared
// until the bytes are copied. A refused VARIANT is cleared here.
int64_t WriterBytesOf(VARIANT* from, int64_t cap, const void** data) {
  *data = nullptr;
  if (from == nullptr || from->vt == VT_EMPTY || from->vt == VT_NULL) return 0;
  const VARTYPE element = static_cast<VARTYPE>(from->vt & ~VT_ARRAY);
  // A scalar gives 0 bytes and leaves `array` null below. A VT_BYREF flag survives in `element`,
  // matches no case and is refused as well.
  const size_t bytes = (from->vt & VT_ARRAY) ? NumericElementBytes(element) : 0;
  const SAFEARRAY* array = bytes ? from->parray : nullptr;
  const int64_t elements = array && array->cDims == 1 ? static_cast<int64_t>(array->rgsabound[0].cElements) : 0;
  const int64_t have = elements * static_cast<int64_t>(bytes);
  // The element size in the descriptor must agree with the type tag, because `have` is computed
  // from the tag. An empty array may lack a data pointer.
  if (array == nullptr || array->cDims != 1 || array->cbElements != bytes || (have > 0 && array->pvData == nullptr)) {
    SORV_ASSERT_MESSAGE(runtime::kAssertInput, "Writer data of type 0x%X left out", from->vt);
    VariantClear(from);
    return 0;
  }
  // The cap counts bytes, not elements: three VT_R8 values make 24 bytes, and a cap of 10 returns
  // 10, which ends inside the second value.
  const int64_t n = std::min<int64_t>({have, cap, INT32_MAX});
  if (n <= 0) return 0;
  *data = array->pvData;
  return n;
}

HRESULT TakeWriterBytes(VARIANT* from, int64_t cap, LONG lowerBound, VARIANT* out) {
  VariantInit(out);
  const void* data = nullptr;
  const int64_t n = WriterBytesOf(from, cap, &data);
  HRESULT hr = S_OK;
  if (n > 0) {
    // The bytes go over unconverted, whatever the source type. With nothing to copy, no vector is
    // made and `out` stays VT_EMPTY with S_OK.
    SAFEARRAY* vector = SafeArrayCreateVector(VT_I1, lowerBound, static_cast<ULONG>(n));
    if (vector == nullptr) {
      hr = E_OUTOFMEMORY;
    } else {
      std::memcpy(vector->pvData, data, static_cast<size_t>(n));
      out->vt = VT_ARRAY | VT_I1;
      out->parray = vector;
    }
  }
  // Must follow the copy, since `data` points into this array.
  if (from != nullptr) VariantClear(from);
  return hr;
}

int64_t WriterDoubles(const SAFEARRAY* array, double* buffer, int64_t capacity) {
  VARTYPE type = VT_EMPTY;
  // The size test alone would let VT_I8 through, as it also has 8-byte elements; hence the type
  // query.
  if (array == nullptr || array->cDims != 1 || array->cbElements != sizeof(double) || array->pvData == nullptr ||
      FAILED(SafeArrayGetVartype(const_cast<SAFEARRAY*>(array), &type)) || type != VT_R8) {
    SORV_ASSERT_MESSAGE(runtime::kAssertInput, "Writer values that are no vector of doubles left out");
    return -1;
  }
  const int64_t n = std::min<int64_t>(array->rgsabound[0].cElements, capacity);
  if (n > 0) std::memcpy(buffer, array->pvData, static_cast<size_t>(n) * sizeof(double));
  return n;
}

}  // namespace sorv::szrf
