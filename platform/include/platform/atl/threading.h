// Locks and thread models of the class library. An object's thread model
// decides how its reference count is changed (interlocked or plain) and which
// lock guards its state (recursive, or none at all).
#pragma once

#include <atomic>
#include <mutex>

#include "platform/atl/base.h"

namespace ATL {

// A recursive lock. Init/Term exist for code written against the platform's
// class library; the lock is usable from construction to destruction.
class CComCriticalSection {
 public:
  CComCriticalSection() = default;
  CComCriticalSection(const CComCriticalSection&) = delete;
  CComCriticalSection& operator=(const CComCriticalSection&) = delete;

  HRESULT Lock() {
    mutex_.lock();
    return S_OK;
  }
  HRESULT Unlock() {
    mutex_.unlock();
    return S_OK;
  }
  // Takes the lock if it is free or held by this thread.
  bool TryLock() { return mutex_.try_lock(); }
  HRESULT Init() { return S_OK; }
  HRESULT Term() { return S_OK; }

 private:
  std::recursive_mutex mutex_;
};

// The same lock; the name says that it needs no Init/Term.
class CComAutoCriticalSection : public CComCriticalSection {};
class CComSafeDeleteCriticalSection : public CComCriticalSection {};
class CComAutoDeleteCriticalSection : public CComCriticalSection {};

// A lock that does nothing, for objects that are only used by one thread.
class CComFakeCriticalSection {
 public:
  HRESULT Lock() { return S_OK; }
  HRESULT Unlock() { return S_OK; }
  bool TryLock() { return true; }
  HRESULT Init() { return S_OK; }
  HRESULT Term() { return S_OK; }
};

// Holds a lock for a scope. With initialLock false the lock is taken later by
// Lock(); the destructor releases it only when this object holds it.
template <class TLock>
class CComCritSecLock {
 public:
  explicit CComCritSecLock(TLock& cs, bool initialLock = true) : lock_(cs), locked_(false) {
    if (initialLock) Lock();
  }
  ~CComCritSecLock() {
    if (locked_) Unlock();
  }
  CComCritSecLock(const CComCritSecLock&) = delete;
  CComCritSecLock& operator=(const CComCritSecLock&) = delete;

  HRESULT Lock() {
    ATLASSERT(!locked_);
    HRESULT hr = lock_.Lock();
    if (SUCCEEDED(hr)) locked_ = true;
    return hr;
  }
  void Unlock() {
    ATLASSERT(locked_);
    lock_.Unlock();
    locked_ = false;
  }

 private:
  TLock& lock_;
  bool locked_;
};

// Reference counts changed by several threads: interlocked, sequentially
// consistent, so that the thread that drops the last reference sees every
// write made before the other threads released theirs.
class CComMultiThreadModelNoCS {
 public:
  static ULONG Increment(LONG* p) { return static_cast<ULONG>(std::atomic_ref<LONG>(*p).fetch_add(1) + 1); }
  static ULONG Decrement(LONG* p) { return static_cast<ULONG>(std::atomic_ref<LONG>(*p).fetch_sub(1) - 1); }
  typedef CComFakeCriticalSection AutoCriticalSection;
  typedef CComFakeCriticalSection AutoDeleteCriticalSection;
  typedef CComFakeCriticalSection CriticalSection;
  typedef CComMultiThreadModelNoCS ThreadModelNoCS;
};

class CComMultiThreadModel {
 public:
  static ULONG Increment(LONG* p) { return CComMultiThreadModelNoCS::Increment(p); }
  static ULONG Decrement(LONG* p) { return CComMultiThreadModelNoCS::Decrement(p); }
  typedef CComAutoCriticalSection AutoCriticalSection;
  typedef CComAutoDeleteCriticalSection AutoDeleteCriticalSection;
  typedef CComCriticalSection CriticalSection;
  typedef CComMultiThreadModelNoCS ThreadModelNoCS;
};

class CComSingleThreadModel {
 public:
  static ULONG Increment(LONG* p) { return static_cast<ULONG>(++(*p)); }
  static ULONG Decrement(LONG* p) { return static_cast<ULONG>(--(*p)); }
  typedef CComFakeCriticalSection AutoCriticalSection;
  typedef CComFakeCriticalSection AutoDeleteCriticalSection;
  typedef CComFakeCriticalSection CriticalSection;
  typedef CComSingleThreadModel ThreadModelNoCS;
};

// Objects here are free-threaded (the servers declare ThreadingModel Free).
typedef CComMultiThreadModel CComObjectThreadModel;
typedef CComMultiThreadModel CComGlobalsThreadModel;

}  // namespace ATL
