// Critical sections: a plain pthread mutex kept inside the caller's
// CRITICAL_SECTION, with the owner's thread id and the recursion depth beside
// it. Re-entry by the owner only counts; the mutex is taken by the first
// entry and given back by the last leave, so an uncontended pair costs one
// atomic operation each way.
#include <pthread.h>

#include "platform/sync.h"
#include "win32/sync_internal.h"

namespace {

static_assert(sizeof(pthread_mutex_t) <= sizeof(CRITICAL_SECTION::LockStorage),
              "CRITICAL_SECTION::LockStorage cannot hold a pthread mutex");
static_assert(alignof(pthread_mutex_t) <= 8, "CRITICAL_SECTION::LockStorage is not aligned enough");

pthread_mutex_t* Lock(LPCRITICAL_SECTION section) { return reinterpret_cast<pthread_mutex_t*>(section->LockStorage); }

HANDLE OwnerValue() { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(platform::CurrentId())); }

// Only the owner writes the owner field, so a thread finds its own id there
// exactly when it holds the section.
bool OwnedBy(LPCRITICAL_SECTION section, HANDLE owner) {
  return __atomic_load_n(&section->OwningThread, __ATOMIC_RELAXED) == owner;
}

// Re-entry by the owner: one level deeper.
void Nest(LPCRITICAL_SECTION section) {
  __atomic_store_n(&section->RecursionCount, __atomic_load_n(&section->RecursionCount, __ATOMIC_RELAXED) + 1,
                   __ATOMIC_RELAXED);
}

// Called by the new owner, holding the mutex.
void NoteEntered(LPCRITICAL_SECTION section, HANDLE owner) {
  __atomic_store_n(&section->RecursionCount, LONG{1}, __ATOMIC_RELAXED);
  __atomic_store_n(&section->OwningThread, owner, __ATOMIC_RELAXED);
}

void Initialize(LPCRITICAL_SECTION section, DWORD spinCount) {
  pthread_mutex_init(Lock(section), nullptr);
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
  const HANDLE owner = OwnerValue();
  if (OwnedBy(lpCriticalSection, owner)) {
    Nest(lpCriticalSection);
    return;
  }
  pthread_mutex_lock(Lock(lpCriticalSection));
  NoteEntered(lpCriticalSection, owner);
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  const HANDLE owner = OwnerValue();
  if (OwnedBy(lpCriticalSection, owner)) {
    Nest(lpCriticalSection);
    return TRUE;
  }
  if (pthread_mutex_trylock(Lock(lpCriticalSection)) != 0) return FALSE;
  NoteEntered(lpCriticalSection, owner);
  return TRUE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  if (!OwnedBy(lpCriticalSection, OwnerValue())) return;
  LONG depth = __atomic_load_n(&lpCriticalSection->RecursionCount, __ATOMIC_RELAXED) - 1;
  __atomic_store_n(&lpCriticalSection->RecursionCount, depth, __ATOMIC_RELAXED);
  if (depth > 0) return;
  __atomic_store_n(&lpCriticalSection->OwningThread, HANDLE{nullptr}, __ATOMIC_RELAXED);
  pthread_mutex_unlock(Lock(lpCriticalSection));
}

void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  pthread_mutex_destroy(Lock(lpCriticalSection));
  lpCriticalSection->OwningThread = nullptr;
  lpCriticalSection->RecursionCount = 0;
}
