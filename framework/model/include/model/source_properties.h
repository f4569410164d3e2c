// Named properties of data sources and values: the IProperties collection
// (DataSourceProperties), its IProperty items (DataSourceProperty) and the
// container that links a collection to its owner.
//
// Ownership: the owner holds its container, the container its collection,
// the collection each property, each with one internal reference. A client
// reference on a property or the collection holds the chain up to the owner.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "RecordingInterface.h"
#include "model/object_collection.h"
#include "model/parent_child.h"
#include "model/recording_dispatch.h"
#include "model/shared_text.h"
#include "platform/atl.h"
#include "platform/oleauto.h"
#include "platform/utf.h"

namespace sorv::model {

class DataSourceProperties;

// The parent of one property collection; not a COM object. Its count and
// collection pointer come from ParentChildBase.
class DataSourcePropertiesContainerBase : public ParentChildBase {
 public:
  // Creates the collection (one reference, this container as parent); a
  // failed creation leaves it null. Always S_OK.
  HRESULT FinalConstruct();
  // Releases the collection and clears the pointer.
  void FinalRelease();
  // The collection, without a reference; null when it could not be made.
  DataSourceProperties* GetProperties() const { return properties_; }
  // Drops the owner's reference (an internal one).
  virtual void ReleaseFromOwner() = 0;

 protected:
  DataSourceProperties* properties_ = nullptr;
};

// The container of an owner's properties, created as
// ParentChildImpl<DataSourcePropertiesContainer<Owner>, Owner> with the
// owner as parent: it answers no interface; its AddRef and Release hold the
// owner through the owner's COM references.
template <class Owner>
class DataSourcePropertiesContainer : public DataSourcePropertiesContainerBase, public ParentChildDef<Owner> {
 public:
  explicit DataSourcePropertiesContainer(Owner* owner) : ParentChildDef<Owner>(owner) {}
  void ReleaseFromOwner() override { this->InternalRelease(); }
};

typedef RecordingDispatch<IProperty> DataSourcePropertyDispatch;
typedef RecordingDispatch<IProperties> DataSourcePropertiesDispatch;

// One named property, created as ParentChildImpl<DataSourceProperty,
// DataSourceProperties>. The value is guarded by the object's lock; the name
// is given before the property joins its collection and never changes after
// (lookups read it under the collection's lock).
class ATL_NO_VTABLE DataSourceProperty : public ParentChildDef<DataSourceProperties>,
                                         public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                                         public ISupportErrorInfo,
                                         public DataSourcePropertyDispatch {
 public:
  BEGIN_COM_MAP(DataSourceProperty)
  COM_INTERFACE_ENTRY(IProperty)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  explicit DataSourceProperty(DataSourceProperties* parent);
  ~DataSourceProperty() override;

  // Gives the property its name once (a copy), before it joins a
  // collection; E_OUTOFMEMORY when the copy fails.
  HRESULT SetName(const OLECHAR* name);
  // Copies value into the property under its lock; on failure the value
  // becomes VT_ERROR holding the failure, which is returned.
  HRESULT SetValue(const VARIANT& value);
  // <0, 0, >0 as the property's name (none: empty) sorts below, equal to or
  // above name without regard to case, read in place. The caller holds the
  // lock of the collection the property is in.
  int CompareName(const OLECHAR* name) const;

  // ISupportErrorInfo: S_OK for IProperty only.
  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override;
  // IProperty. Null out pointers: E_POINTER.
  STDMETHOD(get_Name)(BSTR* pVal) override;
  STDMETHOD(get_Value)(VARIANT* pVal) override;
  STDMETHOD(put_Value)(VARIANT newVal) override;
  STDMETHOD(get_Index)(LONG* pVal) override;
  STDMETHOD(Delete)() override;

 private:
  BSTR name_ = nullptr;
  VARIANT value_;
};

// The IProperties collection: sorted by name without regard to case, each
// name at most once. Created as ParentChildImpl<DataSourceProperties,
// DataSourcePropertiesContainerBase>.
class ATL_NO_VTABLE DataSourceProperties
    : public ObjectCollection<DataSourceProperties, DataSourceProperty, IProperty, DataSourcePropertiesContainerBase,
                              true, DataSourcePropertiesDispatch>,
      public ATL::CComObjectRootEx<ATL::CComMultiThreadModel> {
 public:
  BEGIN_COM_MAP(DataSourceProperties)
  COM_INTERFACE_ENTRY(IProperties)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  explicit DataSourceProperties(DataSourcePropertiesContainerBase* parent) : ObjectCollection(parent) {}

  // Sets the named property to a copy of value, inserting a property of that
  // name when none exists (a name equal without regard to case is the same
  // property and keeps the name it was first given). E_OUTOFMEMORY when the
  // property cannot be made or stored; the failure of the value copy.
  HRESULT SetProperty(const OLECHAR* name, const VARIANT& value);
  // The property of that name, inserted with VT_EMPTY when missing; null
  // with the failure when it cannot be made. No reference is added.
  HRESULT FindOrInsert(const OLECHAR* name, DataSourceProperty** property);
  // Inserts property at a 0-based position with an internal reference; false
  // when the array cannot grow or the position is out of range.
  bool InsertAt(int position, DataSourceProperty* property);

  // IProperties (Count, Item, _NewEnum come from ObjectCollection).
  STDMETHOD(get_Names)(SAFEARRAY** pVal) override;
  STDMETHOD(AddProperty)(BSTR Name, IProperty** Result) override;

 protected:
  // The collection's name order, read in place (lookups copy no names).
  int CompareItemToKey(DataSourceProperty* item, const VARIANT& key) override;
};

// The owner's side: creates the container on the first property and sets the
// property in its collection. container is the owner's container pointer
// (holding one reference). E_OUTOFMEMORY when the container or its
// collection cannot be made.
template <class Owner>
HRESULT SetOwnerProperty(Owner* owner, DataSourcePropertiesContainerBase** container, const OLECHAR* name,
                         const VARIANT& value) {
  if (*container == nullptr) {
    auto* created = ParentChildImpl<DataSourcePropertiesContainer<Owner>, Owner>::Create(owner);
    if (created == nullptr) return E_OUTOFMEMORY;
    *container = created;
  }
  DataSourceProperties* properties = (*container)->GetProperties();
  if (properties == nullptr) return E_OUTOFMEMORY;
  return properties->SetProperty(name, value);
}

// Named values kept as plain pairs in one block of memory, in the order
// first set; a name equal without regard to case is the same pair and
// keeps the name it was first given. Reference counted, so that several
// owners (the sources of one channel) start from one list; a list is only
// changed through the Set functions below, which copy it first when it is
// shared (copy on write). Not locked: each holder guards its own pointer.
class PropertyPairs {
 public:
  // One pair: its value is text when isText, else value.
  struct Pair {
    VARIANT value;
    SharedText text;
    uint32_t nameAt;
    uint32_t nameLength;
    bool isText;
  };

