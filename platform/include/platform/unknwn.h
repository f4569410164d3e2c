// IUnknown and IClassFactory.
#pragma once

#include "platform/guid.h"

inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct IUnknown {
  STDMETHOD(QueryInterface)(REFIID riid, void** ppvObject) = 0;
  STDMETHOD_(ULONG, AddRef)() = 0;
  STDMETHOD_(ULONG, Release)() = 0;

  template <class Q>
  HRESULT QueryInterface(Q** pp) {
    return QueryInterface(PLATFORM_UUIDOF(Q), reinterpret_cast<void**>(pp));
  }

 protected:
  ~IUnknown() = default;
};
typedef IUnknown* LPUNKNOWN;
PLATFORM_DEFINE_UUIDOF(IUnknown, IID_IUnknown)

struct IClassFactory : public IUnknown {
  STDMETHOD(CreateInstance)(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
  STDMETHOD(LockServer)(BOOL fLock) = 0;
};
typedef IClassFactory* LPCLASSFACTORY;
PLATFORM_DEFINE_UUIDOF(IClassFactory, IID_IClassFactory)
