// The SZRF video filter as a player's graph meets it: created by CLSID from
// a registry written by regsvr, loaded with a recording whose ".VoiceVideo"
// holds "Video01", read through requests and SyncRead; its filter, pin and
// enumerator methods; bad requests and bad files; flushes and waits.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DirectShow.h"
#include "RecordingLoaders.h"
#include "platform/atl.h"
#include "platform/debug_output.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "runtime/handle_tracking.h"
#include "szrfloader/media_type.h"
#include "szrfloader/video_filter.h"
#include "testing/media_fakes.h"
#include "testing/scoped_environment.h"
#include "testing/szrf_fixture.h"
#include "testing/szrf_marks.h"

namespace {

using ATL::Bstr;
using ATL::ComPtr;
using namespace sorv::testing;

// Sample times carry byte positions scaled by this factor, so byte 100 is time 1,000,000,000.
// Dividing a time difference by it gives back a byte count.
constexpr LONGLONG kUnits = 10000000;

// The i / 251 term shifts the sequence so that it doesn't repeat every 256 bytes: byte 0 is 0,
// while byte 256 is (1792 + 1) & 0xFF = 1. A piece delivered from the wrong offset therefore shows
// up in a comparison, even when it is off by a whole 256 bytes.
std::vector<uint8_t> FilterPattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 7 + i / 251) & 0xFF);
  return bytes;
}

// Tests get a reader in two steps: WriteVideo stores the bytes in a recording and returns its
// path, then Loaded makes a filter by CLSID and loads that path. Tests that need no file start
// from NewFilter. As moves between the interfaces of the one filter object, so a test may hold
// just one of them and reach the others from it.
class VideoFilter : public SzrfLoaderTest {
 protected:
  // A recording whose ".VoiceVideo" holds "Video01" with bytes.
  std::string WriteVideo(const std::vector<uint8_t>& bytes, const std::string& name = "video.szrf") {
    // The "<Items/>" placeholder of the minimal recording is where the marks go in; the stream has
    // to be called "Video01", as a recording holding just "Video02" loads with length 0.
    return Write(TreeWithMarks(MinimalRecording(), u"<Items/>", {{"Video01", bytes}}), name);
  }
  // A new filter by its CLSID, as a graph would make it.
  static ComPtr<IBaseFilter> NewFilter() {
    ComPtr<IBaseFilter> filter;
    // EXPECT rather than ASSERT, because the fatal gtest macros return without a value and so
    // can't be used in a function that returns one. Callers check the pointer where they depend on
    // it.
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_SZRFVideoFilter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                     reinterpret_cast<void**>(&filter)));
    return filter;
  }
  template <class I>
  static ComPtr<I> As(IUnknown* object) {
    ComPtr<I> out;
    if (object) object->QueryInterface(PLATFORM_UUIDOF(I), reinterpret_cast<void**>(&out));
    return out;
  }
  // The local filter pointer goes away on return. The reader is another interface of the same
  // object, so the reference returned here keeps the loaded filter alive.
  static ComPtr<IAsyncReader> Loaded(const std::string& path) {
    ComPtr<IBaseFilter> filter = NewFilter();
    EXPECT_EQ(S_OK, As<IFileSourceFilter>(filter)->Load(platform::ToUtf16(path).c_str(), nullptr));
    return As<IAsyncReader>(filter);
  }
  // The stream's bytes pulled through requests of `piece` bytes, `outstanding`
  // at a time, in order.
  static std::vector<uint8_t> PullByRequests(IAsyncReader* reader, LONG piece, int outstanding) {
    // The total decides when to stop asking. With a total of 0 no request is made and the result
    // is empty.
    LONGLONG total = 0, available = 0;
    EXPECT_EQ(S_OK, reader->Length(&total, &available));
    std::vector<uint8_t> out;
    LONGLONG next = 0;
    int waiting = 0;
    // Queues the next piece without cutting it to the stream's end; the filter does that on
    // completion. The user value is the piece's end byte, and waiting counts requests made but not
    // yet collected.
    auto request = [&] {
      auto sample = New<FakeSample>(piece);
      sample->SetRange(next, next + piece);
      next += piece;
      EXPECT_EQ(S_OK, reader->Request(sample, static_cast<DWORD_PTR>(next)));
      ++waiting;
    };
    while (waiting < outstanding && next < total) request();
    // Each completion makes room for one new request, so no more than `outstanding` are queued at
    // once. For 300,000 bytes in pieces of 65,536 there are five requests, the last asking for
    // 262,144 to 327,680 and completing with 37,856 bytes.
    while (waiting > 0) {
      ComPtr<IMediaSample> done;
      DWORD_PTR user = 0;
      HRESULT hr = reader->WaitForNext(INFINITE, &done, &user);
      --waiting;
      EXPECT_TRUE(hr == S_OK || hr == S_FALSE) << std::hex << hr;
      REFERENCE_TIME start = 0, end = 0;
      done->GetTime(&start, &end);
      BYTE* buffer = nullptr;
      done->GetPointer(&buffer);
      // The length comes from the completed sample's times, not from `piece`, because a cut last
      // sample has a shorter range than its buffer. Appending without sorting also makes the
      // comparison fail if completions arrive out of request order.
      out.insert(out.end(), buffer, buffer + (end - start) / kUnits);
      if (next < total) request();
    }
    return out;
  }
};

