// SZRFVideoFilter: the object, the filter, the pin and the two enumerators.
// The pull model (requests, reads) and the stream are in
// video_filter_reader.cpp.
#include <algorithm>
#include <cstdio>
#include <utility>

#include "platform/com.h"
#include "platform/strings.h"
#include "runtime/critical_section_guard.h"
#include "runtime/handle_tracking.h"
#include "szrfloader/video_filter.h"

namespace sorv::szrf {

namespace {

using runtime::CriticalSectionGuard;

// FindPin, QueryId and QueryPinInfo all use this one name, so an id from QueryId finds the pin
// again.
constexpr const OLECHAR* kPinName = u"Output";

// A task-memory copy of text (E_OUTOFMEMORY: *out null).
HRESULT TaskCopy(const std::u16string& text, LPWSTR* out) {
  // Room for the text and its NUL: "Output" takes (6 + 1) * 2 = 14 bytes. The receiver frees the
  // copy with CoTaskMemFree.
  const size_t bytes = (text.size() + 1) * sizeof(OLECHAR);
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  *out = copy;
  if (copy == nullptr) return E_OUTOFMEMORY;
  std::copy(text.begin(), text.end(), copy);
  copy[text.size()] = 0;
  return S_OK;
}

// Copies at most capacity - 1 characters of text and a NUL.
void CopyName(const std::u16string& text, WCHAR* target, size_t capacity) {
  // capacity must be at least 1, as 0 would wrap around. A longer text is cut, and the NUL is
  // written in either case.
  const size_t n = std::min(text.size(), capacity - 1);
  std::copy_n(text.begin(), n, target);
  target[n] = 0;
}

// The enumerators' Next: the one item at position 0 (make fills out[0] and
// answers S_OK), then nothing. S_OK when as many came as were asked, else
// S_FALSE; a failure of make leaves the position at 0.
template <class T, class Make>
HRESULT NextOfOne(std::atomic<LONG>& position, ULONG asked, T* out, ULONG* fetched, Make make) {
  if (fetched != nullptr) *fetched = 0;
  // Asking for nothing succeeds without moving the position, even with a null out.
  if (asked == 0) return S_OK;
  if (out == nullptr) return E_POINTER;
  ULONG got = 0;
  LONG expected = 0;
  // The exchange claims the item before it is made, so of two threads calling at once only one
  // gets it.
  if (position.compare_exchange_strong(expected, 1)) {
    HRESULT hr = make(out);
    if (FAILED(hr)) {
      // Gives the claim back, so that a later call can try again.
      position = 0;
      return hr;
    }
    got = 1;
  }
  if (fetched != nullptr) *fetched = got;
  // Asking for 3 at position 0 gives one item and S_FALSE. Asking for 1 gives S_OK the first time,
  // then S_FALSE with a count of 0.
  return got == asked ? S_OK : S_FALSE;
}

}  // namespace

SZRFVideoFilter::SZRFVideoFilter() noexcept {
  InitializeCriticalSection(&lock_);
  AM_MEDIA_TYPE initial{};
  initial.majortype = MEDIATYPE_Stream;
  initial.subtype = MEDIASUBTYPE_Avi;
  initial.bFixedSizeSamples = TRUE;
  initial.bTemporalCompression = FALSE;
  initial.lSampleSize = 1;
  initial.formattype = GUID_NULL;
  // A plain assignment is enough here: the held type is still empty, and initial has neither a
  // format block nor a pUnk to share.
  mediaType_.Get() = initial;
}

SZRFVideoFilter::~SZRFVideoFilter() { DeleteCriticalSection(&lock_); }

HRESULT SZRFVideoFilter::FinalConstruct() {
  // Named per process and object: named events are shared between
  // processes, and addresses repeat across them.
  char name[64];
  // The longest name fits the buffer: 16 characters of prefix, up to 10 digits of process id, a
  // colon and a 64-bit address of about 18 characters make 45.
  std::snprintf(name, sizeof name, "SZRFVideoFilter:%lu:%p", static_cast<unsigned long>(GetCurrentProcessId()),
                static_cast<void*>(this));
  // Widens character by character, which is right because the name is plain ASCII.
  std::u16string wide(name, name + std::char_traits<char>::length(name));
  requestEvent_ = runtime::CreateTrackedEvent(nullptr, TRUE, FALSE, wide.c_str(), "SZRFVideoFilter", 45, this);
  if (requestEvent_ == nullptr) return HRESULT_FROM_WIN32(GetLastError());
  return S_OK;
}

void SZRFVideoFilter::FinalRelease() {
  // No lock is taken in this method: it runs when the last reference is gone, so no other caller
  // is left.
  if (requestEvent_ != nullptr) runtime::CloseTrackedHandle(requestEvent_);
  requestEvent_ = nullptr;
  // Clearing the queue releases the samples still held by requests. head_ is an index into it and
  // has to go back to 0 as well.
  queue_.clear();
  head_ = 0;
  // bytes_ is bound to stream_ and is therefore reset before the stream is released.
  bytes_.Reset();
  stream_ = nullptr;
  connected_ = nullptr;
  clock_ = nullptr;
}

// ---------------------------------------------------------------------------
// IPersist, IMediaFilter, IBaseFilter

STDMETHODIMP SZRFVideoFilter::GetClassID(CLSID* pClassID) {
  if (pClassID == nullptr) return E_POINTER;
  *pClassID = CLSID_SZRFVideoFilter;
  return S_OK;
}

STDMETHODIMP SZRFVideoFilter::Stop() {
  // The state is atomic and is changed without the lock; it has no effect on the requests in the
  // queue.
  state_ = State_Stopped;
  return S_OK;
}

STDMETHODIMP SZRFVideoFilter::Pause() {
  state_ = State_Paused;
  return S_OK;
}

STDMETHODIMP SZRFVideoFilter::Run(REFERENCE_TIME) {
  state_ = State_Running;
  return S_OK;
}

STDMETHODIMP SZRFVideoFilter::GetState(DWORD, FILTER_STATE* State) {
  if (State == nullptr) return E_POINTER;
  *State = static_cast<FILTER_STATE>(state_.load());
  return S_OK;
}

STDMETHODIMP SZRFVideoFilter::SetSyncSource(IReferenceClock* pClock) {
  // Counts the new clock before the lock is taken. Under the lock the two pointers only change
  // places, which leaves the former clock in old.
  ATL::ComPtr<IReferenceClock> old(pClock);
  {
    CriticalSectionGuard guard(lock_);
    std::swap(old, clock_);
  }
  return S_OK;  // the old clock goes here, outside the lock
}

STDMETHODIMP SZRFVideoFilter::GetSyncSource(IReferenceClock** pClock) {
  if (pClock == nullptr) return E_POINTER;
  *pClock = nullptr;
  ATL::ComPtr<IReferenceClock> clock;
  {
    CriticalSectionGuard guard(lock_);
    // The local reference keeps the clock alive for the query below, even if SetSyncSource
    // replaces it meanwhile.
    clock = clock_;
  }
  if (!clock) return S_OK;
  HRESULT hr = clock->QueryInterface(IID_IReferenceClock, reinterpret_cast<void**>(pClock));
  return FAILED(hr) ? hr : S_OK;
}

STDMETHODIMP SZRFVideoFilter::EnumPins(IEnumPins** ppEnum) {
  if (ppEnum == nullptr) return E_POINTER;
  // The position belongs to the filter, not to the pointer handed out. A caller that has already
  // fetched the pin gets it again after another EnumPins or Clone.
  pinPosition_ = 0;
  *ppEnum = static_cast<IEnumPins*>(this);
  (*ppEnum)->AddRef();
  return S_OK;
}

STDMETHODIMP SZRFVideoFilter::FindPin(LPCWSTR Id, IPin** ppPin) {
  if (Id == nullptr || ppPin == nullptr) return E_POINTER;
  *ppPin = nullptr;
  // The lengths of -1 mean NUL-terminated texts, and with flags of 0 case is not ignored. An
  // unknown id also ends in S_OK, so callers must test the pointer.
  if (CompareStringW(LOCALE_USER_DEFAULT, 0, Id, -1, kPinName, -1) == CSTR_EQUAL) {
    *ppPin = static_cast<IPin*>(this);
    (*ppPin)->AddRef();
  }
  return S_OK;
}

STDMETHODIMP SZRFVideoFilter::QueryFilterInfo(FILTER_INFO* pInfo) {
  if (pInfo == nullptr) return E_POINTER;
  pInfo->achName[0] = 0;
  pInfo->pGraph = nullptr;
  IFilterGraph* graph = nullptr;
  {
    CriticalSectionGuard guard(lock_);
    // The name is copied under the lock because JoinFilterGraph may replace it at the same time.
    CopyName(name_, pInfo->achName, MAX_FILTER_NAME);
    graph = graph_;
  }
  // The graph is asked outside the lock: it may call back into the filter.
  if (graph != nullptr &&
      FAILED(graph->QueryInterface(IID_IFilterGraph, reinterpret_cast<void**>(&pInfo->pGraph))))
    pInfo->pGraph = nullptr;
  return S_OK;
}

STDMETHODIMP SZRFVideoFilter::JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) {
  return ATL::ComGuard(CLSID_SZRFVideoFilter, IID_IBaseFilter, [&] {
    // Copied before the lock and before any change, so a failed allocation leaves the graph and
    // the name as they were. A null name is kept as an empty one.
    std::u16string name = pName ? std::u16string(pName) : std::u16string();
    CriticalSectionGuard guard(lock_);
    graph_ = pGraph;
    name_ = std::move(name);
    return S_OK;
  });
}

