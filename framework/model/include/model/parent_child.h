// The parent link of every model object and the creatable form of a model
// class, with references that run up the tree.
//
// Each model object keeps a plain pointer to its parent. A client's COM
// reference on an object also holds its parent (and through it the whole
// chain up to the recording): AddRef adds a reference to the parent first,
// Release releases the parent after the object's own count. Parents hold
// their children and collections their items through internal references
// only (InternalAddRef/InternalRelease), which change the object's own count
// and nothing else, so no cycle forms.
#pragma once

#include <type_traits>
#include <utility>

#include "platform/atl.h"
#include "platform/sync.h"
#include "runtime/diagnostics.h"

namespace sorv::model {

// The count of a model object while its last release destroys it.
inline constexpr LONG kModelRefCountDestroying = 999;

namespace detail {
// References on a parent: model objects through their chain operations,
// containers (ParentChildBase) through their own AddRef/Release.
template <class Parent>
void AddRefParent(Parent* parent) {
  if constexpr (requires { parent->ChainAddRef(); })
    parent->ChainAddRef();
  else
    parent->AddRef();
}
template <class Parent>
void ReleaseParent(Parent* parent) {
  if constexpr (requires { parent->ChainRelease(); })
    parent->ChainRelease();
  else
    parent->Release();
}
}  // namespace detail

// The first base of every model class: the pointer to the parent (null for a
// parentless object) and one module lock for the object's life.
template <class Parent>
class ParentChildDef {
 public:
  typedef Parent _ParentClass;

  explicit ParentChildDef(Parent* parent) noexcept : parent_(parent) { ATL::_AtlModuleLock(); }
  virtual ~ParentChildDef() {
    ATL::_AtlModuleUnlock();
    parent_ = nullptr;
  }
  ParentChildDef(const ParentChildDef&) = delete;
  ParentChildDef& operator=(const ParentChildDef&) = delete;

  // Internal references: the object's own count only. The creatable form
  // (ParentChildImpl) gives them their body; InternalRelease at 0 destroys
  // the object.
  virtual ULONG InternalRelease() { return 0; }
  virtual ULONG InternalAddRef() { return 0; }

  // COM references that also hold the parent chain (ParentChildImpl).
  virtual ULONG ChainAddRef() { return 0; }
  virtual ULONG ChainRelease() { return 0; }
  // The object's IUnknown (with a reference), or null for an object that
  // answers no interface.
  virtual IUnknown* ChainGetUnknown() { return nullptr; }

  Parent* GetParent() const noexcept { return parent_; }

 protected:
  Parent* parent_;
};

// The root of the framework's child containers (not COM objects): a count
// (0 after construction) and the one child collection the container owns.
class ParentChildBase {
 public:
  ParentChildBase() = default;
  virtual ~ParentChildBase() = default;
  ParentChildBase(const ParentChildBase&) = delete;
  ParentChildBase& operator=(const ParentChildBase&) = delete;

  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  LONG refCount_ = 0;
};

// The creatable form of a model class Child (which derives from
// ParentChildDef<Parent>): the reference count and IUnknown over the class's
// COM map, with the parent rule above. Create makes one with count 1 (the
// creator's reference, to be handed to an owner's internal reference or
// dropped with InternalRelease) after the class's FinalConstruct succeeded.
template <class Child, class Parent>
class ParentChildImpl final : public Child {
 public:
  template <class... Args>
  explicit ParentChildImpl(Parent* parent, Args&&... args) : Child(parent, std::forward<Args>(args)...) {}

  // A new object with count 1, or null when memory runs out or FinalConstruct
  // fails (the object is then destroyed). Collections are counted once more
  // while FinalConstruct runs.
  template <class... Args>
  static ParentChildImpl* Create(Parent* parent, Args&&... args) noexcept {
    ParentChildImpl* object = nullptr;
    if (FAILED(ATL::ComGuard([&] { object = new ParentChildImpl(parent, std::forward<Args>(args)...); })))
      return nullptr;
    object->refCount_ = 2;
    const HRESULT hr = ATL::ComGuard([&] { return object->FinalConstruct(); });
    object->refCount_ = 1;
    if (FAILED(hr)) {
      object->refCount_ = kModelRefCountDestroying;
      delete object;
      return nullptr;
    }
    return object;
  }