TEST_F(VideoFilter, ElevenInterfacesOnOneObjectWithItsClass) {
  ComPtr<IBaseFilter> filter = NewFilter();
  ASSERT_TRUE(filter);
  // COM identity: asking any interface of one object for IUnknown must give the same pointer, so
  // this one is the reference for the loop below.
  ComPtr<IUnknown> identity = As<IUnknown>(filter);
  for (const IID* iid : {&IID_ISZRFVideoFilter, &IID_IDispatch, &IID_IFileSourceFilter, &IID_IBaseFilter,
                         &IID_IMediaFilter, &IID_IPersist, &IID_IEnumPins, &IID_IEnumMediaTypes, &IID_IPin,
                         &IID_IAsyncReader, &IID_IProvideClassInfo}) {
    ComPtr<IUnknown> itf;
    ASSERT_EQ(S_OK, filter->QueryInterface(*iid, reinterpret_cast<void**>(&itf)));
    EXPECT_EQ(identity.Get(), As<IUnknown>(itf).Get());
  }
  CLSID clsid{};
  EXPECT_EQ(S_OK, As<IPersist>(filter)->GetClassID(&clsid));
  EXPECT_TRUE(IsEqualCLSID(clsid, CLSID_SZRFVideoFilter));
  ComPtr<ITypeInfo> info;
  ASSERT_EQ(S_OK, As<IProvideClassInfo>(filter)->GetClassInfo(&info));
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(S_OK, info->GetTypeAttr(&attr));
  EXPECT_TRUE(IsEqualGUID(attr->guid, CLSID_SZRFVideoFilter));
  EXPECT_EQ(TKIND_COCLASS, attr->typekind);
  // The attributes belong to the type info and have to be given back to it while it is still held;
  // they are not freed by the caller.
  info->ReleaseTypeAttr(attr);
  // FilterFromStream is reached by name through IDispatch too.
  DISPID id = 0;
  LPOLESTR name = const_cast<LPOLESTR>(u"FilterFromStream");
  EXPECT_EQ(S_OK, As<IDispatch>(filter)->GetIDsOfNames(IID_NULL, &name, 1, 0, &id));
  // The dispatch id is part of the contract with late-bound clients, so renumbering the method in
  // the interface breaks them as well as this check.
  EXPECT_EQ(1, id);
}

TEST_F(VideoFilter, AggregatesUnderAnOuterObject) {
  auto outer = New<FakeClock>();  // any object can be the outer one
  ComPtr<IUnknown> inner;
  // An aggregated object may be asked only for IUnknown at creation. What comes back is the inner
  // object's own IUnknown, through which its other interfaces are reached; every other interface
  // delegates identity and reference counts to the outer object.
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_SZRFVideoFilter, outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                   reinterpret_cast<void**>(&inner)));
  ComPtr<IPin> pin = As<IPin>(inner);
  ASSERT_TRUE(pin);
  // The pin's IUnknown is the outer object's.
  ComPtr<IUnknown> seen = As<IUnknown>(pin);
  EXPECT_EQ(static_cast<IUnknown*>(outer.Get()), seen.Get());
}

TEST_F(VideoFilter, PullsTheStoredVideoByRequestsAndBySyncRead) {
  const std::vector<uint8_t> video = FilterPattern(300000);
  ComPtr<IAsyncReader> reader = Loaded(WriteVideo(video));
  ASSERT_TRUE(reader);
  LONGLONG total = 0, available = 0;
  ASSERT_EQ(S_OK, reader->Length(&total, &available));
  EXPECT_EQ(300000, total);
  EXPECT_EQ(300000, available);
  // 64 KiB pieces, 4 outstanding: the last one is cut to the stream's end.
  EXPECT_EQ(video, PullByRequests(reader, 65536, 4));
  std::vector<uint8_t> all(video.size());
  // A position is given with each SyncRead, so the requests that ran to the end of the stream
  // before it have no effect on what it reads.
  EXPECT_EQ(S_OK, reader->SyncRead(0, static_cast<LONG>(all.size()), all.data()));
  EXPECT_EQ(video, all);
  // The file name and the media type come back as deep copies.
  LPOLESTR name = nullptr;
  // Both results belong to the caller: the name is released with CoTaskMemFree, and the type's
  // format block through FreeMediaType.
  AM_MEDIA_TYPE type{};
  ASSERT_EQ(S_OK, As<IFileSourceFilter>(reader)->GetCurFile(&name, &type));
  EXPECT_EQ(dir_.File("video.szrf"), platform::ToUtf8(name));
  CoTaskMemFree(name);
  EXPECT_TRUE(IsEqualGUID(MEDIATYPE_Stream, type.majortype));
  EXPECT_TRUE(IsEqualGUID(MEDIASUBTYPE_Avi, type.subtype));
  EXPECT_EQ(1u, type.lSampleSize);
  sorv::szrf::FreeMediaType(type);
}

