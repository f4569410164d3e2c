// Saving recordings that cannot save themselves: Save Recording copies them
// through the outside writer (its stand-in, registered by regsvr, logs every
// call). Copies of QRF fixtures and of SZRF fixtures without their saver are
// reloaded by the SZRF Loader and compared with the source's scaled values
// (and with the SZRF fixture's own save); the writer's call log shows the
// copier's calls; failures leave no file and name the first failure.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "RecordingWriter.h"
#include "RecordingWriterControl.h"
#include "platform/atl.h"
#include "platform/com.h"
#include "platform/utf.h"
#include "ErrorCodes.h"
#include "szrfloader/save_recording.h"
#include "testing/dispatch_forwarding.h"
#include "testing/error_info.h"
#include "testing/qrf_builder.h"
#include "testing/regsvr.h"
#include "testing/qrf_fixture.h"
#include "testing/recording_without_saver.h"
#include "testing/writer_stand_in.h"
#include "testing/zss_fixture.h"

namespace {

using namespace sorv::testing;
using ATL::Bstr;
using ATL::ComPtr;
using ATL::Variant;
using sorv::szrf::CLSID_SaveRecording;

// A save request: one segment (a sweep by number, or a time area), the data
// type and the flags.
struct Request {
  LONG sweep = 0;  // 0: the time area
  double from = -1e9, to = 1e9;
  SaveDataType dataType = SaveDataType_ContinuousAndSweep;
  SaveRecordingFlags flags = SaveRecordingFlags_Default;
};

class RecordingCopier : public WriterCallLogTest {
 protected:
  static void SetUpTestSuite() {
    WriterCallLogTest::SetUpTestSuite();
    for (const char* library : {"libJssDriver.so", "libQRFLoader.so"})
      ASSERT_EQ(0, RunRegsvr({"/s", BinFolder() + "/" + library}).exitCode);
  }

  ComPtr<IRecording> LoadQrf(const QrfRecording& fixture) {
    fixture.Write(dir_.File("source.qrf"));
    return LoadThrough(u"Sorvana.Loaders.QRF", "source.qrf");
  }

  // A Save Recording object set up for the request.
  ComPtr<ISaveRecording> NewSave(const std::string& target, const Request& request) {
    ComPtr<ISaveRecording> save;
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_SaveRecording, nullptr, CLSCTX_INPROC_SERVER, IID_ISaveRecording,
                                     reinterpret_cast<void**>(&save)));
    if (!save) return save;
    save->put_Filename(Bstr(platform::ToUtf16(target).c_str()));
    save->put_DataType(request.dataType);
    save->put_Flags(request.flags);
    ComPtr<ISaveSegment> segment;
    if (request.sweep > 0) {
      save->CreateSegment(SaveSegmentType_Sweep, &segment);
      segment->put_SweepNumber(request.sweep);
    } else {
      save->CreateSegment(SaveSegmentType_TimeArea, &segment);
      segment->put_AreaStartTime(request.from);
      segment->put_AreaEndTime(request.to);
    }
    return save;
  }

  HRESULT Save(IRecording* recording, const std::string& target, const Request& request,
               ISaveRecordingCallback* callback = nullptr) {
    ComPtr<ISaveRecording> save = NewSave(target, request);
    return save ? save->Save(recording, callback) : E_FAIL;
  }
};

// The scaled values of a channel's source of a kind over [t0, t1], every
// segment in order.
std::vector<double> ValuesOf(IDataChannel* channel, DataSourceSelect kind, double t0, double t1) {
  std::vector<double> values;
  ComPtr<IDataSrc> source;
  if (FAILED(channel->get_DataSource(kind, &source)) || !source) return values;
  Variant data;
  ComPtr<IDataSegments> segments;
  LONG count = 0;
  if (FAILED(source->Data(t0, t1, &data)) || data.vt != VT_DISPATCH || !data.pdispVal ||
      FAILED(data.pdispVal->QueryInterface(IID_IDataSegments, reinterpret_cast<void**>(&segments))) ||
      FAILED(segments->get_Count(&count)))
    return values;
  for (LONG i = 1; i <= count; ++i) {
    ComPtr<IDataSegment> segment;
    LONG samples = 0;
    if (FAILED(segments->get_Item(i, &segment)) || !segment || FAILED(segment->get_NumberOfSamples(&samples)) ||
        samples < 1)
      continue;
    Variant block;
    if (FAILED(segment->Waveform(DataSourceResultType_Double64, 1, samples, 1, &block))) continue;
    std::vector<double> part = ArrayValues(block);
    values.insert(values.end(), part.begin(), part.end());
  }
  return values;
}

// The analog channels of a recording: "group/recorder/channel" -> channel.
std::map<std::string, ComPtr<IDataChannel>> AnalogChannels(IRecording* recording) {
  std::map<std::string, ComPtr<IDataChannel>> found;
  for (auto& recorder : RecordersOf(recording))
    for (auto& channel : ChannelsOf(recorder)) {
      DataChannelType type = DataChannelType_Analog;
      channel->get_ChannelType(&type);
      if (type == DataChannelType_Analog)
        found[platform::ToUtf8(GroupNameOf(recorder)) + "/" + platform::ToUtf8(NameOf(recorder)) + "/" +
              platform::ToUtf8(NameOf(channel))] = channel;
    }
  return found;
}

