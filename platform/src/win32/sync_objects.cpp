// Events, mutexes and semaphores, and the named-object rules of their
// Create and Open functions. Named events are shared with the user's other
// processes (sync_shared.cpp); every other object stays in this process.
#include <new>

#include "platform/guard.h"
#include "win32/sync_internal.h"

namespace platform {

namespace {

// An unnamed event: its state lives in this process only.
class EventObject final : public EventKind {
 public:
  EventObject(bool manualReset, bool signalled) : manualReset_(manualReset), signalled_(signalled) {}

  // Set while StateLock() is held, so the flag and the wake form one step: with auto-reset, a
  // waiter served by the wake clears the flag again through AcquireFor, and later waits find it
  // unset. If nobody is waiting, the event stays signalled until a wait or Reset() takes it.
  void Set() override {
    std::lock_guard guard(StateLock());
    signalled_ = true;
    WakeWaitersLocked();
  }
  void Reset() override {
    std::lock_guard guard(StateLock());
    signalled_ = false;
  }
  // The flag is true only while the lock is held, so the pulse serves just the threads already
  // waiting. A thread that takes the lock afterwards sees false, and with no waiters the pulse
  // leaves no trace.
  void Pulse() override {
    std::lock_guard guard(StateLock());
    signalled_ = true;
    WakeWaitersLocked();
    signalled_ = false;
  }

 protected:
  bool IsSignalledFor(const WaitingThread&) const noexcept override { return signalled_; }
  // Runs once a wait is satisfied. An auto-reset event is used up by that one wait, while a
  // manual-reset event stays signalled for everyone. The result tells whether the object was
  // abandoned, which can be true only for a mutex.
  bool AcquireFor(const WaitingThread&) noexcept override {
    if (!manualReset_) signalled_ = false;
    return false;
  }

 private:
  const bool manualReset_;
  bool signalled_;
};

// The count stays between 0 and maximum_: CreateSemaphoreW checks the starting values, Release()
// refuses to pass the maximum, and AcquireFor() takes one only after IsSignalledFor() has seen a
// count above 0.
class SemaphoreObject final : public KernelObject {
 public:
  SemaphoreObject(LONG count, LONG maximum) : count_(count), maximum_(maximum) {}
  bool IsWaitable() const noexcept override { return true; }

  bool Release(LONG releaseCount, LONG* previous) {
    std::lock_guard guard(StateLock());
    if (previous) *previous = count_;
    // Added in 64 bits, because count_ 1 plus a release of 2147483647 would overflow a LONG. The
    // release is all or nothing: with count 3 and maximum 5, releasing 2 gives 5, while releasing
    // 3 is refused and the count stays 3. By then *previous has been written in both cases.
    if (static_cast<int64_t>(count_) + releaseCount > maximum_) return false;
    count_ += releaseCount;
    WakeWaitersLocked();
    return true;
  }

 protected:
  bool IsSignalledFor(const WaitingThread&) const noexcept override { return count_ > 0; }
  bool AcquireFor(const WaitingThread&) noexcept override {
    --count_;
    return false;
  }

 private:
  LONG count_;
  const LONG maximum_;
};

}  // namespace

// Outside the unnamed namespace because the header forward-declares it for WaitingThread and
// AbandonMutex. It must be owned by a shared_ptr before it is first acquired, since AcquireFor()
// calls shared_from_this().
class MutexObject final : public KernelObject, public std::enable_shared_from_this<MutexObject> {
 public:
  bool IsWaitable() const noexcept override { return true; }

  // For CreateMutexW with bInitialOwner, before anyone else can see it.
  void TakeInitially(const WaitingThread& thread) {
    std::lock_guard guard(StateLock());
    AcquireFor(thread);
  }

  // Returns false when `thread` does not own it.
  bool Release(WaitingThread& thread) {
    std::lock_guard guard(StateLock());
    if (owner_ != &thread) return false;
    // Each acquire needs its own release: after three acquires, the first two calls only lower the
    // count and the third frees the mutex.
    if (--recursion_ == 0) {
      owner_ = nullptr;
      // The old owner's record goes before the wake, since waking may hand the mutex straight to
      // another thread, which is then recorded as owner.
      thread.RemoveOwned(this);
      WakeWaitersLocked();
    }
    return true;
  }