TEST_F(VideoFilter, CompletesRequestsByTheirByteRange) {
  const std::vector<uint8_t> video = FilterPattern(100);
  ComPtr<IAsyncReader> reader = Loaded(WriteVideo(video));
  const struct {
    LONGLONG start, end;  // bytes
    LONG buffer;
    HRESULT result;
    LONGLONG endAfter;  // the sample's end byte after completion
    size_t read;        // bytes that arrived at the buffer's start
  } cases[] = {
      {0, 10, 10, S_OK, 10, 10},
      {90, 110, 20, S_OK, 100, 10},          // cut to the end: 10 bytes, end time 1,000,000,000
      {100, 100, 4, S_OK, 100, 0},           // at the end, nothing asked
      {101, 105, 4, S_FALSE, 100, 0},        // beyond the end
      {0, 50, 20, E_INVALIDARG, 50, 0},      // longer than the buffer: nothing read
      {-5, 5, 20, E_INVALIDARG, 5, 0},       // before the stream
      {10, 5, 20, E_INVALIDARG, 5, 0},       // reversed
  };
  // One request is queued and collected per case, so a timeout of 0 is enough. Range errors don't
  // come from Request, which answers S_OK even for a reversed range; the verdict arrives with
  // WaitForNext, along with the same sample and user value.
  for (const auto& c : cases) {
    auto sample = New<FakeSample>(c.buffer);
    sample->SetRange(c.start, c.end);
    ASSERT_EQ(S_OK, reader->Request(sample, 77));
    ComPtr<IMediaSample> done;
    DWORD_PTR user = 0;
    EXPECT_EQ(c.result, reader->WaitForNext(0, &done, &user)) << c.start << ".." << c.end;
    EXPECT_EQ(77u, user);
    EXPECT_EQ(static_cast<IMediaSample*>(sample.Get()), done.Get());
    // The end time is cut to the stream when the range is well formed, even for 101..105, whose
    // end becomes 100. A range refused with E_INVALIDARG keeps the end it came with.
    EXPECT_EQ(c.endAfter * kUnits, sample->end) << c.start << ".." << c.end;
    // The whole buffer is checked, not just the part read, so a write past the delivered bytes is
    // caught: they must still hold the sample's 0xEE fill. The start is used as an index only when
    // i < c.read, so the negative one is never converted.
    for (size_t i = 0; i < sample->buffer.size(); ++i) {
      const uint8_t expected = i < c.read ? video[static_cast<size_t>(c.start) + i] : 0xEE;
      ASSERT_EQ(expected, sample->buffer[i]) << c.start << ".." << c.end << " byte " << i;
    }
  }
  // SyncReadAligned reads the sample's range as a completed request.
  auto aligned = New<FakeSample>(20);
  aligned->SetRange(90, 110);
  EXPECT_EQ(S_OK, reader->SyncReadAligned(aligned));
  EXPECT_EQ(100 * kUnits, aligned->end);
  EXPECT_TRUE(std::equal(video.begin() + 90, video.end(), aligned->buffer.begin()));
}

TEST_F(VideoFilter, SyncReadAnswersByPositionAndLength) {
  const std::vector<uint8_t> video = FilterPattern(100);
  ComPtr<IAsyncReader> reader = Loaded(WriteVideo(video));
  std::vector<BYTE> buffer(200);
  // The stream has 100 bytes. Position 100 with length 0 is still inside, 101 is beyond it even
  // for an empty read, and 95 + 10 = 105 runs past the end. Negative positions and lengths are
  // errors rather than short reads.
  const struct {
    LONGLONG position;
    LONG length;
    HRESULT result;
  } cases[] = {
      {100, 0, S_OK}, {101, 0, S_FALSE}, {95, 10, S_FALSE}, {0, 100, S_OK},
      {-1, 10, E_INVALIDARG}, {10, -1, E_INVALIDARG},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.result, reader->SyncRead(c.position, c.length, buffer.data())) << c.position << "+" << c.length;
  EXPECT_EQ(E_POINTER, reader->SyncRead(0, 10, nullptr));
}

TEST_F(VideoFilter, WaitsTimeOutAndNullArgumentsAreRefused) {
  ComPtr<IAsyncReader> reader = Loaded(WriteVideo(FilterPattern(100)));
  // Static because the hook below is a lambda without captures, which can reach only variables of
  // static storage. It is cleared first since it would otherwise keep its text when the test is
  // repeated in one process.
  static std::vector<std::u16string> debugText;
  debugText.clear();
  PlatformSetDebugOutputForTesting([](LPCWSTR text) { debugText.emplace_back(text); });
  ComPtr<IMediaSample> done;
  // Starts at a value other than 0, so that the check below proves the timeout cleared it.
  DWORD_PTR user = 5;
  EXPECT_EQ(VFW_E_TIMEOUT, reader->WaitForNext(0, &done, &user));
  // The hook is removed before the comparison, so later waits in this test add nothing to the
  // collected text.
  PlatformSetDebugOutputForTesting(nullptr);
  EXPECT_EQ(std::vector<std::u16string>{u"No request"}, debugText);
  EXPECT_EQ(0u, user);
  // A request without a sample completes with E_POINTER.
  ASSERT_EQ(S_OK, reader->Request(nullptr, 9));
  EXPECT_EQ(E_POINTER, reader->WaitForNext(0, &done, &user));
  EXPECT_EQ(9u, user);
  EXPECT_FALSE(done);
  // Null out pointers.
  ComPtr<IBaseFilter> filter = As<IBaseFilter>(reader);
  ComPtr<IPin> pin = As<IPin>(reader);
  // Nothing is queued at this point, so E_POINTER instead of VFW_E_TIMEOUT shows that the out
  // pointers are checked before the queue is looked at.
  EXPECT_EQ(E_POINTER, reader->WaitForNext(0, nullptr, &user));
  EXPECT_EQ(E_POINTER, reader->WaitForNext(0, &done, nullptr));
  EXPECT_EQ(E_POINTER, reader->Length(nullptr, nullptr));
  EXPECT_EQ(E_POINTER, reader->RequestAllocator(nullptr, nullptr, nullptr));
  EXPECT_EQ(E_POINTER, filter->GetState(0, nullptr));
  EXPECT_EQ(E_POINTER, filter->QueryVendorInfo(nullptr));
  ComPtr<IPin> found;
  EXPECT_EQ(E_POINTER, filter->FindPin(nullptr, &found));
  EXPECT_EQ(E_POINTER, filter->FindPin(u"Output", nullptr));
  EXPECT_EQ(E_POINTER, pin->QueryPinInfo(nullptr));
  EXPECT_EQ(E_POINTER, pin->QueryId(nullptr));
  EXPECT_EQ(E_POINTER, pin->ConnectionMediaType(nullptr));
  EXPECT_EQ(E_POINTER, As<IFileSourceFilter>(reader)->GetCurFile(nullptr, nullptr));
}