  ULONG InternalAddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refCount_)); }
  ULONG InternalRelease() override {
    const LONG count = InterlockedDecrement(&refCount_);
    if (count == 0) {
      refCount_ = kModelRefCountDestroying;
      this->FinalRelease();
      delete this;
    }
    return static_cast<ULONG>(count);
  }

  STDMETHOD_(ULONG, AddRef)() override { return ChainAddRef(); }
  STDMETHOD_(ULONG, Release)() override { return ChainRelease(); }
  ULONG ChainAddRef() override {
    if (Parent* parent = this->parent_) detail::AddRefParent(parent);
    return InternalAddRef();
  }
  ULONG ChainRelease() override {
    Parent* parent = this->parent_;  // read first: the object may go below
    const ULONG count = InternalRelease();
    if (parent) detail::ReleaseParent(parent);
    return count;
  }

  // The class's COM map; a class without one (a container) answers no
  // interface. It overrides IUnknown's only where the child is a COM
  // object, so it cannot say override.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Winconsistent-missing-override"
#endif
  STDMETHOD(QueryInterface)(REFIID iid, void** ppv) {
    if constexpr (requires(Child& c) { c._InternalQueryInterface(iid, ppv); }) {
      return this->_InternalQueryInterface(iid, ppv);
    } else {
      if (ppv) *ppv = nullptr;
      return E_NOINTERFACE;
    }
  }
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
  IUnknown* ChainGetUnknown() override {
    void* unknown = nullptr;
    return SUCCEEDED(QueryInterface(IID_IUnknown, &unknown)) ? static_cast<IUnknown*>(unknown) : nullptr;
  }

  LONG GetRefCount() const noexcept { return __atomic_load_n(&refCount_, __ATOMIC_SEQ_CST); }

 private:
  ~ParentChildImpl() override = default;
  LONG refCount_ = 0;
};

// The internal references of a model object T (its own count only): the
// object's ParentChildDef part names them unambiguously.
template <class T>
void InternalAddRefOf(T* object) {
  if (object) static_cast<ParentChildDef<typename T::_ParentClass>*>(object)->InternalAddRef();
}
template <class T>
void InternalReleaseOf(T* object) {
  if (object) static_cast<ParentChildDef<typename T::_ParentClass>*>(object)->InternalRelease();
}

// Holds one internal reference on a model object (its own count only, see
// above): a pointer handed out of a lock keeps its object while the holder
// uses it, and the reference is dropped outside that lock. T must be
// complete where the holder is made, copied or destroyed.
template <class T>
class CModelPtr {
 public:
  CModelPtr() = default;
  CModelPtr(T* p) : p_(p) {  // NOLINT: implicit like a raw pointer
    InternalAddRefOf(p_);
  }
  CModelPtr(const CModelPtr& other) : CModelPtr(other.p_) {}
  CModelPtr(CModelPtr&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  ~CModelPtr() { Reset(); }
  CModelPtr& operator=(CModelPtr other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  // Takes over a reference the caller owns (a creator's reference).
  static CModelPtr Adopt(T* p) noexcept {
    CModelPtr result;
    result.p_ = p;
    return result;
  }
  // Drops the reference (which may destroy the object) and clears the
  // pointer.
  void Reset() {
    T* old = p_;
    p_ = nullptr;
    InternalReleaseOf(old);
  }
  // Hands the reference to the caller.
  T* Detach() noexcept {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  operator T*() const noexcept { return p_; }  // NOLINT

 private:
  T* p_ = nullptr;
};

}  // namespace sorv::model
