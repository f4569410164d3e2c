// Waits on kernel objects.
//
// Each object keeps a list of the threads waiting on it (WaitBlocks, in
// arrival order) under its own StateLock, so waits on unrelated objects never
// share a lock. A thread waiting for any of its objects is handed the signal
// directly: the signalling thread claims the waiter (one compare-and-swap
// decides between several objects signalled at once and the time-out), takes
// the object for it and wakes it. This is what makes an auto-reset event
// release exactly one waiter and lets PulseEvent work. A thread waiting for
// all of its objects is only told that something changed; it then locks all
// of them in address order and takes them together or not at all.
//
// Objects whose signal other processes take too (named events) are claimed
// before they are taken (ClaimSignalFor): a claim lost to another process
// lets the wait go on, and a claim the wait cannot use is given back.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <optional>

#include "win32/sync_internal.h"

namespace platform {

namespace {
constexpr int kWaiting = -1;
constexpr int kTimedOut = -2;
}  // namespace

// One thread's wait, on its stack for the duration of the call.
struct Waiter {
  const WaitingThread* thread = nullptr;
  bool waitAll = false;
  // Wait for any: kWaiting until claimed by an object's index or kTimedOut.
  std::atomic<int> state{kWaiting};
  std::mutex lock;
  std::condition_variable wake;
  // Under `lock`: the claimed result is stored (wait for any) ...
  bool done = false;
  bool abandoned = false;
  // ... or some object changed (wait for all).
  bool changed = false;
};

struct WaitBlock {
  WaitBlock* prev = nullptr;
  WaitBlock* next = nullptr;
  Waiter* waiter = nullptr;
  int index = 0;
  bool linked = false;
};

// Reaches into KernelObject for the wait code (the hooks are protected).
struct WaitAccess {
  static std::mutex& Lock(KernelObject& object) { return object.stateLock_; }
  static bool IsSignalledFor(const KernelObject& object, const WaitingThread& thread) {
    return object.IsSignalledFor(thread);
  }
  static bool AcquireFor(KernelObject& object, const WaitingThread& thread) { return object.AcquireFor(thread); }
  // IsSignalledFor, then the shared part of the signal.
  static bool SignalledAndClaimed(KernelObject& object, const WaitingThread& thread) {
    return object.IsSignalledFor(thread) && object.ClaimSignalFor(thread);
  }
  static bool Claim(KernelObject& object, const WaitingThread& thread) { return object.ClaimSignalFor(thread); }
  static void ReturnSignalFor(KernelObject& object, const WaitingThread& thread) { object.ReturnSignalFor(thread); }

  static void Link(KernelObject& object, WaitBlock* block) {
    block->prev = object.waitTail_;
    block->next = nullptr;
    if (object.waitTail_) {
      object.waitTail_->next = block;
    } else {
      object.waitHead_ = block;
    }
    object.waitTail_ = block;
    block->linked = true;
  }

  static void Unlink(KernelObject& object, WaitBlock* block) {
    if (!block->linked) return;
    if (block->prev) {
      block->prev->next = block->next;
    } else {
      object.waitHead_ = block->next;
    }
    if (block->next) {
      block->next->prev = block->prev;
    } else {
      object.waitTail_ = block->prev;
    }
    block->prev = block->next = nullptr;
    block->linked = false;
  }

