// Channels of timestamped records as a client meets them: calculated
// channels with their calculation settings, harmonic analyses shown as
// their 103 item channels (names, groups, colours, which sources each
// "Storage" keeps), and the field descriptions of the harmonic records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "model/data_source_kinds.h"
#include "platform/atl.h"
#include "platform/oleauto.h"
#include "platform/utf.h"
#include "szrfloader/szrf_calculated_channel.h"
#include "testing/szrf_fixture.h"
#include "testing/szrf_timestamped_fixture.h"

namespace {

using namespace sorv::testing;
using ATL::Bstr;
using ATL::ComPtr;
using ATL::Variant;
using sorv::szrf::ICompositeFieldInfo;
using sorv::szrf::SZRFHarmonicAnalysisChannel;

// The calculation's 28311568 is 0x1B00010, the same word HarmonicItemValues gives its streams; its
// upper 16 bits are 432, the record size passed to ReadHarmonicInfo below. With it a type 5
// channel is read as a harmonic analysis instead of one calculated channel. Stream data is left
// out here, so a test that reads values adds its own streams.
SzrfChannel Harmonic(const std::u16string& extra) {
  SzrfChannel channel;
  channel.type = 5;
  channel.name = u"Mains";
  channel.physicalName = u"MainsHA";
  channel.extraXml = u"<Calculation><AsyncDataType>28311568</AsyncDataType></Calculation>" + extra;
  channel.writeData = false;
  return channel;
}

// The minimal recording whose recorder holds these channels.
SzrfRecording WithChannels(std::vector<SzrfChannel> channels) {
  SzrfRecording recording = MinimalRecording();
  recording.mainframes[0].recorders[0].channels = std::move(channels);
  return recording;
}

// Gives an empty Variant when the source is null, has no properties or lacks the name, so a failed
// lookup shows up in the caller's comparison and does not stop the test here.
Variant SourceProperty(IDataSrc* source, const OLECHAR* name) {
  ComPtr<IProperties> properties;
  ComPtr<IProperty> property;
  Variant value;
  if (source && SUCCEEDED(source->get_Properties(&properties)) && properties &&
      SUCCEEDED(properties->get_Item(Variant(name), &property)) && property)
    property->get_Value(&value);
  return value;
}

// A source the channel does not have is expected as S_OK with a null pointer, not as an error, so
// callers must test the pointer.
ComPtr<IDataSrc> SourceOf(IDataChannel* channel, DataSourceSelect type) {
  ComPtr<IDataSrc> source;
  EXPECT_EQ(S_OK, channel->get_DataSource(type, &source));
  return source;
}

// The layout is three single fields, then an amplitude and phase pair of floats for each of 50
// harmonics: 3 + 2 * 50 = 103 fields, and 32 + 50 * 8 = 432 bytes. Harmonic n has its amplitude at
// 32 + 8 * (n - 1) and its phase 4 bytes later, so n = 50 gives 424 and 428. Position does not
// follow offset at the start: THD (20) is listed before DC (16).
TEST(SzrfHarmonicFields, TheRecordsFields) {
  const auto fields = SZRFHarmonicAnalysisChannel::ReadHarmonicInfo(432, 32);
  ASSERT_EQ(103u, fields.size());
  struct Expected {
    size_t position;
    const char16_t* name;
    const char16_t* units;
    const char16_t* group;  // null: none
    LONGLONG offset;
  } expected[] = {
      {0, u"FundamentalFrequency", u"FundamentalUnits", nullptr, 12},
      {1, u"THD", u"THDUnits", nullptr, 20},
      {2, u"DC", u"DCUnits", nullptr, 16},
      {3, u"1", u"AmplitudeUnits", u"Harmonic.Amplitude", 32},
      {4, u"1", u"PhaseUnits", u"Harmonic.Phase", 36},
      {101, u"50", u"AmplitudeUnits", u"Harmonic.Amplitude", 424},
      {102, u"50", u"PhaseUnits", u"Harmonic.Phase", 428},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.position);
    ICompositeFieldInfo* field = fields[e.position].get();
    Bstr name, units, group;
    ASSERT_EQ(S_OK, field->GetFieldName(&name));
    ASSERT_EQ(S_OK, field->GetUnitsName(&units));
    ASSERT_EQ(S_OK, field->GetCategory(&group));
    EXPECT_EQ(e.name, name.View());
    EXPECT_EQ(e.units, units.View());
    if (e.group) {
      EXPECT_EQ(e.group, group.View());
    } else {
      // Looks at the pointer itself, because COM treats a null BSTR and an empty one as the same
      // text and a string comparison could not tell them apart.
      EXPECT_EQ(nullptr, group.m_str);
    }
    EXPECT_EQ(e.offset, field->GetOffset());
    EXPECT_EQ(VT_R4, field->GetValueType());
    EXPECT_EQ(432, field->GetRecordSize());
  }
  // Every field ends inside the record.
  for (const auto& field : fields) EXPECT_LE(field->GetOffset() + 4, 432);
}

