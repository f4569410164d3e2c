// The pull sink of the stand-in graph.
#include "pull_sink.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "memory_allocator.h"

namespace sorv::mediagraph {

namespace {

// Copies a source pin's whole stream, in order, into an IStream on a worker thread.
// ReceiveConnection obtains the reader and a committed allocator, Start launches the worker, Pull
// picks synchronous reads or a window of queued requests, and Wait reports the published outcome.
// Configure has to come before the connection, and SetOutput before Start. Stop wakes and joins
// the worker, then disconnects, so another run needs a new connection. Calls into the source are
// made without holding the mutex, which the worker needs to publish its result.
constexpr LONGLONG kUnitsPerByte = 10000000;
constexpr LONG kMaxOutstanding = 64;

// A write that succeeds but takes fewer bytes than asked counts as a full medium, so callers need
// only check for failure.
HRESULT WriteAll(IStream* output, const BYTE* bytes, LONG count) {
  ULONG done = 0;
  HRESULT hr = output->Write(bytes, static_cast<ULONG>(count), &done);
  if (FAILED(hr)) return hr;
  return done == static_cast<ULONG>(count) ? S_OK : STG_E_MEDIUMFULL;
}

}  // namespace

// The worker uses this object through a plain pointer and holds no reference on it, so it must be
// joined before the object goes.
void CPullSink::FinalRelease() { Stop(); }

STDMETHODIMP CPullSink::SetOutput(IUnknown* Output) {
  ATL::ComPtr<IStream> stream;
  // A null Output is accepted and clears the current stream; Start then refuses until another is
  // set.
  if (Output != nullptr && FAILED(Output->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream))))
    return E_NOINTERFACE;
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_) return E_UNEXPECTED;
  output_ = stream;
  return S_OK;
}

STDMETHODIMP CPullSink::Configure(LONG SampleSize, LONG Outstanding, LONG UseSyncRead) {
  if (SampleSize < 1 || Outstanding < 1 || Outstanding > kMaxOutstanding) return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(mutex_);
  // Refused once connected, because the allocator was sized from these values. The worker also
  // reads them without the lock, relying on them not changing during a run.
  if (running_ || reader_) return E_UNEXPECTED;
  sampleSize_ = SampleSize;
  outstanding_ = Outstanding;
  syncRead_ = UseSyncRead != 0;
  return S_OK;
}

STDMETHODIMP CPullSink::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A finished worker stays joinable until Stop collects it, so a second Start fails even after
  // the pull has ended.
  if (!reader_ || !output_ || running_ || worker_.joinable()) return E_UNEXPECTED;
  running_ = true;
  stop_ = false;
  result_ = S_OK;
  written_ = 0;
  // The worker gets its own references, so the reader, allocator and output live until its
  // function is done with them.
  ATL::ComPtr<IAsyncReader> reader = reader_;
  ATL::ComPtr<IMemAllocator> allocator = allocator_;
  ATL::ComPtr<IStream> output = output_;
  worker_ = std::thread([this, reader, allocator, output] {
    LONGLONG written = 0;
    const HRESULT hr = Pull(reader, allocator, output, &written);
    {
      std::lock_guard<std::mutex> done(mutex_);
      result_ = hr;
      written_ = written;
      running_ = false;
    }
    finished_.notify_all();
  });
  return S_OK;
}

STDMETHODIMP CPullSink::Wait(LONG TimeoutMs, SCODE* Result, LONGLONG* Bytes) {
  if (Result == nullptr || Bytes == nullptr) return E_POINTER;
  std::unique_lock<std::mutex> lock(mutex_);
  // A negative timeout waits without limit, and the comma expression then yields true. If no pull
  // is running, the call returns at once. On a timeout the outputs hold what Start set, S_OK and 0
  // bytes, since the worker publishes its count only at the end.
  const bool ended = TimeoutMs < 0 ? (finished_.wait(lock, [&] { return !running_; }), true)
                                   : finished_.wait_for(lock, std::chrono::milliseconds(TimeoutMs),
                                                        [&] { return !running_; });
  *Result = result_;
  *Bytes = written_;
  return ended ? S_OK : S_FALSE;
}

STDMETHODIMP CPullSink::Flush() {
  ATL::ComPtr<IAsyncReader> reader;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reader = reader_;
  }
  if (!reader) return E_UNEXPECTED;
  HRESULT hr = reader->BeginFlush();
  // EndFlush is called even when BeginFlush failed; the first failure is the one returned.
  HRESULT end = reader->EndFlush();
  return FAILED(hr) ? hr : end;
}

void CPullSink::Join() {
  std::thread worker;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The thread is moved out under the lock but joined outside it: the worker takes the same
    // mutex to publish its result, so joining while holding it would deadlock. The move also
    // leaves nothing for a second Join to wait on.
    worker = std::move(worker_);
  }
  if (worker.joinable()) worker.join();
}

