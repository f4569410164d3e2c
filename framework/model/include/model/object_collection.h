// 1-based automation collections of model objects and their snapshot
// enumerators.
//
// Lock order: a collection's lock, then the lock of its item array.
#pragma once

#include <cstdio>
#include <limits>
#include <memory>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "model/parent_child.h"
#include "model/simple_array.h"
#include "platform/atl.h"
#include "platform/oleauto.h"
#include "platform/utf.h"
#include "runtime/critical_section_guard.h"
#include "runtime/diagnostics.h"

namespace sorv::model {

// The abstract base of every collection: its lock and the internal item
// access.
class ObjectCollectionBase {
 public:
  ObjectCollectionBase() { InitializeCriticalSection(&collectionLock_); }
  virtual ~ObjectCollectionBase() { DeleteCriticalSection(&collectionLock_); }
  ObjectCollectionBase(const ObjectCollectionBase&) = delete;
  ObjectCollectionBase& operator=(const ObjectCollectionBase&) = delete;

  // The item at a 1-based number as its IUnknown (with a reference); out of
  // range: null and S_OK.
  virtual HRESULT GetItem(long number, IUnknown** item) = 0;
  virtual long GetCount() = 0;

  CRITICAL_SECTION& GetCollectionLock() { return collectionLock_; }

 protected:
  CRITICAL_SECTION collectionLock_;
};

// The snapshot enumerator of a collection: VT_DISPATCH copies of the items
// in collection order taken when it is made, independent of later changes to
// the collection. Clones share the snapshot and start at the cursor of the
// enumerator they come from. Any thread. The platform's snapshot enumerator
// is exactly that.
template <class Item>
using CObjectCollectionEnumVariantImpl = ATL::CComEnumVariant;

// The item store of a collection of Item (a model class) whose parent is
// Parent. The collection holds one internal reference on each item.
// Sorted = true keeps ascending key order (names compared without regard to
// case) and bisects lookups; Sorted = false keeps the order of addition and
// compares names with regard to case.
template <class Item, class Parent, bool Sorted>
class ObjectCollectionDef : public ParentChildDef<Parent>, public ObjectCollectionBase {
 public:
  explicit ObjectCollectionDef(Parent* parent) : ParentChildDef<Parent>(parent) {}
  // As RemoveAll, without the locks: no other thread reaches a collection
  // being destroyed.
  ~ObjectCollectionDef() override {
    int count = 0;
    const std::unique_ptr<Item*[]> items = items_.TakeAllUnlocked(&count);
    for (int i = 0; i < count; ++i)
      if (items[i]) ItemRelease(items[i]);
  }

  // Adds an internal reference and stores the item: sorted collections at
  // FindIndex's position for the item's key (before equal keys), the others
  // at the end. False when the item cannot be placed or stored.
  bool Add(Item* item) {
    if (item == nullptr) return false;
    runtime::CriticalSectionGuard guard(collectionLock_);
    int position = items_.GetSize();
    if constexpr (Sorted) {
      VARIANT key;
      VariantInit(&key);
      if (FAILED(GetItemKey(item, &key))) return false;
      bool found = false;
      position = FindIndex(key, &found, true);
      VariantClear(&key);
      if (position < 0) return false;
    }
    ItemAddRef(item);
    if (!items_.InsertAt(position, item)) {
      ItemRelease(item);
      return false;
    }
    return true;
  }

  // Takes the item out and drops the collection's reference. An item that is
  // not there is reported and false returned.
  bool Remove(Item* item) {
    runtime::CriticalSectionGuard guard(collectionLock_);
    const int index = items_.Find(item);
    if (index < 0) {
      runtime::DiagnosticsAssert(SORV_SOURCE_FILE, __LINE__, __PRETTY_FUNCTION__, runtime::kAssertInternal);
      char text[500];
      snprintf(text, sizeof text,
               "ObjectCollectionDef.Remove called for already removed item! Item type: %s. Parent type: %s",
               item ? typeid(*item).name() : "(null)",
               this->parent_ ? typeid(*this->parent_).name() : typeid(Parent).name());
      runtime::DiagnosticsLog("SharedTemplates.h", text, runtime::kLogError);
      return false;
    }
    items_.RemoveAt(index);
    guard.Unlock();
    ItemRelease(item);
    return true;
  }

