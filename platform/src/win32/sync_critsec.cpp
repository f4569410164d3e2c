// Critical sections: a recursive pthread mutex kept inside the caller's
// CRITICAL_SECTION, plus the owner and depth fields for assertions.
#include <pthread.h>

#include "platform/sync.h"

namespace {

static_assert(sizeof(pthread_mutex_t) <= sizeof(CRITICAL_SECTION::LockStorage),
              "CRITICAL_SECTION::LockStorage cannot hold a pthread mutex");
static_assert(alignof(pthread_mutex_t) <= 8, "CRITICAL_SECTION::LockStorage is not aligned enough");

pthread_mutex_t* Lock(LPCRITICAL_SECTION section) { return reinterpret_cast<pthread_mutex_t*>(section->LockStorage); }

HANDLE OwnerValue() { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(GetCurrentThreadId())); }

bool OwnedByCaller(LPCRITICAL_SECTION section) {
  return __atomic_load_n(&section->OwningThread, __ATOMIC_RELAXED) == OwnerValue();
}

// Called by the new owner, holding the lock.
void NoteEntered(LPCRITICAL_SECTION section) {
  LONG depth = __atomic_load_n(&section->RecursionCount, __ATOMIC_RELAXED) + 1;
  __atomic_store_n(&section->RecursionCount, depth, __ATOMIC_RELAXED);
  if (depth == 1) __atomic_store_n(&section->OwningThread, OwnerValue(), __ATOMIC_RELAXED);
}

void Initialize(LPCRITICAL_SECTION section, DWORD spinCount) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(Lock(section), &attributes);
  pthread_mutexattr_destroy(&attributes);
  section->OwningThread = nullptr;
  section->RecursionCount = 0;
  section->Reserved = 0;
  section->SpinCount = spinCount;
}

}  // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) { Initialize(lpCriticalSection, 0); }

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount) {
  Initialize(lpCriticalSection, dwSpinCount);
  return TRUE;
}

BOOL InitializeCriticalSectionEx(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount, DWORD Flags) {
  if ((Flags & ~CRITICAL_SECTION_NO_DEBUG_INFO) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Initialize(lpCriticalSection, dwSpinCount);
  return TRUE;
}

DWORD SetCriticalSectionSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount) {
  ULONG_PTR previous = __atomic_exchange_n(&lpCriticalSection->SpinCount, ULONG_PTR{dwSpinCount}, __ATOMIC_RELAXED);
  return static_cast<DWORD>(previous);
}

void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  pthread_mutex_lock(Lock(lpCriticalSection));
  NoteEntered(lpCriticalSection);
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  if (pthread_mutex_trylock(Lock(lpCriticalSection)) != 0) return FALSE;
  NoteEntered(lpCriticalSection);
  return TRUE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  if (!OwnedByCaller(lpCriticalSection)) return;
  LONG depth = __atomic_load_n(&lpCriticalSection->RecursionCount, __ATOMIC_RELAXED) - 1;
  __atomic_store_n(&lpCriticalSection->RecursionCount, depth, __ATOMIC_RELAXED);
  if (depth == 0) __atomic_store_n(&lpCriticalSection->OwningThread, HANDLE{nullptr}, __ATOMIC_RELAXED);
  pthread_mutex_unlock(Lock(lpCriticalSection));
}

void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  pthread_mutex_destroy(Lock(lpCriticalSection));
  lpCriticalSection->OwningThread = nullptr;
  lpCriticalSection->RecursionCount = 0;
}
