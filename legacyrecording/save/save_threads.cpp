// The save threads: thread base, workers, writer and the main save thread.
#include "save/save_threads.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "StructuredStorage.h"
#include "model/host_notice.h"
#include "platform/clock.h"
#include "platform/com.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "platform/utf.h"
#include "save/save_recording.h"

namespace sorv::legacy {

namespace {

// Runs a save on its own threads. The main save thread fetches the storages from the global
// interface table, hands the model's groups to the workers phase by phase, and in the end commits
// and renames the file, or deletes it after a stop or error. A worker's Done event says that it
// can take another group. Write jobs are queued for the writer thread, or run at once on the
// caller's thread when no writer runs. The progress snapshot reads the model under the main
// thread's lock until Run detaches it.
std::atomic<int> g_runningSaveThreads{0};

// The name of a worker's event: "CSaveThread:<kind>:<address>".
std::u16string EventName(const char* kind, const void* worker) {
  // CreateEventW opens an existing event of the same name, so the address keeps the workers of one
  // process apart. The longest text, a prefix of 12 characters, "NewCmd", a colon and 16 address
  // digits, comes to 35 characters and fits.
  char text[64];
  std::snprintf(text, sizeof text, "CSaveThread:%s:%p", kind, worker);
  return platform::ToUtf16(text);
}

// A file of the save goes: through the storage server when its class can
// be made (it removes a container's part files too), else by name.
void DeleteSaveFile(const std::u16string& path) {
  ComPtr<IZSSFiles> files;
  ComPtr<IUnknown> object;
  if (SUCCEEDED(CoCreateInstance(CLSID_ZSSFiles, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&object))) &&
      object && SUCCEEDED(object->QueryInterface(IID_IZSSFiles, reinterpret_cast<void**>(&files))) && files) {
    files->DeleteStorage(Bstr(path.c_str()));
  }
  // This runs after the storage server's delete as well. Its result is ignored, as the file may be
  // gone by then.
  DeleteFileA(platform::ToUtf8(path).c_str());
}

// Access and write times of path set to date (UTC). The HRESULT.
HRESULT StampFile(const std::u16string& path, DATE date) {
  SYSTEMTIME system{};
  FILETIME time{};
  if (!VariantTimeToSystemTime(date, &system) || !SystemTimeToFileTime(&system, &time)) return E_INVALIDARG;
  // Share mode 0 makes the open fail while the storage still has the file open, so Run lets go of
  // both storages before FinishFile stamps it.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return HRESULT_FROM_WIN32(GetLastError());
  // The date goes into the creation time as well as the access and write times.
  HRESULT hr = SetFileTime(file, &time, &time, &time) ? S_OK : HRESULT_FROM_WIN32(GetLastError());
  CloseHandle(file);
  return hr;
}

}  // namespace

bool SaveThreadsRunning() noexcept { return g_runningSaveThreads.load() > 0; }

// ---- CThreadBase --------------------------------------------------------------------

CThreadBase::~CThreadBase() {
  if (handle_ != nullptr) CloseHandle(handle_);
}

HRESULT CThreadBase::Start(const char* name) {
  std::snprintf(name_, sizeof name_, "%s", name ? name : "");
  // Counted before the thread exists: a short thread could otherwise subtract itself first, and
  // SaveThreadsRunning would miss one that is just starting.
  g_runningSaveThreads.fetch_add(1);
  handle_ = CreateThread(nullptr, 0, &CThreadBase::ThreadProc, this, 0, &threadId_);
  if (handle_ == nullptr) {
    g_runningSaveThreads.fetch_sub(1);
    return HRESULT_FROM_WIN32(GetLastError());
  }
  SetThreadPriority(handle_, THREAD_PRIORITY_HIGHEST);
  return S_OK;
}

void CThreadBase::Join() {
  if (handle_ != nullptr) WaitForSingleObject(handle_, INFINITE);
}

// The count drops after Run and CoUninitialize, so the module still counts as busy while COM is
// torn down on this thread.
DWORD WINAPI CThreadBase::ThreadProc(LPVOID self) {
  auto* thread = static_cast<CThreadBase*>(self);
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (thread->name_[0] != 0) SetDebuggerThreadName(GetCurrentThreadId(), thread->name_);
  // The main save thread may delete itself in Run: nothing of it is used
  // after.
  thread->Run();
  CoUninitialize();
  g_runningSaveThreads.fetch_sub(1);
  return 0;
}

// ---- CSaveThread ---------------------------------------------------------------------

