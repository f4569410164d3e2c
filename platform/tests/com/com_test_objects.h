// Small hand-written COM objects for the COM run time's tests.
#pragma once

#include <atomic>
#include <vector>

#include "platform/com.h"
#include "platform/objidl.h"

// A small custom interface for objects the tests register in the process.
struct ITestCalc : public IUnknown {
  // *result = a + b plus the object's bias.
  STDMETHOD(Add)(LONG a, LONG b, LONG* result) = 0;
};
// {C9917557-B535-4CD6-B21D-CAC6F457CA67}
inline constexpr IID IID_ITestCalc = {0xC9917557, 0xB535, 0x4CD6, {0xB2, 0x1D, 0xCA, 0xC6, 0xF4, 0x57, 0xCA, 0x67}};
PLATFORM_DEFINE_UUIDOF(ITestCalc, IID_ITestCalc)

namespace sorv::comtest {

// An ITestCalc that counts its references and is never deleted by Release
// (tests own it), so counts can be checked after the last Release.
class Calc : public ITestCalc {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_ITestCalc) return E_NOINTERFACE;
    *ppv = static_cast<ITestCalc*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  STDMETHODIMP_(ULONG) Release() override { return --refs; }
  STDMETHODIMP Add(LONG a, LONG b, LONG* result) override {
    *result = a + b + bias;
    return S_OK;
  }

  std::atomic<ULONG> refs{0};
  LONG bias = 0;  // tells instances apart
};

// A class factory that records what CreateInstance was asked and hands out
// its one Calc.
class CalcFactory : public IClassFactory {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
    *ppv = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  STDMETHODIMP_(ULONG) Release() override { return --refs; }
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    ++creations;
    lastOuter = outer;
    lastIid = riid;
    return calc.QueryInterface(riid, ppv);
  }
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }

  std::atomic<ULONG> refs{0};
  int creations = 0;
  IUnknown* lastOuter = nullptr;
  IID lastIid = GUID_NULL;
  Calc calc;
};

// An object with a running state: Run records its argument and returns
// runResult.
class Runnable : public IRunnableObject {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IRunnableObject) return E_NOINTERFACE;
    *ppv = static_cast<IRunnableObject*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  STDMETHODIMP_(ULONG) Release() override { return --refs; }
  STDMETHODIMP GetRunningClass(LPCLSID clsid) override {
    *clsid = GUID_NULL;
    return E_NOTIMPL;
  }
  STDMETHODIMP Run(LPBINDCTX bindContext) override {
    ++runs;
    lastBindContext = bindContext;
    return runResult;
  }
  STDMETHODIMP_(BOOL) IsRunning() override { return runs > 0; }
  STDMETHODIMP LockRunning(BOOL, BOOL) override { return S_OK; }
  STDMETHODIMP SetContainedObject(BOOL) override { return S_OK; }

  std::atomic<ULONG> refs{0};
  int runs = 0;
  LPBINDCTX lastBindContext = reinterpret_cast<LPBINDCTX>(1);
  HRESULT runResult = S_OK;
};

// CoInitializeEx for the life of a scope.
class ComScope {
 public:
  explicit ComScope(DWORD model = COINIT_MULTITHREADED) : hr_(CoInitializeEx(nullptr, model)) {}
  ~ComScope() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  HRESULT hr() const { return hr_; }

 private:
  HRESULT hr_;
};

}  // namespace sorv::comtest
