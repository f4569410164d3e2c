// Named properties of data sources and values: the IProperties collection
// (DataSourceProperties), its IProperty items (DataSourceProperty) and the
// container that links a collection to its owner.
//
// Ownership: the owner holds its container, the container its collection,
// the collection each property, each with one internal reference. A client
// reference on a property or the collection holds the chain up to the owner.
#pragma once

#include <new>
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

// An owner's properties kept as plain name/value pairs until a client asks
// for the collection: then the container, the collection and a property
// object per pair are made, and later sets go to the collection. What a
// client sees is what setting each pair in the collection at once would
// have left (a name equal without regard to case is the same property and
// keeps the name it was first given; a value that cannot be copied is
// VT_ERROR holding the failure). Not locked: the owner's object lock guards
// every call.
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
    Pending* pending = FindOrAppend(name);
    if (pending == nullptr) return E_OUTOFMEMORY;
    pending->text.reset();  // a text set before gives way
    return CopyValue(&pending->value, value);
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
    Pending* pending = FindOrAppend(name);
    if (pending == nullptr) return E_OUTOFMEMORY;
    VariantClear(&pending->value);
    pending->text = text;
    pending->isText = true;
    return S_OK;
  }
  // The collection (no reference), made from the pairs on the first call;
  // null with S_OK when no property was ever set. E_OUTOFMEMORY (null) when
  // the collection cannot be made; the pairs then stay for a later call. A
  // pair that cannot be stored is left out, as a failed set would have been.
  HRESULT Get(Owner* owner, DataSourceProperties** properties) {
    *properties = nullptr;
    if (container_ == nullptr) {
      if (pending_.empty()) return S_OK;
      for (const Pending& pending : pending_) {
        const std::u16string name(NameOf(pending));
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
  // Hands the container (null when never made) to the caller and drops the
  // pairs.
  DataSourcePropertiesContainerBase* Detach() {
    ClearPending();
    DataSourcePropertiesContainerBase* container = container_;
    container_ = nullptr;
    return container;
  }

 private:
  static constexpr size_t kTypicalCount = 4;
  // A pair: its name is names_[nameAt, nameAt + nameLength); its value is
  // text when isText, else value.
  struct Pending {
    size_t nameAt;
    size_t nameLength;
    VARIANT value;
    SharedText text;
    bool isText = false;
  };
  // The pair of that name (a name equal without regard to case), appended
  // with VT_EMPTY when missing; null when it cannot be stored. A found
  // pair's isText is cleared.
  Pending* FindOrAppend(const OLECHAR* name) {
    const std::u16string_view key(name ? name : u"");
    for (Pending& pending : pending_)
      if (platform::CompareIgnoreCase(NameOf(pending), key) == 0) {
        pending.isText = false;
        return &pending;
      }
    try {
      // Room for the few properties an owner has, in one allocation each.
      if (pending_.empty()) {
        pending_.reserve(kTypicalCount);
        names_.reserve(kTypicalCount * 16);
      }
      pending_.push_back(Pending{names_.size(), key.size(), VARIANT{}, nullptr, false});
      names_.append(key);
    } catch (const std::bad_alloc&) {
      if (pending_.size() > 0 && names_.size() < pending_.back().nameAt + pending_.back().nameLength)
        pending_.pop_back();
      return nullptr;
    }
    VariantInit(&pending_.back().value);
    return &pending_.back();
  }
  static HRESULT TextValue(const SharedText& text, VARIANT* value) {
    V_VT(value) = VT_BSTR;
    V_BSTR(value) = nullptr;
    const HRESULT hr = CopySharedText(text, &V_BSTR(value));
    if (FAILED(hr)) V_VT(value) = VT_EMPTY;
    return hr;
  }
  std::u16string_view NameOf(const Pending& pending) const {
    return std::u16string_view(names_).substr(pending.nameAt, pending.nameLength);
  }
  // As DataSourceProperty::SetValue: a failed copy leaves VT_ERROR.
  static HRESULT CopyValue(VARIANT* to, const VARIANT& value) {
    const HRESULT hr = VariantCopy(to, &value);
    if (FAILED(hr)) {
      VariantClear(to);
      V_VT(to) = VT_ERROR;
      V_ERROR(to) = hr;
    }
    return hr;
  }
  void ClearPending() {
    for (Pending& pending : pending_) VariantClear(&pending.value);
    pending_.clear();
    names_.clear();
  }

  DataSourcePropertiesContainerBase* container_ = nullptr;  // one reference
  std::vector<Pending> pending_;
  std::u16string names_;  // the pairs' names, one after another
};

}  // namespace sorv::model
