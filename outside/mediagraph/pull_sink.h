// The pull sink: the input pin of a stand-in splitter. When a source's
// output pin connects to it, it asks that pin for IAsyncReader and offers
// its own memory allocator; a worker thread then pulls the whole stream
// (requests kept outstanding and collected with WaitForNext, or SyncRead)
// and writes the bytes, in order, to the stream it was given.
//
// Threads: the control methods and the pin's methods run on the caller's
// thread, the pull on the worker. mutex_ guards the settings, the reader,
// the allocator, the output and the result; the worker takes it only to
// publish its result and never while it calls the source.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "DirectShow.h"
#include "MediaGraph.h"
#include "mediagraph_scripts.h"
#include "platform/atl.h"

namespace sorv::mediagraph {

class ATL_NO_VTABLE CPullSink : public CComObjectRootEx<CComMultiThreadModel>,
                                public CComCoClass<CPullSink, &CLSID_PullSink>,
                                public IPin,
                                public IPullSink {
 public:
  DECLARE_REGISTRY_SCRIPT(SORV_MEDIAGRAPH_CLASS_SCRIPT("Pull Sink"))

  BEGIN_COM_MAP(CPullSink)
  COM_INTERFACE_ENTRY(IPullSink)
  COM_INTERFACE_ENTRY(IPin)
  END_COM_MAP()

  // Stops a worker still running.
  void FinalRelease();

  // IPullSink (see interfaces/MediaGraph.idl).
  STDMETHOD(SetOutput)(IUnknown* Output) override;
  STDMETHOD(Configure)(LONG SampleSize, LONG Outstanding, LONG UseSyncRead) override;
  // E_UNEXPECTED when not connected, without an output or already started.
  STDMETHOD(Start)() override;
  STDMETHOD(Wait)(LONG TimeoutMs, SCODE* Result, LONGLONG* Bytes) override;
  STDMETHOD(Flush)() override;
  // Also lets the source go (the connection ends).
  STDMETHOD(Stop)() override;

  // IPin (an input pin).
  STDMETHOD(Connect)(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) override;
  // Takes the source's IAsyncReader (VFW_E_TYPE_NOT_ACCEPTED without it)
  // and sets up the allocator through RequestAllocator (its failure is
  // returned and nothing kept).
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
  STDMETHOD(BeginFlush)() override;
  STDMETHOD(EndFlush)() override;
  STDMETHOD(NewSegment)(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

 private:
  // The worker's pull; its result.
  HRESULT Pull(IAsyncReader* reader, IMemAllocator* allocator, IStream* output, LONGLONG* written);
  HRESULT PullByRequests(IAsyncReader* reader, IMemAllocator* allocator, IStream* output, LONGLONG total,
                         LONGLONG* written);
  HRESULT PullBySyncRead(IAsyncReader* reader, IStream* output, LONGLONG total, LONGLONG* written);
  void Join();

  std::mutex mutex_;
  std::condition_variable finished_;
  LONG sampleSize_ = 65536;
  LONG outstanding_ = 4;
  bool syncRead_ = false;
  ATL::ComPtr<IPin> source_;
  ATL::ComPtr<IAsyncReader> reader_;
  ATL::ComPtr<IMemAllocator> allocator_;
  ATL::ComPtr<IStream> output_;
  std::thread worker_;
  bool running_ = false;
  HRESULT result_ = S_OK;
  LONGLONG written_ = 0;
  std::atomic<bool> stop_{false};
};

}  // namespace sorv::mediagraph
