// SZRFVideoFilter: the stream it serves (Load, FilterFromStream) and the pull
// model (IAsyncReader): the request queue, its event and the reads.
#include <limits>
#include <utility>

#include "platform/com.h"
#include "platform/debug_output.h"
#include "runtime/critical_section_guard.h"
#include "szrfloader/szrf_zss.h"
#include "szrfloader/video_filter.h"

namespace sorv::szrf {

namespace {

using runtime::CriticalSectionGuard;

constexpr const OLECHAR* kVoiceVideoStorage = u".VoiceVideo";
constexpr const OLECHAR* kVideoStream = u"Video01";
// The largest length whose end time (length x 10,000,000) fits 63 bits.
constexpr LONGLONG kMaxLength = std::numeric_limits<LONGLONG>::max() / SZRFVideoFilter::kUnitsPerByte;

}  // namespace

// ---------------------------------------------------------------------------
// The stream

void SZRFVideoFilter::HoldStream(IStream* stream, LONGLONG length, ATL::ComPtr<IStream>& old) {
  // stream_, bytes_ and length_ change under one lock, so a read never pairs one stream with
  // another's length. The previous stream moves into the caller's old, whose release then happens
  // after this guard is gone: foreign Release code does not run under lock_.
  CriticalSectionGuard guard(lock_);
  old = std::move(stream_);
  stream_ = stream;
  bytes_.Bind(stream);
  length_ = stream ? length : 0;
}

// Walks from the file's root storage to .VoiceVideo and its Video01 stream. On success the caller
// owns a reference in stream; length is written only then.
HRESULT SZRFVideoFilter::OpenVideo(LPCOLESTR fileName, IStream** stream, LONGLONG* length) {
  ATL::ComPtr<IZSSFiles> files;
  HRESULT hr = CreateZSSFiles(&files);
  if (FAILED(hr)) return hr;
  ATL::ComPtr<IZSSStorage> root;
  hr = files->OpenStorage(ATL::Bstr(fileName), zssFlags_OpenStorageReadOnly, &root);
  // A call that succeeds but hands out nothing counts as a failure too, so the next step never
  // goes through a null pointer.
  if (FAILED(hr) || !root) return FAILED(hr) ? hr : E_FAIL;
  ATL::ComPtr<IZSSStorage> voiceVideo;
  hr = root->OpenStorage(ATL::Bstr(kVoiceVideoStorage), zssFlags_OpenStorageReadOnly, &voiceVideo);
  if (FAILED(hr) || !voiceVideo) return FAILED(hr) ? hr : E_FAIL;
  ATL::ComPtr<IZSSStream> video;
  hr = voiceVideo->OpenStream(ATL::Bstr(kVideoStream), zssFlags_OpenStreamReadOnly, &video);
  if (FAILED(hr) || !video) return FAILED(hr) ? hr : E_FAIL;
  ATL::Bstr name;
  zssFlags flags{};
  LONGLONG size = 0, discarded = 0;
  hr = video->GetInfo(&name, &flags, &size, &discarded);
  if (FAILED(hr)) return hr;
  // The size is the file's word: a count that cannot be a position is no
  // video.
  if (size < 0 || size > kMaxLength) return E_INVALIDARG;
  hr = video->QueryInterface(IID_IStream, reinterpret_cast<void**>(stream));
  if (FAILED(hr)) return hr;
  *length = size;
  return S_OK;
}

STDMETHODIMP SZRFVideoFilter::Load(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) {
  if (pszFileName == nullptr) return E_POINTER;
  return ATL::ComGuard(CLSID_SZRFVideoFilter, IID_IFileSourceFilter, [&] {
    // Copied before any member changes: if the allocation throws, the filter keeps its former
    // stream and name. The later move into fileName_ needs no allocation.
    std::u16string fileName(pszFileName);
    if (pmt != nullptr) {
      CriticalSectionGuard guard(lock_);
      ATL::ThrowIfFailed(mediaType_.Assign(*pmt));
    }
    ATL::ComPtr<IStream> stream;
    LONGLONG length = 0;
    // A file without a usable video still loads: Load answers S_OK with a null stream and length
    // 0, after which Request and the reads answer E_POINTER.
    if (FAILED(OpenVideo(pszFileName, &stream, &length))) stream = nullptr;
    ATL::ComPtr<IStream> old;
    HoldStream(stream.Get(), length, old);
    CriticalSectionGuard guard(lock_);
    fileName_ = std::move(fileName);
    loaded_ = true;
    return S_OK;
  });
}

STDMETHODIMP SZRFVideoFilter::GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) {
  if (ppszFileName == nullptr) return E_POINTER;
  *ppszFileName = nullptr;
  CriticalSectionGuard guard(lock_);
  if (pmt != nullptr) {
    HRESULT hr = CopyMediaType(pmt, mediaType_.Get());
    if (FAILED(hr)) return hr;
  }
  // Nothing loaded by name is no error: the caller gets S_OK, the media type and a null name.
  // FilterFromStream does not set loaded_, so a stream given there has no name either.
  if (!loaded_) return S_OK;
  const size_t bytes = (fileName_.size() + 1) * sizeof(OLECHAR);
  auto* copy = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
  if (copy == nullptr) {
    // The caller sees a failure and will not free the type already copied out, so its format block
    // is released here.
    if (pmt != nullptr) FreeMediaType(*pmt);
    return E_OUTOFMEMORY;
  }
  fileName_.copy(copy, fileName_.size());
  copy[fileName_.size()] = 0;
  *ppszFileName = copy;
  return S_OK;
}