TEST_F(VideoFilter, FilterAndPinMethods) {
  ComPtr<IBaseFilter> filter = NewFilter();
  ComPtr<IPin> pin;
  EXPECT_EQ(S_OK, filter->FindPin(u"Output", &pin));
  EXPECT_EQ(As<IPin>(filter).Get(), pin.Get());
  // An unknown id also answers S_OK; the null pin is what tells the caller that nothing was found.
  EXPECT_EQ(S_OK, filter->FindPin(u"In", &pin));
  EXPECT_FALSE(pin);
  pin = As<IPin>(filter);
  // State methods only record the state.
  FILTER_STATE state = State_Running;
  EXPECT_EQ(S_OK, filter->GetState(0, &state));
  EXPECT_EQ(State_Stopped, state);
  EXPECT_EQ(S_OK, filter->Run(0));
  // An infinite timeout returns at once, as Run has already recorded the new state and there is no
  // transition to wait for.
  EXPECT_EQ(S_OK, filter->GetState(INFINITE, &state));
  EXPECT_EQ(State_Running, state);
  EXPECT_EQ(S_OK, filter->Pause());
  EXPECT_EQ(S_OK, filter->GetState(0, &state));
  EXPECT_EQ(State_Paused, state);
  // The clock is kept and given back.
  auto clock = New<FakeClock>();
  ComPtr<IReferenceClock> kept;
  EXPECT_EQ(S_OK, filter->SetSyncSource(clock));
  EXPECT_EQ(S_OK, filter->GetSyncSource(&kept));
  EXPECT_EQ(static_cast<IReferenceClock*>(clock.Get()), kept.Get());
  // A null clock is a valid argument: it drops the kept one, and GetSyncSource then answers S_OK
  // with null.
  EXPECT_EQ(S_OK, filter->SetSyncSource(nullptr));
  EXPECT_EQ(S_OK, filter->GetSyncSource(&kept));
  EXPECT_FALSE(kept);
  // A graph's name longer than the field gives 127 characters and a NUL.
  auto graph = New<FakeGraph>();
  // 200 characters against a name field of 128, so the stored name has to be cut to 127 to leave
  // room for the terminator. Without it, reading achName as a string below would run past the
  // field.
  const std::u16string longName(200, u'n');
  EXPECT_EQ(S_OK, filter->JoinFilterGraph(graph, longName.c_str()));
  FILTER_INFO info{};
  ASSERT_EQ(S_OK, filter->QueryFilterInfo(&info));
  EXPECT_EQ(std::u16string(127, u'n'), std::u16string(info.achName));
  EXPECT_EQ(static_cast<IFilterGraph*>(graph.Get()), info.pGraph);
  // QueryFilterInfo hands out the graph with a reference added, which the caller must release;
  // QueryPinInfo does the same with pFilter below.
  if (info.pGraph) info.pGraph->Release();
  LPWSTR vendor = nullptr;
  ASSERT_EQ(S_OK, filter->QueryVendorInfo(&vendor));
  EXPECT_EQ(u"Ostrevin", std::u16string(vendor));
  CoTaskMemFree(vendor);
  // The pin.
  PIN_INFO pinInfo{};
  ASSERT_EQ(S_OK, pin->QueryPinInfo(&pinInfo));
  EXPECT_EQ(PINDIR_OUTPUT, pinInfo.dir);
  EXPECT_EQ(u"Output", std::u16string(pinInfo.achName));
  EXPECT_EQ(filter.Get(), pinInfo.pFilter);
  pinInfo.pFilter->Release();
  LPWSTR id = nullptr;
  ASSERT_EQ(S_OK, pin->QueryId(&id));
  EXPECT_EQ(u"Output", std::u16string(id));
  CoTaskMemFree(id);
  EXPECT_EQ(E_NOTIMPL, pin->QueryInternalConnections(nullptr, nullptr));
}