std::u16string UnitOf(IDataChannel* channel) {
  ComPtr<IDataSrc> source;
  Bstr unit;
  if (SUCCEEDED(channel->get_DataSource(DataSourceSelect_Mixed, &source)) && source) source->get_YUnit(&unit);
  return std::u16string(unit.View());
}

// The time range a request saves of a recorder's mixed source (a sweep's
// range for a sweep request).
std::pair<double, double> RangeOf(IDataChannel* channel, const Request& request) {
  if (request.sweep == 0) return {request.from, request.to};
  ComPtr<IDataSrc> source;
  ComPtr<IDataSweeps> sweeps;
  ComPtr<IDataSweep> sweep;
  double start = NAN, end = NAN;
  if (SUCCEEDED(channel->get_DataSource(DataSourceSelect_Mixed, &source)) && source &&
      SUCCEEDED(source->get_Sweeps(&sweeps)) && sweeps &&
      SUCCEEDED(sweeps->get_Item(Variant(static_cast<int>(request.sweep)), &sweep)) && sweep) {
    sweep->get_StartTime(&start);
    sweep->get_EndTime(&end);
  }
  return {start, end};
}

// The channel's colour as its mixed source names it (255 without one).
LONG ColorOf(IDataChannel* channel) {
  ComPtr<IDataSrc> source;
  ComPtr<IProperties> properties;
  ComPtr<IProperty> property;
  Variant value;
  if (FAILED(channel->get_DataSource(DataSourceSelect_Mixed, &source)) || !source ||
      FAILED(source->get_Properties(&properties)) || !properties ||
      FAILED(properties->get_Item(Variant(u"PrimaryColor"), &property)) || !property ||
      FAILED(property->get_Value(&value)) || FAILED(VariantChangeType(&value, &value, 0, VT_I4)))
    return 255;
  return value.lVal;
}

// The copy against its source: the UTC start; per analog channel
// ("group/recorder/channel") and per kind the data type asks for, the
// source's scaled values of that kind over the saved range, the unit, the
// colour, and for sweeps their starts and trigger times. Channels in
// leftOut (their data lie outside the items of the channel that cuts the
// recorder's data) hold nothing. The number of (channel, kind) compared.
size_t ExpectCopyOf(IRecording* source, IRecording* copy, const Request& request,
                    const std::set<std::string>& leftOut = {}) {
  EXPECT_EQ(UtcOf(source).year, UtcOf(copy).year);
  EXPECT_EQ(UtcOf(source).day, UtcOf(copy).day);
  EXPECT_DOUBLE_EQ(UtcOf(source).seconds, UtcOf(copy).seconds);
  auto from = AnalogChannels(source), to = AnalogChannels(copy);
  std::vector<DataSourceSelect> kinds;
  if (request.dataType & SaveDataType_Sweep) kinds.push_back(DataSourceSelect_Sweeps);
  if ((request.dataType & SaveDataType_Continuous) && request.sweep == 0) kinds.push_back(DataSourceSelect_Continuous);
  size_t compared = 0;
  for (auto& [name, channel] : from) {
    const auto [t0, t1] = RangeOf(channel, request);
    for (DataSourceSelect kind : kinds) {
      if (leftOut.count(name)) {
        EXPECT_TRUE(!to.count(name) || ValuesOf(to[name], kind, -1e9, 1e9).empty()) << name;
        continue;
      }
      const std::vector<double> expected = ValuesOf(channel, kind, t0, t1);
      if (expected.empty()) continue;
      if (!to.count(name)) {
        ADD_FAILURE() << name << " is missing";
        continue;
      }
      IDataChannel* copied = to[name];
      EXPECT_EQ(UnitOf(channel), UnitOf(copied)) << name;
      EXPECT_EQ(ColorOf(channel), ColorOf(copied)) << name;
      const std::vector<double> got = ValuesOf(copied, kind, -1e9, 1e9);
      EXPECT_EQ(expected.size(), got.size()) << name << " kind " << kind;
      for (size_t i = 0; i < std::min(got.size(), expected.size()); ++i) {
        const bool near = std::fabs(expected[i] - got[i]) <= 1e-9 * (1 + std::fabs(expected[i]));
        EXPECT_TRUE(near) << name << " sample " << i << ": " << expected[i] << " != " << got[i];
        if (!near) break;
      }
      if (kind == DataSourceSelect_Sweeps) {
        // Trigger times compared as text: an unset one (NaN) equals itself.
        auto seen = [](const SweepSeen& sweep) { return std::to_string(sweep.start) + "@" + std::to_string(sweep.triggerTime); };
        std::vector<std::string> saved, kept;
        for (const SweepSeen& sweep : SweepsOf(channel, kind))
          if (sweep.end >= t0 && sweep.start <= t1) saved.push_back(seen(sweep));
        for (const SweepSeen& sweep : SweepsOf(copied, kind)) kept.push_back(seen(sweep));
        if (request.sweep == 0) {
          EXPECT_EQ(saved, kept) << name;
        }
      }
      ++compared;
    }
  }
  return compared;
}

