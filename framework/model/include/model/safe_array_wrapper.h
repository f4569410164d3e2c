// CSafeArrayWrapper: owns one SAFEARRAY taken out of a VARIANT and keeps its
// data accessed while it holds it. One thread at a time.
#pragma once

#include <cstddef>

#include "platform/oaidl.h"

namespace sorv::model {

class CSafeArrayWrapper {
 public:
  CSafeArrayWrapper() = default;
  // Unaccesses and destroys the array (failures are asserted).
  ~CSafeArrayWrapper();
  CSafeArrayWrapper(const CSafeArrayWrapper&) = delete;
  CSafeArrayWrapper& operator=(const CSafeArrayWrapper&) = delete;

  // Takes over the array of an array VARIANT (which is left VT_EMPTY) and
  // accesses its data. False, with nothing taken, for a VARIANT without an
  // array or while an array is held (asserted); a failed access is asserted
  // and leaves the array held without data.
  bool Attach(VARIANT* value);
  // The accessed data; null without.
  void* data() const { return data_; }
  // The element type (SafeArrayGetVartype, low 12 bits); VT_EMPTY without an
  // array.
  VARTYPE ElementType() const;
  // The number of elements over all dimensions; 0 without data.
  size_t Count() const;

 private:
  SAFEARRAY* array_ = nullptr;
  void* data_ = nullptr;
};

}  // namespace sorv::model