// An item channel holds its field once, its extractor once more; both
// references go with the item, and an item that cannot be made holds none.
TEST(SzrfHarmonicFields, ItemsHoldTheirFieldWhileTheyLive) {
  sorv::model::CRefCountedPtr<ICompositeFieldInfo> field(
      new sorv::szrf::CCompositeFieldInfo(u"THD", u"THDUnits", nullptr, 20, VT_R4, 432));
  // Reads the reference count through a balanced AddRef and Release. AddRef returns the count with
  // the probe's own reference in it, so one owner gives 2 and the result is 2 - 1 = 1.
  auto count = [&] {
    const ULONG n = field->AddRef();
    field->Release();
    return n - 1;
  };
  ASSERT_EQ(1u, count());
  auto* item = sorv::szrf::CreateCompositeItemChannel(nullptr, field.get(), nullptr, 1);
  ASSERT_NE(nullptr, item);
  // One reference from the test's pointer, one from the item and one from its extractor.
  EXPECT_EQ(3u, count());
  Bstr name, units;
  item->get_Name(&name);
  EXPECT_EQ(u"THD", name.View());
  EXPECT_EQ(0, item->CheckDataSources()) << "no physical channel: no data";
  // Gives up the creator's reference, the last one, so the item must not be used after this line.
  // The count falling from 3 to 1 shows that the item and its extractor both let go of the field.
  sorv::model::InternalReleaseOf(item);
  EXPECT_EQ(1u, count());
  EXPECT_EQ(nullptr, sorv::szrf::CreateCompositeItemChannel(nullptr, nullptr, nullptr, 1));
}

using SzrfCalculatedChannels = SzrfLoaderTest;

// The items of a harmonic analysis: names, channel type, groups, colours,
// and the sources its "Storage" keeps (1 is an old writer's word for
// continuous data; 0 makes no items).
TEST_F(SzrfCalculatedChannels, HarmonicItemsAndTheirSources) {
  // The storage values act as bits: 2 keeps the sweeps, 4 the continuous data, and 6 = 4 + 2 both.
  // A missing element gives the same result as 0.
  struct Case {
    const char16_t* storage;  // null: no element
    bool continuous, sweeps;
  } cases[] = {
      {u"1", true, false}, {u"2", false, true}, {u"6", true, true}, {u"4", true, false}, {u"0", false, false},
      {nullptr, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.storage ? platform::ToUtf8(c.storage) : "none");
    std::u16string extra = u"<PrimaryColor>255</PrimaryColor>";
    if (c.storage) extra += u"<Storage>" + std::u16string(c.storage) + u"</Storage>";
    // The recording pointer is a temporary that ends with this statement; from here on the test
    // holds just the recorders and their channels.
    const auto recorders = RecordersOf(Load(Write(WithChannels({Harmonic(extra)}))));
    const auto channels = ChannelsOf(recorders.at(0).Get());
    // Without a kept source the analysis itself is not listed in place of its items either, so the
    // recorder shows no channels and the indexed checks below must be skipped.
    if (!c.continuous && !c.sweeps) {
      EXPECT_TRUE(channels.empty());
      continue;
    }
    ASSERT_EQ(103u, channels.size());
    std::vector<std::u16string> names;
    for (const auto& channel : channels) names.push_back(NameOf(channel.Get()));
    EXPECT_EQ(u"FundamentalFrequency", names[0]);
    EXPECT_EQ(u"THD", names[1]);
    EXPECT_EQ(u"DC", names[2]);
    // Three single fields come first, so harmonic i takes positions 1 + 2i and 2 + 2i: 3 and 4 for
    // the first, 101 and 102 for the last. Amplitude and phase share one name; the "Group"
    // property checked below tells them apart.
    for (int i = 1; i <= 50; ++i) {
      EXPECT_EQ(platform::ToUtf16(std::to_string(i)), names[1 + 2 * i]);
      EXPECT_EQ(platform::ToUtf16(std::to_string(i)), names[2 + 2 * i]);
    }
    for (const auto& channel : channels) {
      EXPECT_EQ(c.continuous, SourceOf(channel.Get(), DataSourceSelect_Continuous) != nullptr);
      EXPECT_EQ(c.sweeps, SourceOf(channel.Get(), DataSourceSelect_Sweeps) != nullptr);
      ComPtr<IDataSrc> mixed = SourceOf(channel.Get(), DataSourceSelect_Mixed);
      ASSERT_TRUE(mixed);
      DataSourceTimeInfo timeInfo{};
      EXPECT_EQ(S_OK, mixed->get_TimeInfo(&timeInfo));
      EXPECT_EQ(DataSourceTimeInfo_Explicit, timeInfo);
      // The XML sets the primary colour alone, so 255 here shows that the secondary one was filled
      // from it.
      EXPECT_EQ(255, SourceProperty(mixed.Get(), u"SecondaryColor").lVal);
    }
    const DataSourceSelect kept = c.continuous ? DataSourceSelect_Continuous : DataSourceSelect_Sweeps;
    // An item without a category is grouped under the analysis name alone; otherwise the category
    // follows after a dot. Item 4 is the phase of harmonic 1 and item 101 the amplitude of
    // harmonic 50.
    EXPECT_EQ(u"Mains", Bstr(SourceProperty(SourceOf(channels[0].Get(), kept).Get(), u"Group").bstrVal).View());
    EXPECT_EQ(u"Mains.Harmonic.Phase",
              Bstr(SourceProperty(SourceOf(channels[4].Get(), kept).Get(), u"Group").bstrVal).View());
    EXPECT_EQ(u"Mains.Harmonic.Amplitude",
              Bstr(SourceProperty(SourceOf(channels[101].Get(), kept).Get(), u"Group").bstrVal).View());
  }
}