// A fake model over a recording whose segments answer Waveform short: at
// most limit values (0: S_OK with no data). Every block asked is logged as
// "channel first count".
struct ShortAnswers {
  LONG limit = 0;
  std::vector<std::string> asked;
};

// One object of the fake model over the wrapped one.
template <class Itf>
class ATL_NO_VTABLE Forwarding : public CComObjectRootEx<CComMultiThreadModel>, public DispatchForwarding<Itf> {
 public:
  using DispatchForwarding<Itf>::inner;
  std::shared_ptr<ShortAnswers> answers;
  std::string channel;  // the channel whose data this is (empty above)

 protected:
  // Replaces *out, the answer hr of the wrapped object, by a wrapper W of it.
  template <class W, class Out>
  HRESULT Wrap(HRESULT hr, Out** out, const std::string& name) {
    if (FAILED(hr) || !out || !*out) return hr;
    CComObject<W>* object = nullptr;
    if (FAILED(CComObject<W>::CreateInstance(&object))) return E_OUTOFMEMORY;
    object->inner.Attach(*out);
    object->answers = answers;
    object->channel = name;
    object->AddRef();
    *out = object;
    return hr;
  }
};

#define SHORT_MAP(Class, Itf)    \
  BEGIN_COM_MAP(Class)           \
  COM_INTERFACE_ENTRY(Itf)       \
  COM_INTERFACE_ENTRY(IDispatch) \
  END_COM_MAP()

class ATL_NO_VTABLE ShortSegment : public Forwarding<IDataSegment> {
 public:
  SHORT_MAP(ShortSegment, IDataSegment)
  STDMETHOD(get_StartTime)(DOUBLE* v) override { return inner->get_StartTime(v); }
  STDMETHOD(get_EndTime)(DOUBLE* v) override { return inner->get_EndTime(v); }
  STDMETHOD(get_SampleInterval)(DOUBLE* v) override { return inner->get_SampleInterval(v); }
  STDMETHOD(get_NumberOfSamples)(LONG* v) override { return inner->get_NumberOfSamples(v); }
  STDMETHOD(get_RelationToPrevious)(SegmentRelation* v) override { return inner->get_RelationToPrevious(v); }
  STDMETHOD(XRange)(DOUBLE* a, DOUBLE* b, DOUBLE* c, LONG* d) override { return inner->XRange(a, b, c, d); }
  STDMETHOD(XFullRange)(DOUBLE* a, DOUBLE* b) override { return inner->XFullRange(a, b); }
  STDMETHOD(YRange)(DOUBLE* a, DOUBLE* b) override { return inner->YRange(a, b); }
  STDMETHOD(get_Y0)(DOUBLE* v) override { return inner->get_Y0(v); }
  STDMETHOD(get_YStep)(DOUBLE* v) override { return inner->get_YStep(v); }
  STDMETHOD(YFullRange)(DOUBLE* a, DOUBLE* b, DOUBLE* c, DOUBLE* d, DOUBLE* e, DOUBLE* f) override {
    return inner->YFullRange(a, b, c, d, e, f);
  }
  STDMETHOD(BestReductionFactor)(LONG* v) override { return inner->BestReductionFactor(v); }
  STDMETHOD(Waveform)(DataSourceResultType type, LONG first, LONG count, LONG reduction, VARIANT* data) override {
    answers->asked.push_back(channel + " " + std::to_string(first) + " " + std::to_string(count));
    if (answers->limit == 0) {
      VariantInit(data);
      return S_OK;
    }
    return inner->Waveform(type, first, std::min(count, answers->limit), reduction, data);
  }
  STDMETHOD(WaveformWithTimes)(DataSourceResultType t, LONG a, LONG b, LONG c, VARIANT* d, VARIANT* e) override {
    return inner->WaveformWithTimes(t, a, b, c, d, e);
  }
  STDMETHOD(MathCalculations)(LONG a, LONG b, LONG c, VARIANT* d, VARIANT* e, VARIANT* f, VARIANT* g) override {
    return inner->MathCalculations(a, b, c, d, e, f, g);
  }
  STDMETHOD(DisplayRange)(DOUBLE* a, DOUBLE* b) override { return inner->DisplayRange(a, b); }
  STDMETHOD(get_DisplayFrom)(DOUBLE* v) override { return inner->get_DisplayFrom(v); }
  STDMETHOD(get_DisplayTo)(DOUBLE* v) override { return inner->get_DisplayTo(v); }
};

class ATL_NO_VTABLE ShortSegments : public Forwarding<IDataSegments> {
 public:
  SHORT_MAP(ShortSegments, IDataSegments)
  STDMETHOD(get__NewEnum)(IUnknown** v) override { return inner->get__NewEnum(v); }
  STDMETHOD(get_Item)(LONG i, IDataSegment** v) override {
    return Wrap<ShortSegment>(inner->get_Item(i, v), v, channel);
  }
  STDMETHOD(Positions)(SAFEARRAY** a, SAFEARRAY** b, SAFEARRAY** c) override { return inner->Positions(a, b, c); }
  STDMETHOD(get_Count)(LONG* v) override { return inner->get_Count(v); }
};

