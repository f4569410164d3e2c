// The video filter in the stand-in graph, all by CLSID from a registry
// written by regsvr: the source filter found through the ".szrf" value,
// loaded with a recording, connected to the pull sink (which takes the
// reader and offers its allocator) and pulled by the sink's worker, through
// requests and through SyncRead; flushes and new streams while it pulls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DirectShow.h"
#include "MediaGraph.h"
#include "RecordingLoaders.h"
#include "platform/atl.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "testing/media_fakes.h"
#include "testing/szrf_fixture.h"
#include "testing/szrf_marks.h"

namespace {

using ATL::ComPtr;
using namespace sorv::testing;

std::vector<uint8_t> GraphPattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 13 + i / 509) & 0xFF);
  return bytes;
}

// The graph's pieces as a client finds them, shared by both registrations.
class GraphClient {
 protected:
  // The source filter for ".szrf", as the platform's file-source lookup
  // finds it.
  static ComPtr<IBaseFilter> SourceForSzrf() {
    HKEY key = nullptr;
    OLECHAR text[64] = {};
    DWORD size = sizeof text;
    CLSID clsid{};
    ComPtr<IBaseFilter> filter;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, u"Media Type\\Extensions\\.szrf", 0, KEY_READ, &key) != ERROR_SUCCESS)
      return filter;
    const LONG got = RegQueryValueExW(key, u"Source filter", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    if (got == ERROR_SUCCESS && SUCCEEDED(CLSIDFromString(text, &clsid)))
      CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, reinterpret_cast<void**>(&filter));
    return filter;
  }
  static ComPtr<IPullSink> NewSink(LONG sampleSize, LONG outstanding, bool syncRead) {
    ComPtr<IPullSink> sink;
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_PullSink, nullptr, CLSCTX_INPROC_SERVER, IID_IPullSink,
                                     reinterpret_cast<void**>(&sink)));
    if (sink) {
      EXPECT_EQ(S_OK, sink->Configure(sampleSize, outstanding, syncRead ? 1 : 0));
    }
    return sink;
  }
  // Connects the filter's pin to the sink, pulls everything and ends the
  // connection on both sides; the bytes the sink wrote.
  static std::vector<BYTE> PullThroughSink(IBaseFilter* filter, IPullSink* sink, HRESULT* result) {
    ComPtr<IPin> output;
    EXPECT_EQ(S_OK, filter->FindPin(u"Output", &output));
    auto out = New<CollectingStream>();
    EXPECT_EQ(S_OK, sink->SetOutput(out));
    ComPtr<IPin> input;
    sink->QueryInterface(IID_IPin, reinterpret_cast<void**>(&input));
    EXPECT_EQ(S_OK, output->Connect(input, nullptr));
    EXPECT_EQ(S_OK, sink->Start());
    SCODE pulled = E_FAIL;
    LONGLONG bytes = 0;
    EXPECT_EQ(S_OK, sink->Wait(-1, &pulled, &bytes));
    *result = pulled;
    EXPECT_EQ(static_cast<LONGLONG>(out->bytes.size()), bytes);
    EXPECT_EQ(S_OK, sink->Stop());
    EXPECT_EQ(S_OK, output->Disconnect());
    return out->bytes;
  }
};

class VideoFilterGraph : public SzrfLoaderTest, public GraphClient {};

TEST_F(VideoFilterGraph, TheSinkPullsTheStoredVideoByRequestsAndBySyncRead) {
  const std::vector<uint8_t> video = GraphPattern(1 << 20);
  const std::string path =
      Write(TreeWithMarks(MinimalRecording(), u"<Items/>", {{"Video01", video}}), "graph.szrf");
  const struct {
    LONG sampleSize;
    LONG outstanding;
    bool syncRead;
  } cases[] = {{65536, 4, false}, {1000, 7, false}, {65536, 1, true}, {999, 1, true}};
  for (const auto& c : cases) {
    ComPtr<IBaseFilter> filter = SourceForSzrf();
    ASSERT_TRUE(filter);
    ComPtr<IFileSourceFilter> source;
    filter->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void**>(&source));
    ASSERT_EQ(S_OK, source->Load(platform::ToUtf16(path).c_str(), nullptr));
    ComPtr<IAsyncReader> reader;
    filter->QueryInterface(IID_IAsyncReader, reinterpret_cast<void**>(&reader));
    LONGLONG total = 0, available = 0;
    ASSERT_EQ(S_OK, reader->Length(&total, &available));
    EXPECT_EQ(static_cast<LONGLONG>(video.size()), total);
    EXPECT_EQ(total, available);
    HRESULT result = E_FAIL;
    EXPECT_EQ(std::vector<BYTE>(video.begin(), video.end()),
              PullThroughSink(filter, NewSink(c.sampleSize, c.outstanding, c.syncRead), &result))
        << c.sampleSize << " x " << c.outstanding << (c.syncRead ? " SyncRead" : " requests");
    EXPECT_EQ(S_OK, result);
  }
}

