// The scoped lock of every locked region of the framework.
#pragma once

#include "platform/sync.h"

namespace sorv::runtime {

// Enters a critical section for the life of the guard. Unlock leaves it
// early; leaving the scope (also by an exception) leaves it when it is still
// held. A guard belongs to the thread that made it.
class CriticalSectionGuard {
 public:
  explicit CriticalSectionGuard(CRITICAL_SECTION* section) : section_(section), locked_(true) {
    EnterCriticalSection(section_);
  }
  explicit CriticalSectionGuard(CRITICAL_SECTION& section) : CriticalSectionGuard(&section) {}
  ~CriticalSectionGuard() { Unlock(); }
  CriticalSectionGuard(const CriticalSectionGuard&) = delete;
  CriticalSectionGuard& operator=(const CriticalSectionGuard&) = delete;

  // Leaves the section if the guard still holds it; later calls do nothing.
  void Unlock() {
    if (locked_) {
      locked_ = false;
      LeaveCriticalSection(section_);
    }
  }
  // Enters the section again after Unlock; nothing when it is held.
  void Lock() {
    if (!locked_) {
      EnterCriticalSection(section_);
      locked_ = true;
    }
  }
  bool IsLocked() const { return locked_; }

 private:
  CRITICAL_SECTION* section_;
  bool locked_;
};

}  // namespace sorv::runtime