class ATL_NO_VTABLE ShortSource : public Forwarding<IDataSrc> {
 public:
  SHORT_MAP(ShortSource, IDataSrc)
  STDMETHOD(get_Name)(BSTR* v) override { return inner->get_Name(v); }
  STDMETHOD(get_XUnit)(BSTR* v) override { return inner->get_XUnit(v); }
  STDMETHOD(get_YUnit)(BSTR* v) override { return inner->get_YUnit(v); }
  STDMETHOD(get_DataType)(DataSourceDataType* v) override { return inner->get_DataType(v); }
  STDMETHOD(get_TimeInfo)(DataSourceTimeInfo* v) override { return inner->get_TimeInfo(v); }
  STDMETHOD(get_Status)(DataSourceStatus* v) override { return inner->get_Status(v); }
  STDMETHOD(Data)(DOUBLE from, DOUBLE to, VARIANT* data) override {
    HRESULT hr = inner->Data(from, to, data);
    ComPtr<IDataSegments> segments;
    if (FAILED(hr) || data->vt != VT_DISPATCH || !data->pdispVal ||
        FAILED(data->pdispVal->QueryInterface(IID_IDataSegments, reinterpret_cast<void**>(&segments))))
      return hr;
    IDataSegments* wrapped = segments.Detach();
    hr = Wrap<ShortSegments>(hr, &wrapped, channel);
    VariantClear(data);
    data->vt = VT_DISPATCH;
    data->pdispVal = wrapped;
    return hr;
  }
  STDMETHOD(get_Value)(VARIANT* v) override { return inner->get_Value(v); }
  STDMETHOD(get_Sweeps)(IDataSweeps** v) override { return inner->get_Sweeps(v); }
  STDMETHOD(get_Properties)(IProperties** v) override { return inner->get_Properties(v); }
  STDMETHOD(GetValueAtTime)(DOUBLE t, VARIANT* v) override { return inner->GetValueAtTime(t, v); }
  STDMETHOD(GetUTCTime)(LONG* a, LONG* b, DOUBLE* c, VARIANT_BOOL* d) override { return inner->GetUTCTime(a, b, c, d); }
};

class ATL_NO_VTABLE ShortChannel : public Forwarding<IDataChannel> {
 public:
  SHORT_MAP(ShortChannel, IDataChannel)
  STDMETHOD(get_Name)(BSTR* v) override { return inner->get_Name(v); }
  STDMETHOD(get_Recording)(IRecording** v) override { return inner->get_Recording(v); }
  STDMETHOD(get_Recorder)(IDataRecorder** v) override { return inner->get_Recorder(v); }
  STDMETHOD(get_DataSource)(DataSourceSelect kind, IDataSrc** v) override {
    return Wrap<ShortSource>(inner->get_DataSource(kind, v), v, platform::ToUtf8(NameOf(inner)));
  }
  STDMETHOD(get_ChannelType)(DataChannelType* v) override { return inner->get_ChannelType(v); }
  STDMETHOD(get_TimeShift)(DOUBLE* v) override { return inner->get_TimeShift(v); }
};

class ATL_NO_VTABLE ShortChannels : public Forwarding<IDataChannels> {
 public:
  SHORT_MAP(ShortChannels, IDataChannels)
  STDMETHOD(get__NewEnum)(IUnknown** v) override { return inner->get__NewEnum(v); }
  STDMETHOD(get_Item)(VARIANT i, IDataChannel** v) override { return Wrap<ShortChannel>(inner->get_Item(i, v), v, ""); }
  STDMETHOD(get_Count)(LONG* v) override { return inner->get_Count(v); }
};

class ATL_NO_VTABLE ShortRecorder : public Forwarding<IDataRecorder> {
 public:
  SHORT_MAP(ShortRecorder, IDataRecorder)
  STDMETHOD(get_Name)(BSTR* v) override { return inner->get_Name(v); }
  STDMETHOD(get_PhysicalName)(BSTR* v) override { return inner->get_PhysicalName(v); }
  STDMETHOD(get_Channels)(IDataChannels** v) override { return Wrap<ShortChannels>(inner->get_Channels(v), v, ""); }
  STDMETHOD(get_Recording)(IRecording** v) override { return inner->get_Recording(v); }
  STDMETHOD(get_Sweeps)(ISweeps** v) override { return inner->get_Sweeps(v); }
  STDMETHOD(get_ContinuousData)(ISweeps** v) override { return inner->get_ContinuousData(v); }
  STDMETHOD(get_Triggers)(ITriggers** v) override { return inner->get_Triggers(v); }
  STDMETHOD(get_DataSource)(DataSourceSelect kind, IDataSrc** v) override { return inner->get_DataSource(kind, v); }
  STDMETHOD(get_Group)(IDataGroup** v) override { return inner->get_Group(v); }
  STDMETHOD(get_XUnits)(BSTR* v) override { return inner->get_XUnits(v); }
};

