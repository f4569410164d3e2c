// The recorder catalogue of SZRF recordings: "ChannelInfo.xml" and its
// channel kinds, the segment and sweep indexes, the scaling records and the
// old interleaved sweep layout.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>

#include "ErrorCodes.h"
#include "model/recording_model.h"
#include "platform/atl.h"
#include "platform/oleauto.h"
#include "platform/utf.h"
#include "szrfloader/szrf_recorder.h"
#include "szrfloader/szrf_recording.h"
#include "testing/error_info.h"
#include "testing/scoped_environment.h"
#include "testing/szrf_fixture.h"

namespace {

using namespace sorv::testing;
using ATL::Bstr;
using ATL::ComPtr;
using ATL::Variant;

SzrfChannel Channel(int type, const std::u16string& name, std::u16string extra = u"") {
  SzrfChannel channel;
  channel.type = type;
  channel.name = name;
  channel.physicalName = name;
  channel.units = std::u16string(u"V");  // a temporary: GCC 12 warns falsely on assigning the literal
  channel.extraXml = std::move(extra);
  return channel;
}

// The minimal recording with these channels, scaled by the channel number.
SzrfRecording WithChannels(std::vector<SzrfChannel> channels) {
  SzrfRecording recording = MinimalRecording();
  SzrfRecorder& recorder = recording.mainframes[0].recorders[0];
  recorder.channels = std::move(channels);
  recorder.vnorms.clear();
  for (int c = 1; c <= static_cast<int>(recorder.channels.size()) + 2; ++c) {
    SzrfVNorm vnorm;
    vnorm.channel = c;
    vnorm.yStep = c;
    recorder.vnorms.push_back(vnorm);
  }
  return recording;
}

std::vector<std::u16string> Names(IDataRecorder* recorder) {
  std::vector<std::u16string> names;
  for (const auto& channel : ChannelsOf(recorder)) names.push_back(NameOf(channel));
  return names;
}

Variant SourceProperty(IDataChannel* channel, const OLECHAR* name) {
  ComPtr<IDataSrc> source;
  ComPtr<IProperties> properties;
  ComPtr<IProperty> property;
  Variant value;
  if (SUCCEEDED(channel->get_DataSource(DataSourceSelect_Continuous, &source)) && source &&
      SUCCEEDED(source->get_Properties(&properties)) && properties &&
      SUCCEEDED(properties->get_Item(Variant(name), &property)) && property)
    property->get_Value(&value);
  return value;
}

using SzrfCatalogue = SzrfLoaderTest;

// Every ChannelType makes its kind; 7 makes none but uses up its number,
// so the scaling record of number 9 finds the channel after it. A
// harmonic analysis shows its items only (none without a "Storage").
TEST_F(SzrfCatalogue, ChannelTypesAndNumbers) {
  SzrfChannel noType = Channel(-1, u"NoType");
  SzrfRecording recording = WithChannels({
      Channel(0, u"Analog"),                                                                  // 1
      Channel(1, u"Events", u"<EventBit><Name>Bit</Name><StartBit>3</StartBit><Storage>1</Storage></EventBit>"),  // 2
      Channel(2, u"Packed",
              u"<LogicalChannel><Name>Field</Name><BitCount>4</BitCount><Storage>1</Storage></LogicalChannel>"),  // 3
      Channel(3, u"Timer"),                                                                   // 4
      Channel(4, u"TimerUni"),                                                                // 5
      Channel(5, u"Calculated"),                                                              // 6
      Channel(5, u"Harmonic", u"<Calculation><AsyncDataType>28311568</AsyncDataType></Calculation>"),  // 7
      Channel(5, u"Unknown async", u"<Calculation><AsyncDataType>5</AsyncDataType></Calculation>"),  // 8
      Channel(6, u"Alias", u"<Alias><ChannelIndex>1</ChannelIndex></Alias>"),                 // 9
      Channel(7, u"Seven"),                                                                   // 10
      noType,                                                                                 // 11
  });
  ComPtr<IRecording> loaded = Load(Write(recording));
  const auto recorders = RecordersOf(loaded);
  ASSERT_EQ(1u, recorders.size());
  EXPECT_EQ((std::vector<std::u16string>{u"Analog", u"Bit", u"Field", u"Timer", u"TimerUni", u"Calculated",
                                         u"Alias", u"NoType"}),
            Names(recorders[0]));
  // Channel 11 (after 10, which made nothing) is analog and scaled by 11.
  const auto channels = ChannelsOf(recorders[0]);
  const std::vector<double> samples = SamplesOf(channels.back(), DataSourceSelect_Continuous, 0, 0.001);
  ASSERT_EQ(2u, samples.size());
  EXPECT_DOUBLE_EQ(11.0, samples[1]);
}

// A physical name of 40 characters names the streams by its first 31.
TEST_F(SzrfCatalogue, LongPhysicalNamesAreCut) {
  SzrfRecording recording = WithChannels({Channel(0, u"Long")});
  SzrfChannel& channel = recording.mainframes[0].recorders[0].channels[0];
  channel.physicalName = std::u16string(40, u'p');
  channel.writeData = false;
  SzrfTree tree = BuildSzrfTree(recording);
  tree.SetStream("Mainframe1/Recorder1/Continuous Data/Segment 1/" + std::string(31, 'p'),
                 std::vector<uint8_t>(20, 1), kTagSCWD, WordBlock(1, 0x20001));
  const auto recorders = RecordersOf(Load(Write(tree)));
  ASSERT_EQ(1u, ChannelsOf(recorders[0]).size());
  EXPECT_EQ(10u, SamplesOf(ChannelsOf(recorders[0])[0], DataSourceSelect_Continuous, -1, 1).size());
}

// Colours (the secondary repeats the primary when missing), typed
// properties, and the delay as the sources' time shift.
TEST_F(SzrfCatalogue, ColoursPropertiesAndDelay) {
  SzrfRecording recording = WithChannels({
      Channel(0, u"Coloured",
              u"<PrimaryColor>255</PrimaryColor><Delay>0.5</Delay>"
              u"<Property><Key>I4</Key><Type>3</Type><Value>7</Value></Property>"
              u"<Property><Key>I8</Key><Type>20</Type><Value>8</Value></Property>"
              u"<Property><Key>R8</Key><Type>5</Type><Value>1.5</Value></Property>"
              u"<Property><Key>Date</Key><Type>7</Type><Value>2.5</Value></Property>"
              u"<Property><Key>Text</Key><Type>8</Type><Value>abc</Value></Property>"
              u"<Property><Key>Bool</Key><Type>11</Type><Value>1</Value></Property>"),
      Channel(0, u"Plain"),
  });
  const auto channels = ChannelsOf(RecordersOf(Load(Write(recording)))[0]);
  ASSERT_EQ(2u, channels.size());
  EXPECT_EQ(255, SourceProperty(channels[0], u"PrimaryColor").lVal);
  EXPECT_EQ(255, SourceProperty(channels[0], u"SecondaryColor").lVal);
  EXPECT_EQ(0, SourceProperty(channels[1], u"PrimaryColor").lVal);
  EXPECT_EQ(0, SourceProperty(channels[1], u"SecondaryColor").lVal);
  const struct {
    const OLECHAR* key;
    VARTYPE vt;
  } properties[] = {{u"I4", VT_I4}, {u"I8", VT_I4}, {u"R8", VT_R8}, {u"Date", VT_R8}, {u"Text", VT_BSTR},
                    {u"Bool", VT_EMPTY}};
  for (const auto& p : properties) EXPECT_EQ(p.vt, SourceProperty(channels[0], p.key).vt) << platform::ToUtf8(p.key);
  // The segment from 0 s lies at -0.5 s in the delayed channel's source.
  EXPECT_EQ(10u, SamplesOf(channels[0], DataSourceSelect_Continuous, -0.5, -0.491).size());
}

// A property is read wherever it lies below its channel, not only as a
// child; a channel without one has none.
TEST_F(SzrfCatalogue, PropertiesBelowTheChannelAtAnyDepth) {
  SzrfRecording recording = WithChannels({
      Channel(0, u"Nested",
              u"<Extra><More><Property><Key>Deep</Key><Type>3</Type><Value>9</Value></Property></More></Extra>"),
      Channel(0, u"Plain"),
  });
  const auto channels = ChannelsOf(RecordersOf(Load(Write(recording)))[0]);
  ASSERT_EQ(2u, channels.size());
  const Variant deep = SourceProperty(channels[0], u"Deep");
  ASSERT_EQ(VT_I4, deep.vt);
  EXPECT_EQ(9, deep.lVal);
  EXPECT_EQ(VT_EMPTY, SourceProperty(channels[1], u"Deep").vt);
}

// The catalogue's source properties reach the Sweeps and Continuous
// sources, whichever lists hold items, beside the recorder's ones; a source
// whose list is empty is not there.
TEST_F(SzrfCatalogue, SourcePropertiesPerList) {
  const struct {
    const char* lists;
    bool segments, sweeps;
  } cases[] = {{"both", true, true}, {"segments", true, false}, {"sweeps", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lists);
    SzrfRecording recording = TypicalRecording();
    SzrfRecorder& fast = recording.mainframes[0].recorders[0];
    fast.channels[0].extraXml = u"<PrimaryColor>255</PrimaryColor>"
                                u"<Property><Key>Text</Key><Type>8</Type><Value>abc</Value></Property>";
    if (!c.segments) fast.segments.clear();
    if (!c.sweeps) fast.sweeps.clear();
    const auto channels = ChannelsOf(RecordersOf(Load(Write(recording, std::string(c.lists) + ".szrf")))[0]);
    ASSERT_FALSE(channels.empty());
    auto property = [&](DataSourceSelect type, const OLECHAR* name) {
      ComPtr<IDataSrc> source;
      ComPtr<IProperties> properties;
      ComPtr<IProperty> item;
      Variant value;
      if (SUCCEEDED(channels[0]->get_DataSource(type, &source)) && source &&
          SUCCEEDED(source->get_Properties(&properties)) && properties &&
          SUCCEEDED(properties->get_Item(Variant(name), &item)) && item)
        item->get_Value(&value);
      return value;
    };
    for (auto [type, present] : {std::pair{DataSourceSelect_Continuous, c.segments},
                                 std::pair{DataSourceSelect_Sweeps, c.sweeps}}) {
      SCOPED_TRACE(type);
      ComPtr<IDataSrc> source;
      channels[0]->get_DataSource(type, &source);
      ASSERT_EQ(present, source != nullptr);
      if (!present) continue;
      EXPECT_EQ(255, property(type, u"PrimaryColor").lVal);
      EXPECT_EQ(255, property(type, u"SecondaryColor").lVal);
      EXPECT_EQ(u"abc", Bstr(property(type, u"Text").bstrVal).View());
      EXPECT_EQ(VT_BSTR, property(type, u"TimeMarksDS").vt);
      EXPECT_EQ(VT_BSTR, property(type, u"RecordingFile").vt);
    }
    // The Mixed source shows the properties of a source it combines.
    EXPECT_EQ(255, property(DataSourceSelect_Mixed, u"PrimaryColor").lVal);
  }
}

// Index records: the property word's size (56 completes the trigger part),
// sweep settings only for a positive duration, records without samples
// skipped, and intervals that are no positive number refused with error
// info (mended: they were kept and divided by).
TEST_F(SzrfCatalogue, IndexRecords) {
  auto sweeps = [&](auto change, const char* name) {
    SzrfRecording recording = TypicalRecording();
    SzrfRecorder& fast = recording.mainframes[0].recorders[0];
    change(fast);
    ComPtr<IRecording> loaded = Load(Write(recording, std::string(name) + ".szrf"));
    TakeErrorInfo();
    const auto recorders = RecordersOf(loaded);
    return std::make_pair(recorders.empty() ? nullptr : recorders[0], TakeErrorInfo());
  };
  // 56-byte records.
  auto [old, oldInfo] = sweeps([](SzrfRecorder& r) { r.indexRecordSize = r.indexWord = 56; }, "56");
  const auto torque = ChannelsOf(old);
  ASSERT_EQ(2u, torque.size());
  EXPECT_EQ(2u, SweepsOf(torque[1], DataSourceSelect_Continuous).size());
  EXPECT_EQ(1u, TriggersOf(old).size());  // the completed match time is the trigger time
  // Sweep settings.
  for (double duration : {0.2, 0.0, kNaN}) {
    SCOPED_TRACE(duration);
    auto [recorder, info] = sweeps([&](SzrfRecorder& r) { r.sweepDuration = duration; }, "settings");
    ComPtr<IDataSrc> source;
    ComPtr<IDataSweeps> list;
    ChannelsOf(recorder)[0]->get_DataSource(DataSourceSelect_Sweeps, &source);
    ASSERT_EQ(S_OK, source->get_Sweeps(&list));
    double length = 0, position = 0;
    list->GetSweepSettings(&length, &position);
    if (duration > 0) {
      EXPECT_EQ(0.2, length);
      EXPECT_EQ(0.1, position);
    } else {
      EXPECT_NE(0.1, position);  // made from the sweeps instead
    }
  }
  // Refused and skipped records.
  const struct {
    const char* name;
    std::function<void(SzrfRecorder&)> change;
    size_t fragments;
    HRESULT error;
  } cases[] = {
      {"no samples", [](SzrfRecorder& r) { r.segments[0].count = 0; }, 1, S_OK},
      {"negative samples", [](SzrfRecorder& r) { r.segments[0].count = -5; }, 1, S_OK},
      {"zero interval", [](SzrfRecorder& r) { r.segments[0].interval = 0; }, 1, RecordingError_BadSampleLayout},
      {"negative interval", [](SzrfRecorder& r) { r.segments[0].interval = -0.001; }, 1, RecordingError_BadSampleLayout},
      {"NaN interval", [](SzrfRecorder& r) { r.segments[0].interval = kNaN; }, 1, RecordingError_BadSampleLayout},
      {"records of 60 bytes", [](SzrfRecorder& r) { r.indexRecordSize = r.indexWord = 60; }, 0,
       RecordingError_BadSampleLayout},
      {"word 8", [](SzrfRecorder& r) { r.indexWord = 8; }, 0, RecordingError_BadSampleLayout},
      {"word beyond the cap", [](SzrfRecorder& r) { r.indexWord = 1 << 20; }, 0, RecordingError_BadSampleLayout},
      {"80-byte records", [](SzrfRecorder& r) { r.indexRecordSize = r.indexWord = 80; }, 2, S_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [recorder, info] = sweeps(c.change, c.name);
    const auto channels = ChannelsOf(recorder);
    // Without any index the channels have no data and are dropped.
    EXPECT_EQ(c.fragments == 0, channels.empty());
    if (!channels.empty()) { EXPECT_EQ(c.fragments, SweepsOf(channels[0], DataSourceSelect_Continuous).size()); }
    if (c.error != S_OK) { EXPECT_EQ(static_cast<DWORD>(c.error), info.helpContext); }
  }
}

// A count beyond the stream's samples reads what the stream holds.
TEST_F(SzrfCatalogue, SampleStreamsShorterThanTheirIndex) {
  SzrfRecording recording = MinimalRecording();
  SzrfTree tree = BuildSzrfTree(recording);
  SzrfSegment segment{0, 0.001, 1000000000000LL, 1, {}};
  tree.SetStream("Mainframe1/Recorder1/Administration/ContinuousDataInfo", IndexRecordBytes(segment, 72), kTagSWPI,
                 PropertyBlock(0, kNaN, kNaN));
  const auto channel = ChannelsOf(RecordersOf(Load(Write(tree)))[0]).at(0);
  const std::vector<double> samples = SamplesOf(channel, DataSourceSelect_Continuous, 0, 0.05);
  ASSERT_EQ(10u, samples.size());
  EXPECT_EQ(4.5, samples.back());
}

// Scaling records of 80 and 84 bytes; invalid ones hold until
// IGNORE_INVALID_VNORMS drops them; event channels get none.
TEST_F(SzrfCatalogue, ScalingRecords) {
  for (int size : {80, 84}) {
    SCOPED_TRACE(size);
    SzrfRecording recording = MinimalRecording();
    recording.mainframes[0].recorders[0].vnormRecordSize = size;
    recording.mainframes[0].recorders[0].vnormWord = size;
    const auto channel = ChannelsOf(RecordersOf(Load(Write(recording, std::to_string(size) + ".szrf")))[0]).at(0);
    EXPECT_EQ(4.5, SamplesOf(channel, DataSourceSelect_Continuous, 0, 0.01).back());
  }
  SzrfRecording recording = MinimalRecording();
  SzrfVNorm invalid;
  invalid.channel = 1;
  invalid.valid = 0;
  invalid.time = 0.0045;
  recording.mainframes[0].recorders[0].vnorms.push_back(invalid);
  const std::string path = Write(recording, "invalid.szrf");
  for (const char* value : {"0", "1"}) {
    SCOPED_TRACE(value);
    ScopedEnvironment ignore("IGNORE_INVALID_VNORMS", value);
    const auto channel = ChannelsOf(RecordersOf(Load(path))[0]).at(0);
    // Kept, the invalid entry ends the data at 4.5 ms (the segment before it
    // reaches the next sample); dropped, it runs on.
    EXPECT_EQ(std::string(value) == "1" ? 10u : 6u, SamplesOf(channel, DataSourceSelect_Continuous, 0, 0.01).size());
  }
}

TEST_F(SzrfCatalogue, MissingCatalogueFailsChannelsWithErrorInfo) {
  SzrfTree tree = BuildSzrfTree(MinimalRecording());
  tree.Remove("Mainframe1/Recorder1/Administration/ChannelInfo.xml");
  const auto recorders = RecordersOf(Load(Write(tree)));
  ASSERT_EQ(1u, recorders.size());
  for (int round = 0; round < 2; ++round) {
    ComPtr<IDataChannels> channels;
    EXPECT_EQ(RecordingError_StreamMissing, recorders[0]->get_Channels(&channels));
    EXPECT_FALSE(channels);
    const TakenErrorInfo info = TakeErrorInfo();
    EXPECT_TRUE(info.present);
    EXPECT_NE(std::u16string::npos, info.description.find(u"ChannelInfo.xml"));
  }
  ComPtr<ISweeps> sweeps;
  EXPECT_EQ(S_OK, recorders[0]->get_Sweeps(&sweeps));
  EXPECT_FALSE(sweeps);
}

// The old layout keeps the channels whose probe finds samples; without the
// old stream of the first record it is not the old layout, and the channels
// find no data.
TEST_F(SzrfCatalogue, OldSweepLayoutByProbe) {
  const SzrfRecording full = FullRecording();
  EXPECT_EQ(2u, ChannelsOf(RecordersOf(Load(Write(full, "old.szrf")))[1]).size());
  SzrfTree tree = BuildSzrfTree(full);
  tree.Remove("Mainframe2/Old/Sweeps/Sweep 1 Data");
  EXPECT_EQ(0u, ChannelsOf(RecordersOf(Load(Write(tree, "new.szrf")))[1]).size());
}

// The old interleaved streams, read by the recorder in this process.
// Mended: a channel count of 0 or less, a channel above it, or a block
// length of 0 read wrong data or divided by zero: 0x81048006.
TEST_F(SzrfCatalogue, InterleavedSweepReads) {
  SzrfRecording recording = FullRecording();
  const std::string path = Write(recording);
  using sorv::szrf::SZRFRecorder;
  using sorv::szrf::SZRFRecordingObject;
  auto read = [&](SzrfTree tree, int64_t n, LONG channel, int64_t first, LONG count, std::vector<int16_t>* samples) {
    tree.Write(dir_.File("interleaved.szrf"));
    SZRFRecordingObject* object = nullptr;
    EXPECT_EQ(S_OK, SZRFRecordingObject::CreateInstance(&object));
    ComPtr<SZRFRecordingObject> held(object);
    EXPECT_EQ(S_OK, object->Open(platform::ToUtf16(dir_.File("interleaved.szrf")).c_str()));
    ComPtr<IDataRecorders> recorders;
    object->get_Recorders(&recorders);
    auto* recorder = dynamic_cast<SZRFRecorder*>(object->GetRecorderCollection()->GetRecorder(2));
    EXPECT_NE(nullptr, recorder);
    Variant out;
    const HRESULT hr = recorder ? recorder->ReadInterleavedSweep(n, channel, first, count, &out) : E_FAIL;
    samples->clear();
    if (out.vt == (VT_ARRAY | VT_I2)) {
      const auto* data = static_cast<const int16_t*>(out.parray->pvData);
      samples->assign(data, data + out.parray->rgsabound[0].cElements);
    }
    return hr;
  };
  const SzrfTree tree = BuildSzrfTree(recording);
  const SzrfRecorder& old = recording.mainframes[1].recorders[1];
  auto sample = [&](int channel, int64_t i) { return old.sample(channel, 1, i); };
  std::vector<int16_t> samples;
  // Channel 2 from sample 3 (inside the first block of 4): 3, 4, then the
  // next block cycle of the same channel.
  ASSERT_EQ(S_OK, read(tree, 1, 2, 3, 5, &samples));
  EXPECT_EQ((std::vector<int16_t>{sample(2, 2), sample(2, 3), sample(2, 4), sample(2, 5), sample(2, 6)}), samples);
  // A stream that ends early gives what it holds (10 samples, padded to 12).
  ASSERT_EQ(S_OK, read(tree, 1, 1, 9, 100, &samples));
  EXPECT_EQ(4u, samples.size());
  EXPECT_EQ(RecordingError_StreamMissing, read(tree, 7, 1, 1, 1, &samples));
  const struct {
    const char* name;
    std::array<uint8_t, 24> properties;
    LONG channel;
    HRESULT hr;
  } cases[] = {
      {"no channels", WordBlock(0, 0x20001, 4), 1, RecordingError_BadSampleLayout},
      {"negative channels", WordBlock(-2, 0x20001, 4), 1, RecordingError_BadSampleLayout},
      {"channel above the count", WordBlock(2, 0x20001, 4), 3, RecordingError_BadSampleLayout},
      {"channel 0", WordBlock(2, 0x20001, 4), 0, RecordingError_BadSampleLayout},
      {"block length 0", WordBlock(2, 0x20001, 0), 1, RecordingError_BadSampleLayout},
      {"negative block length", WordBlock(2, 0x20001, -4), 1, RecordingError_BadSampleLayout},
      {"INT32 samples", WordBlock(2, 0x40001, 4), 1, RecordingError_SampleTypeNotReadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SzrfTree damaged = tree;
    damaged.At("Mainframe2/Old/Sweeps/Sweep 1 Data").properties = c.properties;
    EXPECT_EQ(c.hr, read(damaged, 1, c.channel, 1, 4, &samples));
    EXPECT_TRUE(samples.empty());
    EXPECT_EQ(static_cast<DWORD>(c.hr), TakeErrorInfo().helpContext);
  }
}

// Distinct stand-ins for the channels of an index (never called).
std::array<sorv::model::DataChannelBase*, 6> IndexedChannels() {
  std::array<sorv::model::DataChannelBase*, 6> channels{};
  for (size_t i = 0; i < channels.size(); ++i)
    channels[i] = reinterpret_cast<sorv::model::DataChannelBase*>(static_cast<uintptr_t>(16 * (i + 1)));
  return channels;
}

// The scaling records find their channels by number: a physical channel
// before another of its number, the first added of equal numbers, whatever
// order the numbers came in.
TEST(SzrfChannelIndex, FirstOfANumberPhysicalFirst) {
  const std::array<sorv::model::DataChannelBase*, 6> channels = IndexedChannels();
  sorv::szrf::ChannelIndex index;
  index.Add(channels[0], false, 3);
  index.Add(channels[1], false, 65539);
  index.Add(channels[2], false, 2);
  index.Add(channels[3], false, 3);
  index.Add(channels[4], true, 3);
  index.Add(channels[5], true, 1);
  const struct {
    int64_t number;
    sorv::model::DataChannelBase* found;
  } cases[] = {{3, channels[4]}, {65539, channels[1]}, {2, channels[2]}, {1, channels[5]}, {4, nullptr}, {0, nullptr}};
  for (const auto& c : cases) EXPECT_EQ(index.Find(c.number), c.found) << c.number;
  index.Add(channels[3], false, 4);  // an add after a look is found too
  EXPECT_EQ(index.Find(4), channels[3]);
  EXPECT_EQ(index.Find(3), channels[4]);
}

// Numbers asked one after another in catalogue order (as the scaling records
// ask them, repeats included) find what each would find alone.
TEST(SzrfChannelIndex, NumbersAskedInOrderFindWhatEachFindsAlone) {
  const std::array<sorv::model::DataChannelBase*, 6> channels = IndexedChannels();
  sorv::szrf::ChannelIndex index;
  index.Add(channels[0], false, 1);
  index.Add(channels[1], false, 2);
  index.Add(channels[2], false, 2);
  index.Add(channels[3], false, 3);
  index.Add(channels[4], false, 4);
  index.Add(channels[5], true, 4);
  const struct {
    int64_t number;
    sorv::model::DataChannelBase* found;
  } walk[] = {{1, channels[0]}, {2, channels[1]}, {2, channels[1]}, {3, channels[3]},
              {4, channels[5]}, {5, nullptr},     {1, channels[0]}, {3, channels[3]}};
  for (const auto& c : walk) EXPECT_EQ(index.Find(c.number), c.found) << c.number;
}

}  // namespace