CSaveThread::CSaveThread() {
  // Done is a manual-reset event that starts set: a new worker counts as idle, and a wait that
  // sees the event doesn't use it up. NewCmd resets itself, so one post wakes the worker for one
  // command.
  done_ = CreateEventW(nullptr, TRUE, TRUE, EventName("Done", this).c_str());
  newCommand_ = CreateEventW(nullptr, FALSE, FALSE, EventName("NewCmd", this).c_str());
}

CSaveThread::~CSaveThread() {
  if (done_ != nullptr) CloseHandle(done_);
  if (newCommand_ != nullptr) CloseHandle(newCommand_);
}

void CSaveThread::AddGroup(CSaveChannelGroup* group) {
  std::lock_guard<std::mutex> lock(listLock_);
  groups_.push_back(group);
}

// The order matters. Done is reset first, or RunPhase could take the worker for idle again, and
// NewCmd is set last, so that the worker finds group and command in place.
void CSaveThread::PostCommand(CSaveChannelGroup* group, int command) {
  ResetEvent(done_);
  posted_.store(group);
  command_.store(command);
  SetEvent(newCommand_);
}

void CSaveThread::StopAndWake() {
  Stop();
  SetEvent(newCommand_);
}

void CSaveThread::Run() {
  while (!IsStopped()) {
    // The timeout lets the worker notice a plain Stop, which sets the flag without waking it,
    // within about 100 ms.
    if (WaitForSingleObject(newCommand_, 100) != WAIT_OBJECT_0 || IsStopped()) continue;
    const int command = command_.load();
    // The exchange takes the group out, so a later command posted with null runs the worker's own
    // list instead of this group again.
    if (CSaveChannelGroup* group = posted_.exchange(nullptr)) {
      group->Execute(command, this);
    } else {
      std::lock_guard<std::mutex> lock(listLock_);
      for (CSaveChannelGroup* own : groups_) own->Execute(command, this);
    }
    SetEvent(done_);
  }
  // A worker that leaves on a stop sets Done once more, so that a wait for all workers can end.
  SetEvent(done_);
}

// ---- Writer ---------------------------------------------------------------------------

CWriteJob::CWriteJob(CSaveChannelGroup* group, IStream* stream, std::vector<int16_t> buffer)
    : group_(group), stream_(stream), buffer_(std::move(buffer)) {}

CWriteJob::CWriteJob(CSaveChannelGroup* group, IStream* stream, SAFEARRAY* array)
    : group_(group), stream_(stream), array_(array) {}

CWriteJob::~CWriteJob() {
  if (array_ != nullptr) SafeArrayDestroy(array_);
}

// The sizes are in bytes: a buffer counts two for each int16_t, an array its element size times
// the extent of every dimension. Two-byte elements in 3 x 1000 give 6000 bytes.
HRESULT CWriteJob::Execute() {
  if (array_ == nullptr) return group_->Write(stream_, buffer_.data(), static_cast<ULONG>(buffer_.size() * 2));
  uint64_t bytes = array_->cbElements;
  for (UINT d = 0; d < array_->cDims; ++d) bytes *= array_->rgsabound[d].cElements;
  return group_->Write(stream_, array_->pvData, static_cast<ULONG>(bytes));
}

CWriterThread::~CWriterThread() = default;

void CWriterThread::QueueArray(CSaveChannelGroup* group, IStream* stream, SAFEARRAY* array) {
  Queue(std::make_unique<CWriteJob>(group, stream, array));
}

void CWriterThread::QueueBuffer(CSaveChannelGroup* group, IStream* stream, std::vector<int16_t> buffer) {
  Queue(std::make_unique<CWriteJob>(group, stream, std::move(buffer)));
}

void CWriterThread::StartWriter() {
  // Set before the thread starts, because the writer clears the flag when it ends and a later
  // store here could undo that.
  running_.store(true);
  if (FAILED(Start("ZrfWrt"))) running_.store(false);
}

// Takes the job over. A producer waits while five jobs are queued, the one being written included.
// If the writer ends during the wait, the job falls through and runs here, after the lock is
// released.
void CWriterThread::Queue(std::unique_ptr<CWriteJob> job) {
  if (running_.load()) {
    std::unique_lock<std::mutex> lock(queueLock_);
    // Look under the lock, wait without it: the writer needs it to take a
    // job.
    while (running_.load() && queue_.size() >= kMaxQueued) roomOrJob_.wait_for(lock, std::chrono::milliseconds(100));
    // Tested again under the lock. The writer clears running_ under the same lock and with an
    // empty queue, so no job can be queued behind a writer that has left.
    if (running_.load()) {
      queue_.push_back(std::move(job));
      peak_.store(std::max(peak_.load(), queue_.size()));
      roomOrJob_.notify_all();
      return;
    }
  }
  RecordError(job->Execute());
}

