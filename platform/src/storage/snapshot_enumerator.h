// An enumerator over the items a storage or property set held when it was
// asked (the element, property and property set enumerators). Clones share
// the items and start at the clone's position. Thread-safe: the position is
// guarded by the enumerator's own mutex.
//
// Traits names what differs:
//   using Interface, Element, Item;
//   static const IID& Iid();
//   static constexpr HRESULT kBadPointer;            // a null result array
//   static HRESULT Fill(const Item&, Element* out);  // one element
//   static void Free(Element&);                      // what Fill handed out
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/com.h"
#include "platform/guard.h"

namespace platform::storage {

template <class Traits>
class SnapshotEnumerator final : public Traits::Interface {
 public:
  using Interface = typename Traits::Interface;
  using Element = typename Traits::Element;
  using Items = std::shared_ptr<const std::vector<typename Traits::Item>>;

  explicit SnapshotEnumerator(Items items, size_t next = 0) : items_(std::move(items)), next_(next) {}

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != Traits::Iid()) return E_NOINTERFACE;
    *ppv = static_cast<Interface*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

  // S_OK when celt elements were filled, S_FALSE when fewer were left; a
  // failure frees what this call handed out and leaves the position after
  // the elements already passed.
  STDMETHODIMP Next(ULONG celt, Element* rgelt, ULONG* pceltFetched) override {
    if (pceltFetched != nullptr) *pceltFetched = 0;
    if (rgelt == nullptr || (celt > 1 && pceltFetched == nullptr)) return Traits::kBadPointer;
    std::lock_guard<std::mutex> lock(mutex_);
    ULONG fetched = 0;
    while (fetched < celt && next_ < items_->size()) {
      const HRESULT hr = Traits::Fill((*items_)[next_], &rgelt[fetched]);
      if (FAILED(hr)) {
        for (ULONG i = 0; i < fetched; ++i) Traits::Free(rgelt[i]);
        return hr;
      }
      ++fetched;
      ++next_;
    }
    if (pceltFetched != nullptr) *pceltFetched = fetched;
    return fetched == celt ? S_OK : S_FALSE;
  }
  STDMETHODIMP Skip(ULONG celt) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t left = items_->size() - next_;
    next_ += std::min<size_t>(celt, left);
    return celt <= left ? S_OK : S_FALSE;
  }
  STDMETHODIMP Reset() override {
    std::lock_guard<std::mutex> lock(mutex_);
    next_ = 0;
    return S_OK;
  }
  STDMETHODIMP Clone(Interface** ppenum) override {
    if (ppenum == nullptr) return Traits::kBadPointer;
    *ppenum = nullptr;
    return ComGuard([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      *ppenum = new SnapshotEnumerator(items_, next_);
    });
  }

 private:
  std::atomic<ULONG> refs_{1};
  std::mutex mutex_;
  const Items items_;
  size_t next_;  // guarded by mutex_
};

}  // namespace platform::storage
