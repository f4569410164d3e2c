// SaveRecordingProgress and the SaveRecording export.
#include "save/save_progress.h"

#include <filesystem>

#include "LegacyRecordingExports.h"
#include "StructuredStorage.h"
#include "platform/files.h"
#include "platform/storage.h"
#include "platform/utf.h"
#include "save/save_recording.h"

namespace sorv::legacy {

namespace {

// Starts a save of recording channels and lets a COM client follow it. SaveRecording checks the
// arguments and makes a progress object; StartSaveRecording builds the model, creates a storage
// file beside the target and hands both to a main save thread. From then on the getters copy the
// thread's snapshot and scale or clip it for the client. Thread pointer, last snapshot and abort
// flag are shared under the object's lock. The first final status read through get_Status lets the
// thread go.
constexpr LONG kKnownOptions = 0x1007;
// IZSSFiles::CreateStorage of a save: read/write, 32-bit table, 16 KB
// blocks, a storage.
constexpr LONG kZssRoot = 0x24701;
constexpr int64_t kMaxReported = 0x40000000;

bool IsFinal(LONG status) {
  return status == zelSRS_Ready || status == zelSRS_ErrorOccurred || status == zelSRS_Aborted;
}

// Whether two paths name one file (or would, once made).
bool SameFile(const std::u16string& a, const std::u16string& b) {
  // weakly_canonical also resolves paths whose last parts don't exist yet, as the target may not.
  // A path that can't be resolved counts as different.
  std::error_code error;
  const auto left = std::filesystem::weakly_canonical(platform::ToUtf8(a), error);
  if (error) return false;
  const auto right = std::filesystem::weakly_canonical(platform::ToUtf8(b), error);
  return !error && left == right;
}

void RemoveFile(const std::u16string& path) {
  ComPtr<IZSSFiles> files;
  if (SUCCEEDED(files.CoCreateInstance(CLSID_ZSSFiles))) files->DeleteStorage(Bstr(path.c_str()));
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  DeleteFileA(platform::ToUtf8(path).c_str());
}

}  // namespace

// ---- CSaveProgress ---------------------------------------------------------------------

void CSaveProgress::FinalRelease() {
  // Still held here when no client read a final status.
  if (thread_ != nullptr) thread_->Release();
  thread_ = nullptr;
}

// No AddRef here, and a thread already held would be overwritten without a Release, so attach once
// per object.
void CSaveProgress::Attach(CMainSaveThread* thread) {
  ObjectLock lock(this);
  thread_ = thread;
}

SaveSnapshot CSaveProgress::Refresh() {
  ObjectLock lock(this);
  // Once the thread is let go, the last copied values keep answering. Several getters call this
  // with the lock already held, which works because ATL's object lock can be re-entered by its
  // owner.
  if (thread_ != nullptr) {
    snapshot_ = thread_->GetProgressSnapshot();
    workers_ = thread_->WorkerCount();
    writer_ = thread_->WriterStarted();
  }
  return snapshot_;
}

STDMETHODIMP CSaveProgress::get_Status(zelSaveRecordingStatus* pVal) {
  if (pVal == nullptr) return E_POINTER;
  ObjectLock lock(this);
  const SaveSnapshot snapshot = Refresh();
  // Refresh has already stored the final snapshot, so later getters don't need the thread.
  if (IsFinal(snapshot.status) && thread_ != nullptr) {
    thread_->Release();
    thread_ = nullptr;
  }
  *pVal = static_cast<zelSaveRecordingStatus>(snapshot.status);
  return S_OK;
}

STDMETHODIMP CSaveProgress::get_Status(zelRecordingProgressStatus* pVal) {
  if (pVal == nullptr) return E_POINTER;
  zelSaveRecordingStatus status = zelSRS_Initializing;
  // Goes through the other overload so that a final status read here lets the thread go too.
  get_Status(&status);
  *pVal = static_cast<zelRecordingProgressStatus>(status);
  return S_OK;
}

STDMETHODIMP CSaveProgress::get_ErrorCode(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = Refresh().errorCode;
  return S_OK;
}

STDMETHODIMP CSaveProgress::get_Completion(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  ObjectLock lock(this);
  // After Abort the client sees 0 whatever the thread reports; otherwise values over 100 are cut
  // to 100.
  const SaveSnapshot snapshot = Refresh();
  *pVal = aborted_ ? 0 : std::min<LONG>(snapshot.completion, 100);
  return S_OK;
}

STDMETHODIMP CSaveProgress::get_EstimatedTimeLeft(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  ObjectLock lock(this);
  // Estimates count only once the active time reaches 10: at 9 the answer is 0, at 10 a timeLeft
  // of 30 is passed on. Negative estimates become 0.
  const SaveSnapshot snapshot = Refresh();
  *pVal = aborted_ || snapshot.activeTime < 10 ? 0 : std::max<LONG>(snapshot.timeLeft, 0);
  return S_OK;
}

STDMETHODIMP CSaveProgress::get_ActiveTime(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = std::max<LONG>(Refresh().activeTime, 0);
  return S_OK;
}

STDMETHODIMP CSaveProgress::Abort() {
  ObjectLock lock(this);
  // Set even without a thread; the status still comes from the snapshot.
  aborted_ = true;
  if (thread_ != nullptr) thread_->Abort();
  return S_OK;
}

LONG CSaveProgress::Multiplier(int64_t size) {
  LONG multiplier = 1;
  // 5368709120 is over the limit of 1073741824, so it becomes 5242880 with multiplier 1024.
  // Exactly 1073741824 stays at 1, and so does -1.
  while (size > kMaxReported) {
    size /= 1024;
    multiplier *= 1024;
  }
  return multiplier;
}

STDMETHODIMP CSaveProgress::get_SizeMultiplier(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = Multiplier(Refresh().estimatedSize);
  return S_OK;
}

STDMETHODIMP CSaveProgress::get_EstimatedSize(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  const int64_t size = Refresh().estimatedSize;
  *pVal = size == -1 ? -1 : static_cast<LONG>(size / Multiplier(size));
  return S_OK;
}

STDMETHODIMP CSaveProgress::get_BytesProcessed(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  // Scaled by the estimate's multiplier, not its own, so both numbers share the unit
  // get_SizeMultiplier gives. With an estimate of 5368709120, 1048576 bytes read as 1024.
  const SaveSnapshot snapshot = Refresh();
  *pVal = snapshot.bytesProcessed == -1
              ? -1
              : static_cast<LONG>(std::min<int64_t>(snapshot.bytesProcessed / Multiplier(snapshot.estimatedSize),
                                                    0x7FFFFFFF));
  return S_OK;
}

int CSaveProgress::WorkerCount() {
  ObjectLock lock(this);
  Refresh();
  return workers_;
}

bool CSaveProgress::WriterStarted() {
  ObjectLock lock(this);
  Refresh();
  return writer_;
}

// ---- Starting a save -------------------------------------------------------------------

HRESULT StartSaveRecording(CSaveProgress* progress, BSTR fileName, SAFEARRAY* channels, double startTime,
                           double endTime, LONG options) {
  std::unique_ptr<CSaveRecording> model = CreateSaveRecording(channels);
  if (!model) return E_INVALIDARG;
  model->SetFlags(options);
  HRESULT hr = model->SetRange(startTime, endTime);
  if (FAILED(hr)) return hr;
  const std::u16string target(fileName, SysStringLen(fileName));
  const std::u16string saving = target + u".saving";
  // A source must not be the target, which the rename replaces, nor the .saving file, which
  // RemoveFile deletes just below.
  for (const auto& source : model->Sources()) {
    const std::u16string path = source->FilePath();
    if (SameFile(path, target) || SameFile(path, saving)) return E_INVALIDARG;
  }
  // The save is written beside the target and renamed into place when it
  // ends well; a left-over of an earlier save goes first.
  RemoveFile(saving);
  const bool zss = (options & zelSRF_UseZSS) != 0;
  ComPtr<IStorage> root, data;
  if (zss) {
    ComPtr<IZSSFiles> files;
    ComPtr<IZSSStorage> storage;
    hr = files.CoCreateInstance(CLSID_ZSSFiles);
    if (SUCCEEDED(hr)) hr = files->CreateStorage(Bstr(saving.c_str()), static_cast<zssFlags>(kZssRoot), &storage);
    if (SUCCEEDED(hr)) hr = storage ? storage.QueryInterface(&root) : E_FAIL;
  } else {
    hr = StgCreateDocfile(saving.c_str(), STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE, 0, &root);
  }
  if (SUCCEEDED(hr)) hr = CreateSaveStorage(root, u"Data", &data);
  if (FAILED(hr)) {
    // A docfile is open for exclusive use, so the storages must go before it can be deleted.
    data = nullptr;
    root = nullptr;
    RemoveFile(saving);
    return hr;
  }
  auto* thread = new CMainSaveThread(target, saving, root, data, std::move(model), zss);
  data = nullptr;
  root = nullptr;
  // Attached before Launch, so the progress object owns the thread's reference even if Launch
  // fails, and its FinalRelease drops it.
  progress->Attach(thread);
  hr = thread->Launch();
  if (FAILED(hr)) RemoveFile(saving);
  return hr;
}

}  // namespace sorv::legacy