bool CWriterThread::IsIdle() {
  std::lock_guard<std::mutex> lock(queueLock_);
  return queue_.empty();
}

// Writes the jobs in queue order. A stop ends the loop once the queue is empty, so jobs queued
// before it are still written. Producers may append during a write, which leaves the job's address
// valid, and this thread alone removes jobs.
void CWriterThread::Run() {
  for (;;) {
    CWriteJob* job = nullptr;
    {
      std::unique_lock<std::mutex> lock(queueLock_);
      if (queue_.empty()) {
        if (IsStopped()) {
          running_.store(false);
          roomOrJob_.notify_all();
          return;
        }
        roomOrJob_.wait_for(lock, std::chrono::milliseconds(100));
        continue;
      }
      job = queue_.front().get();
    }
    // The job stays queued while it runs, so that the queue is idle only
    // once its last write is done.
    RecordError(job->Execute());
    std::lock_guard<std::mutex> lock(queueLock_);
    queue_.pop_front();
    roomOrJob_.notify_all();
  }
}

// The lock is taken between Stop and the notification. The writer tests the flag and begins its
// wait under that lock, so the wake-up can't fall between the two.
void CWriterThread::NotifyStop() {
  Stop();
  std::lock_guard<std::mutex> lock(queueLock_);
  roomOrJob_.notify_all();
}

// ---- CMainSaveThread ----------------------------------------------------------------

CMainSaveThread::CMainSaveThread(std::u16string target, std::u16string saving, IStorage* root, IStorage* data,
                                 std::unique_ptr<CSaveRecording> model, bool zss)
    : target_(std::move(target)), saving_(std::move(saving)), root_(root), data_(data), zss_(zss),
      model_(std::move(model)) {
  // Registered here on the creating thread; Run fetches pointers for its own apartment. The
  // destructor revokes the cookies if the thread never started.
  GitRegister(root, IID_IStorage, &rootCookie_);
  GitRegister(data, IID_IStorage, &dataCookie_);
  std::string folder = platform::ToUtf8(target_);
  const size_t slash = folder.find_last_of("/\\");
  // The slash stays on the folder, as GetDriveTypeA expects: "D:\a.zrf" gives "D:\". A bare file
  // name gives the current folder.
  folder = slash == std::string::npos ? "." : folder.substr(0, slash + 1);
  removable_ = GetDriveTypeA(folder.c_str()) == DRIVE_REMOVABLE;
}

CMainSaveThread::~CMainSaveThread() {
  GitRevoke(rootCookie_);
  GitRevoke(dataCookie_);
}

void CMainSaveThread::Release() noexcept {
  if (refs_.fetch_sub(1) == 1) delete this;
}

// The reference is taken before Start because the new thread may finish, and drop it, before Start
// returns.
HRESULT CMainSaveThread::Launch() {
  AddRef();  // Run's own reference, dropped as its last act
  const HRESULT hr = Start("ZrfMain");
  if (FAILED(hr)) Release();
  return hr;
}

void CMainSaveThread::WaitForIdleWriter() {
  if (StopOrError()) writer_.NotifyStop();
  while (!writer_.IsIdle()) std::this_thread::sleep_for(std::chrono::milliseconds(writer_.Started() ? 1 : 100));
}

// Runs one phase over the groups in model order and returns when the workers are done, or early on
// an error. While groups remain it waits for any idle worker and posts the next group. With seven
// groups and five workers, the last two go to whichever workers set Done again first. After the
// last post, or a stop, it waits for all Done events together.
HRESULT CMainSaveThread::RunPhase(int phase) {
  const auto& groups = model_->Groups();
  std::vector<HANDLE> handles;
  for (const auto& worker : workers_) handles.push_back(worker->DoneEvent());
  if (handles.empty()) return S_OK;
  uint64_t deadline = GetTickCount64() + 5000;
  size_t next = 0;
  bool allHandedOut = groups.empty();
  for (;;) {
    if (StopOrError() || FAILED(writer_.Error())) {
      for (const auto& worker : workers_) worker->Stop();
    }
    // The wait ends after 10 ms at the latest, so that stops and writer errors are seen while the
    // workers are busy. A successful wait for all also returns an index below the handle count, so
    // one test serves both modes.
    const DWORD got = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(),
                                             allHandedOut ? TRUE : FALSE, 10);
    if (got < WAIT_OBJECT_0 + handles.size()) {
      if (allHandedOut) break;
      if (next < groups.size() && !IsStopped()) {
        workers_[got - WAIT_OBJECT_0]->PostCommand(groups[next++].get(), phase);
      }
      if (next == groups.size() || IsStopped()) allHandedOut = true;
      for (const auto& group : groups) RecordError(group->Error());
      if (FAILED(Error())) return Error();
    } else if (got == WAIT_TIMEOUT) {
      // During a long phase the root is committed about every five seconds, on a poll that finds
      // no worker ready.
      if (GetTickCount64() >= deadline) {
        if (root_) root_->Commit(STGC_DEFAULT);
        deadline += 5000;
      }
    } else {
      return RecordError(E_FAIL);
    }
  }
  for (const auto& group : groups) RecordError(group->Error());
  return Error();
}

