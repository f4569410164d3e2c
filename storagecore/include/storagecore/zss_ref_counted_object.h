// CZssRefCountedObject: the base of every object of the container layer
// (byte arrays, tables, entries, streams, storages), with intrusive
// reference counting; CZssPtr holds one reference.
#pragma once

#include <atomic>
#include <new>
#include <utility>

#include "platform/hresult.h"

namespace sorv::storage {

// A reference-counted object. New objects start at 0 and are referenced by
// their creator. When a Release takes the count from 1 to 0 the object
// closes: FinalRelease runs (it may still use the object and take and drop
// references to it without deleting it again), then the object is deleted.
// While it closes TryAddRef fails, so that a cache that holds no reference
// (an entry's open storage) never revives it. AddRef, Release and TryAddRef
// may be called from any thread.
class CZssRefCountedObject {
 public:
  CZssRefCountedObject() noexcept = default;
  virtual ~CZssRefCountedObject();
  CZssRefCountedObject(const CZssRefCountedObject&) = delete;
  CZssRefCountedObject& operator=(const CZssRefCountedObject&) = delete;

  // Return the new count.
  LONG AddRef() noexcept { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  LONG Release() noexcept;
  // Adds a reference unless the count is 0 or the object is closing.
  bool TryAddRef() noexcept;

 protected:
  // Runs once, before deletion, while the object is still whole.
  virtual void FinalRelease() noexcept {}

 private:
  // The count while FinalRelease runs: references taken and dropped then
  // never bring it back to 0, and no live object has this many.
  static constexpr LONG kClosing = LONG{1} << 30;

  std::atomic<LONG> refs_{0};
};

// An owning pointer to a reference-counted object.
template <class T>
class CZssPtr {
 public:
  CZssPtr() noexcept = default;
  CZssPtr(T* object) noexcept : p_(object) {  // NOLINT: implicit, as CComPtr
    if (p_) p_->AddRef();
  }
  CZssPtr(const CZssPtr& other) noexcept : CZssPtr(other.p_) {}
  CZssPtr(CZssPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  template <class U>
  CZssPtr(const CZssPtr<U>& other) noexcept : CZssPtr(other.get()) {}
  ~CZssPtr() { reset(); }
  CZssPtr& operator=(const CZssPtr& other) noexcept {
    CZssPtr(other).swap(*this);
    return *this;
  }
  CZssPtr& operator=(CZssPtr&& other) noexcept {
    CZssPtr(std::move(other)).swap(*this);
    return *this;
  }
  CZssPtr& operator=(T* object) noexcept {
    CZssPtr(object).swap(*this);
    return *this;
  }
  void reset() noexcept {
    if (T* old = std::exchange(p_, nullptr)) old->Release();
  }
  void swap(CZssPtr& other) noexcept { std::swap(p_, other.p_); }
  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// A new object with one reference, or null when memory runs out.
template <class T, class... Args>
CZssPtr<T> NewObject(Args&&... args) {
  return CZssPtr<T>(new (std::nothrow) T(std::forward<Args>(args)...));
}

}  // namespace sorv::storage
