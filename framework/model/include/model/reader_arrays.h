// Small helpers of the readers (the framework's and the loaders') for
// SAFEARRAY results and for sample arithmetic that must not overflow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "platform/oaidl.h"
#include "platform/oleauto.h"

namespace sorv::model::detail {

// Total number of elements of an array (0 for null).
size_t ElementCount(SAFEARRAY* array);
// A new array of type vt with the dimensions and bounds of source; null
// when it cannot be made.
SAFEARRAY* CreateSameShape(SAFEARRAY* source, VARTYPE vt);
// A new 2 x count array (lower bounds 0); null when it cannot be made.
SAFEARRAY* CreatePairs(VARTYPE vt, uint32_t count, uint32_t rows = 2);
// Changes the item count of a rows x N array (or of a vector) to count.
HRESULT ShrinkItems(SAFEARRAY* array, uint32_t count);
// The element type of an array VARIANT (VT_EMPTY for anything else).
VARTYPE ArrayTypeOf(const VARIANT& value);

// Accesses an array's data for the life of the object.
class ArrayAccess {
 public:
  explicit ArrayAccess(SAFEARRAY* array) : array_(array) {
    if (array_ == nullptr || FAILED(SafeArrayAccessData(array_, &data_))) {
      array_ = nullptr;
      data_ = nullptr;
    }
  }
  ~ArrayAccess() {
    if (array_) SafeArrayUnaccessData(array_);
  }
  ArrayAccess(const ArrayAccess&) = delete;
  ArrayAccess& operator=(const ArrayAccess&) = delete;
  void* data() const { return data_; }
  template <class T>
  T* as() const {
    return static_cast<T*>(data_);
  }

 private:
  SAFEARRAY* array_;
  void* data_ = nullptr;
};

// Owns a SAFEARRAY until it is handed out.
class ArrayHolder {
 public:
  ArrayHolder() = default;
  explicit ArrayHolder(SAFEARRAY* array) : array_(array) {}
  ~ArrayHolder() { SafeArrayDestroy(array_); }
  ArrayHolder(const ArrayHolder&) = delete;
  ArrayHolder& operator=(const ArrayHolder&) = delete;
  SAFEARRAY* get() const { return array_; }
  SAFEARRAY* release() {
    SAFEARRAY* array = array_;
    array_ = nullptr;
    return array;
  }
  void reset(SAFEARRAY* array = nullptr) {
    SafeArrayDestroy(array_);
    array_ = array;
  }

 private:
  SAFEARRAY* array_ = nullptr;
};

// Replaces the array in `value` by a new array of type vt and the same
// shape, whose elements fill(source data, target data, element count)
// writes. When the new array cannot be made or the old one accessed, the
// VARIANT is cleared and E_OUTOFMEMORY or E_UNEXPECTED returned.
template <class Fill>
HRESULT ReplaceArray(VARIANT* value, VARTYPE vt, Fill&& fill) {
  ArrayHolder target(CreateSameShape(value->parray, vt));
  if (target.get() == nullptr) {
    VariantClear(value);
    return E_OUTOFMEMORY;
  }
  {
    ArrayAccess source(value->parray);
    if (source.data() == nullptr) {
      VariantClear(value);
      return E_UNEXPECTED;
    }
    fill(source.data(), target.get()->pvData, ElementCount(value->parray));
  }
  VariantClear(value);
  value->vt = static_cast<VARTYPE>(VT_ARRAY | vt);
  value->parray = target.release();
  return S_OK;
}

// a * b, saturated to INT64_MAX (both not negative).
inline int64_t MulSaturated(int64_t a, int64_t b) {
  int64_t product;
  if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<int64_t>::max();
  return product;
}
// a + b, saturated at both ends.
inline int64_t AddSaturated(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return sum;
}

}  // namespace sorv::model::detail
