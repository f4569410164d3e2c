// The writer stand-in filled through its interfaces the way a saver of
// legacy recordings fills it: raw 16-bit samples, scalings valid and
// invalid, event channels with their bit table, a mainframe's own UTC start,
// several recorders on one mainframe. The call log shows each call; the SZRF
// Loader reloads the file with what the calls meant. Malformed arguments
// are refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RecordingWriter.h"
#include "RecordingWriterControl.h"
#include "platform/atl.h"
#include "platform/com.h"
#include "platform/utf.h"
#include "testing/qrf_fixture.h"
#include "testing/writer_stand_in.h"

namespace {

using ATL::Bstr;
using ATL::ComPtr;
using ATL::Variant;
using namespace sorv::testing;

// A rank-1 array VARIANT of vt (lower bound 0) holding values.
template <class T>
Variant Vector(VARTYPE vt, const std::vector<T>& values) {
  Variant v;
  SAFEARRAY* array = SafeArrayCreateVector(vt, 0, static_cast<ULONG>(values.size()));
  for (size_t i = 0; i < values.size(); ++i) static_cast<T*>(array->pvData)[i] = values[i];
  v.vt = static_cast<VARTYPE>(VT_ARRAY | vt);
  v.parray = array;
  return v;
}

Variant Texts(const std::vector<std::u16string>& texts) {
  std::vector<BSTR> values;
  for (const auto& t : texts) values.push_back(SysAllocString(t.c_str()));
  return Vector<BSTR>(VT_BSTR, values);  // the array owns the strings
}

// The eight columns of a bit table and its two reserved words.
struct BitTable {
  std::vector<std::u16string> names;
  std::vector<LONG> primary, secondary, used, bits;
  HRESULT Set(IRWChannelBase* channel) const {
    ComPtr<IRWChannel> events;
    HRESULT hr = channel->QueryInterface(IID_IRWChannel, reinterpret_cast<void**>(&events));
    if (FAILED(hr)) return hr;
    std::vector<std::u16string> low(names.size(), u"0"), high(names.size(), u"1");
    return events->SetEventBits(Texts(names), Texts(names), Texts(low), Texts(high), Vector(VT_I4, primary),
                                Vector(VT_I4, secondary), Vector(VT_I4, used), Vector(VT_I4, bits), 0, 0);
  }
};

class WriterCalls : public WriterCallLogTest {
 protected:
  void SetUp() override {
    WriterCallLogTest::SetUp();
    ASSERT_EQ(S_OK, control_.QueryInterface(&writer_));
  }
  void TearDown() override {
    writer_ = nullptr;
    WriterCallLogTest::TearDown();
  }

  // A recorder of group "Group1" on the mainframe of that name, as a saver
  // of legacy recordings makes it.
  ComPtr<IRWRecorder> NewRecorder(IRWRecording* recording, const char16_t* name) {
    ComPtr<IRWGroup> group;
    EXPECT_EQ(S_OK, recording->CreateGroup(Bstr(u"Group1"), &group));
    ComPtr<IRWMainframe> mainframe;
    EXPECT_EQ(S_OK, recording->CreateMainframe(Bstr(u"Group1"), &mainframe));
    ComPtr<IRWRecorder> recorder;
    if (!mainframe) return recorder;
    mainframe->SetMainframeNames(Bstr(u"LegacyRecording"), Bstr(u"Group1"), Bstr(u"Group1"));
    mainframe->SetMainframeUTCTime(2024, 101, 7.25);
    EXPECT_EQ(S_OK, mainframe->CreateRecorder(Bstr(name), &recorder));
    if (recorder) recorder->SetRecorderNames(Bstr(name), Bstr(name));
    return recorder;
  }

  // A new item of a recorder's segments (or sweeps) in int16 samples.
  static ComPtr<IRWData> NewItem(IRWRecorder* recorder, bool sweep, double start, double interval, LONGLONG count,
                                 double trigger = 0, LONG source = 0) {
    ComPtr<IUnknown> items;
    LONG n = 0;
    EXPECT_EQ(S_OK, sweep ? recorder->GetSweepItems(&items) : recorder->GetSegmentItems(&items));
    sweep ? recorder->GetSweepCount(&n) : recorder->GetSegmentCount(&n);
    ComPtr<IRWData> data;
    if (items) {
      EXPECT_EQ(S_OK, items.QueryInterface(&data));
    }
    if (!data) return data;
    EXPECT_EQ(S_OK, data->AddItem(start, interval, count, n, trigger, trigger, trigger, n + 1, source, 0));
    EXPECT_EQ(S_OK, data->SetSampleFormat(0x20001));
    return data;
  }

