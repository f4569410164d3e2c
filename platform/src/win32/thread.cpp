// Threads: CreateThread over detached pthreads, thread objects (signalled at
// the end of the thread), ids, priorities, names, and the per-thread state
// of the wait code.
//
// A thread's object is marked ended by the destructor of its per-thread
// state, which is made first on threads started here and so is destroyed
// after the thread's other thread_local objects: when a wait on the thread
// returns, the thread has run all of its code but the C library's own exit.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/guard.h"
#include "platform/utf.h"
#include "win32/sync_internal.h"

namespace platform {

class ThreadObject final : public KernelObject {
 public:
  using KernelObject::StateLock;
  using KernelObject::WakeWaitersLocked;

  bool IsWaitable() const noexcept override { return true; }

  // Guarded by StateLock().
  DWORD id = 0;
  pthread_t pthread{};
  bool hasPthread = false;  // false until the thread runs and fills in id
  bool ended = false;
  DWORD exitCode = STILL_ACTIVE;
  int priority = THREAD_PRIORITY_NORMAL;
  std::u16string description;
  DWORD suspendCount = 0;
  std::condition_variable changed;  // started, resumed

 protected:
  bool IsSignalledFor(const WaitingThread&) const noexcept override { return ended; }
};

__thread DWORD t_threadId __attribute__((tls_model("initial-exec"))) = 0;

DWORD FetchCurrentId() noexcept {
  t_threadId = static_cast<DWORD>(gettid());
  return t_threadId;
}

namespace {

class ProcessObject final : public KernelObject {
 public:
  bool IsWaitable() const noexcept override { return true; }  // never signalled while anyone can wait
};

// The child of a fork runs on a new thread id; forget the parent's.
const int kForkHandler = pthread_atfork(nullptr, nullptr, [] { t_threadId = 0; });

// Owns the thread's state and ends it when the thread ends.
struct StateOwner {
  WaitingThread* state = nullptr;
  ~StateOwner();
};
thread_local StateOwner t_stateOwner;
// Set once t_stateOwner is destroyed. A wait from a thread_local destructor
// that runs even later gets t_lateState, which is never cleaned up.
thread_local bool t_stateGone = false;
thread_local WaitingThread* t_lateState = nullptr;

StateOwner::~StateOwner() {
  WaitingThread* ending = state;
  state = nullptr;
  t_stateGone = true;
  delete ending;
}

}  // namespace

WaitingThread& CurrentWaitingThread() noexcept {
  // Without its state a thread cannot wait, so running out of memory here
  // ends the process.
  if (t_stateGone) {
    if (!t_lateState) t_lateState = new WaitingThread(CurrentId());
    return *t_lateState;
  }
  StateOwner& owner = t_stateOwner;
  if (!owner.state) owner.state = new WaitingThread(CurrentId());
  return *owner.state;
}

WaitingThread::~WaitingThread() {
  std::vector<std::weak_ptr<MutexObject>> owned;
  {
    std::lock_guard guard(ownedLock_);
    owned.swap(owned_);
  }
  for (const std::weak_ptr<MutexObject>& weak : owned) {
    if (std::shared_ptr<MutexObject> mutex = weak.lock()) AbandonMutex(*mutex, *this);
  }
  if (object_) {
    std::lock_guard guard(object_->StateLock());
    object_->ended = true;
    object_->exitCode = exitCode_;
    object_->hasPthread = false;
    object_->WakeWaitersLocked();
  }
}

void WaitingThread::AddOwned(const std::shared_ptr<MutexObject>& mutex) {
  std::lock_guard guard(ownedLock_);
  // Drop entries of mutexes released or gone, so the list stays short.
  owned_.erase(std::remove_if(owned_.begin(), owned_.end(), [](const auto& w) { return w.expired(); }), owned_.end());
  owned_.push_back(mutex);
}

void WaitingThread::RemoveOwned(const MutexObject* mutex) noexcept {
  std::lock_guard guard(ownedLock_);
  for (auto it = owned_.begin(); it != owned_.end(); ++it) {
    std::shared_ptr<MutexObject> live = it->lock();
    if (!live || live.get() == mutex) {
      owned_.erase(it);
      return;
    }
  }
}

std::shared_ptr<ThreadObject> WaitingThread::Object() {
  if (!object_) {
    auto object = std::make_shared<ThreadObject>();
    object->id = id_;
    object->pthread = pthread_self();
    object->hasPthread = true;
    object_ = std::move(object);
  }
  return object_;
}

std::shared_ptr<KernelObject> CurrentThreadObject() noexcept {
  return LastErrorGuard(std::shared_ptr<KernelObject>(), [] { return CurrentWaitingThread().Object(); });
}

std::shared_ptr<KernelObject> CurrentProcessObject() noexcept {
  static std::shared_ptr<KernelObject>* process = new std::shared_ptr<KernelObject>(std::make_shared<ProcessObject>());
  return *process;
}

namespace {

struct StartInfo {
  std::shared_ptr<ThreadObject> object;
  LPTHREAD_START_ROUTINE routine;
  LPVOID parameter;
};

// Not noexcept: ExitThread unwinds through here with pthread_exit.
void* ThreadMain(void* argument) {
  StartInfo* start = static_cast<StartInfo*>(argument);
  WaitingThread& self = CurrentWaitingThread();
  ThreadObject& object = *start->object;
  self.Adopt(start->object);
  {
    std::unique_lock lock(object.StateLock());
    object.id = self.Id();
    object.pthread = pthread_self();
    object.hasPthread = true;
    object.changed.notify_all();
    object.changed.wait(lock, [&] { return object.suspendCount == 0; });
  }
  LPTHREAD_START_ROUTINE routine = start->routine;
  LPVOID parameter = start->parameter;
  delete start;
  self.SetExitCode(routine(parameter));
  return nullptr;
}

bool ValidPriority(int priority) {
  switch (priority) {
    case THREAD_PRIORITY_IDLE:
    case THREAD_PRIORITY_LOWEST:
    case THREAD_PRIORITY_BELOW_NORMAL:
    case THREAD_PRIORITY_NORMAL:
    case THREAD_PRIORITY_ABOVE_NORMAL:
    case THREAD_PRIORITY_HIGHEST:
    case THREAD_PRIORITY_TIME_CRITICAL:
      return true;
    default:
      return false;
  }
}

// The longest prefix of `name` in at most `limit` bytes of UTF-8 that does
// not cut a character.
std::string Utf8Prefix(const std::string& name, size_t limit) {
  if (name.size() <= limit) return name;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

constexpr size_t kOsThreadNameBytes = 15;

void* MeasureStackUse(void* out) {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
    void* low = nullptr;
    size_t size = 0;
    pthread_attr_getstack(&attributes, &low, &size);
    pthread_attr_destroy(&attributes);
    char here = 0;
    *static_cast<size_t*>(out) = static_cast<size_t>(static_cast<char*>(low) + size - &here);
  }
  return nullptr;
}

// What the C library keeps for itself at the top of each new thread's stack
// (static thread-local storage, the thread descriptor): glibc takes it from
// the requested size, and under a sanitizer it can be most of a megabyte.
// Measured once with a probe thread and added to the caller's size, so the
// routine gets what CreateThread was asked for.
size_t StackOverhead() {
  static const size_t overhead = [] {
    size_t measured = 64 * 1024;  // a fair guess if the probe cannot run
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 16 * 1024 * 1024);  // address space only
    pthread_t probe;
    if (pthread_create(&probe, &attributes, MeasureStackUse, &measured) == 0) pthread_join(probe, nullptr);
    pthread_attr_destroy(&attributes);
    return measured + 16 * 1024;
  }();
  return overhead;
}

}  // namespace
}  // namespace platform

