// Threads and synchronisation with the platform's names: kernel object
// handles, events, mutexes, semaphores, waits, threads, critical sections and
// the Interlocked functions.
//
// Objects are process-wide. Named events are shared with the other
// processes of the user that name the same registry folder in
// SORV_REGISTRY_DIR (the registry folder stands for the machine; see
// docs/platform.md, "Named events"); named mutexes, semaphores and file
// mappings are shared within the process only. Every function may be
// called from any thread.
// Time-outs are in milliseconds against the real monotonic clock (the clock
// injected for tests with PlatformSetClockForTesting does not shorten waits).
#pragma once

#include "platform/hresult.h"

typedef const WCHAR* PCWSTR;
typedef WCHAR* PWSTR;

// Accepted for signature compatibility and ignored: objects carry no security
// descriptor and handles are never inherited by child processes.
typedef struct _SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// Access rights. Accepted and not enforced: every handle allows everything.
#define SYNCHRONIZE 0x00100000u
#define EVENT_MODIFY_STATE 0x0002u
#define EVENT_ALL_ACCESS 0x001F0003u
#define MUTEX_MODIFY_STATE 0x0001u
#define MUTEX_ALL_ACCESS 0x001F0001u
#define SEMAPHORE_MODIFY_STATE 0x0002u
#define SEMAPHORE_ALL_ACCESS 0x001F0003u
#define THREAD_ALL_ACCESS 0x001FFFFFu

#define DUPLICATE_CLOSE_SOURCE 0x00000001u
#define DUPLICATE_SAME_ACCESS 0x00000002u

#define MAXIMUM_WAIT_OBJECTS 64
#define STILL_ACTIVE 259u
#define CREATE_SUSPENDED 0x00000004u
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000u
#define CREATE_EVENT_MANUAL_RESET 0x00000001u
#define CREATE_EVENT_INITIAL_SET 0x00000002u
#define CRITICAL_SECTION_NO_DEBUG_INFO 0x01000000u

#define THREAD_PRIORITY_IDLE (-15)
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF

// ---- Handles ---------------------------------------------------------------

// Closes a handle of any kind; the object goes when its last handle does
// (a wait in progress keeps it alive until the wait returns). Closing a pseudo
// handle does nothing and succeeds. Returns FALSE with ERROR_INVALID_HANDLE for
// a value that is not an open handle (never crashes on one).
PLATFORM_API BOOL CloseHandle(HANDLE hObject);

// A second handle to the same object, within this process: both process
// handles must be GetCurrentProcess() (or a handle to it). The pseudo handle
// GetCurrentThread() becomes a real handle to the calling thread.
// DUPLICATE_CLOSE_SOURCE closes hSourceHandle (even when the duplicate fails);
// lpTargetHandle may then be null. Access and inheritance are ignored.
// Returns FALSE with ERROR_INVALID_HANDLE or ERROR_INVALID_PARAMETER.
PLATFORM_API BOOL DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                                  PHANDLE lpTargetHandle, DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwOptions);

// ---- Waits -----------------------------------------------------------------

// Waits until the object is signalled or dwMilliseconds pass (INFINITE: no
// limit; 0: just test). Returns WAIT_OBJECT_0; WAIT_ABANDONED_0 when it took a
// mutex whose owner thread ended without releasing it; WAIT_TIMEOUT; or
// WAIT_FAILED with ERROR_INVALID_HANDLE for a handle that is not open or not
// waitable. Waiting takes the signal: an auto-reset event resets, a semaphore
// counts down, a mutex becomes owned by the caller.
PLATFORM_API DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
// As WaitForSingleObject; there are no asynchronous procedure calls here, so
// bAlertable changes nothing.
PLATFORM_API DWORD WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable);

