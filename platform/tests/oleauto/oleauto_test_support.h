// Helpers for the OLE Automation tests: an owning VARIANT, BSTR text, and a
// reference-counting object whose Value property is an integer.
#pragma once

#include <atomic>
#include <string>

#include "platform/oleauto.h"

namespace oleauto_test {

// A VARIANT cleared when it goes out of scope.
struct ScopedVariant {
  VARIANT v;
  ScopedVariant() { VariantInit(&v); }
  ~ScopedVariant() { VariantClear(&v); }
  ScopedVariant(const ScopedVariant&) = delete;
  ScopedVariant& operator=(const ScopedVariant&) = delete;
  VARIANT* operator&() { return &v; }
  VARIANT* operator->() { return &v; }
};

// A BSTR freed when it goes out of scope.
struct ScopedBstr {
  BSTR b;
  explicit ScopedBstr(BSTR value = nullptr) : b(value) {}
  explicit ScopedBstr(std::u16string_view text) : b(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
  ~ScopedBstr() { SysFreeString(b); }
  ScopedBstr(const ScopedBstr&) = delete;
  ScopedBstr& operator=(const ScopedBstr&) = delete;
};

// The full text of a BSTR, embedded zeros included.
inline std::u16string Text(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }

// A stack object that counts references and never deletes itself. It answers
// IDispatch unless `dispatchable` is false, and its Value property (DISPID_VALUE,
// property get) is the VT_I4 `value`.
class CountingObject final : public IDispatch {
 public:
  explicit CountingObject(LONG value = 0, bool dispatchable = true) : value_(value), dispatchable_(dispatchable) {}

  ULONG refs() const { return refs_.load(); }

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || (dispatchable_ && riid == IID_IDispatch)) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override { return --refs_; }
  STDMETHODIMP GetTypeInfoCount(UINT* count) override {
    *count = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
    *info = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS*, VARIANT* result, EXCEPINFO*, UINT*) override {
    if (id != DISPID_VALUE || !(flags & DISPATCH_PROPERTYGET) || !result) return DISP_E_MEMBERNOTFOUND;
    result->vt = VT_I4;
    result->lVal = value_;
    return S_OK;
  }

 private:
  std::atomic<ULONG> refs_{1};
  LONG value_;
  bool dispatchable_;
};

}  // namespace oleauto_test