class ATL_NO_VTABLE ShortRecorders : public Forwarding<IDataRecorders> {
 public:
  SHORT_MAP(ShortRecorders, IDataRecorders)
  STDMETHOD(get__NewEnum)(IUnknown** v) override { return inner->get__NewEnum(v); }
  STDMETHOD(get_Item)(VARIANT i, IDataRecorder** v) override {
    return Wrap<ShortRecorder>(inner->get_Item(i, v), v, "");
  }
  STDMETHOD(get_Count)(LONG* v) override { return inner->get_Count(v); }
  STDMETHOD(get_Recording)(IRecording** v) override { return inner->get_Recording(v); }
};

class ATL_NO_VTABLE ShortGroup : public Forwarding<IDataGroup> {
 public:
  SHORT_MAP(ShortGroup, IDataGroup)
  STDMETHOD(get_Name)(BSTR* v) override { return inner->get_Name(v); }
  STDMETHOD(get_Recorders)(IDataRecorders** v) override { return Wrap<ShortRecorders>(inner->get_Recorders(v), v, ""); }
  STDMETHOD(get_Recording)(IRecording** v) override { return inner->get_Recording(v); }
};

class ATL_NO_VTABLE ShortGroups : public Forwarding<IDataGroups> {
 public:
  SHORT_MAP(ShortGroups, IDataGroups)
  STDMETHOD(get__NewEnum)(IUnknown** v) override { return inner->get__NewEnum(v); }
  STDMETHOD(get_Item)(VARIANT i, IDataGroup** v) override { return Wrap<ShortGroup>(inner->get_Item(i, v), v, ""); }
  STDMETHOD(get_Count)(LONG* v) override { return inner->get_Count(v); }
  STDMETHOD(get_Recording)(IRecording** v) override { return inner->get_Recording(v); }

  static ComPtr<IDataGroups> Over(IDataGroups* groups, const std::shared_ptr<ShortAnswers>& answers) {
    ComPtr<IDataGroups> wrapper;
    CComObject<ShortGroups>* object = nullptr;
    if (FAILED(CComObject<ShortGroups>::CreateInstance(&object))) return wrapper;
    object->inner = groups;
    object->answers = answers;
    wrapper = object;
    return wrapper;
  }
};

#undef SHORT_MAP

// Every fixture, whole, by sweep number and by time area, with each data
// type and both flag values: the SZRF Loader reads the copy back as its
// source.
TEST_F(RecordingCopier, CopiesReloadAsTheirSource) {
  struct Fixture {
    const char* name;
    std::function<ComPtr<IRecording>()> load;
    std::set<std::string> leftOut;
  };
  const std::vector<Fixture> fixtures = {
      {"qrf typical", [&] { return LoadQrf(TypicalQrf()); }, {}},
      {"szrf typical", [&] { return WithoutSaver(Load(Write(TypicalRecording(), "source.szrf"))); }, {}},
      {"szrf full", [&] { return WithoutSaver(Load(Write(FullRecording(), "source.szrf"))); },
       {"Kinds/All kinds/Gear", "Kinds/All kinds/Counter"}},
  };
  const std::vector<Request> requests = {
      {0, -1e9, 1e9, SaveDataType_ContinuousAndSweep, SaveRecordingFlags_Default},
      {0, -1e9, 1e9, SaveDataType_Continuous, SaveRecordingFlags_SingleFile},
      {1, 0, 0, SaveDataType_Sweep, SaveRecordingFlags_Default},
      {2, 0, 0, SaveDataType_ContinuousAndSweep, SaveRecordingFlags_SingleFile},
      {0, 0.05, 2.0, SaveDataType_Sweep, SaveRecordingFlags_SingleFile},
      {0, -0.45, 1.25, SaveDataType_ContinuousAndSweep, SaveRecordingFlags_Default},
  };
  for (const Fixture& fixture : fixtures) {
    ComPtr<IRecording> source = fixture.load();
    ASSERT_TRUE(source) << fixture.name;
    int n = 0;
    size_t compared = 0;
    for (const Request& request : requests) {
      SCOPED_TRACE(std::string(fixture.name) + " request " + std::to_string(n));
      const std::string target = dir_.File("copy" + std::to_string(n++) + ".szrf");
      ASSERT_EQ(S_OK, Save(source, target, request)) << platform::ToUtf8(TakeErrorInfo().description);
      EXPECT_FALSE(std::filesystem::exists(target + ".saving"));
      ComPtr<IRecording> copy = Load(target);
      ASSERT_TRUE(copy);
      compared += ExpectCopyOf(source, copy, request, fixture.leftOut);
    }
    EXPECT_GT(compared, 0u) << fixture.name;
  }
}

