// The decoupled-events queue and its worker thread.
#include "model/decoupled_events.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <typeinfo>

#include "platform/clock.h"
#include "platform/com.h"
#include "runtime/critical_section_guard.h"
#include "runtime/diagnostics.h"
#include "runtime/handle_tracking.h"
#include "runtime/thread_name.h"
#include "runtime/tracing.h"

namespace {

constexpr char kThreadName[] = "SZRFLoader_Decoupled";

// The readable run-time class name of an object.
std::string ClassName(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : type.name();
  std::free(demangled);
  return name;
}

}  // namespace

DecoupledEventKey CDecoupledEvent::GetMergeKey() {
  DiagnosticsAssert(SORV_SOURCE_FILE, __LINE__, "", kAssertInternal);
  return {};
}

CDecoupledEventsList::CDecoupledEventsList() {
  InitializeCriticalSection(&m_cs);
  char16_t name[64];
  char narrow[64];
  snprintf(narrow, sizeof narrow, "CDecoupledEventsList:%p", static_cast<void*>(this));
  size_t i = 0;
  for (; narrow[i] != 0; ++i) name[i] = static_cast<char16_t>(narrow[i]);
  name[i] = 0;
  m_hWakeUp = CREATE_TRACKED_EVENT(nullptr, FALSE, FALSE, name, this);
  m_hStopDone = CREATE_TRACKED_EVENT(nullptr, TRUE, TRUE, nullptr, this);
}

CDecoupledEventsList::~CDecoupledEventsList() {
  Shutdown();
  DeleteCriticalSection(&m_cs);
}

void CDecoupledEventsList::SetOverflowNotice(OverflowNotice notice) {
  CriticalSectionGuard guard(m_cs);
  m_notice = notice;
}

LONG CDecoupledEventsList::GetOverflowCount() const {
  CriticalSectionGuard guard(m_cs);
  return m_lOverflowCount;
}

DWORD CDecoupledEventsList::GetWorkerThreadId() const {
  CriticalSectionGuard guard(m_cs);
  return m_dwThreadId;
}

void CDecoupledEventsList::Enqueue(CDecoupledEvent* event) {
  if (event == nullptr) return;
  event->StampEnqueueTime();
  CriticalSectionGuard guard(m_cs);
  if (m_state == State::kIdle) StartWorkerLocked();
  if (m_state != State::kRunning && m_state != State::kStopping) {
    if (!m_droppedReported) {
      m_droppedReported = true;
      DiagnosticsLog("DecoupledEvents", "Decoupled events queue not running: events are dropped", kLogError);
    }
    guard.Unlock();
    delete event;
    return;
  }
  if (m_pBatch == nullptr) {
    m_pBatch = new (std::nothrow) CZelSimpleArray<CDecoupledEvent*>();
    m_mergeKeys.clear();
    if (m_pBatch == nullptr) {
      guard.Unlock();
      delete event;
      return;
    }
  }
  if (event->IsMergeable()) {
    const DecoupledEventKey key = event->GetMergeKey();
    bool inserted = false;
    try {
      inserted = m_mergeKeys.insert(key).second;
    } catch (const std::bad_alloc&) {
      inserted = true;  // not merged: executed once more, which is harmless
    }
    if (!inserted) {
      guard.Unlock();
      delete event;
      return;
    }
  }
  if (!m_pBatch->Add(event)) {
    guard.Unlock();
    delete event;
    return;
  }
  // While a worker is being stopped the batch waits for the next one.
  // Signalled under the lock: once Shutdown has stopped the list, no caller
  // still holds the wake-up event it closes.
  if (m_state == State::kRunning) SetEvent(m_hWakeUp);
}

void CDecoupledEventsList::StartWorkerLocked() {
  if (m_hWakeUp == nullptr) {
    m_state = State::kFailed;
    DiagnosticsAssert(SORV_SOURCE_FILE, __LINE__, "m_hWakeUp != nullptr", kAssertInternal);
    return;
  }
  // A failed start is final until the next Stop, so no later call retries
  // or spins on it.
  m_hThread = CreateThread(nullptr, 0, &DecoupledThreadProc, this, 0, &m_dwThreadId);
  if (m_hThread == nullptr) {
    m_dwThreadId = 0;
    m_state = State::kFailed;
    DiagnosticsAssert(SORV_SOURCE_FILE, __LINE__, "Unable to start the decoupled events thread", kAssertInternal);
    return;
  }
  m_state = State::kRunning;
}