  void Abandon(const WaitingThread& owner) {
    std::lock_guard guard(StateLock());
    // The ending thread works from its own list, so ownership is checked again under the lock; a
    // mutex it no longer owns is left untouched.
    if (owner_ != &owner) return;
    owner_ = nullptr;
    recursion_ = 0;
    // Set before the wake so that the next thread to acquire the mutex learns of it.
    abandoned_ = true;
    WakeWaitersLocked();
  }

 protected:
  bool IsSignalledFor(const WaitingThread& thread) const noexcept override {
    // An owner already at INT32_MAX levels finds the mutex unsignalled, which keeps ++recursion_
    // from overflowing.
    return owner_ == nullptr || (owner_ == &thread && recursion_ < INT32_MAX);
  }
  bool AcquireFor(const WaitingThread& thread) noexcept override {
    if (owner_ == &thread) {
      ++recursion_;
      return false;
    }
    // The ownership list only ever sees threads that are alive, and only its
    // own thread takes from it, so the const is a formality.
    WaitingThread& owner = const_cast<WaitingThread&>(thread);
    // AddOwned may need memory, and an exception leaving this noexcept function would end the
    // process.
    try {
      owner.AddOwned(shared_from_this());
    } catch (const std::bad_alloc&) {
      // Not recorded: if the thread ends still owning it, it stays owned.
    }
    owner_ = &thread;
    recursion_ = 1;
    // Abandonment is reported once, to the first new owner; later acquires return false.
    bool abandoned = abandoned_;
    abandoned_ = false;
    return abandoned;
  }