TEST_F(VideoFilterGraph, FlushesAndANewStreamWhileTheSinkPulls) {
  const std::vector<uint8_t> video = GraphPattern(4 << 20);
  const std::string path =
      Write(TreeWithMarks(MinimalRecording(), u"<Items/>", {{"Video01", video}}), "busy.szrf");
  ComPtr<IBaseFilter> filter = SourceForSzrf();
  ASSERT_TRUE(filter);
  ComPtr<IFileSourceFilter> source;
  filter->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void**>(&source));
  ASSERT_EQ(S_OK, source->Load(platform::ToUtf16(path).c_str(), nullptr));
  ComPtr<IPullSink> sink = NewSink(4096, 8, false);
  ComPtr<IPin> output, input;
  filter->FindPin(u"Output", &output);
  sink->QueryInterface(IID_IPin, reinterpret_cast<void**>(&input));
  auto out = New<CollectingStream>();
  ASSERT_EQ(S_OK, sink->SetOutput(out));
  ASSERT_EQ(S_OK, output->Connect(input, nullptr));
  ASSERT_EQ(S_OK, sink->Start());
  // Flushes wake no request away: every byte still arrives in order.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(S_OK, sink->Flush());
  SCODE result = E_FAIL;
  LONGLONG bytes = 0;
  ASSERT_EQ(S_OK, sink->Wait(-1, &result, &bytes));
  EXPECT_EQ(S_OK, result);
  EXPECT_EQ(std::vector<BYTE>(video.begin(), video.end()), out->bytes);
  // A second pull beside a new stream handed in by FilterFromStream.
  ASSERT_EQ(S_OK, sink->Stop());
  sink = NewSink(4096, 8, false);
  sink->QueryInterface(IID_IPin, reinterpret_cast<void**>(&input));
  auto again = New<CollectingStream>();
  ASSERT_EQ(S_OK, sink->SetOutput(again));
  ASSERT_EQ(S_OK, output->Connect(input, nullptr));
  ASSERT_EQ(S_OK, sink->Start());
  ComPtr<ISZRFVideoFilter> videoFilter;
  filter->QueryInterface(IID_ISZRFVideoFilter, reinterpret_cast<void**>(&videoFilter));
  auto clip = New<CollectingStream>();
  clip->bytes.assign(100, 7);
  ComPtr<IUnknown> asFilter, asPin;
  EXPECT_EQ(S_OK, videoFilter->FilterFromStream(clip, VideoMarkFormat_Avi, &asFilter, &asPin));
  ASSERT_EQ(S_OK, sink->Wait(-1, &result, &bytes));
  // The pull ends cleanly on one stream or the other: never a crash or a
  // hang; the sink reports what it saw.
  EXPECT_TRUE(SUCCEEDED(result) || result == E_UNEXPECTED) << std::hex << result;
  EXPECT_EQ(S_OK, sink->Stop());
  EXPECT_EQ(S_OK, output->Disconnect());
}

TEST_F(VideoFilterGraph, TheSinkRefusesAPinWithoutAReader) {
  ComPtr<IPullSink> sink = NewSink(100, 2, false);
  ComPtr<IPin> input;
  sink->QueryInterface(IID_IPin, reinterpret_cast<void**>(&input));
  auto plain = New<FakePin>();
  EXPECT_EQ(VFW_E_TYPE_NOT_ACCEPTED, input->ReceiveConnection(plain, nullptr));
  EXPECT_EQ(E_UNEXPECTED, sink->Start());
}

// The same pull with every server registered for the user only
// (HKCU\Software\Classes, seen through the merged HKEY_CLASSES_ROOT).
class VideoFilterPerUser : public ::testing::Test, public GraphClient {
 protected:
  static void SetUpTestSuite() { servers_ = new SzrfServers(SzrfServers::Scope::kUser); }
  static void TearDownTestSuite() {
    delete servers_;
    servers_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(servers_->ok()) << servers_->log();
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  }
  void TearDown() override { CoUninitialize(); }
  TempDir dir_;
  static inline SzrfServers* servers_ = nullptr;
};

TEST_F(VideoFilterPerUser, TheSinkPullsTheStoredVideo) {
  const std::vector<uint8_t> video = GraphPattern(200000);
  const std::string path = dir_.File("user.szrf");
  TreeWithMarks(MinimalRecording(), u"<Items/>", {{"Video01", video}}).Write(path);
  ComPtr<IBaseFilter> filter = SourceForSzrf();
  ASSERT_TRUE(filter);
  ComPtr<IFileSourceFilter> source;
  filter->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void**>(&source));
  ASSERT_EQ(S_OK, source->Load(platform::ToUtf16(path).c_str(), nullptr));
  HRESULT result = E_FAIL;
  EXPECT_EQ(std::vector<BYTE>(video.begin(), video.end()), PullThroughSink(filter, NewSink(8192, 3, false), &result));
  EXPECT_EQ(S_OK, result);
}

}  // namespace