  PropertyPairs(const PropertyPairs&) = delete;
  PropertyPairs& operator=(const PropertyPairs&) = delete;

  void AddRef() const noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  // Frees the list (its values cleared) with the last reference.
  void Release() const noexcept;

  std::span<const Pair> Pairs() const noexcept { return {PairsAt(), count_}; }
  std::u16string_view NameOf(const Pair& pair) const noexcept { return {CharsAt() + pair.nameAt, pair.nameLength}; }

  // Sets the named pair of *list to a copy of value (a failed copy leaves
  // VT_ERROR holding the failure, which is returned). *list may be null
  // (a list is made) or shared (this holder's copy is made first, and its
  // reference to the shared one dropped). E_OUTOFMEMORY, *list unchanged,
  // when the list cannot be made or grown.
  static HRESULT Set(PropertyPairs** list, const OLECHAR* name, const VARIANT& value);
  // Sets the named pair to text (kept as it is, no BSTR made). S_OK or
  // E_OUTOFMEMORY as Set.
  static HRESULT SetText(PropertyPairs** list, const OLECHAR* name, const SharedText& text);

 private:
  PropertyPairs(uint32_t capacity, uint32_t charCapacity) noexcept
      : capacity_(capacity), charCapacity_(charCapacity) {}
  ~PropertyPairs() = default;
  // An empty list with room for capacity pairs and charCapacity name
  // characters, one reference; null without memory.
  static PropertyPairs* Create(uint32_t capacity, uint32_t charCapacity) noexcept;
  // The pair of that name in *list, appended with VT_EMPTY when missing,
  // after making *list this holder's own with room for it; null without
  // memory (*list unchanged). A found pair's isText is cleared.
  static Pair* FindOrAppend(PropertyPairs** list, std::u16string_view name) noexcept;
  Pair* PairsAt() const noexcept {
    return reinterpret_cast<Pair*>(const_cast<char*>(reinterpret_cast<const char*>(this)) + kPairsAt);
  }
  char16_t* CharsAt() const noexcept { return reinterpret_cast<char16_t*>(PairsAt() + capacity_); }

  static constexpr size_t kPairsAt = (sizeof(std::atomic<uint32_t>) + 4 * sizeof(uint32_t) + alignof(Pair) - 1) /
                                     alignof(Pair) * alignof(Pair);