STDMETHODIMP SZRFVideoFilter::FilterFromStream(IUnknown* stream, LONG Flags, IUnknown** Filter, IUnknown** Pin) {
  if (Filter != nullptr) *Filter = nullptr;
  if (Pin != nullptr) *Pin = nullptr;
  if (Filter == nullptr || Pin == nullptr) return E_POINTER;
  if (stream == nullptr) return E_POINTER;
  ATL::ComPtr<IStream> held;
  HRESULT hr = stream->QueryInterface(IID_IStream, reinterpret_cast<void**>(&held));
  if (FAILED(hr)) return hr;
  if (!held) return E_NOINTERFACE;
  STATSTG stat{};
  hr = held->Stat(&stat, STATFLAG_NONAME);
  if (FAILED(hr)) return hr;
  // Compared as unsigned, so that a size of 2^63 or more is refused here instead of turning
  // negative in the cast to LONGLONG below.
  if (stat.cbSize.QuadPart > static_cast<ULONGLONG>(kMaxLength)) return E_INVALIDARG;
  {
    CriticalSectionGuard guard(lock_);
    AM_MEDIA_TYPE& type = mediaType_.Get();
    type.majortype = MEDIATYPE_Stream;
    switch (Flags) {
      case VideoMarkFormat_Avi: type.subtype = MEDIASUBTYPE_Avi; break;
      case VideoMarkFormat_Mpg: type.subtype = MEDIASUBTYPE_MPEG1Video; break;
      case VideoMarkFormat_Mov: type.subtype = MEDIASUBTYPE_QTMovie; break;
      default: break;  // Wmv and anything else keep the subtype
    }
  }
  ATL::ComPtr<IStream> old;
  HoldStream(held.Get(), static_cast<LONGLONG>(stat.cbSize.QuadPart), old);
  IUnknown* self = GetUnknown();
  // Filter and pin are the same object, and each out pointer carries its own reference.
  self->AddRef();
  self->AddRef();
  *Filter = self;
  *Pin = self;
  return S_OK;
}

// ---------------------------------------------------------------------------
// IAsyncReader

STDMETHODIMP SZRFVideoFilter::RequestAllocator(IMemAllocator* pPreferred, ALLOCATOR_PROPERTIES* pProps,
                                               IMemAllocator** ppActual) {
  if (ppActual == nullptr) return E_POINTER;
  *ppActual = nullptr;
  // The filter creates no allocator of its own: the caller's is the only candidate, and it is
  // handed back with a reference added if it accepts the properties.
  if (pPreferred == nullptr) return VFW_E_NO_ALLOCATOR;
  if (pProps == nullptr) return E_POINTER;
  ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = pPreferred->SetProperties(pProps, &actual);
  if (FAILED(hr)) return hr;
  pPreferred->AddRef();
  *ppActual = pPreferred;
  return S_OK;
}