  // Releases every item and frees the storage. The items are released
  // outside the collection's lock: an item's release takes its own lock,
  // and code holding an item's lock may read the collection (a recorder
  // building its channels looks up its siblings).
  void RemoveAll() {
    int count = 0;
    std::unique_ptr<Item*[]> items;
    {
      runtime::CriticalSectionGuard guard(collectionLock_);
      items = items_.TakeAll(&count);
    }
    for (int i = 0; i < count; ++i)
      if (items[i]) ItemRelease(items[i]);
  }

  // The 0-based position of a key, or -1. A number (VT_I2, VT_I4, VT_I1 to
  // VT_UI8, VT_INT, VT_UINT) names the item number value (1-based; 64-bit
  // numbers by their low 32 bits): found is true and the position is
  // value - 1 when that item exists; otherwise -1. A name (VT_BSTR; never
  // in a collection not keyed by name) or another key (time) is compared
  // with the items: with sortedSearch the position of the first item not
  // less than the key (found when equal; Count when all are less), bisecting
  // first when there are seven or more items; without it the first equal
  // item, else Count.
  int FindIndex(const VARIANT& key, bool* found, bool sortedSearch) {
    runtime::CriticalSectionGuard guard(collectionLock_);
    // The array's lock once for the whole search: each read below only nests.
    runtime::CriticalSectionGuard itemsGuard(items_.GetLock());
    *found = false;
    const int count = items_.GetSize();
    LONG number = 0;
    if (KeyNumber(key, &number)) {
      const LONG position = number - 1;
      if (position < 0 || position >= count) return -1;
      *found = true;
      return static_cast<int>(position);
    }
    if (V_VT(&key) == VT_BSTR && !IsKeyedByName()) return -1;
    if (count == 0) return 0;
    int result;
    if (sortedSearch) {
      int lo = 0, hi = count - 1;
      if (hi >= 6) {
        int mid = hi / 2;
        while (hi - lo > 5) {
          if (CompareItemToKey(items_.GetAt(mid), key) < 0)
            lo = mid;
          else
            hi = mid;
          mid = (lo + hi) / 2;
        }
      }
      result = hi + 1;
      for (int i = lo; i <= hi; ++i) {
        const int c = CompareItemToKey(items_.GetAt(i), key);
        if (c >= 0) {
          *found = c == 0;
          result = i;
          break;
        }
      }
    } else {
      result = count;
      for (int i = 0; i < count; ++i)
        if (CompareItemToKey(items_.GetAt(i), key) == 0) {
          *found = true;
          result = i;
          break;
        }
    }
    return result < 0 || result > count ? -1 : result;
  }

  // The item at a 1-based number without a reference; null outside 1..Count.
  Item* GetAtNumber(long number) {
    runtime::CriticalSectionGuard guard(collectionLock_);
    return AtNumberLocked(number);
  }
  // GetAtNumber with the collection's lock already held (every change of
  // items_ is made under it, so the array's own lock is not taken).
  Item* AtNumberLocked(long number) {
    if (number < 1 || number > std::numeric_limits<int>::max()) return nullptr;
    return items_.ValueAtUnlocked(static_cast<int>(number - 1));
  }

  HRESULT GetItem(long number, IUnknown** item) override {
    if (item == nullptr) return E_POINTER;
    *item = nullptr;
    runtime::CriticalSectionGuard guard(collectionLock_);
    Item* found = AtNumberLocked(number);
    if (found) *item = found->ChainGetUnknown();
    return S_OK;
  }
  // Every change of items_ is made under collectionLock_, so under it the
  // array's own lock is not taken again.
  long GetCount() override {
    runtime::CriticalSectionGuard guard(collectionLock_);
    return items_.SizeUnlocked();
  }

