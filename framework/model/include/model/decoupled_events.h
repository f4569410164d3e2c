// Decoupled events: actions captured on a caller's thread and executed later,
// in batches and in queue order, on one worker thread "SZRFLoader_Decoupled"
// (lowest priority, multithreaded apartment, started by the first event;
// the process-wide list's worker is ended at process exit).
#pragma once

#include <set>
#include <tuple>

#include "model/simple_array.h"
#include "platform/sync.h"
#include "runtime/queue_action.h"

namespace sorv::model {

// The merge key of a mergeable event; equal when all three parts are equal.
struct DecoupledEventKey {
  LONG a = -1, b = -1, c = -1;
  bool operator==(const DecoupledEventKey&) const = default;
  bool operator<(const DecoupledEventKey& o) const { return std::tie(a, b, c) < std::tie(o.a, o.b, o.c); }
};

// An empty base of objects handed between threads for deletion.
class CMemoryRelease {};

// One deferred action. The list owns a queued event and deletes it after
// executing or dropping it.
class CDecoupledEvent : public runtime::CQueueAction, public CMemoryRelease {
 public:
  ~CDecoupledEvent() override = default;
  // Whether an event with the same key pending in the open batch makes this
  // one redundant.
  virtual bool IsMergeable() { return false; }
  // The merge key; the base asserts and answers {-1, -1, -1}.
  virtual DecoupledEventKey GetMergeKey();
  // The deferred action, run on the worker thread.
  virtual void Execute() {}
};

// The queue and its worker. Enqueue may be called from any thread; events
// run one at a time on the worker, never under the list's lock. Enqueue
// signals the wake-up event under that lock, so that Shutdown, once it has
// stopped the list, closes the event with no caller still using it.
class CDecoupledEventsList {
 public:
  // A batch above this many events is reported as an overload.
  static constexpr int kOverloadThreshold = 9999;
  // The notice of an overloaded queue (posted on the 1st, 11th, 21st ...
  // oversized batch); null drops it.
  typedef void (*OverflowNotice)();

  CDecoupledEventsList();
  // Runs Shutdown when it has not run. Joining there is safe only where
  // joining a thread is (not in a library's unload notification): modules
  // call Shutdown from their terminate step instead.
  ~CDecoupledEventsList();
  CDecoupledEventsList(const CDecoupledEventsList&) = delete;
  CDecoupledEventsList& operator=(const CDecoupledEventsList&) = delete;

  // Queues event (ownership passes to the list): stamps its enqueue time;
  // drops (deletes) a mergeable event whose key is pending in the open
  // batch; starts the worker on first use and wakes it. After Shutdown, or
  // once the worker could not be started or has failed, events are deleted
  // unexecuted (reported once).
  void Enqueue(CDecoupledEvent* event);
  // Stops the worker: deletes pending events unexecuted, wakes the worker
  // and waits for it to end. Later calls do nothing. Must not run on the
  // worker, nor while the operating system holds its loader lock.
  void Shutdown();
  // Ends the worker and waits for it, as before the module may be unloaded:
  // pending events are deleted unexecuted. The list stays usable: the next
  // event starts a new worker (also one that could not be started before).
  // A call while another thread stops the worker waits until that worker has
  // ended. false, doing nothing, when called on the worker itself. Not at
  // the same time as Shutdown; not while the operating system holds its
  // loader lock.
  bool Stop();

  // Whether events are queued or a batch is being executed.
  bool HasWork() const;
  // terminate (which ends this list's worker) is registered to run at
  // process exit at every start of a worker; null: not registered.
  void JoinAtExit(void (*terminate)());

  void SetOverflowNotice(OverflowNotice notice);
  // The number of oversized batches so far.
  LONG GetOverflowCount() const;
  // The worker's thread id, 0 before it started.
  DWORD GetWorkerThreadId() const;

 private:
  enum class State { kIdle, kRunning, kFailed, kStopping, kStopped };
  static DWORD WINAPI DecoupledThreadProc(LPVOID parameter);
  void StartWorkerLocked();
  void ThreadLoop();
  void ExecuteBatch(CZelSimpleArray<CDecoupledEvent*>* batch);
  void DumpStatistics(CZelSimpleArray<CDecoupledEvent*>* batch);
  static void DeleteBatch(CZelSimpleArray<CDecoupledEvent*>* batch);

  mutable CRITICAL_SECTION lock_;
  CZelSimpleArray<CDecoupledEvent*>* batch_ = nullptr;
  std::set<DecoupledEventKey> mergeKeys_;
  volatile LONG running_ = 1;
  State state_ = State::kIdle;
  bool droppedReported_ = false;
  bool executing_ = false;  // a batch taken by the worker is running
  void (*joinAtExit_)() = nullptr;
  bool joinRegistered_ = false;  // joinAtExit_ handed to atexit (once: entries cannot be taken back)
  HANDLE thread_ = nullptr;
  DWORD threadId_ = 0;
  // The worker that a Stop is ending (kStopping), and the manual-reset event
  // that is signalled whenever no Stop is under way.
  DWORD stoppingThreadId_ = 0;
  HANDLE stopDone_ = nullptr;
  HANDLE wakeUp_ = nullptr;
  LONG overflowCount_ = 0;
  OverflowNotice notice_ = nullptr;
};

// The process-wide list of this module (made on first use, never destroyed
// by static destruction).
CDecoupledEventsList& GetDecoupledEventsList();
// Queues an event on the process-wide list; the list takes ownership.
void QueueDecoupledEvent(CDecoupledEvent* event);
// The module's terminate step: shuts the process-wide list down and joins
// its worker. Run before unload, outside the loader lock; later events are
// dropped.
void TerminateDecoupledEvents();
// Stop on the process-wide list: the step before a module may be unloaded.
bool StopDecoupledEvents();
// Whether the process-wide list has events queued or running: a module that
// would drop them stays loaded.
bool DecoupledEventsPending();

}  // namespace sorv::model
