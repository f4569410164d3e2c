// The engine lock: CLockBase (the interface), CLock (re-entrant for the
// owning thread, like a critical section), CLockGuard (holds a lock for a
// scope) and CUniqueLock (holds it for a scope but may let it go for a
// stretch). Code that takes a lock releases it on every path out, errors
// included.
#pragma once

#include <mutex>

namespace sorv::storage {

// The engine lock interface.
class CLockBase {
 public:
  virtual ~CLockBase();
  virtual void Lock() noexcept = 0;
  virtual void Unlock() noexcept = 0;
};

// A lock that the owning thread may take again, as a critical section. (A
// plain recursive mutex: the engine takes it on every read and needs none of
// the critical section's owner bookkeeping.)
class CLock final : public CLockBase {
 public:
  CLock() noexcept;
  ~CLock() override;
  CLock(const CLock&) = delete;
  CLock& operator=(const CLock&) = delete;
  void Lock() noexcept override { mutex_.lock(); }
  void Unlock() noexcept override { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

// Holds a lock for a scope.
class CLockGuard {
 public:
  explicit CLockGuard(CLockBase& lock) noexcept : lock_(lock) { lock_.Lock(); }
  ~CLockGuard() { lock_.Unlock(); }
  CLockGuard(const CLockGuard&) = delete;
  CLockGuard& operator=(const CLockGuard&) = delete;

 private:
  CLockBase& lock_;
};

// Holds a lock for a scope; Unlock and Lock let it go and take it again
// (each only when it is held or not held). Released at the end of the scope
// when held.
class CUniqueLock {
 public:
  explicit CUniqueLock(CLockBase& lock) noexcept : lock_(lock) { lock_.Lock(); }
  ~CUniqueLock() {
    if (held_) lock_.Unlock();
  }
  CUniqueLock(const CUniqueLock&) = delete;
  CUniqueLock& operator=(const CUniqueLock&) = delete;
  void Lock() noexcept {
    if (!held_) lock_.Lock();
    held_ = true;
  }
  void Unlock() noexcept {
    if (held_) lock_.Unlock();
    held_ = false;
  }

 private:
  CLockBase& lock_;
  bool held_ = true;
};

}  // namespace sorv::storage