 protected:
  // The collection's internal references on an item (its model-object
  // count only).
  static void ItemAddRef(Item* item) { static_cast<ParentChildDef<typename Item::_ParentClass>*>(item)->InternalAddRef(); }
  static void ItemRelease(Item* item) { static_cast<ParentChildDef<typename Item::_ParentClass>*>(item)->InternalRelease(); }

  // Whether a VT_BSTR key is a name (false for marks, segments and sweeps).
  virtual bool IsKeyedByName() const { return true; }
  // The key of an item for sorted insertion: its name by default.
  virtual HRESULT GetItemKey(Item* item, VARIANT* key) {
    BSTR name = nullptr;
    HRESULT hr = ItemName(item, &name);
    if (FAILED(hr)) return hr;
    V_VT(key) = VT_BSTR;
    V_BSTR(key) = name;
    return S_OK;
  }
  // <0, 0, >0 as the item's key is below, equal to or above key. By default
  // names: without regard to case in sorted collections, with it otherwise.
  virtual int CompareItemToKey(Item* item, const VARIANT& key) {
    if (V_VT(&key) != VT_BSTR) return -1;
    BSTR name = nullptr;
    ItemName(item, &name);
    const int c = CompareNames(name, V_BSTR(&key));
    SysFreeString(name);
    return c;
  }

  // Names of the collection's kind: ordinal, case-insensitive when sorted.
  static int CompareNames(const OLECHAR* a, const OLECHAR* b) {
    std::u16string_view va(a ? a : u""), vb(b ? b : u"");
    if constexpr (Sorted)
      return platform::CompareIgnoreCase(va, vb);
    else
      return va.compare(vb);
  }
  // The item's name through its own get_Name; S_FALSE and null for items
  // without names.
  static HRESULT ItemName(Item* item, BSTR* name) {
    *name = nullptr;
    if constexpr (requires { item->get_Name(name); })
      return item->get_Name(name);
    else
      return S_FALSE;
  }
  // Whether key is a number, and its value (64-bit numbers by their low 32
  // bits).
  static bool KeyNumber(const VARIANT& key, LONG* number) {
    switch (V_VT(&key)) {
      case VT_I8:
        *number = static_cast<LONG>(static_cast<ULONG>(V_I8(&key)));
        return true;
      case VT_UI8:
        *number = static_cast<LONG>(static_cast<ULONG>(V_UI8(&key)));
        return true;
      case VT_I2:
      case VT_I4:
      case VT_I1:
      case VT_UI1:
      case VT_UI2:
      case VT_UI4:
      case VT_INT:
      case VT_UINT: {
        VARIANT converted;
        VariantInit(&converted);
        if (FAILED(VariantChangeType(&converted, &key, 0, VT_I4))) {
          // An unsigned value above the 32-bit signed range: its bits.
          *number = V_VT(&key) == VT_UI4 ? static_cast<LONG>(V_UI4(&key)) : 0;
          return true;
        }
        *number = V_I4(&converted);
        return true;
      }
      default:
        return false;
    }
  }

  CZelSimpleArray<Item*> items_;
};

// The automation face of a collection: Count, Item and _NewEnum of the
// collection interface CollectionInterface (a dual interface implementation,
// for example IDispatchImpl<IProperties, ...>), whose items are
// ItemInterface. Every method holds the collection's lock.
template <class Derived, class Item, class ItemInterface, class Parent, bool Sorted, class CollectionInterface>
class ATL_NO_VTABLE ObjectCollection : public ObjectCollectionDef<Item, Parent, Sorted>, public CollectionInterface {
 public:
  typedef CObjectCollectionEnumVariantImpl<Item> EnumImpl;

  explicit ObjectCollection(Parent* parent) : ObjectCollectionDef<Item, Parent, Sorted>(parent) {}

  // The item at a 1-based number, through get_Item with a VT_I4 index.
  virtual HRESULT GetItemByIndex(long number, ItemInterface** item) {
    VARIANT index;
    V_VT(&index) = VT_I4;
    V_I4(&index) = static_cast<LONG>(number);
    return get_Item(index, item);
  }