TEST_F(VideoFilter, EnumeratorsShareOnePositionEach) {
  ComPtr<IBaseFilter> filter = NewFilter();
  ComPtr<IEnumPins> pins;
  ASSERT_EQ(S_OK, filter->EnumPins(&pins));
  ComPtr<IPin> pin;
  // Starts at 9, so both the 1 and the later 0 are known to have been written by Next.
  ULONG fetched = 9;
  EXPECT_EQ(S_OK, pins->Next(1, &pin, &fetched));
  EXPECT_EQ(1u, fetched);
  EXPECT_EQ(As<IPin>(filter).Get(), pin.Get());
  pin = nullptr;
  // There is a single pin, so the second call is already past the end and answers S_FALSE with a
  // count of 0.
  EXPECT_EQ(S_FALSE, pins->Next(1, &pin, &fetched));
  EXPECT_EQ(0u, fetched);
  // Clone is EnumPins: the same enumerator, its position reset.
  ComPtr<IEnumPins> clone;
  ASSERT_EQ(S_OK, pins->Clone(&clone));
  EXPECT_EQ(pins.Get(), clone.Get());
  // Gets the pin again after the end was reached, which shows the reset by Clone. The shared pin
  // position is now at its end once more, and the check after types->Reset relies on that.
  EXPECT_EQ(S_OK, clone->Next(1, &pin, nullptr));
  pin = nullptr;

  ComPtr<IEnumMediaTypes> types;
  ASSERT_EQ(S_OK, As<IPin>(filter)->EnumMediaTypes(&types));
  AM_MEDIA_TYPE* type = nullptr;
  EXPECT_EQ(S_OK, types->Next(1, &type, &fetched));
  ASSERT_NE(nullptr, type);
  EXPECT_TRUE(IsEqualGUID(MEDIASUBTYPE_Avi, type->subtype));
  // Two allocations are returned: the format block inside the type, then the structure itself.
  // Freeing the structure first would lose the pointer to the block.
  sorv::szrf::FreeMediaType(*type);
  CoTaskMemFree(type);
  type = nullptr;
  EXPECT_EQ(S_FALSE, types->Next(1, &type, &fetched));
  EXPECT_EQ(0u, fetched);
  EXPECT_EQ(nullptr, type);
  // Each enumerator's Reset moves only its own position.
  EXPECT_EQ(S_OK, types->Reset());
  // Still at the end, since the reset above was of the media types alone; the next call then gets
  // the media type a second time.
  EXPECT_EQ(S_FALSE, clone->Next(1, &pin, nullptr));
  EXPECT_EQ(S_OK, types->Next(1, &type, nullptr));
  sorv::szrf::FreeMediaType(*type);
  CoTaskMemFree(type);
}

TEST_F(VideoFilter, ConnectKeepsAnAcceptingPinAndForgetsARefusingOne) {
  // The temporary filter pointer is gone after this line; the pin's reference keeps the object
  // alive.
  ComPtr<IPin> pin = As<IPin>(NewFilter());
  auto accepting = New<FakePin>(S_OK);
  // With no media type given, the filter offers its own, which the fake pin records as a stream
  // type.
  EXPECT_EQ(S_OK, pin->Connect(accepting, nullptr));
  EXPECT_EQ(1, accepting->offers);
  EXPECT_TRUE(accepting->offeredBy);
  EXPECT_TRUE(IsEqualGUID(MEDIATYPE_Stream, accepting->offered.majortype));
  ComPtr<IPin> connected;
  EXPECT_EQ(S_OK, pin->ConnectedTo(&connected));
  EXPECT_EQ(static_cast<IPin*>(accepting.Get()), connected.Get());
  // Dropped before the reference counts are read, as this pointer would otherwise add one to the
  // accepting pin's count.
  connected = nullptr;
  auto refusing = New<FakePin>(VFW_E_TYPE_NOT_ACCEPTED);
  // A refusal does not fall back to the earlier connection: the accepting pin is let go as well,
  // and the filter ends up connected to nothing.
  EXPECT_EQ(VFW_E_TYPE_NOT_ACCEPTED, pin->Connect(refusing, nullptr));
  EXPECT_EQ(S_OK, pin->ConnectedTo(&connected));
  EXPECT_FALSE(connected);
  EXPECT_EQ(1u, refusing->Refs());  // nothing keeps the refused pin
  EXPECT_EQ(1u, accepting->Refs());  // replaced and released
  EXPECT_EQ(S_OK, pin->Connect(accepting, nullptr));
  EXPECT_EQ(S_OK, pin->Disconnect());
  EXPECT_EQ(1u, accepting->Refs());
}

TEST_F(VideoFilter, RequestAllocatorTakesOnlyAUsablePreferredOne) {
  ComPtr<IAsyncReader> reader = As<IAsyncReader>(NewFilter());
  ALLOCATOR_PROPERTIES props{4, 65536, 1, 0};
  ComPtr<IMemAllocator> actual;
  // The filter makes no allocator of its own, so without a preferred one there is nothing to
  // return. A preferred one that refuses has its error passed on, and the out pointer stays empty.
  EXPECT_EQ(VFW_E_NO_ALLOCATOR, reader->RequestAllocator(nullptr, &props, &actual));
  EXPECT_FALSE(actual);
  auto refusing = New<FakeAllocator>(E_OUTOFMEMORY);
  EXPECT_EQ(E_OUTOFMEMORY, reader->RequestAllocator(refusing, &props, &actual));
  EXPECT_FALSE(actual);
  auto usable = New<FakeAllocator>(S_OK);
  EXPECT_EQ(S_OK, reader->RequestAllocator(usable, &props, &actual));
  EXPECT_EQ(static_cast<IMemAllocator*>(usable.Get()), actual.Get());
}