STDMETHODIMP SZRFVideoFilter::QueryVendorInfo(LPWSTR* pVendorInfo) {
  if (pVendorInfo == nullptr) return E_POINTER;
  return TaskCopy(kVendor, pVendorInfo);
}

// ---------------------------------------------------------------------------
// The enumerators

HRESULT SZRFVideoFilter::ResetPins() {
  // Reached through IEnumPins::Reset, which SZRFPinEnumerator routes here. The position of the
  // media types is separate and doesn't move.
  pinPosition_ = 0;
  return S_OK;
}

HRESULT SZRFVideoFilter::ResetMediaTypes() {
  mediaPosition_ = 0;
  return S_OK;
}

STDMETHODIMP SZRFVideoFilter::Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched) {
  return NextOfOne(pinPosition_, cPins, ppPins, pcFetched, [&](IPin** out) {
    *out = static_cast<IPin*>(this);
    (*out)->AddRef();
    return S_OK;
  });
}

STDMETHODIMP SZRFVideoFilter::Clone(IEnumPins** ppEnum) { return EnumPins(ppEnum); }

STDMETHODIMP SZRFVideoFilter::Next(ULONG cMediaTypes, AM_MEDIA_TYPE** ppMediaTypes, ULONG* pcFetched) {
  return NextOfOne(mediaPosition_, cMediaTypes, ppMediaTypes, pcFetched, [&](AM_MEDIA_TYPE** out) {
    // The structure and its format block are two allocations, and the receiver frees both.
    auto* type = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (type == nullptr) return E_OUTOFMEMORY;
    HRESULT hr;
    {
      CriticalSectionGuard guard(lock_);
      hr = CopyMediaType(type, mediaType_.Get());
    }
    if (FAILED(hr)) {
      // Only the structure needs freeing: a failed CopyMediaType leaves no format block and no
      // pUnk in it. The error also makes NextOfOne put the position back to 0.
      CoTaskMemFree(type);
      return hr;
    }
    *out = type;
    return S_OK;
  });
}

