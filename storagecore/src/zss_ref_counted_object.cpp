#include "storagecore/zss_ref_counted_object.h"

namespace sorv::zss {

CZssRefCountedObject::~CZssRefCountedObject() = default;

LONG CZssRefCountedObject::Release() noexcept {
  LONG count = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) {
    // References taken and dropped by the hook must not delete again.
    refs_.store(100, std::memory_order_relaxed);
    FinalRelease();
    delete this;
  }
  return count;
}

}  // namespace sorv::zss