void CMainSaveThread::Run() {
  if (ComPtr<IStorage> root = GitGet<IStorage>(rootCookie_)) root_ = root;
  if (ComPtr<IStorage> data = GitGet<IStorage>(dataCookie_)) data_ = data;
  GitRevoke(rootCookie_);
  GitRevoke(dataCookie_);
  rootCookie_ = dataCookie_ = 0;
  startTick_.store(GetTickCount64());

  // The sources in turn: the first group of each, then the second, ...
  const auto& groups = model_->Groups();
  // With groups a1, a2, a3 of one source and b1 of another, the order is a1, b1, a2, a3. The loop
  // ends when every group is placed, so each SourceIndex must name an existing source.
  for (size_t round = 0, placed = 0; placed < groups.size(); ++round) {
    for (size_t source = 0; source < model_->Sources().size(); ++source) {
      size_t seen = 0;
      for (const auto& group : groups) {
        if (static_cast<size_t>(group->SourceIndex()) != source) continue;
        if (seen++ == round) {
          order_.push_back(group.get());
          ++placed;
          break;
        }
      }
    }
  }
  model_->PrepareRange();
  // Kept here because the model is gone when FinishFile stamps the file.
  fileDate_ = model_->StartDate();
  // With more groups no writer is started, and queued jobs run on the threads that produce them.
  if (groups.size() <= 2) {
    writer_.StartWriter();
    writerStarted_.store(writer_.Started());
  }
  // Streams, writer and worker lists are set up before any worker runs. Five workers at most share
  // the groups in turn: with seven groups, the first worker lists the first and the sixth.
  for (size_t m = 0; m < order_.size(); ++m) {
    RecordError(order_[m]->CreateStreams(data_));
    order_[m]->SetWriter(&writer_, removable_);
    if (m < 5) workers_.push_back(std::make_unique<CSaveThread>());
    workers_[m % 5]->AddGroup(order_[m]);
  }
  for (size_t w = 0; w < workers_.size(); ++w) {
    char name[16];
    std::snprintf(name, sizeof name, "ZrfWork%d", static_cast<int>(w + 1));
    if (FAILED(RecordError(workers_[w]->Start(name)))) break;
    workerCount_.fetch_add(1);
  }

  static constexpr LONG kStatusOfPhase[] = {0, zelSRS_Initializing, zelSRS_SavingInternals,
                                            zelSRS_AllocatingDiskSpace, zelSRS_SavingData, zelSRS_Closing};
  for (int phase = kPhaseSelectNormSets; phase <= kPhaseClose && !StopOrError(); ++phase) {
    if (phase == kPhaseSaveData) dataTick_.store(GetTickCount64());
    SetPhaseStatus(kStatusOfPhase[phase]);
    WaitForIdleWriter();
    if (FAILED(RunPhase(phase))) break;
    if (phase == kPhaseSelectNormSets && !StopOrError()) {
      // RunPhase has returned, so the groups' ranges are settled and the workers idle. The range
      // and the recording's streams can be handled on this thread.
      model_->UnionTriggeredRange();
      SetPhaseStatus(zelSRS_SavingInternals);
      // Each of these writes the file's list of groups, times or names: a
      // failure fails the save.
      RecordError(model_->Save(data_));
      RecordError(model_->WriteSummaryInformation(root_));
      RecordError(model_->SavePhysicalChannels(data_));
      WaitForIdleWriter();
    }
  }

  // Workers end before the writer because they may still be waiting for room in its queue. All are
  // woken before the first Join, so they wind down side by side.
  for (const auto& worker : workers_) worker->StopAndWake();
  for (const auto& worker : workers_) worker->Join();
  workers_.clear();
  writer_.NotifyStop();
  writer_.Join();
  // Read after Join, when the last write has left its result, and before failed is decided.
  RecordError(writer_.Error());
  const bool failed = StopOrError();
  for (const auto& group : groups) {
    // No worker is left, so the groups are closed on this thread and get null for it.
    if (failed) group->Execute(kPhaseCloseAfterAbort, nullptr);
  }
  if (!failed && root_) RecordError(root_->Commit(STGC_DEFAULT));
  data_ = nullptr;
  root_ = nullptr;
  std::unique_ptr<CSaveRecording> model;
  {
    // The lock covers just the detaching, so no snapshot is reading the model when it goes. It is
    // destroyed outside the lock, where it can't hold up a client asking for progress.
    std::lock_guard<std::recursive_mutex> lock(lock_);
    model = std::move(model_);
  }
  model.reset();
  // The file is finished before Ready is stored, so that a client that
  // reads Ready finds it in place (or gone).
  FinishFile();
  SetStatus(zelSRS_Ready);
  Release();
}

