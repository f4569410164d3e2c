// A client's sink of one dispinterface of events, for tests and benchmarks
// that listen to a server's connection point: each Invoke goes to a callable
// with the DISPID and the arguments. Free-threaded (the callable guards its
// own state); its reference count never frees it, so it lives on the stack
// of whoever advises it and must outlive the subscription, and the calls
// that took it before an Unadvise (WaitUnheld).
#pragma once

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "platform/atl.h"
#include "testing/hang_limit.h"

namespace sorv::testing {

template <class On>
class EventSink final : public IDispatch {
 public:
  EventSink(const IID& events, On on) : events_(events), on_(std::move(on)) {}
  STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == events_) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // Waits until only its owner holds the sink: after an Unadvise, a firing
  // that took the sink before it may still be on its way. False after the
  // hang limit.
  bool WaitUnheld() const {
    const auto until = std::chrono::steady_clock::now() + kHangLimit;
    while (refs_.load() > 1) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override { return --refs_; }
  STDMETHODIMP GetTypeInfoCount(UINT* count) override {
    *count = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
    if (params) on_(id, *params);
    return S_OK;
  }

 private:
  IID events_;
  On on_;
  std::atomic<ULONG> refs_{1};
};

// The event's argument i (counted from the first; DISPPARAMS holds them in
// reverse) as a double; 0 when it has no such argument or it does not convert.
inline double EventArgument(const DISPPARAMS& params, UINT i) {
  if (i >= params.cArgs) return 0;
  ATL::Variant value;
  if (FAILED(VariantChangeType(&value, &params.rgvarg[params.cArgs - 1 - i], 0, VT_R8))) return 0;
  return value.dblVal;
}

// Advises sink on object's connection point for events: the cookie, 0 when
// the object has no such point or refuses.
inline DWORD AdviseEvents(IUnknown* object, const IID& events, IDispatch* sink) {
  ATL::ComPtr<IConnectionPointContainer> container;
  ATL::ComPtr<IConnectionPoint> point;
  DWORD cookie = 0;
  if (object &&
      SUCCEEDED(object->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container))) &&
      SUCCEEDED(container->FindConnectionPoint(events, &point)))
    point->Advise(sink, &cookie);
  return cookie;
}
inline void UnadviseEvents(IUnknown* object, const IID& events, DWORD cookie) {
  ATL::ComPtr<IConnectionPointContainer> container;
  ATL::ComPtr<IConnectionPoint> point;
  if (object && cookie &&
      SUCCEEDED(object->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container))) &&
      SUCCEEDED(container->FindConnectionPoint(events, &point)))
    point->Unadvise(cookie);
}

}  // namespace sorv::testing
