// ComPtr<T> (CComPtr): owns one reference to an interface. ComQIPtr<T>
// (CComQIPtr): the same, filled by QueryInterface from any interface.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include "platform/atl/base.h"
#include "platform/com.h"

namespace ATL {

template <class T>
class ComPtr {
 public:
  typedef T _PtrClass;

  ComPtr() noexcept : p(nullptr) {}
  ComPtr(std::nullptr_t) noexcept : p(nullptr) {}
  // Takes a new reference on lp.
  ComPtr(T* lp) noexcept : p(lp) {
    if (p) p->AddRef();
  }
  ComPtr(const ComPtr& other) noexcept : ComPtr(other.p) {}
  ComPtr(ComPtr&& other) noexcept : p(other.p) { other.p = nullptr; }
  ~ComPtr() {
    if (p) p->Release();
  }

  // The new pointer is AddRef'ed before the old one is released, so
  // assigning an object that only this pointer keeps alive is safe.
  ComPtr& operator=(T* lp) noexcept {
    if (lp) lp->AddRef();
    T* old = p;
    p = lp;
    if (old) old->Release();
    return *this;
  }
  ComPtr& operator=(const ComPtr& other) noexcept { return *this = other.p; }
  ComPtr& operator=(ComPtr&& other) noexcept {
    if (this != std::addressof(other)) {
      T* old = p;
      p = other.p;
      other.p = nullptr;
      if (old) old->Release();
    }
    return *this;
  }
  ComPtr& operator=(std::nullptr_t) noexcept {
    Release();
    return *this;
  }

  operator T*() const noexcept { return p; }
  T& operator*() const noexcept { return *p; }
  T* operator->() const noexcept {
    ATLASSERT(p != nullptr);
    return p;
  }
  // The address for an out parameter. Whatever the pointer held is released
  // first, so that filling it again cannot leak.
  T** operator&() noexcept {
    Release();
    return &p;
  }
  bool operator!() const noexcept { return p == nullptr; }
  explicit operator bool() const noexcept { return p != nullptr; }
  bool operator==(const T* other) const noexcept { return p == other; }
  bool operator==(std::nullptr_t) const noexcept { return p == nullptr; }

  T* Get() const noexcept { return p; }
  // Drops the reference; the pointer becomes null.
  void Release() noexcept {
    T* old = p;
    if (old) {
      p = nullptr;
      old->Release();
    }
  }
  // Takes over a reference the caller owns (no AddRef).
  void Attach(T* lp) noexcept {
    T* old = p;
    p = lp;
    if (old) old->Release();
  }
  // Gives up the reference to the caller; the pointer becomes null.
  T* Detach() noexcept {
    T* old = p;
    p = nullptr;
    return old;
  }
  // A new reference into *pp. E_POINTER for a null pp.
  HRESULT CopyTo(T** pp) const noexcept {
    if (pp == nullptr) return E_POINTER;
    *pp = p;
    if (p) p->AddRef();
    return S_OK;
  }
  // QueryInterface for Q into *pp. E_POINTER when this is null.
  template <class Q>
  HRESULT QueryInterface(Q** pp) const noexcept {
    if (pp == nullptr) return E_POINTER;
    *pp = nullptr;
    if (p == nullptr) return E_POINTER;
    return p->QueryInterface(PLATFORM_UUIDOF(Q), reinterpret_cast<void**>(pp));
  }
  template <class Q>
  HRESULT As(ComPtr<Q>* out) const noexcept {
    if (out == nullptr) return E_POINTER;
    return QueryInterface(&(*out));
  }
  // Creates an object of clsid (in-process) and keeps its T, releasing what
  // this held. CoCreateInstance's result.
  HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* pUnkOuter = nullptr,
                           DWORD clsContext = CLSCTX_INPROC_SERVER) noexcept {
    Release();
    return ::CoCreateInstance(clsid, pUnkOuter, clsContext, PLATFORM_UUIDOF(T), reinterpret_cast<void**>(&p));
  }
  // As above, naming the class by ProgID (or "{CLSID}" text).
  HRESULT CoCreateInstance(LPCOLESTR progId, IUnknown* pUnkOuter = nullptr,
                           DWORD clsContext = CLSCTX_INPROC_SERVER) noexcept {
    Release();
    CLSID clsid;
    HRESULT hr = ::CLSIDFromString(progId, &clsid);
    if (FAILED(hr)) return hr;
    return CoCreateInstance(clsid, pUnkOuter, clsContext);
  }
  // True when both point to the same object (same IUnknown).
  bool IsEqualObject(IUnknown* other) const noexcept {
    if (p == nullptr || other == nullptr) return p == nullptr && other == nullptr;
    IUnknown* a = nullptr;
    IUnknown* b = nullptr;
    p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a));
    other->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b));
    bool same = a != nullptr && a == b;
    if (a) a->Release();
    if (b) b->Release();
    return same;
  }

  T* p;
};

template <class T>
using CComPtr = ComPtr<T>;

// A ComPtr filled by QueryInterface for piid (T's IID by default): from any
// interface pointer, or null when the object does not have it.
template <class T, const IID* piid = nullptr>
class ComQIPtr : public ComPtr<T> {
 public:
  ComQIPtr() noexcept = default;
  ComQIPtr(std::nullptr_t) noexcept {}
  ComQIPtr(T* lp) noexcept : ComPtr<T>(lp) {}
  ComQIPtr(const ComQIPtr& other) noexcept : ComPtr<T>(other.p) {}
  ComQIPtr(IUnknown* lp) noexcept requires(!std::is_same_v<T, IUnknown>) { Query(lp); }
  template <class U>
  ComQIPtr(const ComPtr<U>& other) noexcept {
    Query(other.p);
  }
  ComQIPtr& operator=(T* lp) noexcept {
    ComPtr<T>::operator=(lp);
    return *this;
  }
  ComQIPtr& operator=(const ComQIPtr& other) noexcept {
    ComPtr<T>::operator=(other.p);
    return *this;
  }
  // Asks lp first and lets the old pointer go after, so that lp may be (an
  // interface of) the object only this pointer keeps alive.
  ComQIPtr& operator=(IUnknown* lp) noexcept requires(!std::is_same_v<T, IUnknown>) {
    T* found = nullptr;
    if (lp && FAILED(lp->QueryInterface(Iid(), reinterpret_cast<void**>(&found))))
      found = nullptr;
    ComPtr<T>::Attach(found);
    return *this;
  }

 private:
  static const IID& Iid() noexcept {
    if constexpr (piid != nullptr)
      return *piid;
    else
      return PLATFORM_UUIDOF(T);
  }
  void Query(IUnknown* lp) noexcept {
    if (lp) lp->QueryInterface(Iid(), reinterpret_cast<void**>(&this->p));
  }
};

template <class T, const IID* piid = nullptr>
using CComQIPtr = ComQIPtr<T, piid>;

}  // namespace ATL