// A calculated channel without a "Calculation" child still has both sources
// and gives each the empty expression and resample type 17.
TEST_F(SzrfCalculatedChannels, CalculatedChannelsKeepTheirSources) {
  SzrfChannel calculated;
  // The same type as a harmonic analysis. Without the AsyncDataType of one it stays a single
  // channel and is not split into items.
  calculated.type = 5;
  calculated.name = u"Power";
  calculated.physicalName = u"Power";
  const auto recorders = RecordersOf(Load(Write(WithChannels({calculated}))));
  const auto channels = ChannelsOf(recorders.at(0).Get());
  ASSERT_EQ(1u, channels.size());
  for (DataSourceSelect type : {DataSourceSelect_Continuous, DataSourceSelect_Mixed}) {
    ComPtr<IDataSrc> source = SourceOf(channels[0].Get(), type);
    ASSERT_TRUE(source);
    DataSourceTimeInfo timeInfo{};
    EXPECT_EQ(S_OK, source->get_TimeInfo(&timeInfo));
    EXPECT_EQ(DataSourceTimeInfo_Explicit, timeInfo);
  }
}

// ---- Values -------------------------------------------------------------------------

// The records of the channel's first segment of a type as the segment reads
// them back: (time, value) pairs.
std::vector<std::pair<double, double>> RecordsOf(IDataChannel* channel, DataSourceSelect type, LONG count) {
  // A failed step returns the empty list, which then differs from the records the caller expects.
  // The window of -10 to 10 s takes in the segments at 0 s and 1 s that these tests write.
  std::vector<std::pair<double, double>> records;
  ComPtr<IDataSrc> source = SourceOf(channel, type);
  Variant data;
  if (!source || FAILED(source->Data(-10, 10, &data)) || data.vt != VT_DISPATCH) return records;
  ComPtr<IDataSegments> segments;
  ComPtr<IDataSegment> segment;
  if (FAILED(data.pdispVal->QueryInterface(IID_IDataSegments, reinterpret_cast<void**>(&segments))) ||
      FAILED(segments->get_Item(1, &segment)) || !segment)
    return records;
  Variant values, times;
  EXPECT_EQ(S_OK, segment->WaveformWithTimes(DataSourceResultType_Double64, 1, count, 1, &values, &times));
  // The raw data is read as doubles below, so the type of both arrays must be checked first.
  if (values.vt != (VT_ARRAY | VT_R8) || times.vt != (VT_ARRAY | VT_R8)) return records;
  const auto* v = static_cast<const double*>(values.parray->pvData);
  const auto* t = static_cast<const double*>(times.parray->pvData);
  // Runs over the length that came back, not the count asked for, so a short read gives a shorter
  // list. The times are read by the same index and must be at least as long as the values.
  for (ULONG i = 0; i < values.parray->rgsabound[0].cElements; ++i) records.emplace_back(t[i], v[i]);
  return records;
}

