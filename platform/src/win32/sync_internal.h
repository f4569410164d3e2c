// Shared inside the threads and synchronisation module: per-thread wait
// state, the pseudo handles, and the hooks between handles, waits, mutexes
// and threads.
//
// Lock order (outer first): the named-object lock; the shared namespace's
// lock file (sync_shared.cpp, held while a named event is opened, made or
// removed); one object's StateLock
// (several only in address order, by a wait for all); a WaitingThread's
// ownership lock; a Waiter's lock. The handle table lock is never held while
// taking another.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/handle.h"

namespace platform {

inline const HANDLE kCurrentProcessPseudoHandle = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
inline const HANDLE kCurrentThreadPseudoHandle = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));

class MutexObject;
class ThreadObject;

// What the module keeps per operating-system thread: its id, the mutexes it
// owns (abandoned when it ends) and its thread object. Lives from the
// thread's first call into the module until the thread ends.
class WaitingThread {
 public:
  explicit WaitingThread(DWORD id) noexcept : id_(id) {}
  // Abandons the mutexes still owned, then marks the thread object ended
  // with the exit code and wakes its waiters.
  ~WaitingThread();
  WaitingThread(const WaitingThread&) = delete;
  WaitingThread& operator=(const WaitingThread&) = delete;

  DWORD Id() const noexcept { return id_; }

  // Mutex ownership, recorded by the mutex with its StateLock held (on
  // whichever thread hands it over).
  void AddOwned(const std::shared_ptr<MutexObject>& mutex);
  void RemoveOwned(const MutexObject* mutex) noexcept;

  // The thread object of this thread; made on first use for threads not
  // started by CreateThread. Only the thread itself calls these.
  std::shared_ptr<ThreadObject> Object();
  void Adopt(std::shared_ptr<ThreadObject> object) noexcept { object_ = std::move(object); }
  void SetExitCode(DWORD code) noexcept { exitCode_ = code; }

 private:
  const DWORD id_;
  std::mutex ownedLock_;
  std::vector<std::weak_ptr<MutexObject>> owned_;
  std::shared_ptr<ThreadObject> object_;
  DWORD exitCode_ = 0;
};

// The calling thread's state, made on first use. Any thread.
WaitingThread& CurrentWaitingThread() noexcept;

// Objects behind the pseudo handles. CurrentThreadObject returns nullptr only
// when memory runs out, with ERROR_NOT_ENOUGH_MEMORY as the last error.
std::shared_ptr<KernelObject> CurrentThreadObject() noexcept;
std::shared_ptr<KernelObject> CurrentProcessObject() noexcept;

// Called by a ending thread for each mutex it still owns: if `owner` owns it,
// frees it, marks it abandoned and wakes its waiters.
void AbandonMutex(MutexObject& mutex, const WaitingThread& owner) noexcept;

// What SetEvent, ResetEvent and PulseEvent work on: an unnamed event of this
// process (sync_objects.cpp) or a named one shared with the user's other
// processes (sync_shared.cpp). Any thread.
class EventKind : public KernelObject {
 public:
  bool IsWaitable() const noexcept override { return true; }
  virtual void Set() = 0;
  virtual void Reset() = 0;
  virtual void Pulse() = 0;
};

// The named event `name` of this user's namespace (docs/platform.md "Named
// events"), opened, or made with the given state when `create` and no
// process holds it. *existed tells which. Returns nullptr with the last
// error: ERROR_FILE_NOT_FOUND (not `create` and none lives),
// ERROR_ACCESS_DENIED (the namespace folder is not this user's alone),
// ERROR_INVALID_HANDLE (the name's slot holds another name), or the system's
// error. Called under the named-object lock; takes the namespace's file lock.
std::shared_ptr<EventKind> OpenSharedEvent(std::u16string_view name, bool create, bool manualReset,
                                           bool initialState, bool* existed);

}  // namespace platform
