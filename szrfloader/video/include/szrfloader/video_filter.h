// SZRFVideoFilter: a recording's stored video ("Video01" of the storage
// ".VoiceVideo") or a video mark's stream served as a source filter with one
// output pin that offers the bytes through the pull model (IAsyncReader).
// The filter, its pin and its two enumerators are one COM object, so that a
// player's graph may ask any of them for any of the others.
//
// Threads and locks: free-threaded. One recursive lock (lock_) guards the
// stream and its length, the media type, the connected pin, the clock, the
// graph and its name, and the request queue; every read of the stream runs
// under it (a request's completion re-enters it through SyncRead).
// WaitForNext waits for the request event without it, so Request and
// BeginFlush run meanwhile. Nothing is released and no other object's
// method is called under the lock, except the media sample of a request
// being completed (its times and buffer) and the held stream's reads. The
// lock is a leaf towards the storage server's streams.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "DirectShow.h"
#include "RecordingLoaders.h"
#include "model/stream_bytes.h"
#include "platform/atl.h"
#include "platform/sync.h"
#include "szrfloader/media_type.h"
#include "szrfloader/registry_scripts.h"

namespace sorv::szrf {

// The two enumerators of the filter's one object. Their methods share
// names and signatures (Skip, Reset), so each is routed here to its own
// position.
class ATL_NO_VTABLE SZRFPinEnumerator : public IEnumPins {
 public:
  STDMETHOD(Reset)() override { return ResetPins(); }
  STDMETHOD(Skip)(ULONG) override { return S_OK; }

 protected:
  virtual HRESULT ResetPins() = 0;
};

class ATL_NO_VTABLE SZRFMediaEnumerator : public IEnumMediaTypes {
 public:
  STDMETHOD(Reset)() override { return ResetMediaTypes(); }
  STDMETHOD(Skip)(ULONG) override { return S_OK; }

