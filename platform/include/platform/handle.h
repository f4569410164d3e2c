// Kernel objects behind HANDLEs, for the platform's own modules.
//
// Every HANDLE the layer hands out (events, mutexes, semaphores, threads,
// files, file mappings, ...) names a reference-counted KernelObject in one
// process-wide table. A module that adds a new kind derives from KernelObject,
// creates it with std::make_shared and calls PlatformCreateHandle; CloseHandle,
// DuplicateHandle and (for waitable kinds) WaitForSingleObject and
// WaitForMultipleObjects then work for it with no further code.
//
// A HANDLE is never dereferenced: it is looked up in the table, so a stale or
// made-up value fails with ERROR_INVALID_HANDLE instead of crashing. Values are
// multiples of 4, below 2^31 (they survive a round trip through a DWORD), and
// never equal nullptr, INVALID_HANDLE_VALUE or the pseudo handles.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/hresult.h"
#include "platform/sync.h"

namespace platform {
// The thread a wait is being satisfied for. It is not always the calling
// thread: a signal is handed straight to a thread that is already waiting.
class WaitingThread;
// That thread's id, as GetCurrentThreadId returns it on the thread itself.
PLATFORM_EXPORT DWORD WaitingThreadId(const WaitingThread& thread) noexcept;
// One registration of a waiting thread on one object (internal to the waits).
struct WaitBlock;
struct WaitAccess;
}  // namespace platform

// Base of every object a HANDLE can name. The object lives as long as a
// handle or a std::shared_ptr refers to it (an in-progress wait holds one too).
class PLATFORM_EXPORT KernelObject {
 public:
  KernelObject() noexcept;
  virtual ~KernelObject();
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;

  // Whether waits accept this object. Kinds that say false (the default:
  // files, mappings) make WaitForSingleObject fail with ERROR_INVALID_HANDLE.
  virtual bool IsWaitable() const noexcept { return false; }

 protected:
  // The waitable hook. Both are called with StateLock() held, on any thread;
  // they must not block, throw or take StateLock() of another object.
  //
  // Whether a wait by `thread` would be satisfied now.
  virtual bool IsSignalledFor(const platform::WaitingThread& thread) const noexcept { return false; }
  // Takes the signal for `thread` after IsSignalledFor said yes: resets an
  // auto-reset event, counts a semaphore down, gives a mutex to the thread.
  // Returns true when the wait is to report WAIT_ABANDONED_0 (+ index).
  virtual bool AcquireFor(const platform::WaitingThread& thread) noexcept { return false; }
  // For kinds whose signal threads of other processes take as well (named
  // events): takes that shared part of the signal for `thread` after
  // IsSignalledFor said yes and before AcquireFor. Returns false, taking
  // nothing, when another process took it since (the wait then goes on).
  // Local kinds take nothing here and always succeed.
  virtual bool ClaimSignalFor(const platform::WaitingThread& thread) noexcept { return true; }
  // Gives back what ClaimSignalFor took when the wait cannot use it after
  // all (another object satisfied it, or one of a wait for all failed).
  virtual void ReturnSignalFor(const platform::WaitingThread& thread) noexcept {}

  // Guards whatever IsSignalledFor reads. Derived kinds change their signal
  // state only while holding it.
  std::mutex& StateLock() const noexcept { return stateLock_; }
  // Call with StateLock() held after the object may have become signalled:
  // hands the signal to waiting threads in the order they started waiting,
  // as long as IsSignalledFor allows (one waiter for an auto-reset event, all
  // for a manual-reset one).
  void WakeWaitersLocked() noexcept;

 private:
  friend struct platform::WaitAccess;
  mutable std::mutex stateLock_;
  platform::WaitBlock* waitHead_ = nullptr;
  platform::WaitBlock* waitTail_ = nullptr;
};

// Enters `object` in the handle table. Returns the new handle, or nullptr with
// ERROR_INVALID_PARAMETER (null object) or ERROR_NOT_ENOUGH_MEMORY (table
// full, out of memory). Any thread.
PLATFORM_EXPORT HANDLE PlatformCreateHandle(std::shared_ptr<KernelObject> object) noexcept;

// The object `handle` names. GetCurrentThread() and GetCurrentProcess() name
// the calling thread and the process. Returns nullptr with ERROR_INVALID_HANDLE
// for any other value that is not an open handle. Any thread.
PLATFORM_EXPORT std::shared_ptr<KernelObject> PlatformLookupHandle(HANDLE handle) noexcept;

// As PlatformLookupHandle, for handles that must name a T (for example a file
// handle passed to ReadFile). Returns nullptr with ERROR_INVALID_HANDLE when
// the handle is not open or names another kind of object.
template <class T>
std::shared_ptr<T> PlatformLookupHandleAs(HANDLE handle) noexcept {
  std::shared_ptr<T> object = std::dynamic_pointer_cast<T>(PlatformLookupHandle(handle));
  if (!object) SetLastError(ERROR_INVALID_HANDLE);
  return object;
}

// The process-wide namespace of named kernel objects (events, mutexes,
// semaphores, file mappings share it, as on the platform; names are
// case-sensitive and taken as given, "Local\" and "Global\" included).
//
// Returns the live object called `name` and sets *existed = true; otherwise
// stores and returns what `create` makes, with *existed = false. The name
// stays taken while the object lives. Returns nullptr with
// ERROR_NOT_ENOUGH_MEMORY when `create` returns nullptr or memory runs out.
// `create` runs under the namespace's lock: it must not call back into it.
// The caller checks the kind (std::dynamic_pointer_cast) and answers a
// mismatch with ERROR_INVALID_HANDLE, as the platform does.
PLATFORM_EXPORT std::shared_ptr<KernelObject> PlatformOpenOrCreateNamedObject(
    std::u16string_view name, const std::function<std::shared_ptr<KernelObject>()>& create, bool* existed) noexcept;

// The live object called `name`, or nullptr with ERROR_FILE_NOT_FOUND.
PLATFORM_EXPORT std::shared_ptr<KernelObject> PlatformFindNamedObject(std::u16string_view name) noexcept;
