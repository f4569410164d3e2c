// Array helpers of the readers.
#include "reader_arrays.h"

#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace sorv::model::detail {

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
  SAFEARRAYBOUND bounds[2] = {{rows, 0}, {count, 0}};
  return SafeArrayCreate(vt, 2, bounds);
}

HRESULT ShrinkItems(SAFEARRAY* array, uint32_t count) {
  if (array == nullptr) return E_INVALIDARG;
  SAFEARRAYBOUND bound = array->rgsabound[0];
  bound.cElements = count;
  return SafeArrayRedim(array, &bound);
}

void AdviseLargeBlock(void* data, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  if (data == nullptr || bytes < 4 * kHugePage) return;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHugePage - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

VARTYPE ArrayTypeOf(const VARIANT& value) {
  if ((value.vt & VT_ARRAY) == 0 || (value.vt & VT_BYREF) != 0 || value.parray == nullptr) return VT_EMPTY;
  return static_cast<VARTYPE>(value.vt & ~VT_ARRAY);
}

}  // namespace sorv::model::detail
