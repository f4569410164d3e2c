// The unknown of a hand-made fake: counted (starts at 1 when made with New,
// deleted at 0) and answering IUnknown and its interface I. Header only, so
// that test libraries (a stand-in reader library, say) use it as well.
#pragma once

#include <atomic>

#include "platform/atl.h"

namespace sorv::testing {

template <class I>
class FakeUnknown : public I {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, PLATFORM_UUIDOF(I))) return E_NOINTERFACE;
    *ppv = static_cast<I*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
  STDMETHOD_(ULONG, Release)() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  ULONG Refs() const { return refs_; }

  virtual ~FakeUnknown() = default;

 private:
  std::atomic<ULONG> refs_{1};
};

// Makes a fake with one reference, held by the returned pointer.
template <class T, class... A>
ATL::ComPtr<T> New(A&&... args) {
  ATL::ComPtr<T> p;
  p.Attach(new T(static_cast<A&&>(args)...));
  return p;
}

}  // namespace sorv::testing