// Only queues the sample; the read happens in WaitForNext, on the thread that calls it. A null
// sample is queued as well and comes back there with E_POINTER.
STDMETHODIMP SZRFVideoFilter::Request(IMediaSample* pSample, DWORD_PTR dwUser) {
  return ATL::ComGuard(CLSID_SZRFVideoFilter, IID_IAsyncReader, [&] {
    CriticalSectionGuard guard(lock_);
    if (!stream_) return E_POINTER;
    // The queue grows a block at a time and drops its taken head in blocks.
    if (head_ >= kQueueBlock) {
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    if (queue_.size() == queue_.capacity()) queue_.reserve(queue_.size() + kQueueBlock);
    queue_.push_back(PendingRequest{ATL::ComPtr<IMediaSample>(pSample), dwUser});
    // Set under the same lock as the ResetEvent in WaitForNext, so a reset cannot wipe out the
    // signal of a request queued just after the queue was found empty.
    SetEvent(requestEvent_);
    return S_OK;
  });
}

STDMETHODIMP SZRFVideoFilter::WaitForNext(DWORD dwTimeout, IMediaSample** ppSample, DWORD_PTR* pdwUser) {
  if (ppSample != nullptr) *ppSample = nullptr;
  if (pdwUser != nullptr) *pdwUser = 0;
  if (ppSample == nullptr || pdwUser == nullptr) return E_POINTER;
  // The result is ignored because the queue decides: a request present after a timeout is still
  // served, and a wake-up whose request another thread took ends as VFW_E_TIMEOUT.
  WaitForSingleObject(requestEvent_, dwTimeout);
  PendingRequest request;
  HRESULT hr;
  {
    CriticalSectionGuard guard(lock_);
    if (head_ == queue_.size()) {
      OutputDebugStringW(u"No request");
      return VFW_E_TIMEOUT;
    }
    request = std::move(queue_[head_]);
    ++head_;
    // With two requests queued, the first call moves head_ to 1 and leaves the event set; the
    // second reaches 2 == size, empties the queue and resets it.
    if (head_ == queue_.size()) {
      queue_.clear();
      head_ = 0;
      ResetEvent(requestEvent_);
    }
    *pdwUser = request.user;
    // A failed read does not keep the sample: it still goes back with its user value, and hr
    // carries the failure.
    hr = CompleteLocked(request.sample.Get());
  }
  if (request.sample) {
    HRESULT qi = request.sample->QueryInterface(IID_IMediaSample, reinterpret_cast<void**>(ppSample));
    if (FAILED(qi)) *ppSample = nullptr;
  }
  return hr;  // the request's own reference goes here, outside the lock
}

// Shared by WaitForNext and SyncReadAligned; the caller must hold lock_, since length_ and the
// stream have to stay the same throughout.
HRESULT SZRFVideoFilter::CompleteLocked(IMediaSample* sample) {
  if (sample == nullptr) return E_POINTER;
  REFERENCE_TIME start = 0, end = 0;
  HRESULT hr = sample->GetTime(&start, &end);
  if (FAILED(hr)) return hr;
  BYTE* buffer = nullptr;
  hr = sample->GetPointer(&buffer);
  if (FAILED(hr)) return hr;
  const LONG size = sample->GetSize();
  // Times are byte positions: a range before the stream, reversed, or
  // longer than the buffer would read outside it.
  if (start < 0 || end < start) return E_INVALIDARG;
  // Times 5,120,000,000 to 10,240,000,000 give first 512 and count 512.
  const LONGLONG first = start / kUnitsPerByte;
  const LONGLONG count = (end - start) / kUnitsPerByte;
  // size is a LONG, so passing this check also makes the narrowing casts of count below lossless.
  if (count > size) return E_INVALIDARG;
  if (first + count <= length_) return SyncReadLocked(first, static_cast<LONG>(count), buffer);
  // Cannot overflow, as both ways of setting a stream cap its length at kMaxLength. For 1000 bytes
  // and a request of 512 to 1024, the end time becomes 10,000,000,000 and 488 bytes are read; a
  // full read of those is S_OK, the shortened end time marking the cut.
  REFERENCE_TIME cut = length_ * kUnitsPerByte;
  sample->SetTime(&start, &cut);
  // Beyond the end (first > length_) SyncRead answers S_FALSE.
  const LONGLONG rest = first <= length_ ? length_ - first : 0;
  return SyncReadLocked(first, static_cast<LONG>(rest), buffer);
}

STDMETHODIMP SZRFVideoFilter::SyncReadAligned(IMediaSample* pSample) {
  if (pSample == nullptr) return E_POINTER;
  CriticalSectionGuard guard(lock_);
  // Checked before CompleteLocked, which would otherwise cut the sample's end time to the zero
  // length before the read is refused.
  if (!stream_) return E_POINTER;
  return CompleteLocked(pSample);
}

// Takes plain byte positions, unlike the sample reads, whose times are scaled by kUnitsPerByte.
STDMETHODIMP SZRFVideoFilter::SyncRead(LONGLONG llPosition, LONG lLength, BYTE* pBuffer) {
  CriticalSectionGuard guard(lock_);
  return SyncReadLocked(llPosition, lLength, pBuffer);
}

HRESULT SZRFVideoFilter::SyncReadLocked(LONGLONG position, LONG length, BYTE* buffer) {
  if (!stream_) return E_POINTER;
  // The order of the checks matters: past the end is S_FALSE whatever the length, while exactly at
  // the end a zero length is S_OK, even with a null buffer.
  if (position > length_) return S_FALSE;
  if (position < 0 || length < 0) return E_INVALIDARG;
  if (length == 0) return S_OK;
  if (buffer == nullptr) return E_POINTER;
  int64_t read = 0;
  HRESULT hr = bytes_.ReadAt(position, buffer, length, &read);
  if (FAILED(hr)) return hr;
  // Fewer bytes than asked for is not an error: if 100 of 200 arrive, the answer is S_FALSE.
  return read == length ? S_OK : S_FALSE;
}

// Both values are the same because the whole stream counts as available at once; after a Load that
// found no video both are 0, still with S_OK.
STDMETHODIMP SZRFVideoFilter::Length(LONGLONG* pTotal, LONGLONG* pAvailable) {
  if (pTotal == nullptr || pAvailable == nullptr) return E_POINTER;
  CriticalSectionGuard guard(lock_);
  *pTotal = length_;
  *pAvailable = length_;
  return S_OK;
}

}  // namespace sorv::szrf
