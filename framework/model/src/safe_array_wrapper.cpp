// The owner of one SAFEARRAY.
#include "model/safe_array_wrapper.h"

#include "platform/oleauto.h"
#include "model/reader_arrays.h"
#include "runtime/diagnostics.h"

namespace sorv::model {

using runtime::DiagnosticsAssert;
using runtime::kAssertInternal;

// Takes a SAFEARRAY out of a VARIANT, owns it and keeps its data accessed from Attach until
// destruction. ElementType and Count report nothing until Attach has succeeded. The destructor
// ends the access first, because SafeArrayDestroy refuses a locked array.
CSafeArrayWrapper::~CSafeArrayWrapper() {
  if (array_ == nullptr) return;
  if (data_ && FAILED(SafeArrayUnaccessData(array_)))
    DiagnosticsAssert(SORV_SOURCE_FILE, __LINE__, "Error unaccessing safearray", kAssertInternal);
  if (FAILED(SafeArrayDestroy(array_)))
    DiagnosticsAssert(SORV_SOURCE_FILE, __LINE__, "Error destroying safearray", kAssertInternal);
}

bool CSafeArrayWrapper::Attach(VARIANT* value) {
  if (array_ != nullptr) {
    DiagnosticsAssert(SORV_SOURCE_FILE, __LINE__, "Attach:CSafeArrayWrapper already contains an array",
                      kAssertInternal);
    return false;
  }
  if (value == nullptr || (value->vt & VT_ARRAY) == 0 || (value->vt & VT_BYREF) != 0 || value->parray == nullptr)
    return false;
  array_ = value->parray;
  // Emptying the VARIANT moves ownership, so a later VariantClear by the caller cannot free the
  // array again.
  value->parray = nullptr;
  value->vt = VT_EMPTY;
  if (FAILED(SafeArrayAccessData(array_, &data_))) {
    // The array stays owned and Attach still returns true; ElementType keeps working, while Count
    // gives 0.
    data_ = nullptr;
    DiagnosticsAssert(SORV_SOURCE_FILE, __LINE__, "Error accessing safearray", kAssertInternal);
  }
  return true;
}

VARTYPE CSafeArrayWrapper::ElementType() const {
  if (array_ == nullptr) return VT_EMPTY;
  VARTYPE vt = VT_EMPTY;
  if (FAILED(SafeArrayGetVartype(array_, &vt))) return VT_EMPTY;
  return static_cast<VARTYPE>(vt & 0xFFF);
}

size_t CSafeArrayWrapper::Count() const { return data_ ? detail::ElementCount(array_) : 0; }

}  // namespace sorv::model