STDMETHODIMP SZRFVideoFilter::Clone(IEnumMediaTypes** ppEnum) { return EnumMediaTypes(ppEnum); }

// ---------------------------------------------------------------------------
// IPin

STDMETHODIMP SZRFVideoFilter::Connect(IPin* pReceivePin, const AM_MEDIA_TYPE*) {
  // Counts the new pin before the swap; afterwards old holds the earlier pin, if there was one.
  ATL::ComPtr<IPin> old(pReceivePin);
  {
    CriticalSectionGuard guard(lock_);
    std::swap(old, connected_);
  }
  // Lets the earlier pin go before the new one is offered the connection, and outside the lock.
  old = nullptr;
  if (pReceivePin == nullptr) return S_OK;
  AM_MEDIA_TYPE type{};
  HRESULT hr;
  {
    CriticalSectionGuard guard(lock_);
    // The receiving pin is shown a copy, so the held type may change during the call without
    // affecting what it reads.
    hr = CopyMediaType(&type, mediaType_.Get());
  }
  // The receiving pin calls back (IAsyncReader, RequestAllocator, reads):
  // it is offered the connection outside the lock.
  if (SUCCEEDED(hr)) hr = pReceivePin->ReceiveConnection(static_cast<IPin*>(this), &type);
  // Freed on success and on refusal alike; a receiving pin that wants to keep the type must make
  // its own copy. After a failed copy there is nothing in it to free.
  FreeMediaType(type);
  if (FAILED(hr)) {
    CriticalSectionGuard guard(lock_);
    // Another call may have connected a different pin, or disconnected this one, while the lock
    // was free. Only the pin that refused is forgotten.
    if (connected_.Get() == pReceivePin) std::swap(old, connected_);
  }
  return hr;  // a forgotten pin is released here, outside the lock
}

