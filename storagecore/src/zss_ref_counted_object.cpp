/*
 * Counts references atomically, and runs FinalRelease before deleting the object when the last one
 * goes.
 */
#include "storagecore/zss_ref_counted_object.h"

namespace sorv::storage {

CZssRefCountedObject::~CZssRefCountedObject() = default;

LONG CZssRefCountedObject::Release() noexcept {
  const LONG count = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) {
    // References taken and dropped during FinalRelease now move around this large value and never
    // reach zero again, and TryAddRef refuses it.
    refs_.store(kClosing, std::memory_order_relaxed);
    FinalRelease();
    delete this;
  }
  return count;
}

bool CZssRefCountedObject::TryAddRef() noexcept {
  LONG seen = refs_.load(std::memory_order_relaxed);
  while (seen > 0 && seen < kClosing / 2) {
    if (refs_.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel, std::memory_order_relaxed)) return true;
  }
  return false;
}

}  // namespace sorv::storage
