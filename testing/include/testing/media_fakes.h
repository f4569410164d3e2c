// Small stand-ins for what a source filter meets downstream, for tests that
// drive a filter by hand: a media sample over its own buffer, a receiving
// pin that accepts or refuses, an allocator whose SetProperties answers as
// told, a reference clock, a filter graph, and a stream whose reads fail.
// Each is counted (starts at 1 when made with New) and answers IUnknown and
// its interface; methods a test does not need answer E_NOTIMPL.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "DirectShow.h"
#include "platform/atl.h"
#include "testing/fake_unknown.h"

namespace sorv::testing {

// A media sample with a buffer of its own and the times a test sets.
class FakeSample : public FakeUnknown<IMediaSample> {
 public:
  explicit FakeSample(LONG size) : buffer(static_cast<size_t>(size), 0xEE) {}
  void SetRange(LONGLONG firstByte, LONGLONG endByte) {
    start = firstByte * 10000000;
    end = endByte * 10000000;
  }
  STDMETHOD(GetPointer)(BYTE** ppBuffer) override {
    *ppBuffer = buffer.data();
    return S_OK;
  }
  STDMETHOD_(LONG, GetSize)() override { return static_cast<LONG>(buffer.size()); }
  STDMETHOD(GetTime)(REFERENCE_TIME* s, REFERENCE_TIME* e) override {
    *s = start;
    *e = end;
    return S_OK;
  }
  STDMETHOD(SetTime)(REFERENCE_TIME* s, REFERENCE_TIME* e) override {
    if (s) start = *s;
    if (e) end = *e;
    ++setTimeCalls;
    return S_OK;
  }
  STDMETHOD(IsSyncPoint)() override { return S_OK; }
  STDMETHOD(SetSyncPoint)(BOOL) override { return S_OK; }
  STDMETHOD(IsPreroll)() override { return S_FALSE; }
  STDMETHOD(SetPreroll)(BOOL) override { return S_OK; }
  STDMETHOD_(LONG, GetActualDataLength)() override { return actual; }
  STDMETHOD(SetActualDataLength)(LONG length) override {
    actual = length;
    return S_OK;
  }
  STDMETHOD(GetMediaType)(AM_MEDIA_TYPE** type) override {
    *type = nullptr;
    return S_FALSE;
  }
  STDMETHOD(SetMediaType)(AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  STDMETHOD(IsDiscontinuity)() override { return S_FALSE; }
  STDMETHOD(SetDiscontinuity)(BOOL) override { return S_OK; }
  STDMETHOD(GetMediaTime)(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }
  STDMETHOD(SetMediaTime)(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }

  std::vector<BYTE> buffer;
  REFERENCE_TIME start = 0;
  REFERENCE_TIME end = 0;
  LONG actual = 0;
  int setTimeCalls = 0;
};

// A receiving pin: ReceiveConnection answers `answer` and keeps what it got.
class FakePin : public FakeUnknown<IPin> {
 public:
  explicit FakePin(HRESULT answer = S_OK) : answer_(answer) {}
  STDMETHOD(Connect)(IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  STDMETHOD(ReceiveConnection)(IPin* connector, const AM_MEDIA_TYPE* pmt) override {
    ++offers;
    if (pmt != nullptr) offered = *pmt;
    offeredBy = connector != nullptr;
    return answer_;
  }
  STDMETHOD(Disconnect)() override { return S_OK; }
  STDMETHOD(ConnectedTo)(IPin**) override { return E_NOTIMPL; }
  STDMETHOD(ConnectionMediaType)(AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  STDMETHOD(QueryPinInfo)(PIN_INFO*) override { return E_NOTIMPL; }
  STDMETHOD(QueryDirection)(PIN_DIRECTION* dir) override {
    *dir = PINDIR_INPUT;
    return S_OK;
  }
  STDMETHOD(QueryId)(LPWSTR*) override { return E_NOTIMPL; }
  STDMETHOD(QueryAccept)(const AM_MEDIA_TYPE*) override { return S_OK; }
  STDMETHOD(EnumMediaTypes)(IEnumMediaTypes**) override { return E_NOTIMPL; }
  STDMETHOD(QueryInternalConnections)(IPin**, ULONG*) override { return E_NOTIMPL; }
  STDMETHOD(EndOfStream)() override { return S_OK; }
  STDMETHOD(BeginFlush)() override { return S_OK; }
  STDMETHOD(EndFlush)() override { return S_OK; }
  STDMETHOD(NewSegment)(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }

  int offers = 0;
  bool offeredBy = false;
  AM_MEDIA_TYPE offered{};  // shallow: its format block belongs to the caller

 private:
  HRESULT answer_;
};

// An allocator whose SetProperties answers `answer`.
class FakeAllocator : public FakeUnknown<IMemAllocator> {
 public:
  explicit FakeAllocator(HRESULT answer = S_OK) : answer_(answer) {}
  STDMETHOD(SetProperties)(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) override {
    if (SUCCEEDED(answer_) && request && actual) *actual = *request;
    return answer_;
  }
  STDMETHOD(GetProperties)(ALLOCATOR_PROPERTIES*) override { return E_NOTIMPL; }
  STDMETHOD(Commit)() override { return S_OK; }
  STDMETHOD(Decommit)() override { return S_OK; }
  STDMETHOD(GetBuffer)(IMediaSample**, REFERENCE_TIME*, REFERENCE_TIME*, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(ReleaseBuffer)(IMediaSample*) override { return S_OK; }

 private:
  HRESULT answer_;
};

class FakeClock : public FakeUnknown<IReferenceClock> {
 public:
  STDMETHOD(GetTime)(REFERENCE_TIME* t) override {
    *t = 0;
    return S_OK;
  }
  STDMETHOD(AdviseTime)(REFERENCE_TIME, REFERENCE_TIME, HEVENT, DWORD_PTR*) override { return E_NOTIMPL; }
  STDMETHOD(AdvisePeriodic)(REFERENCE_TIME, REFERENCE_TIME, HSEMAPHORE, DWORD_PTR*) override { return E_NOTIMPL; }
  STDMETHOD(Unadvise)(DWORD_PTR) override { return E_NOTIMPL; }
};

class FakeGraph : public FakeUnknown<IFilterGraph> {
 public:
  STDMETHOD(AddFilter)(IBaseFilter*, LPCWSTR) override { return E_NOTIMPL; }
  STDMETHOD(RemoveFilter)(IBaseFilter*) override { return E_NOTIMPL; }
  STDMETHOD(EnumFilters)(IEnumFilters**) override { return E_NOTIMPL; }
  STDMETHOD(FindFilterByName)(LPCWSTR, IBaseFilter**) override { return E_NOTIMPL; }
  STDMETHOD(ConnectDirect)(IPin*, IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  STDMETHOD(Reconnect)(IPin*) override { return E_NOTIMPL; }
  STDMETHOD(Disconnect)(IPin*) override { return E_NOTIMPL; }
  STDMETHOD(SetDefaultSyncSource)() override { return E_NOTIMPL; }
};

// The stream methods the fakes below do not need.
class FakeStreamBase : public FakeUnknown<IStream> {
 public:
  STDMETHOD(CopyTo)(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  STDMETHOD(Commit)(DWORD) override { return S_OK; }
  STDMETHOD(Revert)() override { return S_OK; }
  STDMETHOD(LockRegion)(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(UnlockRegion)(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(Clone)(IStream**) override { return E_NOTIMPL; }
};

// A stream of `size` bytes (Stat) whose every Seek succeeds and every Read
// fails with `failure`.
class FailingStream : public FakeStreamBase {
 public:
  FailingStream(ULONGLONG size, HRESULT failure) : size_(size), failure_(failure) {}
  STDMETHOD(Read)(void*, ULONG, ULONG* done) override {
    if (done) *done = 0;
    return failure_;
  }
  STDMETHOD(Write)(const void*, ULONG, ULONG*) override { return STG_E_ACCESSDENIED; }
  STDMETHOD(Seek)(LARGE_INTEGER, DWORD, ULARGE_INTEGER* to) override {
    if (to) to->QuadPart = 0;
    return S_OK;
  }
  STDMETHOD(SetSize)(ULARGE_INTEGER) override { return E_NOTIMPL; }
  STDMETHOD(Stat)(STATSTG* stat, DWORD) override {
    std::memset(stat, 0, sizeof *stat);
    stat->type = STGTY_STREAM;
    stat->cbSize.QuadPart = size_;
    return S_OK;
  }

 private:
  ULONGLONG size_;
  HRESULT failure_;
};

// A stream in memory that collects what is written (the pull sink's output).
// Not for two threads at once.
class CollectingStream : public FakeStreamBase {
 public:
  STDMETHOD(Read)(void* pv, ULONG cb, ULONG* done) override {
    const size_t n = position_ < bytes.size() ? std::min<size_t>(cb, bytes.size() - position_) : 0;
    if (n) std::memcpy(pv, bytes.data() + position_, n);
    position_ += n;
    if (done) *done = static_cast<ULONG>(n);
    return n == cb ? S_OK : S_FALSE;
  }
  STDMETHOD(Write)(const void* pv, ULONG cb, ULONG* done) override {
    if (bytes.size() < position_ + cb) bytes.resize(position_ + cb);
    if (cb) std::memcpy(bytes.data() + position_, pv, cb);
    position_ += cb;
    if (done) *done = cb;
    return S_OK;
  }
  STDMETHOD(Seek)(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* to) override {
    const LONGLONG base = origin == STREAM_SEEK_SET ? 0
                          : origin == STREAM_SEEK_CUR ? static_cast<LONGLONG>(position_)
                                                      : static_cast<LONGLONG>(bytes.size());
    if (base + move.QuadPart < 0) return STG_E_INVALIDFUNCTION;
    position_ = static_cast<size_t>(base + move.QuadPart);
    if (to) to->QuadPart = position_;
    return S_OK;
  }
  STDMETHOD(SetSize)(ULARGE_INTEGER size) override {
    bytes.resize(static_cast<size_t>(size.QuadPart));
    return S_OK;
  }
  STDMETHOD(Stat)(STATSTG* stat, DWORD) override {
    std::memset(stat, 0, sizeof *stat);
    stat->type = STGTY_STREAM;
    stat->cbSize.QuadPart = bytes.size();
    return S_OK;
  }

  std::vector<BYTE> bytes;

 private:
  size_t position_ = 0;
};

}  // namespace sorv::testing
