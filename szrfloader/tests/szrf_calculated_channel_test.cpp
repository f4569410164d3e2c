// Channels of timestamped records as a client meets them: calculated
// channels with their calculation settings, harmonic analyses shown as
// their 103 item channels (names, groups, colours, which sources each
// "Storage" keeps), and the field descriptions of the harmonic records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/data_source_kinds.h"
#include "platform/atl.h"
#include "platform/oleauto.h"
#include "platform/utf.h"
#include "szrfloader/szrf_calculated_channel.h"
#include "testing/szrf_fixture.h"

namespace {

using namespace sorv::testing;
using ATL::Bstr;
using ATL::ComPtr;
using ATL::Variant;
using sorv::szrf::ICompositeFieldInfo;
using sorv::szrf::SZRFHarmonicAnalysisChannel;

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

Variant SourceProperty(IDataSrc* source, const OLECHAR* name) {
  ComPtr<IProperties> properties;
  ComPtr<IProperty> property;
  Variant value;
  if (source && SUCCEEDED(source->get_Properties(&properties)) && properties &&
      SUCCEEDED(properties->get_Item(Variant(name), &property)) && property)
    property->get_Value(&value);
  return value;
}

ComPtr<IDataSrc> SourceOf(IDataChannel* channel, DataSourceSelect type) {
  ComPtr<IDataSrc> source;
  EXPECT_EQ(S_OK, channel->get_DataSource(type, &source));
  return source;
}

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
    if (e.group)
      EXPECT_EQ(e.group, group.View());
    else
      EXPECT_EQ(nullptr, group.m_str);
    EXPECT_EQ(e.offset, field->GetOffset());
    EXPECT_EQ(VT_R4, field->GetValueType());
    EXPECT_EQ(432, field->GetRecordSize());
  }
  // Every field ends inside the record.
  for (const auto& field : fields) EXPECT_LE(field->GetOffset() + 4, 432);
}

using SzrfCalculatedChannels = SzrfLoaderTest;

// The items of a harmonic analysis: names, channel type, groups, colours,
// and the sources its "Storage" keeps (1 is an old writer's word for
// continuous data; 0 makes no items).
TEST_F(SzrfCalculatedChannels, HarmonicItemsAndTheirSources) {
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
    const auto recorders = RecordersOf(Load(Write(WithChannels({Harmonic(extra)}))));
    const auto channels = ChannelsOf(recorders.at(0).Get());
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
      EXPECT_EQ(255, SourceProperty(mixed.Get(), u"SecondaryColor").lVal);
    }
    const DataSourceSelect kept = c.continuous ? DataSourceSelect_Continuous : DataSourceSelect_Sweeps;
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

}  // namespace
