// Array helpers of the readers.
#include "model/reader_arrays.h"

#include <vector>

namespace sorv::model::detail {

// Counts, creates, trims and classifies the SAFEARRAYs the readers use, straight from their
// descriptors; ElementCount gives 0 for null, and 3 times 4 bounds give 12.
size_t ElementCount(SAFEARRAY* array) {
  if (array == nullptr) return 0;
  size_t count = 1;
  for (USHORT i = 0; i < array->cDims; ++i) count *= array->rgsabound[i].cElements;
  return count;
}

SAFEARRAY* CreateSameShape(SAFEARRAY* source, VARTYPE vt) {
  if (source == nullptr || source->cDims == 0) return nullptr;
  // The descriptor keeps its bounds in reverse order.
  std::vector<SAFEARRAYBOUND> bounds(source->cDims);
  for (USHORT i = 0; i < source->cDims; ++i) bounds[i] = source->rgsabound[source->cDims - 1 - i];
  return SafeArrayCreate(vt, source->cDims, bounds.data());
}

SAFEARRAY* CreatePairs(VARTYPE vt, uint32_t count, uint32_t rows) {
  // SafeArrayCreate takes the leftmost dimension first and stores it contiguously, so the rows
  // values of one item lie side by side.
  SAFEARRAYBOUND bounds[2] = {{rows, 0}, {count, 0}};
  return SafeArrayCreate(vt, 2, bounds);
}

HRESULT ShrinkItems(SAFEARRAY* array, uint32_t count) {
  if (array == nullptr) return E_INVALIDARG;
  // Entry 0 is the rightmost dimension, the one SafeArrayRedim can change; its lower bound is
  // kept.
  SAFEARRAYBOUND bound = array->rgsabound[0];
  bound.cElements = count;
  return SafeArrayRedim(array, &bound);
}

VARTYPE ArrayTypeOf(const VARIANT& value) {
  if ((value.vt & VT_ARRAY) == 0 || (value.vt & VT_BYREF) != 0 || value.parray == nullptr) return VT_EMPTY;
  return static_cast<VARTYPE>(value.vt & ~VT_ARRAY);
}

}  // namespace sorv::model::detail
