// The collections of the legacy object model: an owned array of items with
// 1-based indices in insertion order (appending sets the item's index to the
// new count; items are never removed), Item / Parent / Count / _NewEnum, and
// the snapshot enumerator every collection hands out.
#pragma once

#include <vector>

#include "model/uri_base.h"

namespace sorv::legacy {

// An enumerator over the items 1..count that item(i) gives (a
// ComPtr<IUnknown>, null when the item cannot be had), each queried for IDispatch and kept as VT_DISPATCH (an
// item that cannot be had as a null VT_DISPATCH). E_OUTOFMEMORY when the
// enumerator cannot be made.
template <class ItemAt>
HRESULT MakeSnapshotEnum(LONG count, ItemAt item, IUnknown** out) noexcept {
  *out = nullptr;
  return ATL::ComGuard([&]() -> HRESULT {
    std::vector<Variant> values(count > 0 ? static_cast<size_t>(count) : 0);
    for (LONG i = 1; i <= count; ++i) {
      Variant& v = values[static_cast<size_t>(i - 1)];
      v.vt = VT_DISPATCH;
      v.pdispVal = nullptr;
      const ComPtr<IUnknown> unknown = item(i);
      if (unknown) unknown->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&v.pdispVal));
    }
    ComPtr<IEnumVARIANT> e;
    if (FAILED(ATL::CComEnumVariant::Create(values, &e)) || !e) return E_OUTOFMEMORY;
    return e->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(out));
  });
}

// The item array of a collection: owned items (deleted with the array) in
// insertion order. Item needs SetIndex(LONG). Not locked: the owning
// collection locks around every call.
template <class Item>
class CURIItemArray {
 public:
  CURIItemArray() = default;
  CURIItemArray(const CURIItemArray&) = delete;
  CURIItemArray& operator=(const CURIItemArray&) = delete;
  ~CURIItemArray() { Clear(); }

  // Appends item (taking it over) and sets its index to the new count.
  void Append(Item* item) {
    items_.reserve(items_.size() + 1);
    items_.push_back(item);
    item->SetIndex(static_cast<LONG>(items_.size()));
  }
  LONG Count() const noexcept { return static_cast<LONG>(items_.size()); }
  // The item at the 1-based index, or null out of range.
  Item* At(LONG index) const noexcept {
    return index >= 1 && index <= Count() ? items_[static_cast<size_t>(index - 1)] : nullptr;
  }
  // Deletes every item.
  void Clear() noexcept {
    for (Item* item : items_) delete item;
    items_.clear();
  }

 private:
  std::vector<Item*> items_;
};

// A collection whose interface is Interface (Item(0), Parent(1), Count(2),
// _NewEnum(-4)), holding items of class Item (answering ItemInterface) and
// answering the parent's ParentInterface for Parent. The collection's own
// lock guards its array; items are appended by the format while it loads
// and read by any thread.
template <class Interface, class Item, class ItemInterface, class ParentInterface>
class ATL_NO_VTABLE CURICollection : public CComObjectRootEx<CComMultiThreadModel>,
                                     public CURIChild,
                                     public LegacyDispatch<Interface>,
                                     public URI_ISupportErrorInfoImpl<Interface> {
 public:
  explicit CURICollection(IUnknown* parent) noexcept : CURIChild(parent) {}

  // Appends item (taken over); its index becomes the new count.
  void Append(Item* item) {
    ObjectLock lock(this);
    items_.Append(item);
  }
  LONG Count() {
    ObjectLock lock(this);
    return items_.Count();
  }
  // The item at the 1-based index, or null. Items are never removed, so the
  // pointer stays valid while the recording lives.
  Item* At(LONG index) {
    ObjectLock lock(this);
    return items_.At(index);
  }

  // Index <= 0 or > Count: S_OK with null.
  STDMETHOD(get_Item)(LONG Index, ItemInterface** pVal) override {
    if (pVal == nullptr) return E_POINTER;
    *pVal = nullptr;
    return HandOut(At(Index), pVal);
  }
  STDMETHOD(get_Parent)(ParentInterface** pVal) override {
    if (pVal == nullptr) return E_POINTER;
    return HandOut(ParentUnknown(), pVal);
  }
  STDMETHOD(get_Count)(LONG* pVal) override {
    if (pVal == nullptr) return E_POINTER;
    *pVal = Count();
    return S_OK;
  }
  STDMETHOD(get__NewEnum)(IUnknown** pVal) override {
    if (pVal == nullptr) return E_POINTER;
    return MakeSnapshotEnum(
        Count(),
        [&](LONG i) {
          ComPtr<IUnknown> item;
          HandOut(At(i), &item);
          return item;
        },
        pVal);
  }

 protected:
  CURIItemArray<Item> items_;
};

}  // namespace sorv::legacy
