// Snapshot enumerators (IEnumVARIANT, IEnumConnections, IEnumConnectionPoints
// and any IEnumXxx of the same shape): the items are copied when the
// enumerator is made, so later changes of the collection do not show.
// Clones share the snapshot and start at the clone's cursor. Each enumerator
// guards its cursor with its own lock; the snapshot is never changed, so
// clones may be used on other threads.
#pragma once

#include <memory>
#include <vector>

#include "platform/atl/object.h"
#include "platform/oleauto.h"

namespace ATL {

// How items are copied into and out of a snapshot and freed.
template <class T>
struct _Copy {
  static HRESULT copy(T* dest, const T* src) {
    *dest = *src;
    return S_OK;
  }
  static void init(T*) {}
  static void destroy(T*) {}
};

template <>
struct _Copy<VARIANT> {
  static HRESULT copy(VARIANT* dest, const VARIANT* src) {
    ::VariantInit(dest);
    return ::VariantCopy(dest, src);
  }
  static void init(VARIANT* p) { ::VariantInit(p); }
  static void destroy(VARIANT* p) { ::VariantClear(p); }
};

// Interface pointers: copies are AddRef'ed.
template <class T>
struct _CopyInterface {
  static HRESULT copy(T** dest, T* const* src) {
    *dest = *src;
    if (*dest) (*dest)->AddRef();
    return S_OK;
  }
  static void init(T** p) { *p = nullptr; }
  static void destroy(T** p) {
    if (*p) (*p)->Release();
    *p = nullptr;
  }
};

template <class Base, const IID* piid, class T, class Copy>
class ATL_NO_VTABLE CComEnumSnapshot : public CComObjectRootEx<CComMultiThreadModel>, public Base {
 public:
  typedef CComEnumSnapshot<Base, piid, T, Copy> _Enum;

  BEGIN_COM_MAP(_Enum)
  COM_INTERFACE_ENTRY_IID(*piid, Base)
  END_COM_MAP()

  // A new enumerator over copies of items[0..count). E_POINTER for a null
  // out, or null items with count > 0; the copy's failure otherwise.
  static HRESULT Create(const T* items, size_t count, Base** out) noexcept {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (items == nullptr && count > 0) return E_POINTER;
    return ComGuard([&]() -> HRESULT {
      auto snapshot = std::make_shared<Items>();
      snapshot->items.reserve(count);
      for (size_t i = 0; i < count; ++i) {
        T item;
        Copy::init(&item);
        HRESULT hr = Copy::copy(&item, &items[i]);
        if (FAILED(hr)) return hr;
        snapshot->items.push_back(item);  // T is a plain struct: cannot throw after reserve
      }
      return CreateOver(std::move(snapshot), 0, out);
    });
  }

  // Copies up to celt items into rgelt (treated as uninitialised) and
  // advances. S_OK when celt were fetched, S_FALSE when fewer (the rest of
  // rgelt untouched). pceltFetched may be null only when celt is 1. On a
  // copy failure the items fetched by this call are freed, the cursor stays.
  STDMETHOD(Next)(ULONG celt, T* rgelt, ULONG* pceltFetched) override {
    if (pceltFetched) *pceltFetched = 0;
    if (rgelt == nullptr || (celt > 1 && pceltFetched == nullptr)) return E_POINTER;
    ObjectLock lock(this);
    size_t available = snapshot_->items.size() - pos_;
    ULONG n = celt < available ? celt : static_cast<ULONG>(available);
    for (ULONG i = 0; i < n; ++i) {
      HRESULT hr = Copy::copy(&rgelt[i], &snapshot_->items[pos_ + i]);
      if (FAILED(hr)) {
        for (ULONG j = 0; j < i; ++j) Copy::destroy(&rgelt[j]);
        return hr;
      }
    }
    pos_ += n;
    if (pceltFetched) *pceltFetched = n;
    return n == celt ? S_OK : S_FALSE;
  }
  // Skips celt items: S_OK, or S_FALSE when fewer were left (cursor at end).
  STDMETHOD(Skip)(ULONG celt) override {
    ObjectLock lock(this);
    size_t available = snapshot_->items.size() - pos_;
    if (celt > available) {
      pos_ = snapshot_->items.size();
      return S_FALSE;
    }
    pos_ += celt;
    return S_OK;
  }
  STDMETHOD(Reset)() override {
    ObjectLock lock(this);
    pos_ = 0;
    return S_OK;
  }
  // A new enumerator over the same snapshot, at the same position.
  STDMETHOD(Clone)(Base** ppEnum) override {
    if (ppEnum == nullptr) return E_POINTER;
    *ppEnum = nullptr;
    size_t pos;
    {
      ObjectLock lock(this);
      pos = pos_;
    }
    return CreateOver(snapshot_, pos, ppEnum);
  }

 private:
  struct Items {
    ~Items() {
      for (T& item : items) Copy::destroy(&item);
    }
    std::vector<T> items;
  };

  static HRESULT CreateOver(std::shared_ptr<const Items> snapshot, size_t pos, Base** out) noexcept {
    CComObject<_Enum>* e = nullptr;
    HRESULT hr = CComObject<_Enum>::CreateInstance(&e);
    if (FAILED(hr)) return hr;
    e->snapshot_ = std::move(snapshot);
    e->pos_ = pos;
    return e->QueryInterface(*piid, reinterpret_cast<void**>(out));
  }

  std::shared_ptr<const Items> snapshot_ = std::make_shared<const Items>();
  size_t pos_ = 0;
};

}  // namespace ATL
