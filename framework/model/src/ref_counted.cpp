// Reference counting of helper objects.
#include "model/ref_counted.h"

ULONG CRefCountedObject::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_lRefCount)); }

ULONG CRefCountedObject::Release() {
  const LONG result = InterlockedDecrement(&m_lRefCount);
  if (result < 0) DiagnosticsAssert(SORV_SOURCE_FILE, __LINE__, "lResult >= 0", kAssertInternal);
  if (result == 0) {
    m_lRefCount = kRefCountDestroying;
    FinalRelease();
    delete this;
  }
  return static_cast<ULONG>(result);
}

CRefCountedObject::~CRefCountedObject() {
  if (m_lRefCount != kRefCountDestroying)
    DiagnosticsAssert(SORV_SOURCE_FILE, __LINE__, "m_lRefCount == magicNumber", kAssertInternal);
}
