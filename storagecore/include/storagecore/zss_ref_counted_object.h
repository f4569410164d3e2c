// CZssRefCountedObject: the base of every engine object, with intrusive
// reference counting; CZssPtr holds one reference.
#pragma once

#include <atomic>
#include <utility>

#include "platform/hresult.h"

namespace sorv::zss {

// A reference-counted engine object. New objects start at 0 and are
// referenced by their creator. When a Release takes the count from 1 to 0,
// the count is set to 100, FinalRelease runs (it may still use the object
// and take and drop references without deleting it again), then the object
// is deleted. AddRef and Release may be called from any thread.
class CZssRefCountedObject {
 public:
  CZssRefCountedObject() noexcept = default;
  virtual ~CZssRefCountedObject();
  CZssRefCountedObject(const CZssRefCountedObject&) = delete;
  CZssRefCountedObject& operator=(const CZssRefCountedObject&) = delete;

  // Return the new count.
  LONG AddRef() noexcept { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  LONG Release() noexcept;

 protected:
  // Runs once, before deletion, while the object is still whole.
  virtual void FinalRelease() noexcept {}

 private:
  std::atomic<LONG> refs_{0};
};

// An owning pointer to a reference-counted engine object.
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

}  // namespace sorv::zss
