// A snapshot enumerator of VARIANTs (the object behind a collection's
// _NewEnum): the values are copied when it is made, so later changes to the
// collection do not show. Clones share the snapshot and start at the
// clone's cursor. Each enumerator guards its cursor with its own lock; the
// snapshot itself is never changed, so clones may be used on other threads.
#pragma once

#include <memory>
#include <vector>

#include "platform/atl/object.h"
#include "platform/atl/variant.h"

namespace ATL {

class ATL_NO_VTABLE CComEnumVariant : public CComObjectRootEx<CComMultiThreadModel>, public IEnumVARIANT {
 public:
  typedef std::vector<Variant> Snapshot;

  BEGIN_COM_MAP(CComEnumVariant)
  COM_INTERFACE_ENTRY(IEnumVARIANT)
  END_COM_MAP()

  // A new enumerator over copies of values[0..count). E_POINTER for null
  // out or (with count > 0) values; the copy's failure otherwise.
  static HRESULT Create(const VARIANT* values, size_t count, IEnumVARIANT** out) noexcept {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (values == nullptr && count > 0) return E_POINTER;
    return ComGuard([&]() -> HRESULT {
      auto snapshot = std::make_shared<Snapshot>();
      snapshot->reserve(count);
      for (size_t i = 0; i < count; ++i) snapshot->emplace_back(values[i]);
      return Create(std::move(snapshot), 0, out);
    });
  }
  static HRESULT Create(const std::vector<Variant>& values, IEnumVARIANT** out) noexcept {
    return Create(values.data(), values.size(), out);
  }

  // Copies up to celt values into rgVar (treated as uninitialised) and
  // advances. S_OK when celt were fetched, S_FALSE when fewer (the rest of
  // rgVar untouched). pCeltFetched may be null only when celt is 1. On a copy
  // failure the values fetched by this call are cleared, the cursor stays.
  STDMETHOD(Next)(ULONG celt, VARIANT* rgVar, ULONG* pCeltFetched) override {
    if (pCeltFetched) *pCeltFetched = 0;
    if (rgVar == nullptr || (celt > 1 && pCeltFetched == nullptr)) return E_POINTER;
    ObjectLock lock(this);
    size_t available = m_snapshot->size() - m_pos;
    ULONG n = celt < available ? celt : static_cast<ULONG>(available);
    for (ULONG i = 0; i < n; ++i) {
      ::VariantInit(&rgVar[i]);
      HRESULT hr = ::VariantCopy(&rgVar[i], &(*m_snapshot)[m_pos + i]);
      if (FAILED(hr)) {
        for (ULONG j = 0; j < i; ++j) ::VariantClear(&rgVar[j]);
        return hr;
      }
    }
    m_pos += n;
    if (pCeltFetched) *pCeltFetched = n;
    return n == celt ? S_OK : S_FALSE;
  }
  // Skips celt values: S_OK, or S_FALSE when fewer were left (cursor at end).
  STDMETHOD(Skip)(ULONG celt) override {
    ObjectLock lock(this);
    size_t available = m_snapshot->size() - m_pos;
    if (celt > available) {
      m_pos = m_snapshot->size();
      return S_FALSE;
    }
    m_pos += celt;
    return S_OK;
  }
  STDMETHOD(Reset)() override {
    ObjectLock lock(this);
    m_pos = 0;
    return S_OK;
  }
  // A new enumerator over the same snapshot, at the same position.
  STDMETHOD(Clone)(IEnumVARIANT** ppEnum) override {
    if (ppEnum == nullptr) return E_POINTER;
    *ppEnum = nullptr;
    size_t pos;
    {
      ObjectLock lock(this);
      pos = m_pos;
    }
    return Create(m_snapshot, pos, ppEnum);
  }

 private:
  static HRESULT Create(std::shared_ptr<const Snapshot> snapshot, size_t pos, IEnumVARIANT** out) noexcept {
    CComObject<CComEnumVariant>* e = nullptr;
    HRESULT hr = CComObject<CComEnumVariant>::CreateInstance(&e);
    if (FAILED(hr)) return hr;
    e->m_snapshot = std::move(snapshot);
    e->m_pos = pos;
    return e->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(out));
  }

  std::shared_ptr<const Snapshot> m_snapshot = std::make_shared<const Snapshot>();
  size_t m_pos = 0;
};

}  // namespace ATL
