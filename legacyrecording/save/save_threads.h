// The threads of a save (docs/architecture.md, "Save threads"): the main
// save thread "ZrfMain" that runs the phases, up to five workers
// "ZrfWork<n>" that run a phase on one group at a time, and, for saves of at
// most two groups, the writer "ZrfWrt" that does the stream writes from a
// queue of at most five jobs.
//
// Locks, outer first: the progress object's lock (save_progress.h), the main
// thread's lock (the model pointer; held while sizes and completion are
// computed and when the model is detached); the writer's queue lock and each
// worker's group-list lock are leaves. Storages and streams cross threads
// only through the global interface table.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "save/save_object.h"

namespace sorv::legacy {

class CSaveChannelGroup;
class CSaveRecording;

// Whether any save thread of this module is still running (its thread
// procedure has not returned); DllCanUnloadNow answers S_FALSE while it is.
bool SaveThreadsRunning() noexcept;

class CThreadBase {
 public:
  CThreadBase() = default;
  CThreadBase(const CThreadBase&) = delete;
  CThreadBase& operator=(const CThreadBase&) = delete;
  // Closes the handle; the thread must have ended (or own the object).
  virtual ~CThreadBase();

  // Starts Run on a new thread named name (at most 8 characters kept) at
  // the highest priority, in the multithreaded apartment. The HRESULT.
  HRESULT Start(const char* name);
  // Waits for the thread to end (nothing when it was never started).
  void Join();
  bool Started() const noexcept { return handle_ != nullptr; }

  void Stop() noexcept { stop_.store(1); }
  bool IsStopped() const noexcept { return stop_.load() != 0; }
  HRESULT RecordError(HRESULT hr) noexcept { return error_.Record(hr); }
  HRESULT Error() const noexcept { return error_.Get(); }
  const char* Name() const noexcept { return name_; }

 protected:
  virtual void Run() = 0;

 private:
  static DWORD WINAPI ThreadProc(LPVOID self);

  HANDLE handle_ = nullptr;
  DWORD threadId_ = 0;
  std::atomic<LONG> stop_{0};
  ErrorSlot error_;
  char name_[9] = {};
};

// A worker: runs one phase of one group (posted) or of every group of its
// own list, one command at a time.
class CSaveThread : public CThreadBase {
 public:
  CSaveThread();
  ~CSaveThread() override;

  void AddGroup(CSaveChannelGroup* group);
  // Resets Done, sets the group (or none: its list) and command, sets
  // NewCmd.
  void PostCommand(CSaveChannelGroup* group, int command);
  HANDLE DoneEvent() const noexcept { return done_; }
  // Sets the stop flag and wakes the worker, which ends without running
  // another command.
  void StopAndWake();

 protected:
  void Run() override;

 private:
  std::mutex listLock_;
  std::vector<CSaveChannelGroup*> groups_;
  std::atomic<CSaveChannelGroup*> posted_{nullptr};
  std::atomic<int> command_{0};
  HANDLE done_ = nullptr;
  HANDLE newCommand_ = nullptr;
};

// One write: a raw buffer or a SAFEARRAY's data block into stream for
// group; owns both and the stream reference.
class CWriteJob {
 public:
  CWriteJob(CSaveChannelGroup* group, IStream* stream, std::vector<int16_t> buffer);
  CWriteJob(CSaveChannelGroup* group, IStream* stream, SAFEARRAY* array);
  ~CWriteJob();
  CWriteJob(const CWriteJob&) = delete;
  CWriteJob& operator=(const CWriteJob&) = delete;
  // The group's Write of the bytes; its HRESULT.
  HRESULT Execute();

 private:
  CSaveChannelGroup* group_;
  ComPtr<IStream> stream_;
  std::vector<int16_t> buffer_;
  SAFEARRAY* array_ = nullptr;
};

class CWriterThread : public CThreadBase {
 public:
  // Jobs queued beyond which a producer waits.
  static constexpr size_t kMaxQueued = 5;

