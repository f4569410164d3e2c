// CZelSimpleArray: the framework's growable array with its own lock.
#pragma once

#include <climits>
#include <new>
#include <utility>

#include "platform/sync.h"
#include "runtime/critical_section_guard.h"
#include "runtime/diagnostics.h"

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
  CZelSimpleArray() { InitializeCriticalSection(&m_cs); }
  ~CZelSimpleArray() {
    RemoveAll();
    DeleteCriticalSection(&m_cs);
  }
  CZelSimpleArray(const CZelSimpleArray&) = delete;
  CZelSimpleArray& operator=(const CZelSimpleArray&) = delete;

  // Appends; false (array unchanged) when memory runs out.
  bool Add(const T& value) {
    CriticalSectionGuard guard(m_cs);
    if (!Grow()) return false;
    m_pData[m_nSize++] = value;
    return true;
  }
  // Inserts before index (index == count appends); false when the index is
  // out of range or memory runs out.
  bool InsertAt(int index, const T& value) {
    CriticalSectionGuard guard(m_cs);
    if (index < 0 || index > m_nSize) {
      DiagnosticsAssert(SORV_SOURCE_FILE, __LINE__, "", kAssertInternal);
      return false;
    }
    if (!Grow()) return false;
    for (int i = m_nSize; i > index; --i) m_pData[i] = std::move(m_pData[i - 1]);
    m_pData[index] = value;
    ++m_nSize;
    return true;
  }
  bool SetAtIndex(int index, const T& value) {
    CriticalSectionGuard guard(m_cs);
    if (!CheckIndex(index, __PRETTY_FUNCTION__)) return false;
    m_pData[index] = value;
    return true;
  }
  // The element at index; a default T outside the bounds.
  T GetAt(int index) const {
    CriticalSectionGuard guard(m_cs);
    if (!CheckIndex(index, __PRETTY_FUNCTION__)) return T();
    return m_pData[index];
  }
  // Removes the element at index and closes the gap.
  bool RemoveAt(int index) {
    CriticalSectionGuard guard(m_cs);
    if (!CheckIndex(index, __PRETTY_FUNCTION__)) return false;
    for (int i = index; i + 1 < m_nSize; ++i) m_pData[i] = std::move(m_pData[i + 1]);
    m_pData[--m_nSize] = T();
    return true;
  }
  // The first index holding an equal value, or -1.
  int Find(const T& value) const {
    CriticalSectionGuard guard(m_cs);
    for (int i = 0; i < m_nSize; ++i)
      if (m_pData[i] == value) return i;
    return -1;
  }
  // Destroys every element and frees the storage.
  void RemoveAll() {
    CriticalSectionGuard guard(m_cs);
    delete[] m_pData;
    m_pData = nullptr;
    m_nSize = 0;
    m_nAllocSize = 0;
  }
  int GetSize() const {
    CriticalSectionGuard guard(m_cs);
    return m_nSize;
  }
  int GetCapacity() const {
    CriticalSectionGuard guard(m_cs);
    return m_nAllocSize;
  }
  // The array's lock, for a caller that runs several operations as one.
  CRITICAL_SECTION& GetLock() const { return m_cs; }

 private:
  bool CheckIndex(int index, const char* member) const {
    if (index >= 0 && index < m_nSize) return true;
    DiagnosticsAssert(SORV_SOURCE_FILE, __LINE__, member, kAssertInternal);
    return false;
  }
  bool Grow() {
    if (m_nSize < m_nAllocSize) return true;
    if (m_nAllocSize > INT_MAX / 2) return false;  // doubling would overflow
    const int capacity = m_nAllocSize == 0 ? 1 : m_nAllocSize * 2;
    if (capacity <= m_nAllocSize) return false;
    T* data = new (std::nothrow) T[capacity]();
    if (data == nullptr) return false;
    for (int i = 0; i < m_nSize; ++i) data[i] = std::move(m_pData[i]);
    delete[] m_pData;
    m_pData = data;
    m_nAllocSize = capacity;
    return true;
  }

  T* m_pData = nullptr;
  int m_nSize = 0;
  int m_nAllocSize = 0;
  mutable CRITICAL_SECTION m_cs;
};