 private:
  const WaitingThread* owner_ = nullptr;
  int32_t recursion_ = 0;
  bool abandoned_ = false;
};

void AbandonMutex(MutexObject& mutex, const WaitingThread& owner) noexcept { mutex.Abandon(owner); }

namespace {

bool ValidName(LPCWSTR name) {
  // Counted in UTF-16 units; a name of exactly MAX_PATH units passes. The name must not be null,
  // so callers test that first.
  if (std::char_traits<char16_t>::length(name) > MAX_PATH) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  return true;
}

// The shared part of every Create...W: an unnamed object, or the named one
// (made when absent) if it is a T.
template <class T, class Make>
HANDLE CreateObject(LPCWSTR name, Make make) noexcept {
  return LastErrorGuard<HANDLE>(nullptr, [&]() -> HANDLE {
    if (!name || !*name) {
      HANDLE handle = PlatformCreateHandle(make());
      // Clears any earlier error, so a caller checking for ERROR_ALREADY_EXISTS after success is
      // not misled by a stale value.
      if (handle) SetLastError(ERROR_SUCCESS);
      return handle;
    }
    if (!ValidName(name)) return nullptr;
    bool existed = false;
    std::shared_ptr<KernelObject> object = PlatformOpenOrCreateNamedObject(
        name, [&]() -> std::shared_ptr<KernelObject> { return make(); }, &existed);
    if (!object) return nullptr;
    // Names are shared by all object types, so the name may belong to another kind: CreateMutexW
    // with a semaphore's name fails here.
    if (!std::dynamic_pointer_cast<T>(object)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    HANDLE handle = PlatformCreateHandle(std::move(object));
    if (handle) SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
  });
}

template <class T>
HANDLE OpenObject(LPCWSTR name) noexcept {
  // Unlike in CreateObject, a missing name is an error, since there is nothing to open.
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!ValidName(name)) return nullptr;
  std::shared_ptr<KernelObject> object = PlatformFindNamedObject(name);
  if (!object) return nullptr;
  if (!std::dynamic_pointer_cast<T>(object)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return PlatformCreateHandle(std::move(object));
}

// The named event of this process, or the user's shared one opened (made
// when `create`) and entered in this process's namespace.
HANDLE OpenOrCreateNamedEvent(LPCWSTR name, bool create, bool manualReset, bool initialState) noexcept {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!ValidName(name)) return nullptr;
  return LastErrorGuard<HANDLE>(nullptr, [&]() -> HANDLE {
    bool existedHere = false;
    bool existedShared = false;
    DWORD openError = ERROR_SUCCESS;
    std::shared_ptr<KernelObject> object = PlatformOpenOrCreateNamedObject(
        name,
        [&]() -> std::shared_ptr<KernelObject> {
          std::shared_ptr<EventKind> event = OpenSharedEvent(name, create, manualReset, initialState, &existedShared);
          // Kept aside so that the exact reason can be put back after the named-object call
          // returns.
          if (!event) openError = GetLastError();
          return event;
        },
        &existedHere);
    if (!object) {
      if (openError != ERROR_SUCCESS) SetLastError(openError);
      return nullptr;
    }
    // Tests for EventKind, not EventObject, because shared events are a different subclass.
    if (!std::dynamic_pointer_cast<EventKind>(object)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    HANDLE handle = PlatformCreateHandle(std::move(object));
    // Either flag means the event was not made by this call: the name was already known in this
    // process, or another process held it.
    if (handle) SetLastError(existedHere || existedShared ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
  });
}

}  // namespace
}  // namespace platform

using platform::EventKind;
using platform::EventObject;
using platform::MutexObject;
using platform::SemaphoreObject;

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
  // Named events take the shared route, so the CreateObject call below sees only a null or empty
  // name.
  if (lpName && *lpName) return platform::OpenOrCreateNamedEvent(lpName, true, bManualReset, bInitialState);
  return platform::CreateObject<EventObject>(
      lpName, [&] { return std::make_shared<EventObject>(bManualReset != FALSE, bInitialState != FALSE); });
}

HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES lpEventAttributes, LPCWSTR lpName, DWORD dwFlags, DWORD) {
  if ((dwFlags & ~(CREATE_EVENT_MANUAL_RESET | CREATE_EVENT_INITIAL_SET)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The flags become the two BOOLs: CREATE_EVENT_INITIAL_SET alone gives an auto-reset event that
  // starts signalled.
  return CreateEventW(lpEventAttributes, (dwFlags & CREATE_EVENT_MANUAL_RESET) != 0,
                      (dwFlags & CREATE_EVENT_INITIAL_SET) != 0, lpName);
}

HANDLE OpenEventW(DWORD, BOOL, LPCWSTR lpName) {
  // With create false no event is made, so the two state arguments have no effect.
  return platform::OpenOrCreateNamedEvent(lpName, false, false, false);
}

BOOL SetEvent(HANDLE hEvent) {
  // The shared_ptr keeps the event alive through the call even if another thread closes the handle
  // meanwhile.
  std::shared_ptr<EventKind> event = PlatformLookupHandleAs<EventKind>(hEvent);
  if (!event) return FALSE;
  event->Set();
  return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
  std::shared_ptr<EventKind> event = PlatformLookupHandleAs<EventKind>(hEvent);
  if (!event) return FALSE;
  event->Reset();
  return TRUE;
}

BOOL PulseEvent(HANDLE hEvent) {
  std::shared_ptr<EventKind> event = PlatformLookupHandleAs<EventKind>(hEvent);
  if (!event) return FALSE;
  event->Pulse();
  return TRUE;
}

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCWSTR lpName) {
  return platform::CreateObject<MutexObject>(lpName, [&] {
    auto mutex = std::make_shared<MutexObject>();
    // Runs only for a newly made mutex; when the name already exists, bInitialOwner does not take
    // it and the caller must wait for it.
    if (bInitialOwner) mutex->TakeInitially(platform::CurrentWaitingThread());
    return mutex;
  });
}

HANDLE OpenMutexW(DWORD, BOOL, LPCWSTR lpName) { return platform::OpenObject<MutexObject>(lpName); }

BOOL ReleaseMutex(HANDLE hMutex) {
  std::shared_ptr<MutexObject> mutex = PlatformLookupHandleAs<MutexObject>(hMutex);
  if (!mutex) return FALSE;
  if (!mutex->Release(platform::CurrentWaitingThread())) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  return TRUE;
}

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG lInitialCount, LONG lMaximumCount, LPCWSTR lpName) {
  // Checked before the name is looked up, so bad counts fail even if the semaphore exists. An
  // initial count of 0 is valid; an existing semaphore keeps its own counts.
  if (lMaximumCount <= 0 || lInitialCount < 0 || lInitialCount > lMaximumCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return platform::CreateObject<SemaphoreObject>(
      lpName, [&] { return std::make_shared<SemaphoreObject>(lInitialCount, lMaximumCount); });
}

HANDLE OpenSemaphoreW(DWORD, BOOL, LPCWSTR lpName) { return platform::OpenObject<SemaphoreObject>(lpName); }

BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount) {
  std::shared_ptr<SemaphoreObject> semaphore = PlatformLookupHandleAs<SemaphoreObject>(hSemaphore);
  if (!semaphore) return FALSE;
  // Rejecting zero and negative counts here means Release() can only raise the count.
  if (lReleaseCount <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!semaphore->Release(lReleaseCount, lpPreviousCount)) {
    SetLastError(ERROR_TOO_MANY_POSTS);
    return FALSE;
  }
  return TRUE;
}