// A wrapped SZRF fixture's copy holds the same doubles as its own save.
TEST_F(RecordingCopier, CopyMatchesTheRecordingsOwnSave) {
  ComPtr<IRecording> source = Load(Write(TypicalRecording(), "source.szrf"));
  const Request request;
  ASSERT_EQ(S_OK, Save(source, dir_.File("own.szrf"), request));
  ASSERT_EQ(S_OK, Save(WithoutSaver(source), dir_.File("copy.szrf"), request))
      << platform::ToUtf8(TakeErrorInfo().description);
  auto own = AnalogChannels(Load(dir_.File("own.szrf"))), copy = AnalogChannels(Load(dir_.File("copy.szrf")));
  ASSERT_FALSE(own.empty());
  for (auto& [name, channel] : own) {
    ASSERT_TRUE(copy.count(name)) << name;
    EXPECT_EQ(ValuesOf(channel, DataSourceSelect_Continuous, -1e9, 1e9),
              ValuesOf(copy[name], DataSourceSelect_Continuous, -1e9, 1e9))
        << name;
  }
}

// The builder's picture of a copy (which the SZRF fuzz target starts from)
// reads as the real copy of the same recording does.
TEST_F(RecordingCopier, BuildersCopyReadsAsARealCopy) {
  ComPtr<IRecording> source = Load(Write(TypicalRecording(), "source.szrf"));
  ASSERT_EQ(S_OK, Save(WithoutSaver(source), dir_.File("copy.szrf"), Request{}));
  auto real = AnalogChannels(Load(dir_.File("copy.szrf")));
  auto built = AnalogChannels(Load(Write(CopiedTypicalTree(), "built.szrf")));
  ASSERT_EQ(3u, real.size());
  ASSERT_EQ(real.size(), built.size());
  for (auto& [name, channel] : real) {
    ASSERT_TRUE(built.count(name)) << name;
    for (DataSourceSelect kind : {DataSourceSelect_Continuous, DataSourceSelect_Sweeps}) {
      const std::vector<double> values = ValuesOf(channel, kind, -1e9, 1e9);
      EXPECT_EQ(values, ValuesOf(built[name], kind, -1e9, 1e9)) << name << " kind " << kind;
      EXPECT_EQ(kind == DataSourceSelect_Continuous || name.find("Engine") != std::string::npos, !values.empty())
          << name << " kind " << kind;
    }
  }
}

// The flags as the writer's log shows them.
TEST_F(RecordingCopier, WriterCallsOfTheFlags) {
  ComPtr<IRecording> source = LoadQrf(TypicalQrf());
  for (auto [flags, logged] : {std::pair{SaveRecordingFlags_SingleFile, ", 0x40000003)"},
                               std::pair{SaveRecordingFlags_Default, ", 0x3)"}}) {
    log_->ClearCallLog();
    Request request;
    request.flags = flags;
    ASSERT_EQ(S_OK, Save(source, dir_.File("copy.szrf"), request));
    const auto created = Logged("CreateRecording(");
    ASSERT_EQ(1u, created.size());
    EXPECT_NE(std::string::npos, created[0].find(".saving" + std::string(logged))) << created[0];
  }
}

TEST_F(RecordingCopier, ProgressOfBothPassesAndColours) {
  ComPtr<IRecording> source = LoadQrf(TypicalQrf());
  RecordingCallback callback;
  ASSERT_EQ(S_OK, Save(source, dir_.File("copy.szrf"), Request{}, &callback));
  // One recorder of 2 channels: 2048 units each pass, then 8 per sample.
  // The recorder's data are continuous only: no sweep is written.
  EXPECT_EQ(2048 + 2 * 8 * kQrfTypicalSamples, callback.Total(SaveStatusValue_ToProcess));
  EXPECT_EQ(callback.Total(SaveStatusValue_ToProcess), callback.Total(SaveStatusValue_Processed));
  // Ch1's primary colour is 255, Ch2's 65280 (the loader's default); no
  // secondary colour: it repeats the primary one.
  EXPECT_EQ(std::vector<std::string>({"SetColors(255, 255)", "SetColors(65280, 65280)"}), Logged("SetColors("));
  EXPECT_EQ(std::vector<std::string>({"SetSampleFormat(0x80002)"}), Logged("SetSampleFormat("));
  // A null callback drops the increments: the copy is the same.
  log_->ClearCallLog();
  ASSERT_EQ(S_OK, Save(source, dir_.File("quiet.szrf"), Request{}, nullptr));
  EXPECT_EQ(2u, Logged("WriteChannelData(").size());
}