bool CDecoupledEventsList::Stop() {
  CriticalSectionGuard guard(m_cs);
  // Another Stop is ending the worker: its end is what this caller needs too
  // (an answer before it could let the module go while the worker still
  // runs its code).
  while (m_state == State::kStopping) {
    if (m_dwStoppingThreadId == GetCurrentThreadId()) return false;
    HANDLE done = m_hStopDone;
    guard.Unlock();
    if (done == nullptr || WaitForSingleObject(done, INFINITE) != WAIT_OBJECT_0) Sleep(1);
    guard.Lock();
  }
  if (m_state == State::kIdle || m_state == State::kStopped) return true;
  if (m_hThread != nullptr && m_dwThreadId == GetCurrentThreadId()) return false;
  CZelSimpleArray<CDecoupledEvent*>* batch = m_pBatch;
  m_pBatch = nullptr;
  m_mergeKeys.clear();
  HANDLE thread = m_hThread;
  m_hThread = nullptr;
  m_dwStoppingThreadId = thread != nullptr ? m_dwThreadId : 0;
  m_dwThreadId = 0;
  InterlockedExchange(&m_lRunning, 0);
  m_state = State::kStopping;
  if (m_hStopDone) ResetEvent(m_hStopDone);
  guard.Unlock();

  DeleteBatch(batch);
  if (thread != nullptr) {
    SetEvent(m_hWakeUp);
    if (WaitForSingleObject(thread, INFINITE) != WAIT_OBJECT_0)
      DiagnosticsAssert(SORV_SOURCE_FILE, __LINE__, "WaitForSingleObject(thread) == WAIT_OBJECT_0", kAssertInternal);
    CloseHandle(thread);
  }

  guard.Lock();
  m_dwStoppingThreadId = 0;
  if (m_hStopDone) SetEvent(m_hStopDone);
  if (m_state != State::kStopping) return true;  // shut down meanwhile
  InterlockedExchange(&m_lRunning, 1);
  m_state = State::kIdle;
  m_droppedReported = false;
  if (m_pBatch != nullptr) {
    // Events that came while the old worker ended go to a new one.
    StartWorkerLocked();
    if (m_state == State::kRunning) {
      SetEvent(m_hWakeUp);
    } else {
      batch = m_pBatch;
      m_pBatch = nullptr;
      m_mergeKeys.clear();
      guard.Unlock();
      DeleteBatch(batch);
    }
  }
  return true;
}

void CDecoupledEventsList::Shutdown() {
  CriticalSectionGuard guard(m_cs);
  if (m_state == State::kStopped) return;
  InterlockedExchange(&m_lRunning, 0);
  m_state = State::kStopped;
  CZelSimpleArray<CDecoupledEvent*>* batch = m_pBatch;
  m_pBatch = nullptr;
  m_mergeKeys.clear();
  HANDLE thread = m_hThread;
  m_hThread = nullptr;
  const DWORD threadId = m_dwThreadId;
  const HANDLE wakeUp = m_hWakeUp;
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
    CriticalSectionGuard closing(m_cs);
    m_hWakeUp = nullptr;
    stopDone = m_hStopDone;
    m_hStopDone = nullptr;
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
  const int nPriority = THREAD_PRIORITY_LOWEST;
  SetThreadPriority(GetCurrentThread(), nPriority);
  SetThreadName(static_cast<DWORD>(-1), kThreadName);
  DiagnosticsRegisterThread(kThreadName);

  while (InterlockedCompareExchange(&m_lRunning, 0, 0) != 0) {
    CZelSimpleArray<CDecoupledEvent*>* batch = nullptr;
    if (WaitForSingleObject(m_hWakeUp, INFINITE) != WAIT_OBJECT_0) {
      // A wait that fails once fails again: end the worker instead of
      // spinning; later events are dropped and Shutdown deletes the rest.
      DiagnosticsAssert(SORV_SOURCE_FILE, __LINE__, "WaitForSingleObject(m_hWakeUp) == WAIT_OBJECT_0",
                        kAssertInternal);
      CriticalSectionGuard guard(m_cs);
      if (m_state == State::kRunning) m_state = State::kFailed;
      break;
    }
    {
      CriticalSectionGuard guard(m_cs);
      batch = m_pBatch;
      m_pBatch = nullptr;
    }
    if (GetThreadPriority(GetCurrentThread()) != nPriority)
      DiagnosticsAssert(SORV_SOURCE_FILE, __LINE__, "GetThreadPriority(GetCurrentThread()) == nPriority",
                        kAssertInternal);
    if (batch == nullptr) continue;
    ExecuteBatch(batch);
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
      CriticalSectionGuard guard(m_cs);
      notice = m_notice;
      overflows = m_lOverflowCount;
    }
    if (overflows % 10 == 0 && notice) notice();
    SORV_ASSERT_MESSAGE(kAssertInternal, "Many items(%d) are in the SZRF loader decoupled queue!", size);
    try {
      DumpStatistics(batch);
    } catch (const std::bad_alloc&) {
      // Statistics are a diagnostic aid: out of memory skips them.
    }
    CriticalSectionGuard guard(m_cs);
    ++m_lOverflowCount;
  }
  for (int i = 0; i < size; ++i) {
    CDecoupledEvent* event = batch->GetAt(i);
    batch->SetAtIndex(i, nullptr);
    if (event == nullptr) continue;
    std::string name;
    try {
      name = ClassName(typeid(*event));
    } catch (const std::bad_alloc&) {
      // The trace goes without the class name; the event still runs.
    }
    {
      CQueueActionTracer tracer(event->GetEnqueueTime(), "Decoupled_SZRFLoader", name.c_str(), size - i);
      try {
        event->Execute();
      } catch (...) {
        DiagnosticsAssert(SORV_SOURCE_FILE, __LINE__, "", kAssertInternal);
      }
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
  static CDecoupledEventsList* list = new CDecoupledEventsList();
  return *list;
}

void QueueDecoupledEvent(CDecoupledEvent* event) { GetDecoupledEventsList().Enqueue(event); }

void TerminateDecoupledEvents() { GetDecoupledEventsList().Shutdown(); }

bool StopDecoupledEvents() { return GetDecoupledEventsList().Stop(); }
