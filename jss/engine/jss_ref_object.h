// CRefObject: the base of the Jss engine's elements (entries, streams,
// storages), an intrusive reference count that also lets a cache revive an
// object only while it is alive (TryAddRef).
#pragma once

#include <atomic>

#include "platform/types.h"

namespace sorv::jss {

// A reference-counted engine element. New objects start at 0 and are
// referenced by their creator (a CZssPtr). When a Release takes the count
// from 1 to 0, FinalRelease runs and the object is deleted; the count stays
// 0 meanwhile, so TryAddRef fails and no reference to the object can be
// taken again. AddRef, Release and TryAddRef may be called from any thread.
class CRefObject {
 public:
  CRefObject() noexcept = default;
  virtual ~CRefObject();
  CRefObject(const CRefObject&) = delete;
  CRefObject& operator=(const CRefObject&) = delete;

  // Return the new count.
  LONG AddRef() noexcept { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  LONG Release() noexcept;
  // Adds a reference unless the count is 0 (the object is being closed).
  bool TryAddRef() noexcept;

 protected:
  // Runs once, before deletion, while the object is still whole. It must
  // not take a reference to the object itself.
  virtual void FinalRelease() noexcept {}

 private:
  std::atomic<LONG> refs_{0};
};

}  // namespace sorv::jss
