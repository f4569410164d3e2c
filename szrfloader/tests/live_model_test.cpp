// The live recording as a client meets it: the SZRF Loader created by its
// CLSID attaches to the writer stand-in's recording
// (LoadRecordingFromInterface) while its script runs or after it ended; the
// live model's data equals the script's pattern and, once the writer finished,
// the file's as LoadRecording reads it.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "RecordingWriter.h"
#include "RecordingWriterControl.h"
#include "platform/utf.h"
#include "testing/szrf_fixture.h"
#include "testing/writer_stand_in.h"

namespace {

using ATL::Bstr;
using ATL::ComPtr;
using ATL::Variant;
using sorv::testing::ChannelsOf;
using sorv::testing::NameOf;
using sorv::testing::RecordersOf;

constexpr auto Pattern = sorv::testing::WriterPattern;

// A client's sink on a data source: the DataAdded ranges in order.
class RangeSink : public IDispatch {
 public:
  STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == DIID__IDataSrcEvents) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override { return --refs_; }
  STDMETHODIMP GetTypeInfoCount(UINT* count) override {
    *count = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
    if (id != 2 || params == nullptr || params->cArgs != 2) return S_OK;
    // Arguments stand in reverse order.
    Variant start, end;
    VariantChangeType(&start, &params->rgvarg[1], 0, VT_R8);
    VariantChangeType(&end, &params->rgvarg[0], 0, VT_R8);
    std::lock_guard<std::mutex> guard(lock_);
    ranges_.emplace_back(start.dblVal, end.dblVal);
    return S_OK;
  }
  std::vector<std::pair<double, double>> Ranges() {
    std::lock_guard<std::mutex> guard(lock_);
    return ranges_;
  }

 private:
  std::atomic<ULONG> refs_{1};
  std::mutex lock_;
  std::vector<std::pair<double, double>> ranges_;
};

class LiveModel : public sorv::testing::WriterStandInTest {
 protected:
  std::string Path() { return dir_.File("live.szrf"); }

  // Loads the script and begins the writer's recording (set-up run).
  ComPtr<IUnknown> Begin(const char16_t* script) {
    LONG line = -1;
    EXPECT_EQ(S_OK, control_->Load(Bstr(script), &line)) << line;
    ComPtr<IUnknown> recording;
    EXPECT_EQ(S_OK, control_->Begin(Bstr(::platform::ToUtf16(Path())), &recording));
    return recording;
  }
  void RunToEnd() {
    ASSERT_EQ(S_OK, control_->Run());
    VARIANT_BOOL finished = VARIANT_FALSE;
    ASSERT_EQ(S_OK, control_->Wait(20000, &finished));
    EXPECT_EQ(VARIANT_TRUE, finished);
  }
  ComPtr<IRecording> Attach(IUnknown* writer) {
    ComPtr<IRecording> recording;
    EXPECT_EQ(S_OK, loader_->LoadRecordingFromInterface(writer, &recording));
    return recording;
  }