  ~CWriterThread() override;
  // Starts the writer thread "ZrfWrt"; from then on jobs are queued.
  void StartWriter();
  // Sets the stop flag and wakes the writer: it ends once its queue is
  // empty.
  void NotifyStop();
  // Without a running writer the job runs at once on the caller's thread;
  // else the caller waits for room and queues it. Ownership passes.
  void QueueArray(CSaveChannelGroup* group, IStream* stream, SAFEARRAY* array);
  void QueueBuffer(CSaveChannelGroup* group, IStream* stream, std::vector<int16_t> buffer);
  bool IsIdle();
  // Peak count of queued jobs (tests and benchmarks).
  size_t PeakQueued() const noexcept { return peak_.load(); }

 protected:
  void Run() override;

 private:
  void Queue(std::unique_ptr<CWriteJob> job);

  std::mutex queueLock_;
  std::condition_variable roomOrJob_;
  std::deque<std::unique_ptr<CWriteJob>> queue_;
  std::atomic<bool> running_{false};
  std::atomic<size_t> peak_{0};
};

// What the progress object copies from the main thread.
struct SaveSnapshot {
  LONG status = 1;
  int64_t estimatedSize = 0;
  int64_t bytesProcessed = 0;
  LONG timeLeft = 0;
  LONG activeTime = 0;
  LONG completion = 0;
  LONG errorCode = 0;
};

class CMainSaveThread : public CThreadBase {
 public:
  // target: the file the save makes; the root is written at
  // target + ".saving" (root and data live there) and renamed into place
  // when the save ends well. Takes the model over.
  CMainSaveThread(std::u16string target, std::u16string saving, IStorage* root, IStorage* data,
                  std::unique_ptr<CSaveRecording> model, bool zss);

  // Takes Run's own reference and starts the thread "ZrfMain". The HRESULT.
  HRESULT Launch();
  void AddRef() noexcept { refs_.fetch_add(1); }
  // The last reference deletes the thread object: the file is removed or
  // stamped and put in place (the destructor).
  void Release() noexcept;

  void SetStatus(LONG status) noexcept { status_.store(status); }
  // The client's abort: the stop flag, and Aborting unless the save has
  // already ended (Ready stays).
  void Abort() noexcept {
    Stop();
    LONG current = status_.load();
    while (current != zelSRS_Ready && !status_.compare_exchange_weak(current, zelSRS_Aborting)) {
    }
  }
  // A phase's status; it never replaces Aborting, which the client's Abort
  // may store at any moment.
  void SetPhaseStatus(LONG status) noexcept {
    LONG current = status_.load();
    while (current != zelSRS_Aborting && !status_.compare_exchange_weak(current, status)) {
    }
  }
  SaveSnapshot GetProgressSnapshot();
  // Counts of threads the save started (tests).
  int WorkerCount() const noexcept { return workerCount_.load(); }
  bool WriterStarted() const noexcept { return writerStarted_.load(); }

 protected:
  void Run() override;

 private:
  ~CMainSaveThread() override;
  HRESULT RunPhase(int phase);
  // On a stop or error tells the writer to stop; waits until its queue is
  // empty.
  void WaitForIdleWriter();
  // Removes the file after a stop or error; else stamps it with the file
  // date and renames it into place (a failure is recorded and removes it).
  void FinishFile();
  bool StopOrError() const noexcept { return IsStopped() || FAILED(Error()); }
  LONG EstimateTimeLeft();

  std::atomic<LONG> refs_{1};
  std::u16string target_, saving_;
  ComPtr<IStorage> root_, data_;
  DWORD rootCookie_ = 0, dataCookie_ = 0;
  bool zss_;
  bool removable_ = false;
  std::recursive_mutex lock_;
  std::unique_ptr<CSaveRecording> model_;
  std::vector<CSaveChannelGroup*> order_;
  double fileDate_ = 0.0;
  std::atomic<LONG> status_{1};
  std::atomic<uint64_t> startTick_{0}, dataTick_{0};
  LONG history_[2] = {0, 0};
  LONG cachedEstimate_ = 0;
  uint64_t nextEstimateTick_ = 0;
  bool estimated_ = false;
  CWriterThread writer_;
  std::vector<std::unique_ptr<CSaveThread>> workers_;
  std::atomic<int> workerCount_{0};
  std::atomic<bool> writerStarted_{false};
};

}  // namespace sorv::legacy
