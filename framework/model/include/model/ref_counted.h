// Reference counting of helper objects that are not COM objects (sample
// readers, save bookkeeping, sample extractors).
#pragma once

#include "platform/sync.h"
#include "runtime/diagnostics.h"

namespace sorv::model {

// The count of an object while its last Release destroys it.
inline constexpr LONG kRefCountDestroying = 999;

// The counting interface of helper objects: Release, AddRef, and a third
// operation that every implementation leaves empty.
class IRefCountedObject {
 public:
  virtual ULONG Release() = 0;
  virtual ULONG AddRef() = 0;
  virtual void Reserved() = 0;

 protected:
  ~IRefCountedObject() = default;
};

// The root of an interface's implementations: an empty hook, the
// FinalRelease hook (empty by default) and the deleting destructor.
template <class Interface>
class CRefCountedObjectRoot : public Interface {
 public:
  void Reserved() override {}
  virtual void Hook() {}
  virtual void FinalRelease() {}
  virtual ~CRefCountedObjectRoot() = default;
};

// Adds the count (0 after construction) with the real AddRef and Release to
// T, which derives from CRefCountedObjectRoot<Interface>. Release at 0 runs
// FinalRelease and deletes the object. Any thread.
template <class T, class Interface = IRefCountedObject>
class CRefCountedObjectImpl : public T {
 public:
  using T::T;
  ~CRefCountedObjectImpl() override {
    if (refCount_ != kRefCountDestroying)
      runtime::DiagnosticsAssert(SORV_SOURCE_FILE, __LINE__, "m_lRefCount == magicNumber", runtime::kAssertInternal);
  }
  ULONG AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refCount_)); }
  ULONG Release() override {
    const LONG result = InterlockedDecrement(&refCount_);
    if (result < 0) runtime::DiagnosticsAssert(SORV_SOURCE_FILE, __LINE__, "lResult >= 0", runtime::kAssertInternal);
    if (result == 0) {
      refCount_ = kRefCountDestroying;
      this->FinalRelease();
      delete this;
    }
    return static_cast<ULONG>(result);
  }

 private:
  LONG refCount_ = 0;
};

// The same counting as a plain base (save bookkeeping). Count 0 after
// construction; the last Release runs FinalRelease and deletes the object.
class CRefCountedObject {
 public:
  CRefCountedObject() = default;
  CRefCountedObject(const CRefCountedObject&) = delete;
  CRefCountedObject& operator=(const CRefCountedObject&) = delete;

  virtual ULONG Release();
  virtual ULONG AddRef();
  virtual void Reserved() {}
  virtual ~CRefCountedObject();
  virtual void FinalRelease() {}

 private:
  LONG refCount_ = 0;
};

// Owning smart pointer of a helper object: taking a pointer adds a
// reference; dropping or replacing it releases the old one.
template <class T>
class CRefCountedPtr {
 public:
  CRefCountedPtr() = default;
  CRefCountedPtr(T* p) : p_(p) {  // NOLINT: implicit like a raw pointer
    if (p_) p_->AddRef();
  }
  CRefCountedPtr(const CRefCountedPtr& other) : CRefCountedPtr(other.p_) {}
  CRefCountedPtr(CRefCountedPtr&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  ~CRefCountedPtr() { Release(); }
  CRefCountedPtr& operator=(T* p) {
    if (p) p->AddRef();
    T* old = p_;
    p_ = p;
    if (old) old->Release();
    return *this;
  }
  CRefCountedPtr& operator=(const CRefCountedPtr& other) { return *this = other.p_; }
  CRefCountedPtr& operator=(CRefCountedPtr&& other) noexcept {
    if (this != &other) {
      T* old = p_;
      p_ = other.p_;
      other.p_ = nullptr;
      if (old) old->Release();
    }
    return *this;
  }
  // Releases the pointer and clears it.
  void Release() {
    T* old = p_;
    p_ = nullptr;
    if (old) old->Release();
  }
  // Takes over a pointer without adding a reference (a new object whose
  // creator reference is handed over).
  void Attach(T* p) {
    Release();
    p_ = p;
  }
  T* Detach() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  operator T*() const { return p_; }  // NOLINT
  bool operator==(const CRefCountedPtr& other) const { return p_ == other.p_; }

 private:
  T* p_ = nullptr;
};

}  // namespace sorv::model
