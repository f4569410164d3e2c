// The decoupled-events queue and its worker thread.
#include "model/decoupled_events.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <typeinfo>

#include "model/event_proxy.h"
#include "platform/atl/exception.h"
#include "platform/clock.h"
#include "platform/com.h"
#include "runtime/critical_section_guard.h"
#include "runtime/diagnostics.h"
#include "runtime/handle_tracking.h"
#include "runtime/thread_name.h"
#include "runtime/tracing.h"

namespace sorv::model {

using runtime::CloseTrackedHandle;
using runtime::CQueueActionTracer;
using runtime::CriticalSectionGuard;
using runtime::DiagnosticsAssert;
using runtime::DiagnosticsLog;
using runtime::DiagnosticsRegisterThread;
using runtime::DiagnosticsUnregisterThread;
using runtime::kAssertInternal;
using runtime::kLogError;
using runtime::kLogTrace;
using runtime::SetThreadName;

namespace {

constexpr char kThreadName[] = "SZRFLoader_Decoupled";

}  // namespace

DecoupledEventKey CDecoupledEvent::GetMergeKey() {
  DiagnosticsAssert(SORV_SOURCE_FILE, __LINE__, "", kAssertInternal);
  return {};
}

CDecoupledEventsList::CDecoupledEventsList() {
  InitializeCriticalSection(&lock_);
  char16_t name[64];
  char narrow[64];
  snprintf(narrow, sizeof narrow, "CDecoupledEventsList:%p", static_cast<void*>(this));
  size_t i = 0;
  for (; narrow[i] != 0; ++i) name[i] = static_cast<char16_t>(narrow[i]);
  name[i] = 0;
  wakeUp_ = CREATE_TRACKED_EVENT(nullptr, FALSE, FALSE, name, this);
  stopDone_ = CREATE_TRACKED_EVENT(nullptr, TRUE, TRUE, nullptr, this);
}

CDecoupledEventsList::~CDecoupledEventsList() {
  Shutdown();
  DeleteCriticalSection(&lock_);
}

void CDecoupledEventsList::SetOverflowNotice(OverflowNotice notice) {
  CriticalSectionGuard guard(lock_);
  notice_ = notice;
}

LONG CDecoupledEventsList::GetOverflowCount() const {
  CriticalSectionGuard guard(lock_);
  return overflowCount_;
}

DWORD CDecoupledEventsList::GetWorkerThreadId() const {
  CriticalSectionGuard guard(lock_);
  return threadId_;
}

void CDecoupledEventsList::Enqueue(CDecoupledEvent* event) {
  if (event == nullptr) return;
  event->StampEnqueueTime();
  CriticalSectionGuard guard(lock_);
  if (state_ == State::kIdle) StartWorkerLocked();
  if (state_ != State::kRunning && state_ != State::kStopping) {
    if (!droppedReported_) {
      droppedReported_ = true;
      DiagnosticsLog("DecoupledEvents", "Decoupled events queue not running: events are dropped", kLogError);
    }
    guard.Unlock();
    delete event;
    return;
  }
  if (batch_ == nullptr) {
    batch_ = new (std::nothrow) CZelSimpleArray<CDecoupledEvent*>();
    mergeKeys_.clear();
    if (batch_ == nullptr) {
      guard.Unlock();
      delete event;
      return;
    }
  }
  if (event->IsMergeable()) {
    const DecoupledEventKey key = event->GetMergeKey();
    bool inserted = false;
    // Out of memory: not merged, so executed once more, which is harmless.
    if (FAILED(ATL::ComGuard([&] { inserted = mergeKeys_.insert(key).second; }))) inserted = true;
    if (!inserted) {
      guard.Unlock();
      delete event;
      return;
    }
  }
  if (!batch_->Add(event)) {
    guard.Unlock();
    delete event;
    return;
  }
  // While a worker is being stopped the batch waits for the next one.
  // Signalled under the lock: once Shutdown has stopped the list, no caller
  // still holds the wake-up event it closes.
  if (state_ == State::kRunning) SetEvent(wakeUp_);
}

void CDecoupledEventsList::StartWorkerLocked() {
  if (wakeUp_ == nullptr) {
    state_ = State::kFailed;
    DiagnosticsAssert(SORV_SOURCE_FILE, __LINE__, "wakeUp_ != nullptr", kAssertInternal);
    return;
  }
  // A failed start is final until the next Stop, so no later call retries
  // or spins on it.
  thread_ = CreateThread(nullptr, 0, &DecoupledThreadProc, this, 0, &threadId_);
  if (thread_ == nullptr) {
    threadId_ = 0;
    state_ = State::kFailed;
    DiagnosticsAssert(SORV_SOURCE_FILE, __LINE__, "Unable to start the decoupled events thread", kAssertInternal);
    return;
  }
  state_ = State::kRunning;
  // At process exit the worker is ended before the statics that were made
  // before its first start go. Registered once: a registration per start
  // would grow the exit list with every idle and busy round of the module.
  if (joinAtExit_ != nullptr && !joinRegistered_) joinRegistered_ = std::atexit(joinAtExit_) == 0;
}

bool CDecoupledEventsList::HasWork() const {
  CriticalSectionGuard guard(lock_);
  return executing_ || (batch_ != nullptr && batch_->GetSize() > 0);
}

void CDecoupledEventsList::JoinAtExit(void (*terminate)()) {
  CriticalSectionGuard guard(lock_);
  joinAtExit_ = terminate;
}

bool CDecoupledEventsList::Stop() {
  CriticalSectionGuard guard(lock_);
  // Another Stop is ending the worker: its end is what this caller needs too
  // (an answer before it could let the module go while the worker still
  // runs its code).
  while (state_ == State::kStopping) {
    if (stoppingThreadId_ == GetCurrentThreadId()) return false;
    HANDLE done = stopDone_;
    guard.Unlock();
    if (done == nullptr || WaitForSingleObject(done, INFINITE) != WAIT_OBJECT_0) Sleep(1);
    guard.Lock();
  }
  if (state_ == State::kIdle || state_ == State::kStopped) return true;
  if (thread_ != nullptr && threadId_ == GetCurrentThreadId()) return false;
  CZelSimpleArray<CDecoupledEvent*>* batch = batch_;
  batch_ = nullptr;
  mergeKeys_.clear();
  HANDLE thread = thread_;
  thread_ = nullptr;
  stoppingThreadId_ = thread != nullptr ? threadId_ : 0;
  threadId_ = 0;
  InterlockedExchange(&running_, 0);
  state_ = State::kStopping;
  if (stopDone_) ResetEvent(stopDone_);
  guard.Unlock();

  DeleteBatch(batch);
  if (thread != nullptr) {
    SetEvent(wakeUp_);
    if (WaitForSingleObject(thread, INFINITE) != WAIT_OBJECT_0)
      DiagnosticsAssert(SORV_SOURCE_FILE, __LINE__, "WaitForSingleObject(thread) == WAIT_OBJECT_0", kAssertInternal);
    CloseHandle(thread);
  }

  guard.Lock();
  stoppingThreadId_ = 0;
  if (stopDone_) SetEvent(stopDone_);
  if (state_ != State::kStopping) return true;  // shut down meanwhile
  InterlockedExchange(&running_, 1);
  state_ = State::kIdle;
  droppedReported_ = false;
  if (batch_ != nullptr) {
    // Events that came while the old worker ended go to a new one.
    StartWorkerLocked();
    if (state_ == State::kRunning) {
      SetEvent(wakeUp_);
    } else {
      batch = batch_;
      batch_ = nullptr;
      mergeKeys_.clear();
      guard.Unlock();
      DeleteBatch(batch);
    }
  }
  return true;
}

void CDecoupledEventsList::Shutdown() {
  CriticalSectionGuard guard(lock_);
  if (state_ == State::kStopped) return;
  InterlockedExchange(&running_, 0);
  state_ = State::kStopped;
  CZelSimpleArray<CDecoupledEvent*>* batch = batch_;
  batch_ = nullptr;
  mergeKeys_.clear();
  HANDLE thread = thread_;
  thread_ = nullptr;
  const DWORD threadId = threadId_;
  const HANDLE wakeUp = wakeUp_;
  guard.Unlock();

  DeleteBatch(batch);
  if (wakeUp) SetEvent(wakeUp);
  if (thread != nullptr) {
    if (threadId == GetCurrentThreadId()) {
      DiagnosticsAssert(SORV_SOURCE_FILE, __LINE__, "Shutdown called on the decoupled events thread",
                        kAssertInternal);
    } else if (WaitForSingleObject(thread, INFINITE) != WAIT_OBJECT_0) {
      DiagnosticsAssert(SORV_SOURCE_FILE, __LINE__, "WaitForSingleObject(thread) == WAIT_OBJECT_0",
                        kAssertInternal);
    }
    CloseHandle(thread);
  }
  HANDLE stopDone = nullptr;
  {
    CriticalSectionGuard closing(lock_);
    wakeUp_ = nullptr;
    stopDone = stopDone_;
    stopDone_ = nullptr;
  }
  if (wakeUp) CloseTrackedHandle(wakeUp);
  if (stopDone) CloseTrackedHandle(stopDone);
}

DWORD WINAPI CDecoupledEventsList::DecoupledThreadProc(LPVOID parameter) {
  static_cast<CDecoupledEventsList*>(parameter)->ThreadLoop();
  return 0;
}

void CDecoupledEventsList::ThreadLoop() {
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const int priority = THREAD_PRIORITY_LOWEST;
  SetThreadPriority(GetCurrentThread(), priority);
  SetThreadName(static_cast<DWORD>(-1), kThreadName);
  DiagnosticsRegisterThread(kThreadName);

  while (InterlockedCompareExchange(&running_, 0, 0) != 0) {
    CZelSimpleArray<CDecoupledEvent*>* batch = nullptr;
    if (WaitForSingleObject(wakeUp_, INFINITE) != WAIT_OBJECT_0) {
      // A wait that fails once fails again: end the worker instead of
      // spinning; later events are dropped and Shutdown deletes the rest.
      DiagnosticsAssert(SORV_SOURCE_FILE, __LINE__, "WaitForSingleObject(wakeUp_) == WAIT_OBJECT_0", kAssertInternal);
      CriticalSectionGuard guard(lock_);
      if (state_ == State::kRunning) state_ = State::kFailed;
      break;
    }
    {
      CriticalSectionGuard guard(lock_);
      batch = batch_;
      batch_ = nullptr;
      executing_ = batch != nullptr;
    }
    if (GetThreadPriority(GetCurrentThread()) != priority)
      DiagnosticsAssert(SORV_SOURCE_FILE, __LINE__, "GetThreadPriority(GetCurrentThread()) == nPriority",
                        kAssertInternal);
    if (batch == nullptr) continue;
    ExecuteBatch(batch);
    CriticalSectionGuard guard(lock_);
    executing_ = false;
  }

  DiagnosticsUnregisterThread();
  if (SUCCEEDED(com)) CoUninitialize();
}

void CDecoupledEventsList::ExecuteBatch(CZelSimpleArray<CDecoupledEvent*>* batch) {
  const int size = batch->GetSize();
  if (size > kOverloadThreshold) {
    OverflowNotice notice;
    LONG overflows;
    {
      CriticalSectionGuard guard(lock_);
      notice = notice_;
      overflows = overflowCount_;
    }
    if (overflows % 10 == 0 && notice) notice();
    SORV_ASSERT_MESSAGE(kAssertInternal, "Many items(%d) are in the SZRF loader decoupled queue!", size);
    // Statistics are a diagnostic aid: out of memory skips them.
    ATL::ComGuard([&] { DumpStatistics(batch); });
    CriticalSectionGuard guard(lock_);
    ++overflowCount_;
  }
  for (int i = 0; i < size; ++i) {
    CDecoupledEvent* event = batch->GetAt(i);
    batch->SetAtIndex(i, nullptr);
    if (event == nullptr) continue;
    std::string name;
    // Out of memory: the trace goes without the class name; the event still runs.
    ATL::ComGuard([&] { name = ClassName(typeid(*event)); });
    {
      CQueueActionTracer tracer(event->GetEnqueueTime(), "Decoupled_SZRFLoader", name.c_str(), size - i);
      // Nothing may leave the worker's loop: a failing event is asserted and the next one runs.
      if (FAILED(ATL::ComGuard([&] { event->Execute(); })))
        DiagnosticsAssert(SORV_SOURCE_FILE, __LINE__, "", kAssertInternal);
      tracer.Stop();
    }
    delete event;
  }
  delete batch;
}

void CDecoupledEventsList::DumpStatistics(CZelSimpleArray<CDecoupledEvent*>* batch) {
  const int size = batch->GetSize();
  if (size > 1) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    const LONGLONG span = batch->GetAt(size - 1)->GetEnqueueTime() - batch->GetAt(0)->GetEnqueueTime();
    const double seconds = frequency.QuadPart > 0 ? static_cast<double>(span) / frequency.QuadPart : 0.0;
    char text[500];
    snprintf(text, sizeof text, "Decoupled events list [first;last] spans %3f sec", seconds);
    DiagnosticsAssert(SORV_SOURCE_FILE, __LINE__, text, kAssertInternal);
  }
  std::map<std::string, int> counts;
  for (int i = 0; i < size; ++i) {
    const CDecoupledEvent* event = batch->GetAt(i);
    ++counts[ClassName(typeid(*event))];
  }
  for (const auto& [name, count] : counts) {
    char text[500];
    snprintf(text, sizeof text, "Event type '%s' occurs %d times (%f) %%", name.c_str(), count,
             count * 100.0 / size);
    DiagnosticsLog("DecoupledEvents", text, kLogTrace);
  }
}

void CDecoupledEventsList::DeleteBatch(CZelSimpleArray<CDecoupledEvent*>* batch) {
  if (batch == nullptr) return;
  const int size = batch->GetSize();
  for (int i = 0; i < size; ++i) delete batch->GetAt(i);
  delete batch;
}

CDecoupledEventsList& GetDecoupledEventsList() {
  // Never destroyed by static destruction: a worker still running at unload
  // finds its list intact; TerminateDecoupledEvents ends it first.
  static CDecoupledEventsList* list = [] {
    auto* made = new CDecoupledEventsList();
    made->JoinAtExit(&TerminateDecoupledEvents);
    return made;
  }();
  return *list;
}

void QueueDecoupledEvent(CDecoupledEvent* event) { GetDecoupledEventsList().Enqueue(event); }

void TerminateDecoupledEvents() { GetDecoupledEventsList().Shutdown(); }

bool StopDecoupledEvents() { return GetDecoupledEventsList().Stop(); }

bool DecoupledEventsPending() { return GetDecoupledEventsList().HasWork(); }

}  // namespace sorv::model