using namespace sorv::legacy;

HRESULT STDAPICALLTYPE LegacyRecording::SaveRecording(BSTR FileName, SAFEARRAY** ChannelInfos, DOUBLE StartTime,
                                                      DOUBLE EndTime, zelSaveRecordingFlags Options,
                                                      ISaveRecordingProgress** Result) {
  if (Result == nullptr) return E_POINTER;
  *Result = nullptr;
  // Option bits outside the known mask are refused: 0x8 fails, 0x1001 passes.
  if (FileName == nullptr || SysStringLen(FileName) == 0 || ChannelInfos == nullptr || *ChannelInfos == nullptr ||
      (static_cast<LONG>(Options) & ~kKnownOptions) != 0) {
    return E_INVALIDARG;
  }
  return ATL::ComGuard([&]() -> HRESULT {
    CComObject<CSaveProgress>* progress = nullptr;
    HRESULT hr = CComObject<CSaveProgress>::CreateInstance(&progress);
    if (FAILED(hr)) return hr;
    // CreateInstance returns the object with a reference count of 0; this reference keeps it alive
    // and destroys it on the early returns.
    ComPtr<ISaveRecordingProgress> held(progress);
    hr = StartSaveRecording(progress, FileName, *ChannelInfos, StartTime, EndTime, static_cast<LONG>(Options));
    if (FAILED(hr)) return hr;
    *Result = held.Detach();
    return S_OK;
  });
}
