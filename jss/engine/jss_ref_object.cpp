/*
 * Runs the count's two delicate steps: the drop to 0 that finalizes and deletes, and a revival
 * that works only above 0.
 */
#include "jss_ref_object.h"

namespace sorv::jss {

CRefObject::~CRefObject() = default;

LONG CRefObject::Release() noexcept {
  const LONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) {
    FinalRelease();
    delete this;
  }
  return left;
}

bool CRefObject::TryAddRef() noexcept {
  LONG seen = refs_.load(std::memory_order_relaxed);
  while (seen > 0) {
    // A failed exchange reloads seen.
    if (refs_.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel, std::memory_order_relaxed)) return true;
  }
  return false;
}

}  // namespace sorv::jss
