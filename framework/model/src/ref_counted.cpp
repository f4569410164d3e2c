// Reference counting of helper objects.
#include "model/ref_counted.h"

namespace sorv::model {

using runtime::DiagnosticsAssert;
using runtime::kAssertInternal;

// Counts references with interlocked operations and deletes the object once the count reaches
// zero.
ULONG CRefCountedObject::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&refCount_)); }

ULONG CRefCountedObject::Release() {
  const LONG result = InterlockedDecrement(&refCount_);
  if (result < 0) DiagnosticsAssert(SORV_SOURCE_FILE, __LINE__, "lResult >= 0", kAssertInternal);
  if (result == 0) {
    // The marker must be set before the delete, because the destructor asserts on any other value.
    refCount_ = kRefCountDestroying;
    FinalRelease();
    delete this;
  }
  // Uses the local copy, since the object may already be gone.
  return static_cast<ULONG>(result);
}

CRefCountedObject::~CRefCountedObject() {
  if (refCount_ != kRefCountDestroying)
    DiagnosticsAssert(SORV_SOURCE_FILE, __LINE__, "m_lRefCount == magicNumber", kAssertInternal);
}

}  // namespace sorv::model
