// The memory allocator of the stand-in graph: a fixed set of media samples,
// each over a buffer of its own, handed out by GetBuffer and given back when
// their last reference goes.
//
// Threads: free-threaded; one mutex guards the properties, the samples and
// the free list; GetBuffer waits on it (a condition) for a free sample.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "DirectShow.h"
#include "mediagraph_scripts.h"
#include "platform/atl.h"

namespace sorv::mediagraph {

class CMemAllocator;

// One media sample: its buffer, its times and its actual length. Counted by
// hand: the last Release hands it back to its allocator.
class CMediaSample final : public IMediaSample {
 public:
  CMediaSample(CMemAllocator* owner, LONG size);

  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;

  STDMETHOD(GetPointer)(BYTE** ppBuffer) override;
  STDMETHOD_(LONG, GetSize)() override;
  // S_OK with both times; VFW_E_SAMPLE_TIME_NOT_SET before SetTime.
  STDMETHOD(GetTime)(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) override;
  STDMETHOD(SetTime)(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) override;
  STDMETHOD(IsSyncPoint)() override;
  STDMETHOD(SetSyncPoint)(BOOL bIsSyncPoint) override;
  STDMETHOD(IsPreroll)() override;
  STDMETHOD(SetPreroll)(BOOL bIsPreroll) override;
  STDMETHOD_(LONG, GetActualDataLength)() override;
  STDMETHOD(SetActualDataLength)(LONG length) override;
  STDMETHOD(GetMediaType)(AM_MEDIA_TYPE** ppMediaType) override;
  STDMETHOD(SetMediaType)(AM_MEDIA_TYPE* pMediaType) override;
  STDMETHOD(IsDiscontinuity)() override;
  STDMETHOD(SetDiscontinuity)(BOOL bDiscontinuity) override;
  STDMETHOD(GetMediaTime)(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) override;
  STDMETHOD(SetMediaTime)(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) override;

  // Made ready for a new owner (count 1, times cleared).
  void Reset();

 private:
  CMemAllocator* owner_;
  std::atomic<ULONG> refs_{0};
  std::vector<BYTE> buffer_;
  std::atomic<REFERENCE_TIME> start_{0};
  std::atomic<REFERENCE_TIME> end_{0};
  std::atomic<bool> timeSet_{false};
  std::atomic<LONG> actual_{0};
  std::atomic<bool> syncPoint_{false};
  std::atomic<bool> preroll_{false};
  std::atomic<bool> discontinuity_{false};
};

class ATL_NO_VTABLE CMemAllocator : public CComObjectRootEx<CComMultiThreadModel>,
                                    public CComCoClass<CMemAllocator, &CLSID_MemoryAllocator>,
                                    public IMemAllocator {
 public:
  DECLARE_REGISTRY_SCRIPT(SORV_MEDIAGRAPH_CLASS_SCRIPT("Memory Allocator"))

  BEGIN_COM_MAP(CMemAllocator)
  COM_INTERFACE_ENTRY(IMemAllocator)
  END_COM_MAP()

  // Takes cBuffers (1 to 1024) buffers of cbBuffer bytes (1 to 256 MiB);
  // alignment and prefix are recorded as 1 and 0. *pActual (may be null)
  // gets what was taken. E_POINTER for a null request; E_INVALIDARG for
  // counts out of range; VFW_E_ALREADY_COMMITTED after Commit.
  STDMETHOD(SetProperties)(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) override;
  STDMETHOD(GetProperties)(ALLOCATOR_PROPERTIES* pProps) override;
  // Makes the samples (once). VFW_E_SIZENOTSET before SetProperties.
  STDMETHOD(Commit)() override;
  // Lets GetBuffer fail from now on (waiters wake with VFW_E_NOT_COMMITTED).
  STDMETHOD(Decommit)() override;
  // A free sample (counted), waiting for one unless dwFlags has 1 (no wait:
  // VFW_E_TIMEOUT). VFW_E_NOT_COMMITTED when not committed.
  STDMETHOD(GetBuffer)(IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime, REFERENCE_TIME* pEndTime,
                       DWORD dwFlags) override;
  // Samples come back by their last Release; this answers S_OK.
  STDMETHOD(ReleaseBuffer)(IMediaSample* pBuffer) override;

  // Called by a sample whose last reference went.
  void Return(CMediaSample* sample);

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  ALLOCATOR_PROPERTIES props_{};
  bool sized_ = false;
  bool committed_ = false;
  std::vector<std::unique_ptr<CMediaSample>> samples_;
  std::vector<CMediaSample*> free_;
};

}  // namespace sorv::mediagraph