TEST_F(VideoFilter, LoadKeepsAGivenMediaTypeWithItsOwnFormatBlock) {
  ComPtr<IBaseFilter> filter = NewFilter();
  std::vector<BYTE> format = {1, 2, 3, 4, 5};
  AM_MEDIA_TYPE given{};
  given.majortype = MEDIATYPE_Stream;
  given.subtype = MEDIASUBTYPE_QTMovie;
  given.cbFormat = static_cast<ULONG>(format.size());
  given.pbFormat = format.data();
  ASSERT_EQ(S_OK, As<IFileSourceFilter>(filter)->Load(platform::ToUtf16(WriteVideo(FilterPattern(10))).c_str(), &given));
  // Overwrites the block in place after Load. The filter must have copied the five bytes, because
  // the type read back below still holds 1 to 5 rather than zeros.
  format.assign(format.size(), 0);  // the caller's block is the caller's
  AM_MEDIA_TYPE type{};
  ASSERT_EQ(S_OK, As<IPin>(filter)->ConnectionMediaType(&type));
  EXPECT_TRUE(IsEqualGUID(MEDIASUBTYPE_QTMovie, type.subtype));
  ASSERT_EQ(5u, type.cbFormat);
  EXPECT_EQ((std::vector<BYTE>{1, 2, 3, 4, 5}), std::vector<BYTE>(type.pbFormat, type.pbFormat + 5));
  sorv::szrf::FreeMediaType(type);
}

// Files without a usable video: Load answers S_OK with length 0, and reads
// and requests fail after it.
TEST_F(VideoFilter, LoadOfFilesWithoutVideoGivesLengthZero) {
  const std::string notAContainer = dir_.File("plain.szrf");
  // The temporary stream is closed at the end of this statement, so the text is on disk before
  // Load opens the file.
  std::ofstream(notAContainer) << "not a container";
  const std::string withoutVoiceVideo = Write(MinimalRecording(), "novideo.szrf");
  const std::string otherStream =
      Write(TreeWithMarks(MinimalRecording(), u"<Items/>", {{"Video02", FilterPattern(10)}}), "other.szrf");
  // Four ways to have no video: no file at all, a file that isn't a container, a recording without
  // ".VoiceVideo", and one whose stream has another name. Each gets a new filter, so no state
  // carries over from the case before.
  for (const std::string& path : {dir_.File("missing.szrf"), notAContainer, withoutVoiceVideo, otherStream}) {
    ComPtr<IBaseFilter> filter = NewFilter();
    EXPECT_EQ(S_OK, As<IFileSourceFilter>(filter)->Load(platform::ToUtf16(path).c_str(), nullptr)) << path;
    ComPtr<IAsyncReader> reader = As<IAsyncReader>(filter);
    // Starts at -1, so a total of 0 must have been written by Length.
    LONGLONG total = -1, available = -1;
    EXPECT_EQ(S_OK, reader->Length(&total, &available));
    EXPECT_EQ(0, total) << path;
    BYTE byte = 0;
    EXPECT_EQ(E_POINTER, reader->SyncRead(0, 1, &byte)) << path;
    auto sample = New<FakeSample>(4);
    // Without a stream Request refuses at once and queues nothing, unlike a bad range, which is
    // accepted and fails on collection. That is why the wait below times out.
    EXPECT_EQ(E_POINTER, reader->Request(sample, 0)) << path;
    ComPtr<IMediaSample> done;
    DWORD_PTR user = 0;
    EXPECT_EQ(VFW_E_TIMEOUT, reader->WaitForNext(0, &done, &user)) << path;
    EXPECT_EQ(1u, sample->Refs()) << "a refused request keeps no sample";
  }
}

TEST_F(VideoFilter, AStreamWhoseReadsFailGivesTheFailure) {
  ComPtr<ISZRFVideoFilter> filter = As<ISZRFVideoFilter>(NewFilter());
  // Reports a size of 100 bytes but fails each read, so the length is known while the data is not.
  // The read error must come through unchanged, both from SyncRead and from a collected request.
  auto failing = New<FailingStream>(100, STG_E_READFAULT);
  ComPtr<IUnknown> asFilter, asPin;
  ASSERT_EQ(S_OK, filter->FilterFromStream(failing, VideoMarkFormat_Avi, &asFilter, &asPin));
  ComPtr<IAsyncReader> reader = As<IAsyncReader>(filter);
  BYTE buffer[10];
  EXPECT_EQ(STG_E_READFAULT, reader->SyncRead(0, 10, buffer));
  auto sample = New<FakeSample>(10);
  sample->SetRange(0, 10);
  ASSERT_EQ(S_OK, reader->Request(sample, 1));
  ComPtr<IMediaSample> done;
  DWORD_PTR user = 0;
  EXPECT_EQ(STG_E_READFAULT, reader->WaitForNext(0, &done, &user));
  // A stream claiming more than a position can hold is refused, the held
  // one kept.
  auto huge = New<FailingStream>(~0ull, STG_E_READFAULT);
  EXPECT_EQ(E_INVALIDARG, filter->FilterFromStream(huge, VideoMarkFormat_Avi, &asFilter, &asPin));
  LONGLONG total = 0, available = 0;
  EXPECT_EQ(S_OK, reader->Length(&total, &available));
  EXPECT_EQ(100, total);
  EXPECT_EQ(E_POINTER, filter->FilterFromStream(failing, VideoMarkFormat_Avi, nullptr, &asPin));
  EXPECT_EQ(E_NOINTERFACE, filter->FilterFromStream(New<FakeClock>(), VideoMarkFormat_Avi, &asFilter, &asPin));
}