using platform::ThreadObject;

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                    LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId) {
  if (lpThreadId) *lpThreadId = 0;
  if (!lpStartAddress || (dwCreationFlags & ~(CREATE_SUSPENDED | STACK_SIZE_PARAM_IS_A_RESERVATION)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::shared_ptr<ThreadObject> object;
  platform::StartInfo* start = platform::LastErrorGuard<platform::StartInfo*>(nullptr, [&] {
    object = std::make_shared<ThreadObject>();
    object->suspendCount = (dwCreationFlags & CREATE_SUSPENDED) ? 1 : 0;
    return new platform::StartInfo{object, lpStartAddress, lpParameter};
  });
  if (!start) return nullptr;
  HANDLE handle = PlatformCreateHandle(object);
  if (!handle) {
    delete start;
    return nullptr;
  }

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  if (dwStackSize != 0) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t size = std::max<size_t>(dwStackSize, 64 * 1024) + platform::StackOverhead();
    size = (size + page - 1) / page * page;
    pthread_attr_setstacksize(&attributes, size);
  }
  pthread_t thread;
  int error = pthread_create(&thread, &attributes, platform::ThreadMain, start);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    delete start;
    CloseHandle(handle);
    SetLastError(error == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : Win32ErrorFromErrno(error));
    return nullptr;
  }
  // The id is the operating system's; wait until the thread has told it.
  std::unique_lock lock(object->StateLock());
  object->changed.wait(lock, [&] { return object->id != 0; });
  if (lpThreadId) *lpThreadId = object->id;
  return handle;
}