// Waits on 1..MAXIMUM_WAIT_OBJECTS objects. bWaitAll FALSE: returns
// WAIT_OBJECT_0 + i (or WAIT_ABANDONED_0 + i) for the object that satisfied the
// wait, taking only that one; when several are already signalled on entry, the
// lowest index wins. bWaitAll TRUE: returns WAIT_OBJECT_0 once all are
// signalled at the same moment and takes them all at once (WAIT_ABANDONED_0 + i
// if one was an abandoned mutex); nothing is taken while waiting.
// WAIT_TIMEOUT after dwMilliseconds. WAIT_FAILED with ERROR_INVALID_PARAMETER
// for a bad count or, with bWaitAll, the same object twice; with
// ERROR_INVALID_HANDLE for a bad handle.
PLATFORM_API DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds);
PLATFORM_API DWORD WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds,
                                            BOOL bAlertable);

// ---- Events, mutexes, semaphores -------------------------------------------
// The Create functions return a new handle with GetLastError() ==
// ERROR_SUCCESS. Given the name of a live object of the same kind they return a
// new handle to it with ERROR_ALREADY_EXISTS (ignoring the other arguments);
// of another kind, nullptr with ERROR_INVALID_HANDLE. A null or empty name
// makes an unnamed object. Names longer than MAX_PATH fail with
// ERROR_FILENAME_EXCED_RANGE. The Open functions return nullptr with
// ERROR_FILE_NOT_FOUND when no such object lives.

// An event: manual-reset events stay signalled until ResetEvent and release
// every waiter; auto-reset events release exactly one waiter and reset, in
// this process or another one that holds the same named event. A named
// event lives while any process holds a handle to it.
PLATFORM_API HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                                 LPCWSTR lpName);
// dwFlags: CREATE_EVENT_MANUAL_RESET, CREATE_EVENT_INITIAL_SET.
PLATFORM_API HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES lpEventAttributes, LPCWSTR lpName, DWORD dwFlags,
                                   DWORD dwDesiredAccess);
PLATFORM_API HANDLE OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
// Return FALSE with ERROR_INVALID_HANDLE for anything but an event handle.
PLATFORM_API BOOL SetEvent(HANDLE hEvent);
PLATFORM_API BOOL ResetEvent(HANDLE hEvent);
// Releases the threads waiting right now (one for an auto-reset event) and
// leaves the event reset. Threads waiting for several objects at once
// (bWaitAll) never see a pulse; neither, reliably, do other processes'.
PLATFORM_API BOOL PulseEvent(HANDLE hEvent);

// A mutex, owned recursively by one thread at a time. When its owner thread
// ends without releasing it, the next wait that takes it returns
// WAIT_ABANDONED_0 (+ index).
PLATFORM_API HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName);
PLATFORM_API HANDLE OpenMutexW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
// Releases one level of ownership. FALSE with ERROR_NOT_OWNER when the caller
// does not own it, ERROR_INVALID_HANDLE when it is not a mutex.
PLATFORM_API BOOL ReleaseMutex(HANDLE hMutex);

// A counting semaphore. Fails with ERROR_INVALID_PARAMETER unless
// 0 <= lInitialCount <= lMaximumCount and lMaximumCount > 0.
PLATFORM_API HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES lpSemaphoreAttributes, LONG lInitialCount,
                                     LONG lMaximumCount, LPCWSTR lpName);
PLATFORM_API HANDLE OpenSemaphoreW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
// Adds lReleaseCount (> 0) and stores the previous count in
// *lpPreviousCount (may be null). FALSE with ERROR_TOO_MANY_POSTS, changing
// nothing, when the count would pass the maximum.
PLATFORM_API BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount);

// ---- Threads ---------------------------------------------------------------

