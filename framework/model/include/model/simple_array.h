// CZelSimpleArray: the framework's growable array with its own lock.
#pragma once

#include <climits>
#include <memory>
#include <new>
#include <utility>

#include "platform/sync.h"
#include "runtime/critical_section_guard.h"
#include "runtime/diagnostics.h"

namespace sorv::model {

// A growable array guarded by its own critical section; every member may be
// called from any thread. Indexes are 0-based and must lie in 0..count-1
// (0..count for InsertAt): a violated bound is asserted (level 2, the
// member's decorated name as text; InsertAt with an empty text) and the
// operation does nothing, so callers check bounds first. Capacity starts at
// 1 and doubles; storage shrinks only in RemoveAll. T must be default
// constructible and move-assignable.
template <class T>
class CZelSimpleArray {
 public:
  CZelSimpleArray() { InitializeCriticalSection(&lock_); }
  // No other thread reaches an array being destroyed: its storage goes
  // without the lock.
  ~CZelSimpleArray() {
    delete[] data_;
    DeleteCriticalSection(&lock_);
  }
  CZelSimpleArray(const CZelSimpleArray&) = delete;
  CZelSimpleArray& operator=(const CZelSimpleArray&) = delete;

  // Appends; false (array unchanged) when memory runs out.
  bool Add(const T& value) {
    runtime::CriticalSectionGuard guard(lock_);
    if (!Grow()) return false;
    data_[size_++] = value;
    return true;
  }
  // Inserts before index (index == count appends); false when the index is
  // out of range or memory runs out.
  bool InsertAt(int index, const T& value) {
    runtime::CriticalSectionGuard guard(lock_);
    if (index < 0 || index > size_) {
      runtime::DiagnosticsAssert(SORV_SOURCE_FILE, __LINE__, "", runtime::kAssertInternal);
      return false;
    }
    if (!Grow()) return false;
    for (int i = size_; i > index; --i) data_[i] = std::move(data_[i - 1]);
    data_[index] = value;
    ++size_;
    return true;
  }
  bool SetAtIndex(int index, const T& value) {
    runtime::CriticalSectionGuard guard(lock_);
    if (!CheckIndex(index, __PRETTY_FUNCTION__)) return false;
    data_[index] = value;
    return true;
  }
  // The element at index; a default T outside the bounds.
  T GetAt(int index) const {
    runtime::CriticalSectionGuard guard(lock_);
    if (!CheckIndex(index, __PRETTY_FUNCTION__)) return T();
    return data_[index];
  }
  // Removes the element at index and closes the gap.
  bool RemoveAt(int index) {
    runtime::CriticalSectionGuard guard(lock_);
    if (!CheckIndex(index, __PRETTY_FUNCTION__)) return false;
    for (int i = index; i + 1 < size_; ++i) data_[i] = std::move(data_[i + 1]);
    data_[--size_] = T();
    return true;
  }
  // The first index holding an equal value, or -1.
  int Find(const T& value) const {
    runtime::CriticalSectionGuard guard(lock_);
    for (int i = 0; i < size_; ++i)
      if (data_[i] == value) return i;
    return -1;
  }
  // Destroys every element and frees the storage.
  void RemoveAll() {
    runtime::CriticalSectionGuard guard(lock_);
    delete[] data_;
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
  }
  // Hands the storage (its first *count elements are the array's) to the
  // caller under one taking of the lock and leaves the array empty.
  std::unique_ptr<T[]> TakeAll(int* count) {
    runtime::CriticalSectionGuard guard(lock_);
    std::unique_ptr<T[]> data(data_);
    *count = size_;
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
    return data;
  }
  // TakeAll without the lock: for an owner that no other thread reaches any
  // more (its final release).
  std::unique_ptr<T[]> TakeAllUnlocked(int* count) {
    std::unique_ptr<T[]> data(data_);
    *count = size_;
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
    return data;
  }
  int GetSize() const {
    runtime::CriticalSectionGuard guard(lock_);
    return size_;
  }
  // The count and an element (a default T outside the bounds) without the
  // array's lock: for an owner that makes every change under a lock of its
  // own and holds it, or that no other thread reaches any more.
  int SizeUnlocked() const { return size_; }
  T ValueAtUnlocked(int index) const { return index >= 0 && index < size_ ? data_[index] : T(); }
  int GetCapacity() const {
    runtime::CriticalSectionGuard guard(lock_);
    return capacity_;
  }
  // The array's lock, for a caller that runs several operations as one.
  CRITICAL_SECTION& GetLock() const { return lock_; }

 private:
  bool CheckIndex(int index, const char* member) const {
    if (index >= 0 && index < size_) return true;
    runtime::DiagnosticsAssert(SORV_SOURCE_FILE, __LINE__, member, runtime::kAssertInternal);
    return false;
  }
  bool Grow() {
    if (size_ < capacity_) return true;
    if (capacity_ > INT_MAX / 2) return false;  // doubling would overflow
    const int capacity = capacity_ == 0 ? 1 : capacity_ * 2;
    if (capacity <= capacity_) return false;
    T* data = new (std::nothrow) T[capacity]();
    if (data == nullptr) return false;
    for (int i = 0; i < size_; ++i) data[i] = std::move(data_[i]);
    delete[] data_;
    data_ = data;
    capacity_ = capacity;
    return true;
  }

  T* data_ = nullptr;
  int size_ = 0;
  int capacity_ = 0;
  mutable CRITICAL_SECTION lock_;
};

}  // namespace sorv::model
