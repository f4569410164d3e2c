// Interfaces, classes and helpers shared by the class library's tests.
#pragma once

#include "platform/atl.h"

struct ITestFoo : public IUnknown {
  STDMETHOD(Foo)(LONG* value) = 0;
};
struct ITestBar : public IUnknown {
  STDMETHOD(Bar)(LONG* value) = 0;
};
struct ITestBaz : public IUnknown {
  STDMETHOD(Baz)() = 0;
};
inline constexpr IID IID_ITestFoo = {0x6A1E0001, 0x51C3, 0x4C4B, {0x9A, 0x10, 0x01, 0x02, 0x03, 0x04, 0x05, 0x01}};
inline constexpr IID IID_ITestBar = {0x6A1E0002, 0x51C3, 0x4C4B, {0x9A, 0x10, 0x01, 0x02, 0x03, 0x04, 0x05, 0x02}};
inline constexpr IID IID_ITestBaz = {0x6A1E0003, 0x51C3, 0x4C4B, {0x9A, 0x10, 0x01, 0x02, 0x03, 0x04, 0x05, 0x03}};
PLATFORM_DEFINE_UUIDOF(ITestFoo, IID_ITestFoo)
PLATFORM_DEFINE_UUIDOF(ITestBar, IID_ITestBar)
PLATFORM_DEFINE_UUIDOF(ITestBaz, IID_ITestBaz)

namespace atltest {

// The reference count an interface reports after one AddRef/Release pair.
inline ULONG RefCount(IUnknown* p) {
  p->AddRef();
  return p->Release();
}

// The lock count of the test program's module.
inline LONG ModuleLocks() { return ATL::_pAtlModule ? ATL::_pAtlModule->GetLockCount() : -1; }

}  // namespace atltest