// A video mark of a loaded recording served by FilterFromStream, for each
// format: the subtype follows it, Wmv keeps the one before.
TEST_F(VideoFilter, ServesAVideoMarkOfALoadedRecording) {
  const std::vector<uint8_t> clip = FilterPattern(5000);
  ComPtr<IRecording> recording = Load(Write(MinimalRecording()));
  ComPtr<IVideoMarks> videos = MarkCollection<IVideoMarks>(recording, TimeMarkType_VideoMark, IID_IVideoMarks);
  ASSERT_TRUE(videos);
  ComPtr<IVideoMark> mark;
  ASSERT_EQ(S_OK, videos->AddVideoMark(0.5, &mark));
  ComPtr<IUnknown> markStream;
  ASSERT_EQ(S_OK, mark->get_Stream(&markStream));
  ULONG written = 0;
  // Writing moves this stream's position to its end, yet each pull below expects the clip from
  // byte 0, so the filter can't depend on where the position was left.
  ASSERT_EQ(S_OK, As<IStream>(markStream)->Write(clip.data(), static_cast<ULONG>(clip.size()), &written));
  ComPtr<ISZRFVideoFilter> filter = As<ISZRFVideoFilter>(NewFilter());
  // The order matters, as one filter serves all cases: Wmv has to follow Mpg to show that it keeps
  // the MPEG-1 subtype. Placed first, it would show a new filter's Avi instead.
  const struct {
    VideoMarkFormat format;
    const GUID* subtype;
  } cases[] = {
      {VideoMarkFormat_Mpg, &MEDIASUBTYPE_MPEG1Video},
      {VideoMarkFormat_Wmv, &MEDIASUBTYPE_MPEG1Video},  // keeps the one before
      {VideoMarkFormat_Mov, &MEDIASUBTYPE_QTMovie},
      {VideoMarkFormat_Avi, &MEDIASUBTYPE_Avi},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(S_OK, mark->put_VideoFormat(c.format));
    VideoMarkFormat format{};
    ASSERT_EQ(S_OK, mark->get_VideoFormat(&format));
    ComPtr<IUnknown> stream, asFilter, asPin;
    ASSERT_EQ(S_OK, mark->get_Stream(&stream));
    ASSERT_EQ(S_OK, filter->FilterFromStream(stream, format, &asFilter, &asPin));
    // Both out pointers are the object's IUnknown, not separate filter and pin objects; callers
    // query them for the interface they need.
    EXPECT_EQ(As<IUnknown>(filter).Get(), asFilter.Get());
    EXPECT_EQ(asFilter.Get(), asPin.Get());
    AM_MEDIA_TYPE type{};
    ASSERT_EQ(S_OK, As<IPin>(filter)->ConnectionMediaType(&type));
    EXPECT_TRUE(IsEqualGUID(*c.subtype, type.subtype)) << format;
    sorv::szrf::FreeMediaType(type);
    ComPtr<IAsyncReader> reader = As<IAsyncReader>(filter);
    // 5,000 bytes in pieces of 1,024 take five requests; the last covers 4,096 to 5,120 and is cut
    // to 904 bytes.
    EXPECT_EQ(clip, PullByRequests(reader, 1024, 3)) << format;
  }
}

// The request event lives in the handle administration under the filter's
// name and line while the filter lives.
TEST_F(VideoFilter, RequestEventIsTrackedWhileTheFilterLives) {
  // Declared before the environment override, so it is destroyed after it and the variable never
  // points to a removed folder.
  TempDir appData;
  ScopedEnvironment commonAppData("SORV_COMMON_APPDATA", appData.path());
  const std::string folder = appData.File("Ostrevin/Sorvana/Diagnostics");
  std::filesystem::create_directories(folder);
  // Counts are compared with this baseline rather than with 0, since other handles in the process
  // may be tracked too.
  const size_t before = sorv::runtime::TrackedHandleCount();
  {
    ATL::CComObject<sorv::szrf::SZRFVideoFilter>* object = nullptr;
    ASSERT_EQ(S_OK, ATL::CComObject<sorv::szrf::SZRFVideoFilter>::CreateInstance(&object));
    // CreateInstance returns the object with no reference held. This takes the first one, and its
    // release at the end of the block destroys the filter, which the last check needs.
    ComPtr<IUnknown> hold(object->GetUnknown());
    EXPECT_EQ(before + 1, sorv::runtime::TrackedHandleCount());
    sorv::runtime::WriteHandleAdministration();
    std::stringstream report;
    report << std::ifstream(folder + "/handleAdministration.txt").rdbuf();
    // The line number is part of the expected text, so a change to the number the filter registers
    // its event with has to be made here too.
    EXPECT_NE(std::string::npos, report.str().find("SZRFVideoFilter, line=45")) << report.str();
    // Named by process and object, so that two processes never share it.
    char name[64];
    // The inner cast matters: %p must print the address of the SZRFVideoFilter part, which is the
    // one in the event's name. The text takes at most 16 + 10 + 1 + 18 = 45 characters with a
    // 64-bit address, so 64 is enough.
    std::snprintf(name, sizeof name, "SZRFVideoFilter:%lu:%p", static_cast<unsigned long>(GetCurrentProcessId()),
                  static_cast<void*>(static_cast<sorv::szrf::SZRFVideoFilter*>(object)));
    HANDLE opened = OpenEventW(SYNCHRONIZE, FALSE, platform::ToUtf16(name).c_str());
    EXPECT_NE(nullptr, opened) << name;
    // An open second handle would keep the named event alive after the filter is gone.
    if (opened) CloseHandle(opened);
  }
  EXPECT_EQ(before, sorv::runtime::TrackedHandleCount());
}