STDMETHODIMP CPullSink::Stop() {
  // Set before the flush, so that a worker woken by it sees the flag and leaves its loop instead
  // of waiting again.
  stop_ = true;
  ATL::ComPtr<IAsyncReader> reader;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reader = reader_;
  }
  if (reader) reader->BeginFlush();  // wakes a worker waiting without a request
  Join();
  // The flush ends only after the join, so the source stays in its flushing state until the worker
  // has gone. Disconnect comes last because it refuses while a pull is running.
  if (reader) reader->EndFlush();
  return Disconnect();
}

HRESULT CPullSink::Pull(IAsyncReader* reader, IMemAllocator* allocator, IStream* output, LONGLONG* written) {
  LONGLONG total = 0, available = 0;
  HRESULT hr = reader->Length(&total, &available);
  if (FAILED(hr)) return hr;
  // Only the total length bounds the pull; the available length is ignored.
  return syncRead_ ? PullBySyncRead(reader, output, total, written)
                   : PullByRequests(reader, allocator, output, total, written);
}

HRESULT CPullSink::PullBySyncRead(IAsyncReader* reader, IStream* output, LONGLONG total, LONGLONG* written) {
  std::vector<BYTE> buffer(static_cast<size_t>(sampleSize_));
  for (LONGLONG position = 0; position < total && !stop_;) {
    // The last read is cut to the remainder: with 65536-byte samples and a total of 150000, the
    // reads are 65536, 65536 and 18928 bytes.
    const LONG count = static_cast<LONG>(std::min<LONGLONG>(sampleSize_, total - position));
    HRESULT hr = reader->SyncRead(position, count, buffer.data());
    if (hr != S_OK) return FAILED(hr) ? hr : E_UNEXPECTED;  // a short read inside the length
    hr = WriteAll(output, buffer.data(), count);
    if (FAILED(hr)) return hr;
    position += count;
    *written = position;
  }
  return S_OK;
}

// Keeps up to outstanding_ requests queued. Each carries its byte range as sample times and its
// start offset as the user value, which is checked against the bytes written when it completes.
HRESULT CPullSink::PullByRequests(IAsyncReader* reader, IMemAllocator* allocator, IStream* output, LONGLONG total,
                                  LONGLONG* written) {
  HRESULT result = S_OK;
  LONGLONG next = 0;
  int queued = 0;
  // Requests complete oldest first, so the bytes arrive in order.
  while (SUCCEEDED(result) && !stop_ && (next < total || queued > 0)) {
    while (SUCCEEDED(result) && !stop_ && queued < outstanding_ && next < total) {
      ATL::ComPtr<IMediaSample> sample;
      result = allocator->GetBuffer(&sample, nullptr, nullptr, 0);
      if (FAILED(result)) break;
      const LONGLONG end = std::min<LONGLONG>(next + sampleSize_, total);
      // Sample times express byte positions, one byte being 10000000 units: bytes 0 to 65536
      // become times 0 to 655360000000.
      REFERENCE_TIME start = next * kUnitsPerByte, stop = end * kUnitsPerByte;
      sample->SetTime(&start, &stop);
      result = reader->Request(sample, static_cast<DWORD_PTR>(next));
      if (FAILED(result)) break;
      next = end;
      ++queued;
    }
    // With nothing queued, after a stop or a failed request, WaitForNext would have no completion
    // to deliver.
    if (queued == 0) break;
    ATL::ComPtr<IMediaSample> done;
    DWORD_PTR user = 0;
    HRESULT hr = reader->WaitForNext(INFINITE, &done, &user);
    if (hr == VFW_E_TIMEOUT) continue;  // a flush woke the wait
    // Any answer but a timeout uses up one request, failed ones included; otherwise the drain
    // below would wait for one too many.
    --queued;
    if (FAILED(hr)) {
      result = hr;
      break;
    }
    REFERENCE_TIME start = 0, end = 0;
    BYTE* bytes = nullptr;
    if (FAILED(hr = done->GetTime(&start, &end)) || FAILED(hr = done->GetPointer(&bytes))) {
      result = hr;
      break;
    }
    // The byte count comes from the sample's times, not from its actual data length.
    const LONGLONG count = (end - start) / kUnitsPerByte;
    // The offset test catches gaps and reordering. If the request at 0 brought only 1000 bytes,
    // the next one, at 65536, would not match the 1000 written and the pull would fail.
    if (count < 0 || count > done->GetSize() || static_cast<LONGLONG>(user) != *written) {
      result = E_UNEXPECTED;
      break;
    }
    result = WriteAll(output, bytes, static_cast<LONG>(count));
    *written += count;
  }
  // What is still queued is collected, so that every sample comes back.
  while (queued > 0) {
    ATL::ComPtr<IMediaSample> done;
    DWORD_PTR user = 0;
    // A timeout means no request was collected, so the count stays and the wait is repeated.
    if (reader->WaitForNext(INFINITE, &done, &user) != VFW_E_TIMEOUT) --queued;
  }
  return result;
}