STDMETHODIMP SZRFVideoFilter::ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) { return S_OK; }

STDMETHODIMP SZRFVideoFilter::Disconnect() {
  // Receives the connected pin in the swap and releases it on return, after the guard has gone.
  // Without a connection this does nothing and still gives S_OK.
  ATL::ComPtr<IPin> old;
  {
    CriticalSectionGuard guard(lock_);
    std::swap(old, connected_);
  }
  return S_OK;
}

STDMETHODIMP SZRFVideoFilter::ConnectedTo(IPin** pPin) {
  if (pPin == nullptr) return E_POINTER;
  *pPin = nullptr;
  ATL::ComPtr<IPin> pin;
  {
    CriticalSectionGuard guard(lock_);
    pin = connected_;
  }
  if (pin && FAILED(pin->QueryInterface(IID_IPin, reinterpret_cast<void**>(pPin)))) *pPin = nullptr;
  return S_OK;
}

STDMETHODIMP SZRFVideoFilter::ConnectionMediaType(AM_MEDIA_TYPE* pmt) {
  if (pmt == nullptr) return E_POINTER;
  CriticalSectionGuard guard(lock_);
  // The caller owns the copy and frees it with FreeMediaType. Whatever pmt held before is
  // overwritten, not freed.
  return CopyMediaType(pmt, mediaType_.Get());
}

STDMETHODIMP SZRFVideoFilter::QueryPinInfo(PIN_INFO* pInfo) {
  if (pInfo == nullptr) return E_POINTER;
  pInfo->dir = PINDIR_OUTPUT;
  CopyName(kPinName, pInfo->achName, MAX_PIN_NAME);
  pInfo->pFilter = static_cast<IBaseFilter*>(this);
  // The structure carries a counted reference, which the caller has to release.
  pInfo->pFilter->AddRef();
  return S_OK;
}

STDMETHODIMP SZRFVideoFilter::QueryDirection(PIN_DIRECTION* pPinDir) {
  if (pPinDir == nullptr) return E_POINTER;
  *pPinDir = PINDIR_OUTPUT;
  return S_OK;
}

STDMETHODIMP SZRFVideoFilter::QueryId(LPWSTR* Id) {
  if (Id == nullptr) return E_POINTER;
  return TaskCopy(kPinName, Id);
}

// Accepts whatever type is offered, without looking at it.
STDMETHODIMP SZRFVideoFilter::QueryAccept(const AM_MEDIA_TYPE*) { return S_OK; }

STDMETHODIMP SZRFVideoFilter::EnumMediaTypes(IEnumMediaTypes** ppEnum) {
  if (ppEnum == nullptr) return E_POINTER;
  *ppEnum = static_cast<IEnumMediaTypes*>(this);
  (*ppEnum)->AddRef();
  return S_OK;
}

STDMETHODIMP SZRFVideoFilter::QueryInternalConnections(IPin**, ULONG*) { return E_NOTIMPL; }

STDMETHODIMP SZRFVideoFilter::EndOfStream() { return S_OK; }

STDMETHODIMP SZRFVideoFilter::NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) { return S_OK; }

STDMETHODIMP SZRFVideoFilter::BeginFlush() {
  CriticalSectionGuard guard(lock_);
  // Wakes a waiting WaitForNext even when nothing is queued. The event then stays signalled until
  // it is reset.
  SetEvent(requestEvent_);
  return S_OK;
}

STDMETHODIMP SZRFVideoFilter::EndFlush() {
  CriticalSectionGuard guard(lock_);
  // head_ is the index of the oldest waiting request, so it equals the size when none is left:
  // with three entries, a head_ of 2 means one still waits. Test and reset share the lock;
  // otherwise a request queued between them would lose its signal.
  if (head_ == queue_.size()) ResetEvent(requestEvent_);
  return S_OK;
}

}  // namespace sorv::szrf