// A failing writer or source: the first failure with its error info even
// when a later recorder succeeds, the other recorders still tried, nothing
// at the target.
TEST_F(RecordingCopier, FailuresLeaveNoFile) {
  struct Case {
    const char* fixture;  // "szrf": the typical SZRF fixture, "qrf full"
    const char* fault;    // a writer call's fault, or none
    HRESULT result;       // what the fault answers
    HRESULT expected;
    const char* stillCopied;  // a recorder written to after the failure
  };
  const Case cases[] = {
      {"szrf", "CreateRecording", E_ACCESSDENIED, E_ACCESSDENIED, nullptr},
      {"szrf", "WriteChannelData@Engine 1 kHz", E_FAIL, E_FAIL, "Climate 100 Hz"},
      {"szrf", "AddItem@Engine 1 kHz", E_OUTOFMEMORY, E_OUTOFMEMORY, "Climate 100 Hz"},
      // Success without a recorder object.
      {"szrf", "CreateRecorder@Engine 1 kHz", S_FALSE, E_POINTER, "Climate 100 Hz"},
      // Every call succeeds but the writer cannot finish the file when let go.
      {"szrf", "Complete", E_FAIL, E_FAIL, "Climate 100 Hz"},
      // The QRF loader cannot read the int16 channel "Short" of recorder
      // "Fast": the source's own failure.
      {"qrf full", "", S_OK, RecordingError_SampleTypeNotReadable, "Slow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " " + c.fault);
    ComPtr<IRecording> source = std::string(c.fixture) == "szrf"
                                    ? WithoutSaver(Load(Write(TypicalRecording(), "source.szrf")))
                                    : LoadQrf(FullQrf());
    log_->ClearCallLog();
    if (*c.fault) {
      ASSERT_EQ(S_OK, log_->SetCallFault(Bstr(platform::ToUtf16(c.fault).c_str()), c.result));
    }
    EXPECT_EQ(c.expected, Save(source, dir_.File("copy.szrf"), Request{}));
    EXPECT_TRUE(TakeErrorInfo().present);
    EXPECT_TRUE(OnlySource());
    if (c.stillCopied) {
      const std::string recorder = c.stillCopied;
      EXPECT_EQ(1u, Logged("CreateRecorder(" + recorder + ")").size());
      EXPECT_FALSE(Logged("WriteChannelData(").empty());
    }
  }
}

// An event channel before analog channels does not count: the writer's
// channel numbers (AddScaling and WriteChannelData alike) are the analog
// channels' own, so "Alias of Pressure", the 8th channel and the 5th analog
// one, lands in its own place (its values are checked by the reload above).
TEST_F(RecordingCopier, EventChannelsKeepNoPlace) {
  ComPtr<IRecording> source = WithoutSaver(Load(Write(FullRecording(), "source.szrf")));
  ASSERT_EQ(S_OK, Save(source, dir_.File("copy.szrf"), Request{}));
  std::vector<std::string> made = Logged("GetChannelByName("), written = Logged("WriteChannelData(");
  made.resize(5);
  EXPECT_EQ(std::vector<std::string>({"GetChannelByName(Pressure, 0)", "GetChannelByName(Gear, 0)",
                                      "GetChannelByName(Counter, 0)", "GetChannelByName(Power, 0)",
                                      "GetChannelByName(Alias of Pressure, 0)"}),
            made);
  EXPECT_EQ(1u, Logged("AddScaling(5, 1, -0.5,").size());
  written.resize(2);
  EXPECT_EQ(std::vector<std::string>({"WriteChannelData(1, 100)", "WriteChannelData(5, 100)"}), written);
}

// One recorder of three channels with 2,500,000 samples each, channel 2's
// scaling changing at 1000 s: 3072 units per pass for the recorder, blocks
// of at most 1,048,576 samples at 8 units each, and channel 2 copied whole
// (both parts of its answer, each with its scaling).
TEST_F(RecordingCopier, LongItemsInBlocksAcrossScalingChanges) {
  constexpr int64_t kSamples = 2500000;
  SzrfRecording fixture = WideRecording(3, kSamples);
  SzrfRecorder& recorder = fixture.mainframes[0].recorders[0];
  SzrfVNorm later = recorder.vnorms[1];
  later.time = 1000.0;
  later.yStep = later.yStepIntern = later.yStepUser = 0.5;
  recorder.vnorms.push_back(later);
  ComPtr<IRecording> source = Load(Write(fixture, "source.szrf"));
  RecordingCallback callback;
  ASSERT_EQ(S_OK, Save(WithoutSaver(source), dir_.File("copy.szrf"), Request{}, &callback));
  std::vector<LONGLONG> units[3];
  for (const auto& call : callback.calls) units[call.kind].push_back(call.count);
  EXPECT_EQ(3072, units[SaveStatusValue_ToProcess].front());
  EXPECT_EQ(3072, units[SaveStatusValue_Processed].front());
  EXPECT_EQ(std::vector<LONGLONG>({3072, 8 * 1048576, 8 * 1048576, 8 * 402848, 8 * 1000000, 8 * 1048576,
                                   8 * 451424, 8 * 1048576, 8 * 1048576, 8 * 402848}),
            units[SaveStatusValue_Processed]);
  EXPECT_EQ(std::vector<std::string>({"AddScaling(1, 1, 0,", "AddScaling(2, 1, 0,", "AddScaling(2, 1, 1000,",
                                      "AddScaling(3, 1, 0,"}),
            [&] {
              std::vector<std::string> heads;
              for (const std::string& line : Logged("AddScaling("))
                heads.push_back(line.substr(0, line.find(',', line.find(',', line.find(',') + 1) + 1) + 1));
              return heads;
            }());
  ComPtr<IRecording> copy = Load(dir_.File("copy.szrf"));
  auto from = AnalogChannels(source), to = AnalogChannels(copy);
  const std::string second = from.begin()->first.substr(0, from.begin()->first.rfind('/') + 1) + "Channel 2";
  ASSERT_TRUE(to.count(second));
  EXPECT_EQ(ValuesOf(from[second], DataSourceSelect_Continuous, -1e9, 1e9),
            ValuesOf(to[second], DataSourceSelect_Continuous, -1e9, 1e9));
}

// Waveform answering S_OK with no data, or fewer values than asked: what
// came is written, that channel's copy of the item ends, and no block is
// asked twice.
TEST_F(RecordingCopier, ShortWaveformAnswersEndTheChannel) {
  constexpr LONG kSamples = 3000;
  ComPtr<IRecording> source = Load(Write(WideRecording(2, kSamples), "source.szrf"));
  for (LONG limit : {0, 1000}) {
    SCOPED_TRACE(limit);
    auto answers = std::make_shared<ShortAnswers>();
    answers->limit = limit;
    log_->ClearCallLog();
    const std::string target = dir_.File("copy" + std::to_string(limit) + ".szrf");
    const auto shortModel = [&](IDataGroups* groups) { return ShortGroups::Over(groups, answers); };
    ASSERT_EQ(S_OK, Save(WithoutSaver(source, shortModel), target, Request{}));
    EXPECT_EQ(std::vector<std::string>({"Channel 1 1 3000", "Channel 2 1 3000"}), answers->asked);
    std::vector<std::string> written;
    if (limit > 0) written = {"WriteChannelData(1, 1000)", "WriteChannelData(2, 1000)"};
    EXPECT_EQ(written, Logged("WriteChannelData("));
    ComPtr<IRecording> copy = Load(target);
    auto from = AnalogChannels(source), to = AnalogChannels(copy);
    for (auto& [name, channel] : from) {
      std::vector<double> expected = ValuesOf(channel, DataSourceSelect_Continuous, -1e9, 1e9);
      expected.resize(limit);
      const std::vector<double> got =
          to.count(name) ? ValuesOf(to[name], DataSourceSelect_Continuous, -1e9, 1e9) : std::vector<double>{};
      EXPECT_EQ(expected, got) << name;
    }
  }
}

// A target equal to the source's file, or no name: refused, source intact.
TEST_F(RecordingCopier, RefusedTargets) {
  ComPtr<IRecording> source = LoadQrf(TypicalQrf());
  const auto before = StateOf(dir_.File("source.qrf"));
  EXPECT_EQ(E_INVALIDARG, Save(source, dir_.File("source.qrf"), Request{}));
  EXPECT_TRUE(TakeErrorInfo().present);
  EXPECT_EQ(E_INVALIDARG, Save(source, "", Request{}));
  EXPECT_TRUE(TakeErrorInfo().present);
  EXPECT_TRUE(before == StateOf(dir_.File("source.qrf")));
  EXPECT_TRUE(Logged("CreateRecording(").empty());
}

// Abort during the first recorder: nothing more is copied, no file.
TEST_F(RecordingCopier, AbortStopsTheWholeCopy) {
  ComPtr<IRecording> full = LoadQrf(FullQrf());
  RecordingCallback callback;  // outlives the save, which holds it
  ComPtr<ISaveRecording> save = NewSave(dir_.File("copy.szrf"), Request{});
  // The second processed increment: the first block of recorder 1's data.
  int processed = 0;
  callback.onIncrement = [&] {
    if (callback.calls.back().kind == SaveStatusValue_Processed && ++processed == 2) save->Abort();
  };
  EXPECT_EQ(S_OK, save->Save(full, &callback));
  EXPECT_TRUE(OnlySource());
  EXPECT_EQ(1u, Logged("AddItem(").size());  // recorder 2 copies nothing
}

using RecordingCopierThreads = RecordingCopier;

// Progress and abort from another thread while a copy runs: the abort,
// sent once the writing pass has begun, stops it and leaves no file.
TEST_F(RecordingCopierThreads, ProgressAndAbortFromAnotherThread) {
  ComPtr<IRecording> source = LoadQrf(TypicalQrf(200000));
  RecordingCallback callback;  // outlives the save, which holds it
  ComPtr<ISaveRecording> save = NewSave(dir_.File("copy.szrf"), Request{});
  std::atomic<bool> writing{false}, done{false};
  callback.onIncrement = [&] {
    if (callback.calls.back().kind == SaveStatusValue_Processed) writing = true;
  };
  std::thread watcher([&] {
    while (!done.load()) {
      SaveStatus status{};
      LONG elapsed = 0, remaining = 0;
      save->GetProgress(&status, nullptr, nullptr, &elapsed, &remaining);
      if (writing.load()) save->Abort();
      std::this_thread::yield();
    }
  });
  EXPECT_EQ(S_OK, save->Save(source, &callback));
  done = true;
  watcher.join();
  EXPECT_TRUE(writing.load());
  EXPECT_EQ(1u, Logged("CreateRecording(").size());
  EXPECT_TRUE(OnlySource());
}

}  // namespace