 protected:
  virtual HRESULT ResetMediaTypes() = 0;
};

class ATL_NO_VTABLE SZRFVideoFilter
    : public CComObjectRootEx<CComMultiThreadModel>,
      public CComCoClass<SZRFVideoFilter, &CLSID_SZRFVideoFilter>,
      public IDispatchImpl<ISZRFVideoFilter, &IID_ISZRFVideoFilter, &LIBID_RecordingLoaders, 1, 0>,
      public IFileSourceFilter,
      public IBaseFilter,
      public SZRFPinEnumerator,
      public SZRFMediaEnumerator,
      public IPin,
      public IAsyncReader,
      public IProvideClassInfoImpl<&CLSID_SZRFVideoFilter, &LIBID_RecordingLoaders, 1, 0> {
 public:
  DECLARE_REGISTRY_SCRIPT(SZRFLoaderRegistryScript(200))
  DECLARE_PROTECT_FINAL_CONSTRUCT()

  BEGIN_COM_MAP(SZRFVideoFilter)
  COM_INTERFACE_ENTRY(ISZRFVideoFilter)
  COM_INTERFACE_ENTRY2(IDispatch, ISZRFVideoFilter)
  COM_INTERFACE_ENTRY(IFileSourceFilter)
  COM_INTERFACE_ENTRY(IBaseFilter)
  COM_INTERFACE_ENTRY2(IMediaFilter, IBaseFilter)
  COM_INTERFACE_ENTRY2(IPersist, IBaseFilter)
  COM_INTERFACE_ENTRY(IEnumPins)
  COM_INTERFACE_ENTRY(IEnumMediaTypes)
  COM_INTERFACE_ENTRY(IPin)
  COM_INTERFACE_ENTRY(IAsyncReader)
  COM_INTERFACE_ENTRY(IProvideClassInfo)
  END_COM_MAP()

  // Seconds of a sample's times are 10,000,000 units per byte.
  static constexpr LONGLONG kUnitsPerByte = 10000000;
  // The vendor string of QueryVendorInfo.
  static constexpr const OLECHAR* kVendor = u"Ostrevin";
  // Requests are kept in blocks of this many.
  static constexpr size_t kQueueBlock = 10;

  SZRFVideoFilter() noexcept;
  ~SZRFVideoFilter();
  // Makes the request event (named "SZRFVideoFilter:<process id>:<address>",
  // recorded in the handle administration as "SZRFVideoFilter", line 45).
  // E_FAIL-like HRESULT of CreateEventW when it cannot be made.
  HRESULT FinalConstruct();
  // Closes the event; releases the queue, the stream, the pin and the clock.
  void FinalRelease();

  // ISZRFVideoFilter: serves stream (asked for IStream; its failure is
  // returned) with the subtype Flags names (VideoMarkFormat Avi, Mpg, Mov;
  // any other value keeps the subtype) and the length IStream::Stat gives.
  // Filter and Pin are set to null first (E_POINTER when either is null)
  // and receive the object on S_OK. A stream whose Stat fails or gives a
  // size beyond 63 bits is refused with that failure (E_INVALIDARG), the
  // held one kept.
  STDMETHOD(FilterFromStream)(IUnknown* stream, LONG Flags, IUnknown** Filter, IUnknown** Pin) override;

  // IFileSourceFilter
  // pmt (may be null) becomes the pin's media type (a deep copy). Opens
  // ".VoiceVideo"/"Video01" of the file read-only through the storage
  // server; S_OK also when that fails: the filter then holds no stream and
  // its length is 0. E_POINTER for a null file name.
  STDMETHOD(Load)(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) override;
  // A task-memory copy of the loaded name (null before Load); pmt (may be
  // null) receives a deep copy of the pin's media type. E_POINTER for a
  // null ppszFileName.
  STDMETHOD(GetCurFile)(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) override;

  // IPersist, IMediaFilter, IBaseFilter. The state methods only record the
  // state; GetState answers without waiting.
  STDMETHOD(GetClassID)(CLSID* pClassID) override;
  STDMETHOD(Stop)() override;
  STDMETHOD(Pause)() override;
  STDMETHOD(Run)(REFERENCE_TIME tStart) override;
  STDMETHOD(GetState)(DWORD dwMilliSecsTimeout, FILTER_STATE* State) override;
  STDMETHOD(SetSyncSource)(IReferenceClock* pClock) override;
  STDMETHOD(GetSyncSource)(IReferenceClock** pClock) override;
  // Resets the shared pin position and hands out this object's IEnumPins.
  STDMETHOD(EnumPins)(IEnumPins** ppEnum) override;
  // The pin for "Output" (compared in the user's locale), else null; S_OK
  // both ways. E_POINTER for a null Id or ppPin.
  STDMETHOD(FindPin)(LPCWSTR Id, IPin** ppPin) override;
  // The graph's name (at most 127 characters and a NUL) and the graph.
  STDMETHOD(QueryFilterInfo)(FILTER_INFO* pInfo) override;
  // Keeps the graph uncounted (the graph owns the filter) and a copy of
  // the name.
  STDMETHOD(JoinFilterGraph)(IFilterGraph* pGraph, LPCWSTR pName) override;
  STDMETHOD(QueryVendorInfo)(LPWSTR* pVendorInfo) override;

  // IEnumPins: the pin once (position 0 to 1), then nothing; S_OK when all
  // asked for came, else S_FALSE. Clone is EnumPins.
  STDMETHOD(Next)(ULONG cPins, IPin** ppPins, ULONG* pcFetched) override;
  STDMETHOD(Clone)(IEnumPins** ppEnum) override;
  // IEnumMediaTypes: one deep copy of the media type in task memory (the
  // caller frees its format block and the structure), then nothing. Clone
  // is the pin's EnumMediaTypes.
  STDMETHOD(Next)(ULONG cMediaTypes, AM_MEDIA_TYPE** ppMediaTypes, ULONG* pcFetched) override;
  STDMETHOD(Clone)(IEnumMediaTypes** ppEnum) override;

  // IPin (the output pin).
  // Keeps pReceivePin (replacing an earlier one; null: S_OK and nothing
  // else), then offers it the connection with the pin's media type (pmt is
  // ignored), outside the lock; on a refusal forgets it again and returns
  // the refusal.
  STDMETHOD(Connect)(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) override;
  STDMETHOD(ReceiveConnection)(IPin* pConnector, const AM_MEDIA_TYPE* pmt) override;
  STDMETHOD(Disconnect)() override;
  STDMETHOD(ConnectedTo)(IPin** pPin) override;
  STDMETHOD(ConnectionMediaType)(AM_MEDIA_TYPE* pmt) override;
  STDMETHOD(QueryPinInfo)(PIN_INFO* pInfo) override;
  STDMETHOD(QueryDirection)(PIN_DIRECTION* pPinDir) override;
  STDMETHOD(QueryId)(LPWSTR* Id) override;
  STDMETHOD(QueryAccept)(const AM_MEDIA_TYPE* pmt) override;
  STDMETHOD(EnumMediaTypes)(IEnumMediaTypes** ppEnum) override;
  STDMETHOD(QueryInternalConnections)(IPin** apPin, ULONG* nPin) override;
  STDMETHOD(EndOfStream)() override;
  // Signals the request event (under the lock) so that a waiting
  // WaitForNext wakes; queued requests stay.
  STDMETHOD(BeginFlush)() override;
  // Resets the request event when no request waits (a waiting request
  // keeps it signalled, so WaitForNext(INFINITE) still finds it).
  STDMETHOD(EndFlush)() override;
  STDMETHOD(NewSegment)(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

  // IAsyncReader
  // The preferred allocator when its SetProperties(pProps) succeeds (that
  // failure otherwise); without one VFW_E_NO_ALLOCATOR. *ppActual is null on
  // every failure. E_POINTER for a null ppActual or pProps.
  STDMETHOD(RequestAllocator)(IMemAllocator* pPreferred, ALLOCATOR_PROPERTIES* pProps,
                              IMemAllocator** ppActual) override;
  // Queues {pSample (counted; null is queued and completes with E_POINTER),
  // dwUser} and signals the request event. E_POINTER, nothing queued, while
  // no stream is held.
  STDMETHOD(Request)(IMediaSample* pSample, DWORD_PTR dwUser) override;
  // Waits up to dwTimeout ms for a request, then completes the oldest: its
  // sample's time range (byte positions x 10,000,000) is read into its
  // buffer, the end time cut to the stream's end. Returns the read's result:
  // S_OK, S_FALSE at the end; E_INVALIDARG for negative or reversed times or
  // a range longer than the sample's buffer (nothing read); E_POINTER for a
  // request without a sample. VFW_E_TIMEOUT (debug text "No request") when
  // no request came or a flush woke the wait. E_POINTER for a null
  // ppSample or pdwUser.
  STDMETHOD(WaitForNext)(DWORD dwTimeout, IMediaSample** ppSample, DWORD_PTR* pdwUser) override;
  // Reads the sample's time range as a request's completion would.
  STDMETHOD(SyncReadAligned)(IMediaSample* pSample) override;
  // Reads lLength bytes at llPosition: S_OK when all came, S_FALSE when
  // fewer did or the position is beyond the length; E_INVALIDARG for a
  // negative position or length; E_POINTER without a stream or for a null
  // buffer with a length above 0; the stream's read failure.
  STDMETHOD(SyncRead)(LONGLONG llPosition, LONG lLength, BYTE* pBuffer) override;
  // Both the stream's length (0 without a stream). E_POINTER for a null
  // pointer.
  STDMETHOD(Length)(LONGLONG* pTotal, LONGLONG* pAvailable) override;

 protected:
  HRESULT ResetPins() override;
  HRESULT ResetMediaTypes() override;

 private:
  struct PendingRequest {
    ATL::ComPtr<IMediaSample> sample;
    DWORD_PTR user = 0;
  };

  // Replaces the held stream and its length under the lock; the old stream
  // is released by the caller outside the lock (moved into old).
  void HoldStream(IStream* stream, LONGLONG length, ATL::ComPtr<IStream>& old);
  // Opens ".VoiceVideo"/"Video01" of the file; S_OK with the stream and its
  // size, or the failing step's HRESULT.
  static HRESULT OpenVideo(LPCOLESTR fileName, IStream** stream, LONGLONG* length);
  // Completes one request under the lock (see WaitForNext).
  HRESULT CompleteLocked(IMediaSample* sample);
  HRESULT SyncReadLocked(LONGLONG position, LONG length, BYTE* buffer);

  CRITICAL_SECTION lock_;
  HANDLE requestEvent_ = nullptr;
  std::atomic<LONG> state_{State_Stopped};
  std::atomic<LONG> pinPosition_{0};
  std::atomic<LONG> mediaPosition_{0};
  // Under lock_.
  ATL::ComPtr<IReferenceClock> clock_;
  IFilterGraph* graph_ = nullptr;  // not counted
  std::u16string name_;
  OwnedMediaType mediaType_;
  ATL::ComPtr<IPin> connected_;
  ATL::ComPtr<IStream> stream_;
  model::StreamBytes bytes_;  // bound to stream_
  LONGLONG length_ = 0;
  std::u16string fileName_;
  bool loaded_ = false;  // a file name was given to Load
  std::vector<PendingRequest> queue_;  // oldest at head_
  size_t head_ = 0;
};

}  // namespace sorv::szrf