void CMainSaveThread::FinishFile() {
  // Asked again, since an abort may arrive after the commit, or the commit itself may have failed.
  if (StopOrError()) {
    DeleteSaveFile(saving_);
    return;
  }
  HRESULT hr = StampFile(saving_, fileDate_);
  // An existing target loses its read-only attribute first, which would make the replacing move
  // fail.
  if (SUCCEEDED(hr) && GetFileAttributesW(target_.c_str()) != INVALID_FILE_ATTRIBUTES) {
    SetFileAttributesW(target_.c_str(), FILE_ATTRIBUTE_NORMAL);
  }
  if (SUCCEEDED(hr) && !MoveFileExW(saving_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    hr = HRESULT_FROM_WIN32(GetLastError());
  }
  if (FAILED(RecordError(hr))) DeleteSaveFile(saving_);
}

SaveSnapshot CMainSaveThread::GetProgressSnapshot() {
  SaveSnapshot snapshot;
  std::lock_guard<std::recursive_mutex> lock(lock_);
  snapshot.errorCode = Error();
  // A failed save shows ErrorOccurred once it has wound down and its file
  // is gone: a client that stops at a final status leaves nothing behind.
  snapshot.status = status_.load();
  if (FAILED(snapshot.errorCode) && snapshot.status == zelSRS_Ready) snapshot.status = zelSRS_ErrorOccurred;
  if (model_) {
    snapshot.estimatedSize = -1;
    snapshot.bytesProcessed = -1;
    for (const auto& group : model_->Groups()) {
      snapshot.estimatedSize += group->EstimateSize();
      snapshot.bytesProcessed += group->BytesWritten();
    }
    snapshot.completion = model_->GetCompletion(snapshot.status);
  } else {
    snapshot.estimatedSize = snapshot.bytesProcessed = -1;
    snapshot.completion = 100;
  }
  snapshot.timeLeft = EstimateTimeLeft();
  const uint64_t start = startTick_.load();
  snapshot.activeTime = start == 0 ? 0 : static_cast<LONG>((GetTickCount64() - start) / 1000);
  return snapshot;
}

LONG CMainSaveThread::EstimateTimeLeft() {
  const uint64_t now = GetTickCount64();
  // Within a second the last estimate is returned, so frequent polling doesn't push older values
  // out of history_. The caller holds lock_, which guards these fields.
  if (estimated_ && now < nextEstimateTick_) return cachedEstimate_;
  LONG estimate = 2;
  if (model_) {
    int64_t written = 0, size = 0;
    for (const auto& group : model_->Groups()) {
      written += group->BytesWritten();
      size += group->EstimateSize();
    }
    const uint64_t dataStart = dataTick_.load();
    if (written <= 0 || dataStart == 0) {
      estimate = -1;
    } else {
      const double elapsed = static_cast<double>((now - dataStart) / 1000);
      // Projects the total time from the share written, with 5 % on top, then takes off the
      // elapsed time and adds two seconds. With 10 s elapsed and 250 of 1000 bytes written: 42 -
      // 10 + 2 = 34.
      const double value = std::trunc(elapsed * 1.05 * static_cast<double>(size) / static_cast<double>(written) + 0.5) -
                           elapsed + 2.0;
      estimate = static_cast<LONG>(std::clamp(value, -2147483647.0, 2147483647.0));
    }
  }
  if (estimate != -1) {
    // Averages with the two estimates before it, rounded up. The history starts at zero, so three
    // raw values of 9 show as 3, 6 and 9. An unknown estimate (-1) stays out of it.
    const double mean = std::ceil((static_cast<double>(estimate) + history_[0] + history_[1]) / 3.0);
    history_[0] = history_[1];
    history_[1] = estimate;
    estimate = static_cast<LONG>(mean);
  }
  estimated_ = true;
  cachedEstimate_ = estimate;
  nextEstimateTick_ = now + 1000;
  return estimate;
}

}  // namespace sorv::legacy
