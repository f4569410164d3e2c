// The stand-in memory allocator and its media samples.
#include "memory_allocator.h"

namespace sorv::mediagraph {

namespace {

// Pools a fixed number of media buffers and lends them out as counted samples. SetProperties fixes
// count and size, Commit builds the samples once, and GetBuffer takes one from the free list,
// resets it and adds a reference on the allocator. The sample's last Release leads to Return,
// which puts it back, wakes a waiter and drops that reference. So samples are recycled, not
// deleted, and the allocator outlives each sample that is out.
constexpr HRESULT kSampleTimeNotSet = static_cast<HRESULT>(0x80040249L);  // VFW_E_SAMPLE_TIME_NOT_SET
constexpr LONG kMaxBuffers = 1024;
constexpr LONG kMaxBufferBytes = 256 << 20;
constexpr DWORD kNoWait = 1;  // AM_GBF_NOWAIT

}  // namespace

// The buffer gets its full size here and is never resized, so pointers from GetPointer stay good
// for the sample's life. The count stays 0 until GetBuffer calls Reset.
CMediaSample::CMediaSample(CMemAllocator* owner, LONG size) : owner_(owner), buffer_(static_cast<size_t>(size)) {}

STDMETHODIMP CMediaSample::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IMediaSample)) return E_NOINTERFACE;
  *ppv = static_cast<IMediaSample*>(this);
  AddRef();
  return S_OK;
}

STDMETHODIMP_(ULONG) CMediaSample::AddRef() { return ++refs_; }

STDMETHODIMP_(ULONG) CMediaSample::Release() {
  // The count is kept in a local because the sample may already be destroyed, or lent to another
  // caller, once Return has run.
  const ULONG left = --refs_;
  if (left == 0) owner_->Return(this);  // may end the allocator: nothing of this after
  return left;
}

// Clears what the previous borrower left, except the buffer's bytes, which remain. Setting the
// count to 1 gives the new borrower its reference without an AddRef.
void CMediaSample::Reset() {
  refs_ = 1;
  start_ = 0;
  end_ = 0;
  timeSet_ = false;
  actual_ = 0;
  syncPoint_ = false;
  preroll_ = false;
  discontinuity_ = false;
}

STDMETHODIMP CMediaSample::GetPointer(BYTE** ppBuffer) {
  if (ppBuffer == nullptr) return E_POINTER;
  *ppBuffer = buffer_.data();
  return S_OK;
}

STDMETHODIMP_(LONG) CMediaSample::GetSize() { return static_cast<LONG>(buffer_.size()); }

STDMETHODIMP CMediaSample::GetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) {
  if (pTimeStart == nullptr || pTimeEnd == nullptr) return E_POINTER;
  if (!timeSet_) return kSampleTimeNotSet;
  *pTimeStart = start_;
  *pTimeEnd = end_;
  return S_OK;
}

STDMETHODIMP CMediaSample::SetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) {
  // Either pointer being null clears both times, after which GetTime fails until they are set
  // again.
  if (pTimeStart == nullptr || pTimeEnd == nullptr) {
    timeSet_ = false;
    return S_OK;
  }
  start_ = *pTimeStart;
  end_ = *pTimeEnd;
  timeSet_ = true;
  return S_OK;
}

STDMETHODIMP CMediaSample::IsSyncPoint() { return syncPoint_ ? S_OK : S_FALSE; }
STDMETHODIMP CMediaSample::SetSyncPoint(BOOL value) {
  syncPoint_ = value != FALSE;
  return S_OK;
}
STDMETHODIMP CMediaSample::IsPreroll() { return preroll_ ? S_OK : S_FALSE; }
STDMETHODIMP CMediaSample::SetPreroll(BOOL value) {
  preroll_ = value != FALSE;
  return S_OK;
}
STDMETHODIMP_(LONG) CMediaSample::GetActualDataLength() { return actual_; }
STDMETHODIMP CMediaSample::SetActualDataLength(LONG length) {
  // Zero and the full buffer size are both allowed: a 4096-byte sample takes 0 to 4096 and refuses
  // 4097, keeping the old length.
  if (length < 0 || length > GetSize()) return VFW_E_BUFFER_OVERFLOW;
  actual_ = length;
  return S_OK;
}
STDMETHODIMP CMediaSample::GetMediaType(AM_MEDIA_TYPE** ppMediaType) {
  if (ppMediaType == nullptr) return E_POINTER;
  *ppMediaType = nullptr;
  return S_FALSE;  // the type never changes in this graph
}
STDMETHODIMP CMediaSample::SetMediaType(AM_MEDIA_TYPE*) { return E_NOTIMPL; }
STDMETHODIMP CMediaSample::IsDiscontinuity() { return discontinuity_ ? S_OK : S_FALSE; }
STDMETHODIMP CMediaSample::SetDiscontinuity(BOOL value) {
  discontinuity_ = value != FALSE;
  return S_OK;
}
STDMETHODIMP CMediaSample::GetMediaTime(LONGLONG*, LONGLONG*) { return kSampleTimeNotSet; }
STDMETHODIMP CMediaSample::SetMediaTime(LONGLONG*, LONGLONG*) { return S_OK; }