DWORD ResumeThread(HANDLE hThread) {
  std::shared_ptr<ThreadObject> thread = PlatformLookupHandleAs<ThreadObject>(hThread);
  if (!thread) return static_cast<DWORD>(-1);
  std::lock_guard guard(thread->StateLock());
  DWORD previous = thread->suspendCount;
  if (previous > 0 && --thread->suspendCount == 0) thread->changed.notify_all();
  return previous;
}

void ExitThread(DWORD dwExitCode) {
  platform::CurrentWaitingThread().SetExitCode(dwExitCode);
  pthread_exit(nullptr);
}

BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
  std::shared_ptr<ThreadObject> thread = PlatformLookupHandleAs<ThreadObject>(hThread);
  if (!thread) return FALSE;
  if (!lpExitCode) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard guard(thread->StateLock());
  *lpExitCode = thread->ended ? thread->exitCode : STILL_ACTIVE;
  return TRUE;
}

DWORD GetCurrentThreadId() { return platform::CurrentId(); }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

DWORD GetThreadId(HANDLE hThread) {
  if (hThread == platform::kCurrentThreadPseudoHandle) return platform::CurrentId();
  std::shared_ptr<ThreadObject> thread = PlatformLookupHandleAs<ThreadObject>(hThread);
  if (!thread) return 0;
  std::lock_guard guard(thread->StateLock());
  return thread->id;
}

BOOL SetThreadPriority(HANDLE hThread, int nPriority) {
  std::shared_ptr<ThreadObject> thread = PlatformLookupHandleAs<ThreadObject>(hThread);
  if (!thread) return FALSE;
  if (!platform::ValidPriority(nPriority)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard guard(thread->StateLock());
  thread->priority = nPriority;
  return TRUE;
}

int GetThreadPriority(HANDLE hThread) {
  std::shared_ptr<ThreadObject> thread = PlatformLookupHandleAs<ThreadObject>(hThread);
  if (!thread) return THREAD_PRIORITY_ERROR_RETURN;
  std::lock_guard guard(thread->StateLock());
  return thread->priority;
}

HRESULT SetThreadDescription(HANDLE hThread, PCWSTR lpThreadDescription) {
  if (!lpThreadDescription) return E_INVALIDARG;
  std::shared_ptr<ThreadObject> thread = PlatformLookupHandleAs<ThreadObject>(hThread);
  if (!thread) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  return platform::ComGuard([&] {
    std::u16string description(lpThreadDescription);
    std::string osName = platform::Utf8Prefix(platform::ToUtf8(description), platform::kOsThreadNameBytes);
    std::lock_guard guard(thread->StateLock());
    thread->description = std::move(description);
    // While not ended (under the lock) the thread is alive and its pthread_t valid.
    if (thread->hasPthread && !thread->ended) pthread_setname_np(thread->pthread, osName.c_str());
  });
}

HRESULT GetThreadDescription(HANDLE hThread, PWSTR* ppszThreadDescription) {
  if (!ppszThreadDescription) return E_INVALIDARG;
  *ppszThreadDescription = nullptr;
  std::shared_ptr<ThreadObject> thread = PlatformLookupHandleAs<ThreadObject>(hThread);
  if (!thread) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  std::lock_guard guard(thread->StateLock());
  size_t bytes = (thread->description.size() + 1) * sizeof(WCHAR);
  auto* copy = static_cast<PWSTR>(std::malloc(bytes));
  if (!copy) return E_OUTOFMEMORY;
  std::memcpy(copy, thread->description.c_str(), bytes);
  *ppszThreadDescription = copy;
  return S_OK;
}

void Sleep(DWORD dwMilliseconds) {
  if (dwMilliseconds == 0) {
    sched_yield();
    return;
  }
  if (dwMilliseconds == INFINITE) {
    for (;;) pause();
  }
  timespec remaining{static_cast<time_t>(dwMilliseconds / 1000), static_cast<long>(dwMilliseconds % 1000) * 1000000L};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

DWORD SleepEx(DWORD dwMilliseconds, BOOL) {
  Sleep(dwMilliseconds);
  return 0;
}

BOOL SwitchToThread() {
  sched_yield();
  return TRUE;
}