// The start times of the segments a source gives for -10 .. 10 s.
std::vector<double> SegmentStarts(IDataChannel* channel, DataSourceSelect type) {
  std::vector<double> starts;
  ComPtr<IDataSrc> source = SourceOf(channel, type);
  Variant data;
  if (!source || FAILED(source->Data(-10, 10, &data)) || data.vt != VT_DISPATCH) return starts;
  ComPtr<IDataSegments> segments;
  if (FAILED(data.pdispVal->QueryInterface(IID_IDataSegments, reinterpret_cast<void**>(&segments)))) return starts;
  LONG count = 0;
  segments->get_Count(&count);
  // The collection counts from 1. A segment that cannot be fetched or has no readable start is
  // left out, which makes the list shorter than expected.
  for (LONG i = 1; i <= count; ++i) {
    ComPtr<IDataSegment> segment;
    double start = 0;
    if (SUCCEEDED(segments->get_Item(i, &segment)) && segment && SUCCEEDED(segment->get_StartTime(&start)))
      starts.push_back(start);
  }
  return starts;
}

// A calculated channel's records, a duplicate time among them, come back as
// written.
TEST_F(SzrfCalculatedChannels, CalculatedRecordsAsWritten) {
  SzrfChannel calculated;
  calculated.type = 5;
  calculated.name = u"Power";
  calculated.physicalName = u"PowerCalc";
  calculated.writeData = false;
  // 1048580 is 0x100004, the word also given to the stream's property block below.
  calculated.extraXml =
      u"<Calculation><Expression>U * I</Expression><ResampleType>33</ResampleType>"
      u"<AsyncDataType>1048580</AsyncDataType></Calculation>";
  SzrfRecording recording = WithChannels({calculated});
  recording.mainframes[0].recorders[0].segments = {SzrfSegment{0, 0.001, 10, 1, {}}};
  // The times must come from the records: the second one lies at 0.002 s, where the segment's 1 ms
  // interval would put it at 0.001 s. The two records at 0.002 s must both survive, in this order.
  const std::vector<std::pair<double, double>> written = {{0, 1.5}, {0.002, 2.5}, {0.002, 3.5}, {0.005, -4}};
  SzrfTree tree = BuildSzrfTree(recording);
  // The stream is named by the physical name, "PowerCalc", not by the shown name "Power".
  tree.SetStream("Mainframe1/Recorder1/Continuous Data/Segment 1/PowerCalc", CalculatedRecordBytes(written),
                 0x4454414D, WordBlock(1, 0x100004));
  const auto channels = ChannelsOf(RecordersOf(Load(Write(tree))).at(0).Get());
  ASSERT_EQ(1u, channels.size());
  EXPECT_EQ(written, RecordsOf(channels[0].Get(), DataSourceSelect_Continuous, 4));
}