  ComPtr<IRWFileWriter> writer_;
};

std::vector<int16_t> Ramp(size_t count, int first, int step) {
  std::vector<int16_t> values;
  for (size_t i = 0; i < count; ++i) values.push_back(static_cast<int16_t>(first + step * static_cast<int>(i)));
  return values;
}

// The raw words of a channel's first data segment of a kind over [t0, t1].
std::vector<double> RawOf(IDataChannel* channel, DataSourceSelect kind, double t0, double t1, double* y0 = nullptr,
                          double* yStep = nullptr) {
  ComPtr<IDataSrc> source;
  Variant data;
  ComPtr<IDataSegments> segments;
  ComPtr<IDataSegment> segment;
  LONG samples = 0;
  if (FAILED(channel->get_DataSource(kind, &source)) || !source || FAILED(source->Data(t0, t1, &data)) ||
      data.vt != VT_DISPATCH || !data.pdispVal ||
      FAILED(data.pdispVal->QueryInterface(IID_IDataSegments, reinterpret_cast<void**>(&segments))) ||
      FAILED(segments->get_Item(1, &segment)) || !segment || FAILED(segment->get_NumberOfSamples(&samples)))
    return {};
  double a = 0, b = 0, c = 0, d = 0, e = 0, f = 0;
  segment->YFullRange(&a, &b, &c, &d, &e, &f);
  if (y0) *y0 = a;
  if (yStep) *yStep = b;
  Variant block;
  if (FAILED(segment->Waveform(DataSourceResultType_Int16, 1, samples, 1, &block))) return {};
  return ArrayValues(block);
}

ComPtr<IDataChannel> Named(IDataRecorder* recorder, const std::u16string& name) {
  for (auto& channel : ChannelsOf(recorder))
    if (NameOf(channel) == name) return channel;
  return {};
}

TEST_F(WriterCalls, LegacySaveCallsReachTheFile) {
  const std::string path = dir_.File("wrapped.szrf");
  const std::vector<int16_t> temp = Ramp(1000, -500, 1);
  // Event words: bit 1 on odd samples, bit 3 from sample 500 on.
  std::vector<int16_t> words;
  for (int i = 0; i < 1000; ++i) words.push_back(static_cast<int16_t>((i % 2) | (i >= 500 ? 4 : 0)));
  const std::vector<int16_t> force = Ramp(40, 30000, 50);
  {
    ComPtr<IRWRecording> recording;
    ASSERT_EQ(S_OK, writer_->CreateRecording(Bstr(platform::ToUtf16(path)), 3, &recording));
    ASSERT_EQ(S_OK, recording->SetUTCTime(2024, 100, 3600.5));
    ComPtr<IRWRecorder> first = NewRecorder(recording, u"Recorder1");
    ComPtr<IRWRecorder> second = NewRecorder(recording, u"Recorder2");
    ASSERT_TRUE(first && second);
    LONG mainframes = 0;
    recording->GetMainframeCount(&mainframes);
    EXPECT_EQ(1, mainframes) << "one mainframe per group name";

    ComPtr<IRWChannelBase> analog;
    ASSERT_EQ(S_OK, first->GetChannelByName(Bstr(u"Temp"), 0, &analog));
    analog->SetChannelInfo(Bstr(u"Temp"), Bstr(u"degC"), Bstr(u"Temp"));
    analog->SetColors(65280, 255);
    LONG number = 0;
    ASSERT_EQ(S_OK, first->GetChannelCount(&number));
    EXPECT_EQ(1, number);
    // Valid from the start, invalid (no data) from 0.5 s on.
    for (auto [valid, from] : {std::pair{-1L, -1e20}, std::pair{0L, 0.5}}) {
      ComPtr<IUnknown> scaling;
      EXPECT_EQ(S_OK, analog->AddScaling(number, valid, from, 1.0, 0.5, 0, 1, 0, 1, 10, -10, &scaling));
    }
    ComPtr<IRWChannelBase> event;
    ASSERT_EQ(S_OK, first->GetChannelByName(Bstr(u"IRecordingCh02"), 1, &event));
    ASSERT_EQ(S_OK, (BitTable{{u"Door", u"Lamp"}, {255, 65280}, {255, 65280}, {1, 1}, {1, 3}}.Set(event)));

    ComPtr<IRWData> segment = NewItem(first, false, 0.0, 0.001, 1000);
    ASSERT_TRUE(segment);
    LONG written = 0;
    EXPECT_EQ(S_OK, segment->WriteChannelData(1, Vector(VT_I2, temp), &written));
    EXPECT_EQ(S_OK, segment->WriteChannelData(2, Vector(VT_I2, words), &written));

    ComPtr<IRWChannelBase> loads;
    ASSERT_EQ(S_OK, second->GetChannelByName(Bstr(u"Force"), 0, &loads));
    ComPtr<IUnknown> scaling;
    loads->AddScaling(1, -1, -1e20, 0, 2, 0, 1, 0, 1, 10, -10, &scaling);
    ComPtr<IRWData> sweep = NewItem(second, true, 1.0, 0.01, 40, 1.2, 4);
    ASSERT_TRUE(sweep);
    EXPECT_EQ(S_OK, sweep->WriteChannelData(1, Vector(VT_I2, force), &written));
  }

  EXPECT_EQ(2u, Logged("SetMainframeUTCTime(2024, 101, 7.25)").size());
  EXPECT_EQ(1u, Logged("GetChannelCount(1)").size());
  EXPECT_EQ(1u, Logged("AddScaling(1, -1, -1e+20, 1, 0.5,").size());
  EXPECT_EQ(1u, Logged("AddScaling(1, 0, 0.5, 1, 0.5,").size());
  EXPECT_EQ(std::vector<std::string>{"SetEventBits([Door; Lamp], [Door; Lamp], [0; 0], [1; 1], [255; 65280], "
                                     "[255; 65280], [1; 1], [1; 3], 0, 0)"},
            Logged("SetEventBits("));
  EXPECT_EQ(2u, Logged("SetSampleFormat(0x20001)").size());
  EXPECT_EQ((std::vector<std::string>{"WriteChannelData(1, 1000)", "WriteChannelData(2, 1000)",
                                      "WriteChannelData(1, 40)"}),
            Logged("WriteChannelData("));

  ComPtr<IRecording> recording = Load(path);
  ASSERT_TRUE(recording);
  const UtcSeen utc = UtcOf(recording);
  EXPECT_EQ(2024, utc.year);
  EXPECT_EQ(100, utc.day);
  EXPECT_EQ(3600.5, utc.seconds);
  const auto recorders = RecordersOf(recording);
  ASSERT_EQ(2u, recorders.size());
  for (auto& r : recorders) EXPECT_EQ(u"Group1", GroupNameOf(r));

  // Raw words as written, scaled by the valid entry; none past 0.5 s.
  ComPtr<IDataChannel> tempChannel = Named(recorders[0], u"Temp");
  ASSERT_TRUE(tempChannel);
  double y0 = 0, yStep = 0;
  const std::vector<double> raw = RawOf(tempChannel, DataSourceSelect_Continuous, -1e9, 1e9, &y0, &yStep);
  EXPECT_EQ(1.0, y0);
  EXPECT_EQ(0.5, yStep);
  ASSERT_EQ(500u, raw.size()) << "the invalid scaling has no data";
  for (size_t i = 0; i < raw.size(); ++i) ASSERT_EQ(temp[i], raw[i]) << i;
  // The mainframe's own UTC start places its recorders after the recording's.
  const double offset = 86400 + 7.25 - 3600.5;
  const auto items = SweepsOf(tempChannel, DataSourceSelect_Continuous);
  ASSERT_EQ(1u, items.size());
  EXPECT_DOUBLE_EQ(offset, items[0].start);

  // Event bits 1 and 3 of the words.
  for (auto [name, mask] : {std::pair{u"Door", 1}, std::pair{u"Lamp", 4}}) {
    ComPtr<IDataChannel> bit = Named(recorders[0], name);
    ASSERT_TRUE(bit) << platform::ToUtf8(name);
    const std::vector<double> samples = SamplesOf(bit, DataSourceSelect_Continuous, -1e9, 1e9);
    ASSERT_EQ(words.size(), samples.size());
    for (size_t i = 0; i < samples.size(); ++i) ASSERT_EQ((words[i] & mask) ? 1.0 : 0.0, samples[i]) << i;
  }

  ComPtr<IDataChannel> forceChannel = Named(recorders[1], u"Force");
  ASSERT_TRUE(forceChannel);
  const auto sweeps = SweepsOf(forceChannel, DataSourceSelect_Sweeps);
  ASSERT_EQ(1u, sweeps.size());
  EXPECT_DOUBLE_EQ(offset + 1.2, sweeps[0].triggerTime);
  const std::vector<double> forceRaw = RawOf(forceChannel, DataSourceSelect_Sweeps, -1e9, 1e9);
  ASSERT_EQ(force.size(), forceRaw.size());
  for (size_t i = 0; i < force.size(); ++i) EXPECT_EQ(force[i], forceRaw[i]);
}

TEST_F(WriterCalls, MalformedArgumentsAreRefused) {
  ComPtr<IRWRecording> recording;
  ASSERT_EQ(S_OK, writer_->CreateRecording(Bstr(platform::ToUtf16(dir_.File("bad.szrf"))), 3, &recording));
  ComPtr<IRWRecorder> recorder = NewRecorder(recording, u"Recorder1");
  ASSERT_TRUE(recorder);
  ComPtr<IRWChannelBase> analog, event;
  ASSERT_EQ(S_OK, recorder->GetChannelByName(Bstr(u"Temp"), 0, &analog));
  ASSERT_EQ(S_OK, recorder->GetChannelByName(Bstr(u"IRecordingCh02"), 1, &event));
  ComPtr<IRWData> item = NewItem(recorder, false, 0, 0.001, 4);
  ASSERT_TRUE(item);

  // Blocks: what the VARIANT claims must be what its array holds.
  Variant shorts = Vector<int16_t>(VT_I2, {1, 2, 3, 4});
  Variant claimsDoubles;
  claimsDoubles.vt = VT_ARRAY | VT_R8;
  claimsDoubles.parray = shorts.parray;
  Variant byReference;
  byReference.vt = VT_ARRAY | VT_I2 | VT_BYREF;
  byReference.pparray = &shorts.parray;
  SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
  Variant tooLarge = Vector<double>(VT_R8, {1, 40000});
  Variant square;
  square.vt = VT_ARRAY | VT_I2;
  square.parray = SafeArrayCreate(VT_I2, 2, bounds);
  const struct {
    const char* what;
    const VARIANT* block;
    HRESULT expected;
  } blocks[] = {
      {"element type other than claimed", &claimsDoubles, E_INVALIDARG},
      {"array by reference", &byReference, E_INVALIDARG},
      {"two dimensions", &square, E_INVALIDARG},
      {"value past int16", &tooLarge, DISP_E_OVERFLOW},
  };
  for (const auto& row : blocks) {
    LONG written = -1;
    EXPECT_EQ(row.expected, item->WriteChannelData(1, *row.block, &written)) << row.what;
    EXPECT_EQ(0, written) << row.what;
  }
  claimsDoubles.vt = VT_EMPTY;  // shares shorts' array
  byReference.vt = VT_EMPTY;

  const struct {
    const char* what;
    BitTable table;
    bool analogChannel;
    HRESULT expected;
  } tables[] = {
      {"columns of two lengths", {{u"A", u"B"}, {1, 2}, {1}, {1, 1}, {1, 2}}, false, E_INVALIDARG},
      {"bit number 0", {{u"A"}, {1}, {1}, {1}, {0}}, false, E_INVALIDARG},
      {"bit number 65", {{u"A"}, {1}, {1}, {1}, {65}}, false, E_INVALIDARG},
      {"an analog channel", {{u"A"}, {1}, {1}, {1}, {1}}, true, E_UNEXPECTED},
      {"bit 64", {{u"A"}, {1}, {1}, {1}, {64}}, false, S_OK},
  };
  for (const auto& row : tables)
    EXPECT_EQ(row.expected, row.table.Set(row.analogChannel ? analog : event)) << row.what;
  ComPtr<IRWChannel> events;
  ASSERT_EQ(S_OK, event.QueryInterface(&events));
  Variant ints = Vector<LONG>(VT_I4, {1});
  EXPECT_EQ(E_INVALIDARG, events->SetEventBits(ints, ints, ints, ints, ints, ints, ints, ints, 0, 0))
      << "names that are no texts";
}

}  // namespace