// ---------------------------------------------------------------------------
// IPin

STDMETHODIMP CPullSink::Connect(IPin*, const AM_MEDIA_TYPE*) { return E_UNEXPECTED; }

STDMETHODIMP CPullSink::ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE*) {
  if (pConnector == nullptr) return E_POINTER;
  return ComGuard([&]() -> HRESULT {
    ATL::ComPtr<IAsyncReader> reader;
    if (FAILED(pConnector->QueryInterface(IID_IAsyncReader, reinterpret_cast<void**>(&reader))) || !reader)
      return VFW_E_TYPE_NOT_ACCEPTED;
    LONG size = 0, count = 0;
    {
      // The lock covers only this check and the copy of the settings, and is released before the
      // calls into the source.
      std::lock_guard<std::mutex> lock(mutex_);
      if (reader_) return VFW_E_ALREADY_CONNECTED;
      size = sampleSize_;
      count = outstanding_;
    }
    CComObject<CMemAllocator>* made = nullptr;
    HRESULT hr = CComObject<CMemAllocator>::CreateInstance(&made);
    if (FAILED(hr)) return hr;
    // A newly created object has no references yet; this pointer takes the first one and frees the
    // allocator on an early return.
    ATL::ComPtr<IMemAllocator> preferred(made);
    ALLOCATOR_PROPERTIES props{count, size, 1, 0};
    ATL::ComPtr<IMemAllocator> actual;
    hr = reader->RequestAllocator(preferred, &props, &actual);
    if (FAILED(hr)) return hr;
    // The source may have chosen another allocator, so the returned one is committed. This comes
    // before the members are set, so a failure leaves the sink unconnected.
    hr = actual->Commit();
    if (FAILED(hr)) return hr;
    std::lock_guard<std::mutex> lock(mutex_);
    source_ = pConnector;
    reader_ = reader;
    allocator_ = actual;
    return S_OK;
  });
}

STDMETHODIMP CPullSink::Disconnect() {
  ATL::ComPtr<IPin> source;
  ATL::ComPtr<IAsyncReader> reader;
  ATL::ComPtr<IMemAllocator> allocator;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) return VFW_E_WRONG_STATE;
    // Swapping with empty locals clears the members under the lock while the final releases, which
    // may run the source's code, wait until the function returns. When nothing is connected this
    // still succeeds.
    std::swap(source, source_);
    std::swap(reader, reader_);
    std::swap(allocator, allocator_);
  }
  if (allocator) allocator->Decommit();
  return S_OK;  // released here, outside the lock
}

STDMETHODIMP CPullSink::ConnectedTo(IPin** pPin) {
  if (pPin == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> lock(mutex_);
  *pPin = source_.Get();
  if (*pPin == nullptr) return VFW_E_NOT_CONNECTED;
  (*pPin)->AddRef();
  return S_OK;
}

STDMETHODIMP CPullSink::ConnectionMediaType(AM_MEDIA_TYPE*) { return E_NOTIMPL; }
STDMETHODIMP CPullSink::QueryPinInfo(PIN_INFO*) { return E_NOTIMPL; }
STDMETHODIMP CPullSink::QueryDirection(PIN_DIRECTION* pPinDir) {
  if (pPinDir == nullptr) return E_POINTER;
  *pPinDir = PINDIR_INPUT;
  return S_OK;
}
STDMETHODIMP CPullSink::QueryId(LPWSTR*) { return E_NOTIMPL; }
STDMETHODIMP CPullSink::QueryAccept(const AM_MEDIA_TYPE*) { return S_OK; }
STDMETHODIMP CPullSink::EnumMediaTypes(IEnumMediaTypes**) { return E_NOTIMPL; }
STDMETHODIMP CPullSink::QueryInternalConnections(IPin**, ULONG*) { return E_NOTIMPL; }
// The stream's end comes from the reader's length and flushes go through the reader, so these pin
// notifications change nothing here.
STDMETHODIMP CPullSink::EndOfStream() { return S_OK; }
STDMETHODIMP CPullSink::BeginFlush() { return S_OK; }
STDMETHODIMP CPullSink::EndFlush() { return S_OK; }
STDMETHODIMP CPullSink::NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) { return S_OK; }

OBJECT_ENTRY_AUTO(CLSID_PullSink, CPullSink)

}  // namespace sorv::mediagraph