TEST_F(VideoFilter, TheSzrfExtensionNamesThisClassAsItsSourceFilter) {
  // The suite registers machine-wide; the per-user registration is checked
  // by the module tests' registration cases. Here: the ".szrf" source
  // filter value names this class.
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CLASSES_ROOT, u"Media Type\\Extensions\\.szrf", 0, KEY_READ, &key));
  OLECHAR text[64] = {};
  // The size is in bytes: 128 for 64 characters. A CLSID string with its terminator takes 39 of
  // them, and the zeroed rest ends the text even if the stored value lacks a terminator.
  DWORD size = sizeof text;
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, u"Source filter", nullptr, nullptr,
                                            reinterpret_cast<BYTE*>(text), &size));
  // Closed before the assertion below, which leaves the test on failure and would leak the key.
  RegCloseKey(key);
  CLSID clsid{};
  ASSERT_EQ(S_OK, CLSIDFromString(text, &clsid));
  EXPECT_TRUE(IsEqualCLSID(CLSID_SZRFVideoFilter, clsid));
}

// Threads: a flush wakes a reader waiting without a request; requests made
// on one thread complete on another.
class VideoFilterThreads : public VideoFilter {};

TEST_F(VideoFilterThreads, BeginFlushWakesAWaitingReader) {
  ComPtr<IAsyncReader> reader = Loaded(WriteVideo(FilterPattern(100)));
  HRESULT waited = S_OK;
  std::thread waiter([&] {
    ComPtr<IMediaSample> done;
    DWORD_PTR user = 0;
    // No request is ever made here, so with an infinite timeout only the flush can end this wait.
    waited = reader->WaitForNext(INFINITE, &done, &user);
  });
  // The waiter may not be waiting yet: the event stays signalled until
  // EndFlush, so it wakes either way.
  EXPECT_EQ(S_OK, reader->BeginFlush());
  // Joined before EndFlush: ending the flush first could clear the signal before the waiter looked
  // at it, and it would wait forever. The join also makes the waiter's result visible to this
  // thread.
  waiter.join();
  EXPECT_EQ(VFW_E_TIMEOUT, waited);
  EXPECT_EQ(S_OK, reader->EndFlush());
}

TEST_F(VideoFilterThreads, EndFlushLeavesAWaitingRequestFindable) {
  ComPtr<IAsyncReader> reader = Loaded(WriteVideo(FilterPattern(100)));
  auto sample = New<FakeSample>(10);
  sample->SetRange(0, 10);
  ASSERT_EQ(S_OK, reader->Request(sample, 3));
  EXPECT_EQ(S_OK, reader->BeginFlush());
  EXPECT_EQ(S_OK, reader->EndFlush());
  // Without the request's signal a WaitForNext(INFINITE) would hang here.
  HRESULT waited = E_FAIL;
  std::thread waiter([&] {
    ComPtr<IMediaSample> done;
    DWORD_PTR user = 0;
    waited = reader->WaitForNext(INFINITE, &done, &user);
  });
  waiter.join();
  // The flush discards nothing: the request made before it completes normally afterwards.
  EXPECT_EQ(S_OK, waited);
}

TEST_F(VideoFilterThreads, RequestsFlushesAndNewStreamsBesideAPullingWorker) {
  const std::vector<uint8_t> video = FilterPattern(20000);
  const std::string path = WriteVideo(video);
  ComPtr<IAsyncReader> reader = Loaded(path);
  ComPtr<ISZRFVideoFilter> filter = As<ISZRFVideoFilter>(reader);
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    while (!stop) {
      ComPtr<IMediaSample> done;
      DWORD_PTR user = 0;
      // The short timeout lets the worker look at the stop flag again when nothing is queued.
      // Results are ignored, because a request may complete against either stream.
      reader->WaitForNext(5, &done, &user);
    }
  });
  // An empty stream, so requests that meet it find their range beyond the end instead of data.
  auto clip = New<FailingStream>(0, S_OK);
  for (int round = 0; round < 200; ++round) {
    auto sample = New<FakeSample>(100);
    // The last round asks for 1,990 to 2,090, well inside the 20,000 bytes, so these ranges fall
    // outside only while the empty stream is in place.
    sample->SetRange(round * 10, round * 10 + 100);
    reader->Request(sample, static_cast<DWORD_PTR>(round));
    if (round % 7 == 0) {
      reader->BeginFlush();
      reader->EndFlush();
    }
    // True in rounds 25, 75, 125 and 175. Each swaps in the empty stream and then loads the
    // recording again, while the worker may be collecting a request.
    if (round % 50 == 25) {
      ComPtr<IUnknown> asFilter, asPin;
      EXPECT_EQ(S_OK, filter->FilterFromStream(clip, VideoMarkFormat_Avi, &asFilter, &asPin));
      EXPECT_EQ(S_OK, As<IFileSourceFilter>(reader)->Load(platform::ToUtf16(path).c_str(), nullptr));
    }
  }
  stop = true;
  // The worker uses this function's locals by reference, so it has to end before they do. After
  // the join this thread is the only one collecting, and the loop below ends once the queue is
  // empty.
  worker.join();
  // What is still queued completes here.
  ComPtr<IMediaSample> done;
  DWORD_PTR user = 0;
  while (reader->WaitForNext(0, &done, &user) != VFW_E_TIMEOUT) done = nullptr;
}

}  // namespace