  STDMETHOD(get_Count)(LONG* pVal) override {
    if (pVal == nullptr) return E_POINTER;
    *pVal = static_cast<LONG>(this->GetCount());
    return S_OK;
  }

  // A name (VT_BSTR) is compared with each item's name in collection order
  // (first match); any other index is a 1-based number: 64-bit numbers by
  // their low 32 bits, other types converted to VT_I4 (a failed conversion
  // gives 0). An index passed by reference is dereferenced first. No item:
  // null and S_OK; a found item: the result of asking it for ItemInterface.
  STDMETHOD(get_Item)(VARIANT IndexOrName, ItemInterface** pVal) override {
    if (pVal == nullptr) return E_POINTER;
    *pVal = nullptr;
    // A plain 32-bit number, what a client walking the list passes, needs
    // neither a copy nor a conversion.
    if (V_VT(&IndexOrName) == VT_I4) {
      runtime::CriticalSectionGuard guard(this->collectionLock_);
      Item* found = this->AtNumberLocked(V_I4(&IndexOrName));
      return found ? static_cast<ItemInterface*>(found)->QueryInterface(PLATFORM_UUIDOF(ItemInterface),
                                                                        reinterpret_cast<void**>(pVal))
                   : S_OK;
    }
    VARIANT index;
    VariantInit(&index);
    if (FAILED(VariantCopyInd(&index, &IndexOrName))) return S_OK;
    HRESULT hr = S_OK;
    runtime::CriticalSectionGuard guard(this->collectionLock_);
    Item* found = nullptr;
    if (V_VT(&index) == VT_BSTR) {
      found = FindByName(V_BSTR(&index));
    } else {
      LONG number = 0;
      if (V_VT(&index) == VT_I8)
        number = static_cast<LONG>(static_cast<ULONG>(V_I8(&index)));
      else if (V_VT(&index) == VT_UI8)
        number = static_cast<LONG>(static_cast<ULONG>(V_UI8(&index)));
      else {
        VARIANT converted;
        VariantInit(&converted);
        if (SUCCEEDED(VariantChangeType(&converted, &index, 0, VT_I4))) number = V_I4(&converted);
      }
      found = this->AtNumberLocked(number);
    }
    if (found) hr = static_cast<ItemInterface*>(found)->QueryInterface(PLATFORM_UUIDOF(ItemInterface), reinterpret_cast<void**>(pVal));
    guard.Unlock();
    VariantClear(&index);
    return hr;
  }

  STDMETHOD(get__NewEnum)(IUnknown** pVal) override {
    if (pVal == nullptr) return E_POINTER;
    *pVal = nullptr;
    return ATL::ComGuard([&] {
      std::vector<ATL::Variant> items;
      {
        runtime::CriticalSectionGuard guard(this->collectionLock_);
        items.resize(static_cast<size_t>(this->items_.GetSize()));
        for (size_t i = 0; i < items.size(); ++i) {
          IDispatch* dispatch = nullptr;
          if (SUCCEEDED(static_cast<ItemInterface*>(this->items_.GetAt(static_cast<int>(i)))
                            ->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)))) {
            items[i].vt = VT_DISPATCH;
            items[i].pdispVal = dispatch;  // the reference goes with the variant
          }
        }
      }
      return EnumImpl::Create(items, reinterpret_cast<IEnumVARIANT**>(pVal));
    });
  }

 protected:
  // The first item whose name equals name (by the collection's comparison);
  // collections of unnamed items never match a non-empty name.
  Item* FindByName(const OLECHAR* name) {
    const int count = this->items_.GetSize();
    for (int i = 0; i < count; ++i) {
      Item* item = this->items_.GetAt(i);
      BSTR itemName = nullptr;
      if (this->ItemName(item, &itemName) != S_OK) {
        SysFreeString(itemName);
        if (name == nullptr || *name == 0) return item;
        continue;
      }
      const bool equal = this->CompareNames(itemName, name) == 0;
      SysFreeString(itemName);
      if (equal) return item;
    }
    return nullptr;
  }
};

}  // namespace sorv::model