  mutable std::atomic<uint32_t> refs_{1};
  uint32_t count_ = 0;
  uint32_t capacity_;
  uint32_t charsUsed_ = 0;
  uint32_t charCapacity_;
};

// An owner's properties kept as plain name/value pairs (PropertyPairs)
// until a client asks for the collection: then the container, the
// collection and a property object per pair are made, and later sets go to
// the collection. What a client sees is what setting each pair in the
// collection at once would have left (a name equal without regard to case
// is the same property and keeps the name it was first given; a value that
// cannot be copied is VT_ERROR holding the failure). Not locked: the
// owner's object lock guards every call.
template <class Owner>
class LazyOwnerProperties {
 public:
  LazyOwnerProperties() = default;
  LazyOwnerProperties(const LazyOwnerProperties&) = delete;
  LazyOwnerProperties& operator=(const LazyOwnerProperties&) = delete;
  ~LazyOwnerProperties() { ClearPending(); }

  // Sets the named property to a copy of value: S_OK, the failure of the
  // value copy, or E_OUTOFMEMORY.
  HRESULT Set(Owner* owner, const OLECHAR* name, const VARIANT& value) {
    if (container_) return SetOwnerProperty(owner, &container_, name, value);
    return PropertyPairs::Set(&pending_, name, value);
  }
  // Sets the named property to a VT_BSTR of text; the pairs keep text itself
  // and the BSTR is made only when a client asks for the collection. S_OK
  // or E_OUTOFMEMORY.
  HRESULT SetText(Owner* owner, const OLECHAR* name, const SharedText& text) {
    if (container_) {
      ATL::Variant value;
      if (FAILED(TextValue(text, &value))) return E_OUTOFMEMORY;
      return SetOwnerProperty(owner, &container_, name, value);
    }
    return PropertyPairs::SetText(&pending_, name, text);
  }
  // Sets every pair of pairs, in order: when nothing was set yet, by
  // holding pairs itself (a reference, no copy). S_OK when any set went
  // in; *first is the first failure (the sets after it are still made),
  // else S_OK.
  HRESULT SetAll(Owner* owner, const PropertyPairs& pairs, HRESULT* first) {
    *first = S_OK;
    if (&pairs == pending_) return S_OK;
    if (container_ == nullptr && pending_ == nullptr) {
      pairs.AddRef();
      pending_ = const_cast<PropertyPairs*>(&pairs);
      return S_OK;
    }
    bool set = false;
    for (const PropertyPairs::Pair& pair : pairs.Pairs()) {
      const std::u16string name(pairs.NameOf(pair));
      const HRESULT hr = pair.isText ? SetText(owner, name.c_str(), pair.text) : Set(owner, name.c_str(), pair.value);
      set = set || SUCCEEDED(hr);
      if (FAILED(hr) && SUCCEEDED(*first)) *first = hr;
    }
    return set ? S_OK : *first;
  }
  // The collection (no reference), made from the pairs on the first call;
  // null with S_OK when no property was ever set. E_OUTOFMEMORY (null) when
  // the collection cannot be made; the pairs then stay for a later call. A
  // pair that cannot be stored is left out, as a failed set would have been.
  HRESULT Get(Owner* owner, DataSourceProperties** properties) {
    *properties = nullptr;
    if (container_ == nullptr) {
      if (pending_ == nullptr || pending_->Pairs().empty()) return S_OK;
      for (const PropertyPairs::Pair& pending : pending_->Pairs()) {
        const std::u16string name(pending_->NameOf(pending));
        if (!pending.isText) {
          SetOwnerProperty(owner, &container_, name.c_str(), pending.value);
          continue;
        }
        // A text that cannot be copied is VT_ERROR, as a failed value copy.
        ATL::Variant value;
        if (FAILED(TextValue(pending.text, &value))) {
          V_VT(&value) = VT_ERROR;
          V_ERROR(&value) = E_OUTOFMEMORY;
        }
        SetOwnerProperty(owner, &container_, name.c_str(), value);
      }
      if (container_ == nullptr) return E_OUTOFMEMORY;
      ClearPending();
    }
    *properties = container_->GetProperties();
    return *properties ? S_OK : E_OUTOFMEMORY;
  }
  // Whether neither pairs nor a collection are held.
  bool Empty() const { return container_ == nullptr && pending_ == nullptr; }
  // Hands the container (null when never made) to the caller and drops the
  // pairs.
  DataSourcePropertiesContainerBase* Detach() {
    ClearPending();
    DataSourcePropertiesContainerBase* container = container_;
    container_ = nullptr;
    return container;
  }

 private:
  static HRESULT TextValue(const SharedText& text, VARIANT* value) {
    V_VT(value) = VT_BSTR;
    V_BSTR(value) = nullptr;
    const HRESULT hr = CopySharedText(text, &V_BSTR(value));
    if (FAILED(hr)) V_VT(value) = VT_EMPTY;
    return hr;
  }
  void ClearPending() {
    if (pending_) pending_->Release();
    pending_ = nullptr;
  }

  DataSourcePropertiesContainerBase* container_ = nullptr;  // one reference
  PropertyPairs* pending_ = nullptr;                        // one reference; may be shared
};

}  // namespace sorv::model