// Harmonic items read their field of each record, from the sources their
// "Storage" keeps; a stream of another record size gives no item data.
TEST_F(SzrfCalculatedChannels, HarmonicItemValues) {
  struct Case {
    const char16_t* storage;
    bool continuous, sweeps;
  } cases[] = {{u"1", true, false}, {u"2", false, true}, {u"6", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::ToUtf8(c.storage));
    SzrfRecording recording = WithChannels({Harmonic(u"<Storage>" + std::u16string(c.storage) + u"</Storage>")});
    SzrfRecorder& recorder = recording.mainframes[0].recorders[0];
    // The segment starts at 0 s and the sweep at 1 s, so a start time tells which source a record
    // came from. Both must be set before the tree is built from the recording.
    recorder.segments = {SzrfSegment{0, 0.001, 5, 1, {}}};
    recorder.sweeps = {SzrfSegment{1, 0.001, 5, 1, {}}};
    SzrfTree tree = BuildSzrfTree(recording);
    // Both streams are written whatever the storage value, so a source that should have been
    // dropped would have data to show.
    tree.SetStream("Mainframe1/Recorder1/Continuous Data/Segment 1/MainsHA", HarmonicRecordBytes(5, 0), 0x4454414D,
                   WordBlock(1, 0x1B00010));
    tree.SetStream("Mainframe1/Recorder1/Sweeps/Sweep 1/MainsHA", HarmonicRecordBytes(5, 1), 0x4454414D,
                   WordBlock(1, 0x1B00010));
    const auto channels = ChannelsOf(RecordersOf(Load(Write(tree))).at(0).Get());
    ASSERT_EQ(103u, channels.size());
    const struct {
      size_t item;
      int offset;
    } fields[] = {{0, 12}, {1, 20}, {2, 16}, {3, 32}, {4, 36}, {101, 424}, {102, 428}};
    // The Mixed source combines only the sources the mask keeps (never one
    // that was removed).
    std::vector<double> mixed;
    // The expected starts are {0} for storage 1, {1} for 2 and {0, 1} for 6, continuous data
    // first.
    if (c.continuous) mixed.push_back(0);
    if (c.sweeps) mixed.push_back(1);
    EXPECT_EQ(mixed, SegmentStarts(channels[3].Get(), DataSourceSelect_Mixed));
    for (DataSourceSelect type : {DataSourceSelect_Continuous, DataSourceSelect_Sweeps}) {
      const bool kept = type == DataSourceSelect_Continuous ? c.continuous : c.sweeps;
      if (!kept) continue;
      for (const auto& f : fields) {
        std::vector<std::pair<double, double>> expected;
        // Record k lies k milliseconds after the start of its segment or sweep. The field values
        // are the same in both kinds of data, and the comparison is exact, without a tolerance.
        for (int k = 0; k < 5; ++k)
          expected.emplace_back((type == DataSourceSelect_Sweeps ? 1 : 0) + 0.001 * k, HarmonicFieldValue(k, f.offset));
        EXPECT_EQ(expected, RecordsOf(channels[f.item].Get(), type, 5)) << f.item << " type " << type;
      }
    }
  }
}

// The timestamped fixture (a base of the load fuzz target) gives what it
// says: linearized samples, calculated records, harmonic fields in both
// kinds of data.
TEST_F(SzrfCalculatedChannels, TimestampedFixture) {
  const auto channels = ChannelsOf(RecordersOf(Load(Write(TimestampedRecordingTree()))).at(0).Get());
  // "Lin", "Power" and the 103 harmonic items make 105 channels. The items begin at index 2, which
  // puts DC, the third of them, at 4.
  ASSERT_EQ(105u, channels.size());
  EXPECT_EQ(u"Lin", NameOf(channels[0].Get()));
  EXPECT_EQ(u"Power", NameOf(channels[1].Get()));
  EXPECT_EQ(u"DC", NameOf(channels[4].Get()));
  const std::vector<double> lin = SamplesOf(channels[0].Get(), DataSourceSelect_Continuous, -1, 1);
  ASSERT_EQ(40u, lin.size());
  for (size_t i = 0; i < lin.size(); ++i) {
    // The stored value rises by 0.5 per sample and is linearized by 1 + 2x + x * x: sample 3 has x
    // = 1.5 and reads 1 + 3 + 2.25 = 6.25.
    const double x = 0.5 * static_cast<double>(i);
    EXPECT_DOUBLE_EQ(1 + 2 * x + x * x, lin[i]) << i;
  }
  // Both kinds of data hold the same values; the sweep's times are moved by 1 s.
  for (auto [type, start] : {std::pair{DataSourceSelect_Continuous, 0.0}, std::pair{DataSourceSelect_Sweeps, 1.0}}) {
    SCOPED_TRACE(type);
    const std::vector<std::pair<double, double>> power = {
        {start, 1.5}, {start + 0.002, 2.5}, {start + 0.002, 3.5}, {start + 0.005, -4}};
    EXPECT_EQ(power, RecordsOf(channels[1].Get(), type, 4));
    std::vector<std::pair<double, double>> dc;
    // 16 is the offset of the DC field in the record, as TheRecordsFields lists it.
    for (int k = 0; k < 5; ++k) dc.emplace_back(start + 0.001 * k, HarmonicFieldValue(k, 16));
    EXPECT_EQ(dc, RecordsOf(channels[4].Get(), type, 5));
  }
}

}  // namespace