STDMETHODIMP CMemAllocator::SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) {
  if (pRequest == nullptr) return E_POINTER;
  if (pRequest->cBuffers < 1 || pRequest->cBuffers > kMaxBuffers || pRequest->cbBuffer < 1 ||
      pRequest->cbBuffer > kMaxBufferBytes)
    return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(mutex_);
  // Samples survive Decommit, so the second test keeps the sizes fixed for good after the first
  // Commit that made any.
  if (committed_ || !samples_.empty()) return VFW_E_ALREADY_COMMITTED;
  props_ = {pRequest->cBuffers, pRequest->cbBuffer, 1, 0};
  sized_ = true;
  if (pActual != nullptr) *pActual = props_;
  return S_OK;
}

STDMETHODIMP CMemAllocator::GetProperties(ALLOCATOR_PROPERTIES* pProps) {
  if (pProps == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> lock(mutex_);
  *pProps = props_;
  return S_OK;
}

STDMETHODIMP CMemAllocator::Commit() {
  return ComGuard([&] {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!sized_) return VFW_E_SIZENOTSET;
    // A Commit after Decommit reuses the existing samples. The free list is left alone, since
    // samples still out add themselves when they return.
    if (samples_.empty()) {
      for (LONG i = 0; i < props_.cBuffers; ++i) {
        samples_.push_back(std::make_unique<CMediaSample>(this, props_.cbBuffer));
        free_.push_back(samples_.back().get());
      }
    }
    committed_ = true;
    return S_OK;
  });
}

STDMETHODIMP CMemAllocator::Decommit() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    committed_ = false;
  }
  // All waiters must wake, because each of them now has to fail; a returned sample wakes just one.
  freed_.notify_all();
  return S_OK;
}

STDMETHODIMP CMemAllocator::GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME*, REFERENCE_TIME*, DWORD dwFlags) {
  if (ppBuffer == nullptr) return E_POINTER;
  *ppBuffer = nullptr;
  CMediaSample* sample = nullptr;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate also ends the wait on Decommit, so a blocked caller is not left waiting for a
    // sample.
    if ((dwFlags & kNoWait) == 0) freed_.wait(lock, [&] { return !committed_ || !free_.empty(); });
    if (!committed_) return VFW_E_NOT_COMMITTED;
    // Reached only with the no-wait flag, since the wait above ends either uncommitted or with a
    // free sample.
    if (free_.empty()) return VFW_E_TIMEOUT;
    sample = free_.back();
    free_.pop_back();
  }
  // Needs no lock: the sample is off the free list, so no other GetBuffer call can pick it.
  sample->Reset();
  GetUnknown()->AddRef();  // a sample out keeps its allocator
  *ppBuffer = sample;
  return S_OK;
}

STDMETHODIMP CMemAllocator::ReleaseBuffer(IMediaSample*) { return S_OK; }

// Runs inside the sample's last Release and undoes the allocator reference that GetBuffer took.
void CMemAllocator::Return(CMediaSample* sample) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(sample);
  }
  freed_.notify_one();
  // Must come last and outside the lock: it may destroy the allocator, with its mutex and this
  // very sample.
  GetUnknown()->Release();
}

OBJECT_ENTRY_AUTO(CLSID_MemoryAllocator, CMemAllocator)

}  // namespace sorv::mediagraph