  static ComPtr<IDataSrc> Source(IDataChannel* channel, DataSourceSelect type = DataSourceSelect_Continuous) {
    ComPtr<IDataSrc> source;
    if (channel) channel->get_DataSource(type, &source);
    return source;
  }
  // Waits until the source turns static (the finish processed).
  static bool WaitStatic(IDataSrc* source) {
    for (int i = 0; i < 2000 && source; ++i) {
      DataSourceStatus status = DataSourceStatus_Dynamic;
      source->get_Status(&status);
      if (status == DataSourceStatus_Static) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Every segment's samples of the source, in the result type.
  static std::vector<double> Samples(IDataSrc* source, DataSourceResultType type) {
    std::vector<double> out;
    Variant data;
    ComPtr<IDataSegments> segments;
    if (!source || FAILED(source->Data(-1e9, 1e9, &data)) || data.vt != VT_DISPATCH || !data.pdispVal ||
        FAILED(data.pdispVal->QueryInterface(IID_IDataSegments, reinterpret_cast<void**>(&segments))))
      return out;
    LONG count = 0;
    segments->get_Count(&count);
    for (LONG s = 1; s <= count; ++s) {
      ComPtr<IDataSegment> segment;
      segments->get_Item(s, &segment);
      LONG n = 0;
      if (!segment || FAILED(segment->get_NumberOfSamples(&n))) continue;
      Variant wave;
      segment->Waveform(type, 1, n, 1, &wave);
      if (!(wave.vt & VT_ARRAY) || wave.parray == nullptr) continue;
      const ULONG elements = wave.parray->rgsabound[0].cElements;
      for (ULONG i = 0; i < elements; ++i) {
        const void* at = static_cast<const uint8_t*>(wave.parray->pvData) + i * wave.parray->cbElements;
        switch (wave.vt & VT_TYPEMASK) {
          case VT_I2:
            out.push_back(*static_cast<const int16_t*>(at));
            break;
          case VT_I4:
            out.push_back(*static_cast<const int32_t*>(at));
            break;
          case VT_R4:
            out.push_back(*static_cast<const float*>(at));
            break;
          case VT_R8:
            out.push_back(*static_cast<const double*>(at));
            break;
          default:
            ADD_FAILURE() << "element type " << (wave.vt & VT_TYPEMASK);
            return out;
        }
      }
    }
    return out;
  }
};

constexpr char16_t kTwoChannels[] =
    u"mainframe MF\n"
    u"recorder MF R\n"
    u"channel R A\n"
    u"channel R B\n"
    u"utc 2026 100 3600\n"
    u"mfutc MF 2026 100 3600\n"
    u"thread T\n"
    u"tdc MF 0\n"
    u"vnorm R 1 0 0 1\n"
    u"vnorm R 2 0 0 1\n"
    u"segment R 0 0.001\n"
    u"block R 400\n"
    u"processed R 0.25\n"
    u"sleep 20\n"
    u"block R 600\n"
    u"finish R\n"
    u"end\n";

TEST_F(LiveModel, ASourceWithoutTheWritersRecordingIsNotLoaded) {
  ComPtr<IRecording> recording;
  EXPECT_EQ(E_NOTIMPL, loader_->LoadRecordingFromInterface(control_.Get(), &recording));
  EXPECT_FALSE(recording);
  EXPECT_EQ(E_NOTIMPL, loader_->LoadRecordingFromInterface(nullptr, &recording));
}

TEST_F(LiveModel, AnEmptyRecordingInformationFailsAndGivesTheWriterBack) {
  ComPtr<IUnknown> writer = Begin(u"fault emptyinfo on\nmainframe MF\nrecorder MF R\nchannel R A\n");
  ASSERT_TRUE(writer);
  writer->AddRef();
  const ULONG before = writer->Release();
  ComPtr<IRecording> recording;
  EXPECT_EQ(E_FAIL, loader_->LoadRecordingFromInterface(writer.Get(), &recording));
  EXPECT_FALSE(recording);
  writer->AddRef();
  EXPECT_EQ(before, writer->Release());
}

TEST_F(LiveModel, AFinishedRecordingReadsAsTheScriptWroteAndAsTheFileLoads) {
  ComPtr<IUnknown> writer = Begin(kTwoChannels);
  RunToEnd();
  std::vector<std::vector<double>> scaled;
  {
    ComPtr<IRecording> live = Attach(writer.Get());
    ASSERT_TRUE(live);
    const auto recorders = RecordersOf(live);
    ASSERT_EQ(1u, recorders.size());
    const auto channels = ChannelsOf(recorders[0]);
    ASSERT_EQ(2u, channels.size());
    for (size_t c = 0; c < channels.size(); ++c) {
      SCOPED_TRACE(c);
      EXPECT_EQ(c == 0 ? u"A" : u"B", NameOf(channels[c]));
      ComPtr<IDataSrc> source = Source(channels[c]);
      ASSERT_TRUE(WaitStatic(source.Get()));
      const std::vector<double> raw = Samples(source.Get(), DataSourceResultType_Original);
      ASSERT_EQ(1000u, raw.size());
      for (int i = 0; i < 1000; ++i) ASSERT_EQ(Pattern(static_cast<int>(c) + 1, i), raw[i]) << i;
      scaled.push_back(Samples(source.Get(), DataSourceResultType_Double64));
    }
  }
  // The writer lets its file go with its last object.
  writer = nullptr;
  control_ = nullptr;
  ComPtr<IRecording> stored = Load(Path());
  const auto channels = ChannelsOf(RecordersOf(stored).at(0));
  ASSERT_EQ(scaled.size(), channels.size());
  for (size_t c = 0; c < channels.size(); ++c)
    EXPECT_EQ(Samples(Source(channels[c]).Get(), DataSourceResultType_Double64), scaled[c]) << c;
}

TEST_F(LiveModel, AFollowedRecordingAnnouncesItsDataInRangesThatTile) {
  ComPtr<IUnknown> writer = Begin(kTwoChannels);
  std::vector<double> scaled;
  {
    ComPtr<IRecording> live = Attach(writer.Get());
    ASSERT_TRUE(live);
    const auto recorders = RecordersOf(live);
    ASSERT_EQ(1u, recorders.size());
    const auto channels = ChannelsOf(recorders[0]);
    ASSERT_EQ(2u, channels.size());
    // The Mixed source hears every announcement of the channel.
    ComPtr<IDataSrc> source = Source(channels[0], DataSourceSelect_Mixed);
    ASSERT_TRUE(source);
    ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(S_OK, source.QueryInterface(&container));
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(S_OK, container->FindConnectionPoint(DIID__IDataSrcEvents, &point));
    RangeSink sink;
    DWORD cookie = 0;
    ASSERT_EQ(S_OK, point->Advise(&sink, &cookie));
    RunToEnd();
    ASSERT_TRUE(WaitStatic(source.Get()));
    point->Unadvise(cookie);

    const auto ranges = sink.Ranges();
    ASSERT_FALSE(ranges.empty());
    EXPECT_DOUBLE_EQ(0.0, ranges.front().first);
    EXPECT_NEAR(0.999, ranges.back().second, 1e-9);
    for (size_t i = 1; i < ranges.size(); ++i) EXPECT_EQ(ranges[i - 1].second, ranges[i].first) << i;
    const std::vector<double> raw = Samples(source.Get(), DataSourceResultType_Original);
    ASSERT_EQ(1000u, raw.size());
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(Pattern(1, i), raw[i]) << i;

    scaled = Samples(source.Get(), DataSourceResultType_Double64);
    EXPECT_EQ(1000u, scaled.size());
  }
  // The writer lets its file go with its last object.
  writer = nullptr;
  control_ = nullptr;
  ComPtr<IRecording> stored = Load(Path());
  const auto storedChannels = ChannelsOf(RecordersOf(stored).at(0));
  EXPECT_EQ(Samples(Source(storedChannels.at(0), DataSourceSelect_Mixed).Get(), DataSourceResultType_Double64), scaled);
}

}  // namespace