typedef DWORD(WINAPI* PTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
typedef PTHREAD_START_ROUTINE LPTHREAD_START_ROUTINE;

// Starts lpStartAddress(lpParameter) on a new thread. Returns its handle
// (signalled when the thread has ended; GetExitCodeThread then gives the
// routine's return value) and stores its id in *lpThreadId (may be null).
// CREATE_SUSPENDED: the routine does not start before ResumeThread.
// dwStackSize 0 takes the default stack. Returns nullptr with
// ERROR_INVALID_PARAMETER (no routine) or ERROR_NOT_ENOUGH_MEMORY.
// An exception that leaves the routine ends the process, as on the platform.
PLATFORM_API HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                                 LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                                 LPDWORD lpThreadId);
// Decrements the suspend count of a thread created with CREATE_SUSPENDED and
// starts it at zero. Returns the previous count (0: was running), or
// (DWORD)-1 with ERROR_INVALID_HANDLE.
PLATFORM_API DWORD ResumeThread(HANDLE hThread);
// Ends the calling thread with dwExitCode, unwinding its stack (destructors
// run). The thread's handle becomes signalled.
PLATFORM_API __attribute__((noreturn)) void ExitThread(DWORD dwExitCode);
// STILL_ACTIVE while the thread runs, then its exit code (0 for threads not
// started by CreateThread). FALSE with ERROR_INVALID_HANDLE.
PLATFORM_API BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);

// The calling thread's id: the operating system's id for it (as gdb and
// /proc show), unique among live threads.
PLATFORM_API DWORD GetCurrentThreadId();
PLATFORM_API DWORD GetCurrentProcessId();
// The id of the thread a handle names, or 0 with ERROR_INVALID_HANDLE.
PLATFORM_API DWORD GetThreadId(HANDLE hThread);
// Pseudo handles: "the calling thread" and "this process". They need no
// CloseHandle; DuplicateHandle turns them into real handles.
PLATFORM_API HANDLE GetCurrentThread();
PLATFORM_API HANDLE GetCurrentProcess();

// Priorities are stored per thread and read back by GetThreadPriority; they
// are not passed to the operating system's scheduler. SetThreadPriority takes
// the THREAD_PRIORITY_* values and fails with ERROR_INVALID_PARAMETER for
// others. GetThreadPriority returns THREAD_PRIORITY_ERROR_RETURN with
// ERROR_INVALID_HANDLE.
PLATFORM_API BOOL SetThreadPriority(HANDLE hThread, int nPriority);
PLATFORM_API int GetThreadPriority(HANDLE hThread);

// Names a thread, for debuggers and logs. GetThreadDescription returns the
// full name; the operating system gets its first 15 bytes of UTF-8, cut at a
// character boundary (the Linux limit; the platform's old debugger naming
// convention allowed 8, later 31 characters). Returns S_OK, E_INVALIDARG for
// a null description, HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE).
PLATFORM_API HRESULT SetThreadDescription(HANDLE hThread, PCWSTR lpThreadDescription);
// *ppszThreadDescription receives the name ("" when none was set) in memory
// the caller frees with LocalFree (malloc memory on this platform, so free()
// and CoTaskMemFree do as well); null on failure. Returns S_OK, E_INVALIDARG,
// E_OUTOFMEMORY or HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE).
PLATFORM_API HRESULT GetThreadDescription(HANDLE hThread, PWSTR* ppszThreadDescription);

// Sleeps at least dwMilliseconds (INFINITE: forever); 0 gives up the rest of
// the time slice.
PLATFORM_API void Sleep(DWORD dwMilliseconds);
// As Sleep; there are no asynchronous procedure calls here, so it returns 0.
PLATFORM_API DWORD SleepEx(DWORD dwMilliseconds, BOOL bAlertable);
// Gives up the time slice. Returns TRUE.
PLATFORM_API BOOL SwitchToThread();

// ---- Critical sections -----------------------------------------------------

// A recursive lock in memory the caller provides. Enter and leave take no
// heap memory and no global lock. A critical section must not be copied or
// moved once initialised.
typedef struct _RTL_CRITICAL_SECTION {
  // The lock itself (a recursive pthread mutex on this platform).
  alignas(8) BYTE LockStorage[40];
  // The owner's thread id (as a HANDLE-sized value, like the platform's
  // field) and its recursion depth; 0 when free. Written by the owner only;
  // another thread that reads them sees a snapshot (use __atomic loads).
  HANDLE OwningThread;
  LONG RecursionCount;
  LONG Reserved;
  ULONG_PTR SpinCount;
} RTL_CRITICAL_SECTION, CRITICAL_SECTION, *PRTL_CRITICAL_SECTION, *PCRITICAL_SECTION, *LPCRITICAL_SECTION;
static_assert(sizeof(CRITICAL_SECTION) == 64, "CRITICAL_SECTION layout changed");