  static WaitBlock* Head(const KernelObject& object) { return object.waitHead_; }
};

namespace {

using Clock = std::chrono::steady_clock;

std::optional<Clock::time_point> DeadlineAfter(DWORD milliseconds) {
  if (milliseconds == INFINITE) return std::nullopt;
  return Clock::now() + std::chrono::milliseconds(milliseconds);
}

DWORD Result(int index, bool abandoned) {
  return (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + static_cast<DWORD>(index);
}

// Sleeps on the waiter until `ready` holds or the deadline passes. Returns
// whether `ready` holds. Called with `lock` held.
template <class Ready>
bool SleepUntil(Waiter& waiter, std::unique_lock<std::mutex>& lock, const std::optional<Clock::time_point>& deadline,
                Ready ready) {
  if (!deadline) {
    waiter.wake.wait(lock, ready);
    return true;
  }
  return waiter.wake.wait_until(lock, *deadline, ready);
}

// Removes the waiter's blocks from their objects. Every object is locked even
// when its block was already unlinked by a signalling thread: that thread may
// still be touching the waiter under the lock, and the waiter must outlive it.
void UnlinkAll(KernelObject* const* objects, WaitBlock* blocks, int count) {
  for (int i = 0; i < count; ++i) {
    std::lock_guard guard(WaitAccess::Lock(*objects[i]));
    WaitAccess::Unlink(*objects[i], &blocks[i]);
  }
}

DWORD WaitAny(KernelObject* const* objects, int count, DWORD milliseconds) {
  const WaitingThread& self = CurrentWaitingThread();
  if (milliseconds == 0) {
    for (int i = 0; i < count; ++i) {
      std::lock_guard guard(WaitAccess::Lock(*objects[i]));
      if (WaitAccess::SignalledAndClaimed(*objects[i], self)) {
        return Result(i, WaitAccess::AcquireFor(*objects[i], self));
      }
    }
    return WAIT_TIMEOUT;
  }

  std::optional<Clock::time_point> deadline = DeadlineAfter(milliseconds);
  Waiter waiter;
  waiter.thread = &self;
  WaitBlock blocks[MAXIMUM_WAIT_OBJECTS];
  int registered = 0;
  int ownIndex = kWaiting;
  bool ownAbandoned = false;
  for (int i = 0; i < count; ++i) {
    KernelObject& object = *objects[i];
    std::lock_guard guard(WaitAccess::Lock(object));
    if (waiter.state.load() != kWaiting) break;  // an earlier object was handed over meanwhile
    if (WaitAccess::SignalledAndClaimed(object, self)) {
      int expected = kWaiting;
      if (waiter.state.compare_exchange_strong(expected, i)) {
        ownIndex = i;
        ownAbandoned = WaitAccess::AcquireFor(object, self);
      } else {
        WaitAccess::ReturnSignalFor(object, self);
      }
      break;
    }
    blocks[i].waiter = &waiter;
    blocks[i].index = i;
    WaitAccess::Link(object, &blocks[i]);
    registered = i + 1;
  }

  DWORD result = WAIT_TIMEOUT;
  if (ownIndex != kWaiting) {
    result = Result(ownIndex, ownAbandoned);
  } else {
    std::unique_lock lock(waiter.lock);
    bool done = SleepUntil(waiter, lock, deadline, [&] { return waiter.done; });
    if (!done) {
      int expected = kWaiting;
      if (!waiter.state.compare_exchange_strong(expected, kTimedOut)) {
        // Claimed at the last moment: the result is on its way.
        waiter.wake.wait(lock, [&] { return waiter.done; });
        done = true;
      }
    }
    if (done) result = Result(waiter.state.load(), waiter.abandoned);
  }
  UnlinkAll(objects, blocks, registered);
  return result;
}

// Tries to take all objects at once. Returns the result, or WAIT_TIMEOUT when
// one is not signalled. With `blocks`, unlinks them on success (the locks are
// held then anyway).
DWORD TryTakeAll(KernelObject* const* objects, KernelObject* const* sorted, int count, const WaitingThread& self,
                 WaitBlock* blocks) {
  std::unique_lock<std::mutex> locks[MAXIMUM_WAIT_OBJECTS];
  for (int i = 0; i < count; ++i) locks[i] = std::unique_lock(WaitAccess::Lock(*sorted[i]));
  for (int i = 0; i < count; ++i) {
    if (!WaitAccess::IsSignalledFor(*objects[i], self)) return WAIT_TIMEOUT;
  }
  // Shared signals first: another process may have taken one since.
  for (int i = 0; i < count; ++i) {
    if (!WaitAccess::Claim(*objects[i], self)) {
      while (i-- > 0) WaitAccess::ReturnSignalFor(*objects[i], self);
      return WAIT_TIMEOUT;
    }
  }
  int abandonedIndex = -1;
  for (int i = 0; i < count; ++i) {
    if (WaitAccess::AcquireFor(*objects[i], self) && abandonedIndex < 0) abandonedIndex = i;
    if (blocks) WaitAccess::Unlink(*objects[i], &blocks[i]);
  }
  return abandonedIndex >= 0 ? Result(abandonedIndex, true) : WAIT_OBJECT_0;
}

DWORD WaitAll(KernelObject* const* objects, int count, DWORD milliseconds) {
  KernelObject* sorted[MAXIMUM_WAIT_OBJECTS];
  std::copy(objects, objects + count, sorted);
  std::sort(sorted, sorted + count, std::less<KernelObject*>());
  if (std::adjacent_find(sorted, sorted + count) != sorted + count) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  const WaitingThread& self = CurrentWaitingThread();
  if (milliseconds == 0) return TryTakeAll(objects, sorted, count, self, nullptr);

  std::optional<Clock::time_point> deadline = DeadlineAfter(milliseconds);
  Waiter waiter;
  waiter.thread = &self;
  waiter.waitAll = true;
  WaitBlock blocks[MAXIMUM_WAIT_OBJECTS];
  for (int i = 0; i < count; ++i) {
    std::lock_guard guard(WaitAccess::Lock(*objects[i]));
    blocks[i].waiter = &waiter;
    blocks[i].index = i;
    WaitAccess::Link(*objects[i], &blocks[i]);
  }
  for (;;) {
    {
      std::lock_guard guard(waiter.lock);
      waiter.changed = false;
    }
    DWORD result = TryTakeAll(objects, sorted, count, self, blocks);
    if (result != WAIT_TIMEOUT) return result;
    std::unique_lock lock(waiter.lock);
    if (!SleepUntil(waiter, lock, deadline, [&] { return waiter.changed; })) break;
  }
  UnlinkAll(objects, blocks, count);
  return WAIT_TIMEOUT;
}

// Resolves the handles to waitable objects held for the wait's duration.
bool Resolve(DWORD count, const HANDLE* handles, std::shared_ptr<KernelObject>* held, KernelObject** objects) {
  for (DWORD i = 0; i < count; ++i) {
    held[i] = PlatformLookupHandle(handles[i]);
    if (!held[i]) return false;
    if (!held[i]->IsWaitable()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    objects[i] = held[i].get();
  }
  return true;
}

}  // namespace

DWORD WaitingThreadId(const WaitingThread& thread) noexcept { return thread.Id(); }

}  // namespace platform

void KernelObject::WakeWaitersLocked() noexcept {
  using platform::WaitAccess;
  for (platform::WaitBlock* block = WaitAccess::Head(*this); block;) {
    platform::WaitBlock* next = block->next;
    platform::Waiter& waiter = *block->waiter;
    if (IsSignalledFor(*waiter.thread)) {
      if (waiter.waitAll) {
        std::lock_guard guard(waiter.lock);
        waiter.changed = true;
        waiter.wake.notify_one();
      } else if (waiter.state.load() == platform::kWaiting && ClaimSignalFor(*waiter.thread)) {
        int expected = platform::kWaiting;
        if (waiter.state.compare_exchange_strong(expected, block->index)) {
          bool abandoned = AcquireFor(*waiter.thread);
          WaitAccess::Unlink(*this, block);
          std::lock_guard guard(waiter.lock);
          waiter.abandoned = abandoned;
          waiter.done = true;
          waiter.wake.notify_one();
        } else {
          ReturnSignalFor(*waiter.thread);  // another object was first
        }
      }
    }
    block = next;
  }
}

DWORD WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds,
                               BOOL bAlertable) {
  if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || !lpHandles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::shared_ptr<KernelObject> held[MAXIMUM_WAIT_OBJECTS];
  KernelObject* objects[MAXIMUM_WAIT_OBJECTS];
  if (!platform::Resolve(nCount, lpHandles, held, objects)) return WAIT_FAILED;
  int count = static_cast<int>(nCount);
  return bWaitAll ? platform::WaitAll(objects, count, dwMilliseconds)
                  : platform::WaitAny(objects, count, dwMilliseconds);
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
  return WaitForMultipleObjectsEx(nCount, lpHandles, bWaitAll, dwMilliseconds, FALSE);
}

DWORD WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable) {
  return WaitForMultipleObjectsEx(1, &hHandle, FALSE, dwMilliseconds, bAlertable);
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  return WaitForMultipleObjectsEx(1, &hHandle, FALSE, dwMilliseconds, FALSE);
}