PLATFORM_API void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
// The spin count is stored and otherwise unused. Return TRUE.
PLATFORM_API BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount);
// Flags: 0 or CRITICAL_SECTION_NO_DEBUG_INFO; others fail with
// ERROR_INVALID_PARAMETER.
PLATFORM_API BOOL InitializeCriticalSectionEx(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount, DWORD Flags);
// Returns the previous spin count.
PLATFORM_API DWORD SetCriticalSectionSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount);
// Blocks until the calling thread owns it; re-entry by the owner nests.
PLATFORM_API void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
// Enters without blocking. Returns TRUE when the caller now owns it.
PLATFORM_API BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
// Leaves one level. A call by a thread that does not own it is ignored
// (the platform would corrupt the lock).
PLATFORM_API void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
// Frees the lock; it must not be owned or waited for.
PLATFORM_API void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

// ---- Interlocked operations ------------------------------------------------
// Atomic with a full barrier, on naturally aligned variables. The ULONG forms
// serve reference counts declared unsigned, as the platform's C++ overloads do.

inline LONG InterlockedIncrement(LONG volatile* Addend) { return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(LONG volatile* Addend) { return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST); }
// Returns the previous value.
inline LONG InterlockedExchange(LONG volatile* Target, LONG Value) {
  return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
// Stores Exchange when *Destination == Comparand. Returns the previous value.
inline LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comparand) {
  __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return Comparand;
}
// Returns the previous value.
inline LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value) {
  return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
// Returns the new value.
inline LONG InterlockedAdd(LONG volatile* Addend, LONG Value) {
  return __atomic_add_fetch(Addend, Value, __ATOMIC_SEQ_CST);
}
// Return the previous value.
inline LONG InterlockedAnd(LONG volatile* Destination, LONG Value) {
  return __atomic_fetch_and(Destination, Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedOr(LONG volatile* Destination, LONG Value) {
  return __atomic_fetch_or(Destination, Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedXor(LONG volatile* Destination, LONG Value) {
  return __atomic_fetch_xor(Destination, Value, __ATOMIC_SEQ_CST);
}

inline ULONG InterlockedIncrement(ULONG volatile* Addend) { return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST); }
inline ULONG InterlockedDecrement(ULONG volatile* Addend) { return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST); }
inline ULONG InterlockedExchange(ULONG volatile* Target, ULONG Value) {
  return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
inline ULONG InterlockedCompareExchange(ULONG volatile* Destination, ULONG Exchange, ULONG Comparand) {
  __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return Comparand;
}
inline ULONG InterlockedExchangeAdd(ULONG volatile* Addend, ULONG Value) {
  return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}

inline LONGLONG InterlockedIncrement64(LONGLONG volatile* Addend) {
  return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedDecrement64(LONGLONG volatile* Addend) {
  return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedExchange64(LONGLONG volatile* Target, LONGLONG Value) {
  return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedCompareExchange64(LONGLONG volatile* Destination, LONGLONG Exchange, LONGLONG Comparand) {
  __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return Comparand;
}
inline LONGLONG InterlockedExchangeAdd64(LONGLONG volatile* Addend, LONGLONG Value) {
  return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedAdd64(LONGLONG volatile* Addend, LONGLONG Value) {
  return __atomic_add_fetch(Addend, Value, __ATOMIC_SEQ_CST);
}

// Return the previous pointer.
inline PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) {
  return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange, PVOID Comparand) {
  __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return Comparand;
}

// A full memory barrier.
inline void MemoryBarrier() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
