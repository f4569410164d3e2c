// Channels: the choice of a data source, the properties and UTC start handed
// to every source, the Mixed source, announcements of new data and status,
// vertical normalisations with their linearization records, and finding
// channels by number.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "model/data_source_combiner.h"
#include "platform/utf.h"
#include "test_recording.h"

namespace {

using namespace sorv::model;
using namespace sorv::model::test;

class Channels : public SampleRecordingTest {
 protected:
  // The source DataSource(type) answers, as the object it is (null for none).
  IDataSrc* Chosen(DataChannelBase* channel, LONG type) {
    ComPtr<IDataSrc> source;
    EXPECT_EQ(S_OK, channel->get_DataSource(static_cast<DataSourceSelect>(type), &source));
    return source.Get();
  }
};

// Texts handed over are kept as the copies would be: up to a first zero,
// null clearing.
TEST_F(Channels, InfoTakenOverKeepsWhatACopyKeeps) {
  struct Case {
    std::u16string name;  // with its embedded zeros
    bool null;
    std::u16string kept;
  } cases[] = {
      {u"volts", false, u"volts"},
      {u"", false, u""},
      {std::u16string(u"ab\0cd", 5), false, u"ab"},
      {u"", true, u""},
  };
  for (const Case& c : cases) {
    ATL::Bstr name, units;
    if (!c.null) {
      name.Attach(SysAllocStringLen(c.name.data(), static_cast<UINT>(c.name.size())));
      units.Attach(SysAllocStringLen(c.name.data(), static_cast<UINT>(c.name.size())));
    }
    ASSERT_EQ(S_OK, sample_.a1->SetInfo(7, std::move(name), std::move(units)));
    EXPECT_EQ(7, sample_.a1->GetIndex());
    ATL::Bstr got;
    ASSERT_EQ(S_OK, sample_.a1->get_Name(&got));
    EXPECT_EQ(c.null, got.m_str == nullptr);
    EXPECT_EQ(platform::ToUtf8(c.kept), platform::ToUtf8(got.View()));
    ATL::Bstr unit;
    unit.Attach(sample_.a1->GetYUnit());
    EXPECT_EQ(platform::ToUtf8(c.kept), platform::ToUtf8(unit.View()));
  }
}

TEST_F(Channels, DataSourceOfEachTypeWithTheMixedFallback) {
  TestChannel* channel = sample_.a1;
  EXPECT_EQ(nullptr, Chosen(channel, DataSourceSelect_Mixed)) << "no source at all";
  TestDataSource* continuous = AddSource(channel, DataSourceSelect_Continuous);
  EXPECT_EQ(static_cast<IDataSrc*>(continuous), Chosen(channel, DataSourceSelect_Mixed));
  TestDataSource* sweeps = AddSource(channel, DataSourceSelect_Sweeps);
  struct Case {
    LONG type;
    IDataSrc* source;
  } cases[] = {
      {DataSourceSelect_Continuous, continuous},
      {DataSourceSelect_Sweeps, sweeps},
      {DataSourceSelect_Mixed, sweeps},
      {0, nullptr},
      {-1, nullptr},
      {DataSourceSelect_Timemarks, nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(c.source, Chosen(channel, c.type)) << "type " << c.type;
}

TEST_F(Channels, TimeShiftIsAlwaysZeroToClients) {
  sample_.a1->SetTimeShift(0.25);
  double shift = 1;
  ASSERT_EQ(S_OK, sample_.a1->get_TimeShift(&shift));
  EXPECT_EQ(0.0, shift);
  EXPECT_EQ(0.25, sample_.a1->GetTimeShift());
  EXPECT_EQ(E_POINTER, sample_.a1->get_TimeShift(nullptr));
}

TEST_F(Channels, EverySourceGetsTheRecordersNamesAndTheUtcStart) {
  ASSERT_EQ(S_OK, sample_.recording->SetFileInfo(u"/data/run.szrf", nullptr, nullptr));
  sample_.recording->SetUTCTime(2020, 100, 3600.0);
  TestDataSource* source = AddSource(sample_.a1, DataSourceSelect_Sweeps);
  ComPtr<IProperties> properties;
  ASSERT_EQ(S_OK, source->get_Properties(&properties));
  auto valueOf = [&](const char16_t* name) {
    ComPtr<IProperty> property;
    properties->get_Item(Variant(name), &property);
    Variant value;
    if (property) property->get_Value(&value);
    return value.vt == VT_BSTR && value.bstrVal ? std::u16string(value.bstrVal) : u"<none>";
  };
  Bstr timeMarks;
  timeMarks.Attach(sample_.a->GetTimeMarksSourceName());
  EXPECT_EQ(std::u16string(timeMarks.View()), valueOf(u"TimeMarksDS"));
  EXPECT_EQ(u"/data/run.szrf", valueOf(u"RecordingFile"));
  LONG year = 0, day = 0;
  double seconds = 0;
  VARIANT_BOOL valid = VARIANT_FALSE;
  ASSERT_EQ(S_OK, source->GetUTCTime(&year, &day, &seconds, &valid));
  EXPECT_EQ(2020, year);
  EXPECT_EQ(100, day);
  EXPECT_EQ(3600.0, seconds);
  EXPECT_EQ(VARIANT_TRUE, valid);
}

// A source's "RecordingFile" property ("<none>" when it has none) and the
// year of its UTC start.
std::u16string FileOf(DataSourceBase* source) {
  ComPtr<IProperties> properties;
  EXPECT_EQ(S_OK, source->get_Properties(&properties));
  ComPtr<IProperty> property;
  if (properties) properties->get_Item(Variant(u"RecordingFile"), &property);
  Variant value;
  if (property) property->get_Value(&value);
  return value.vt == VT_BSTR && value.bstrVal ? std::u16string(value.bstrVal) : u"<none>";
}
LONG YearOf(DataSourceBase* source) {
  LONG year = 0, day = 0;
  double seconds = 0;
  VARIANT_BOOL valid = VARIANT_FALSE;
  EXPECT_EQ(S_OK, source->GetUTCTime(&year, &day, &seconds, &valid));
  return year;
}

// Publishing after the file name changed gives every source the new name:
// one whose properties a client already holds and a new one.
TEST_F(Channels, PublishedFileNameFollowsItsChange) {
  ASSERT_EQ(S_OK, sample_.recording->SetFileInfo(u"/data/run.szrf", nullptr, nullptr));
  TestDataSource* sweeps = AddSource(sample_.a1, DataSourceSelect_Sweeps);
  EXPECT_EQ(u"/data/run.szrf", FileOf(sweeps));
  ASSERT_EQ(S_OK, sample_.recording->SetFileInfo(u"/data/other.szrf", nullptr, nullptr));
  TestDataSource* continuous = AddSource(sample_.a1, DataSourceSelect_Continuous);
  EXPECT_EQ(u"/data/other.szrf", FileOf(continuous));
  EXPECT_EQ(u"/data/other.szrf", FileOf(sweeps));
}

// Several properties set at once: each as its own set would leave it (a
// name equal without regard to case is the same property), with one
// PropertiesChanged; none set, no event.
TEST_F(Channels, PropertiesSetAtOnceFireOnce) {
  TestDataSource* source = AddSource(sample_.a1, DataSourceSelect_Sweeps);
  EventSink sink;
  DWORD cookie = 0;
  ASSERT_EQ(S_OK, sink.Advise(static_cast<IDataSrc*>(source), &cookie));
  const Variant three(3), four(4), text(u"x");
  const DataSourceBase::PropertySetting settings[] = {{u"Colour", &three}, {u"Text", &text}, {u"colour", &four}};
  ASSERT_EQ(S_OK, source->SetProperties(settings));
  EXPECT_EQ(1u, sink.Events(kDispidPropertiesChanged).size());
  ComPtr<IProperties> properties;
  ASSERT_EQ(S_OK, source->get_Properties(&properties));
  for (const auto& [name, expected] : {std::pair{u"Colour", u"4"}, std::pair{u"Text", u"x"}}) {
    ComPtr<IProperty> property;
    ASSERT_EQ(S_OK, properties->get_Item(Variant(name), &property)) << platform::ToUtf8(name);
    Variant value;
    ASSERT_EQ(S_OK, property->get_Value(&value));
    ASSERT_EQ(S_OK, VariantChangeType(&value, &value, 0, VT_BSTR));
    EXPECT_EQ(std::u16string(expected), std::u16string(value.bstrVal));
  }
  sink.Clear();
  EXPECT_EQ(S_OK, source->SetProperties({}));
  EXPECT_TRUE(sink.Events().empty());
}

// Slots filled and emptied under a deferral leave every source with what
// publishing after each change would have left; the publishing itself (and
// with it each source's events) happens once, when the outermost deferral
// ends, and not at all when no slot changed.
TEST_F(Channels, DeferredPublishingHappensOnceAtTheEnd) {
  ASSERT_EQ(S_OK, sample_.recording->SetFileInfo(u"/data/run.szrf", nullptr, nullptr));
  sample_.recording->SetUTCTime(2020, 100, 3600.0);
  TestChannel* channel = sample_.a1;

  TestDataSource* continuous = AddSource(channel, DataSourceSelect_Continuous);
  EventSink sink;
  DWORD cookie = 0;
  ASSERT_EQ(S_OK, sink.Advise(static_cast<IDataSrc*>(continuous), &cookie));
  TestDataSource* sweeps = nullptr;
  {
    DataChannelBase::PublishingDeferral outer(channel);
    {
      DataChannelBase::PublishingDeferral inner(channel);
      sweeps = AddSource(channel, DataSourceSelect_Sweeps);
      AddSource(channel, DataSourceSelect_Mixed);
      channel->SetDataSource(DataSourceSelect_Mixed, nullptr);
    }
    EXPECT_EQ(u"<none>", FileOf(sweeps)) << "not before the outermost deferral ends";
    EXPECT_EQ(0, YearOf(sweeps));
    EXPECT_TRUE(sink.Events().empty());
  }
  EXPECT_EQ(u"/data/run.szrf", FileOf(sweeps));
  EXPECT_EQ(2020, YearOf(sweeps));
  EXPECT_EQ(u"/data/run.szrf", FileOf(continuous));
  EXPECT_EQ(2u, sink.Events(kDispidPropertiesChanged).size()) << "one round: its two properties";
  EXPECT_EQ(1u, sink.Events(kDispidInfoChanged).size()) << "one round: the UTC start";

  sink.Clear();
  { DataChannelBase::PublishingDeferral idle(channel); }
  EXPECT_TRUE(sink.Events().empty()) << "no slot changed, nothing published";
  channel->SetDataSource(DataSourceSelect_Sweeps, nullptr);
  EXPECT_EQ(2u, sink.Events(kDispidPropertiesChanged).size()) << "without a deferral: at once";
}

// A source put for later publishing gets nothing until the channel's next
// deferral ends, which publishes even though no slot changed under it; the
// publishing is then settled, so a further idle deferral publishes nothing.
TEST_F(Channels, PublishingOwedByAPutIsDoneByTheNextDeferral) {
  ASSERT_EQ(S_OK, sample_.recording->SetFileInfo(u"/data/run.szrf", nullptr, nullptr));
  sample_.recording->SetUTCTime(2020, 100, 3600.0);
  TestChannel* channel = sample_.a1;
  auto* source = DataSourceObject::Create(channel);
  ASSERT_NE(nullptr, source);
  source->SetSourceType(DataSourceSelect_Sweeps);
  channel->PutDataSourceForLaterPublishing(DataSourceSelect_Sweeps, source);
  EXPECT_EQ(static_cast<IDataSrc*>(source), Chosen(channel, DataSourceSelect_Sweeps));
  EXPECT_EQ(u"<none>", FileOf(source));
  EXPECT_EQ(0, YearOf(source));

  EventSink sink;
  DWORD cookie = 0;
  ASSERT_EQ(S_OK, sink.Advise(static_cast<IDataSrc*>(source), &cookie));
  { DataChannelBase::PublishingDeferral check(channel); }
  EXPECT_EQ(u"/data/run.szrf", FileOf(source));
  EXPECT_EQ(2020, YearOf(source));
  EXPECT_EQ(1u, sink.Events(kDispidInfoChanged).size());
  sink.Clear();
  { DataChannelBase::PublishingDeferral idle(channel); }
  EXPECT_TRUE(sink.Events().empty());
}

// New sources put published have the values at once (the round's when one
// is open), and no publishing is owed for them: a deferral that ends without
// a change publishes nothing; one in which a slot changes publishes to them
// again, as to every source then in the slots. The Mixed slot is owed a
// source made of them when first asked for.
TEST_F(Channels, NewSourcesPutPublishedOweNoPublishing) {
  ASSERT_EQ(S_OK, sample_.recording->SetFileInfo(u"/data/run.szrf", nullptr, nullptr));
  sample_.recording->SetUTCTime(2020, 100, 3600.0);
  TestChannel* channel = sample_.a1;
  DataSourceBase* made[2] = {};
  for (LONG type : {DataSourceSelect_Sweeps, DataSourceSelect_Continuous}) {
    made[type - 1] = DataSourceObject::Create(channel);
    ASSERT_NE(nullptr, made[type - 1]);
    made[type - 1]->InitializeNew(type, nullptr);
  }
  DataSourceBase* sweeps = made[DataSourceSelect_Sweeps - 1];
  DataSourceBase* continuous = made[DataSourceSelect_Continuous - 1];
  {
    const DataChannelBase::PublishingRound round(sample_.a);
    ASSERT_EQ(S_OK, sample_.recording->SetFileInfo(u"/data/later.szrf", nullptr, nullptr));
    EXPECT_EQ(DataSourceSelect_Continuous | DataSourceSelect_Sweeps,
              channel->PutPublishedNewSources(sweeps, continuous));
  }
  EXPECT_EQ(static_cast<IDataSrc*>(sweeps), Chosen(channel, DataSourceSelect_Sweeps));
  EXPECT_EQ(static_cast<IDataSrc*>(continuous), Chosen(channel, DataSourceSelect_Continuous));
  for (DataSourceBase* source : {sweeps, continuous}) {
    EXPECT_EQ(u"/data/run.szrf", FileOf(source));
    EXPECT_EQ(2020, YearOf(source));
  }

  EventSink sink;
  DWORD cookie = 0;
  ASSERT_EQ(S_OK, sink.Advise(static_cast<IDataSrc*>(sweeps), &cookie));
  { DataChannelBase::PublishingDeferral idle(channel); }
  EXPECT_TRUE(sink.Events().empty());
  {
    DataChannelBase::PublishingDeferral check(channel);
    channel->SetDataSource(DataSourceSelect_Continuous, nullptr);
  }
  EXPECT_EQ(u"/data/later.szrf", FileOf(sweeps));
  EXPECT_EQ(1u, sink.Events(kDispidInfoChanged).size());

  auto* mixed = dynamic_cast<DataSourceCombinerBase*>(channel->GetDataSourceSlot(DataSourceSelect_Mixed).get());
  ASSERT_NE(nullptr, mixed) << "made when asked for, not the Sweeps fallback";
  CModelPtr<DataSourceBase> heldSweeps, heldContinuous;
  mixed->GetSources(&heldSweeps, &heldContinuous);
  EXPECT_EQ(sweeps, heldSweeps.get());
  EXPECT_EQ(nullptr, heldContinuous.get());
}

// A publishing round hands its recorder's channels what it read when it was
// made; another recorder's channels, and publishing after the round, look
// the values up again.
TEST_F(Channels, PublishingRoundServesItsRecorderWithWhatItRead) {
  ASSERT_EQ(S_OK, sample_.recording->SetFileInfo(u"/data/run.szrf", nullptr, nullptr));
  sample_.recording->SetUTCTime(2020, 100, 3600.0);
  TestDataSource* inRound = nullptr;
  TestDataSource* otherRecorder = nullptr;
  TestDataSource* otherThread = nullptr;
  {
    const DataChannelBase::PublishingRound round(sample_.a);
    ASSERT_EQ(S_OK, sample_.recording->SetFileInfo(u"/data/later.szrf", nullptr, nullptr));
    sample_.recording->SetUTCTime(2021, 1, 0.0);
    inRound = AddSource(sample_.a1, DataSourceSelect_Continuous);
    otherRecorder = AddSource(sample_.b1, DataSourceSelect_Continuous);
    // Another thread's publishing to the same recorder is not the round's.
    std::thread([&] { otherThread = AddSource(sample_.a2, DataSourceSelect_Continuous); }).join();
  }
  TestDataSource* after = AddSource(sample_.a2, DataSourceSelect_Sweeps);
  struct Case {
    TestDataSource* source;
    const char16_t* file;
    LONG year;
  };
  for (const Case& c : {Case{inRound, u"/data/run.szrf", 2020}, Case{otherRecorder, u"/data/later.szrf", 2021},
                        Case{otherThread, u"/data/later.szrf", 2021}, Case{after, u"/data/later.szrf", 2021}}) {
    EXPECT_EQ(c.file, FileOf(c.source));
    EXPECT_EQ(c.year, YearOf(c.source));
  }
}

TEST_F(Channels, ReplacingASourceReleasesTheOldOne) {
  AddSource(sample_.a1, DataSourceSelect_Sweeps);
  const LONG withOne = ModuleLockCount();
  AddSource(sample_.a1, DataSourceSelect_Sweeps);
  EXPECT_EQ(withOne, ModuleLockCount()) << "the old source and its properties are gone";
  sample_.a1->SetDataSource(DataSourceSelect_Sweeps, nullptr);
  EXPECT_LT(ModuleLockCount(), withOne);
}

TEST_F(Channels, MixedSourceCombinesTheOthersOrIsLeftOut) {
  // The framework's combined source holds the channel's sources.
  TestDataSource* sweeps = AddSource(sample_.a2, DataSourceSelect_Sweeps);
  EXPECT_EQ(static_cast<IDataSrc*>(sweeps), Chosen(sample_.a2, DataSourceSelect_Mixed)) << "before: the fallback";
  auto* combined = dynamic_cast<DataSourceCombinerBase*>(sample_.a2->CreateMixedDataSource());
  ASSERT_NE(nullptr, combined);
  CModelPtr<DataSourceBase> heldSweeps, heldContinuous;
  combined->GetSources(&heldSweeps, &heldContinuous);
  EXPECT_EQ(sweeps, heldSweeps.get());
  EXPECT_EQ(nullptr, heldContinuous.get());
  EXPECT_EQ(static_cast<IDataSrc*>(combined), Chosen(sample_.a2, DataSourceSelect_Mixed));

  TestChannel* channel = sample_.a1;
  channel->combine = true;
  sample_.a->aba = true;
  TestDataSource* continuous = AddSource(channel, DataSourceSelect_Continuous);
  auto* mixed = static_cast<TestDataSource*>(channel->CreateMixedDataSource());
  ASSERT_NE(nullptr, mixed);
  EXPECT_TRUE(channel->combinedAba);
  EXPECT_EQ(continuous, mixed->combinedContinuous);
  EXPECT_EQ(nullptr, mixed->combinedSweeps);
  EXPECT_EQ(static_cast<IDataSrc*>(mixed), Chosen(channel, DataSourceSelect_Mixed));
  TestDataSource* added = AddSource(channel, DataSourceSelect_Sweeps);
  channel->RefreshMixedDataSource();
  EXPECT_EQ(added, mixed->combinedSweeps);
  channel->SetDataSource(DataSourceSelect_Sweeps, nullptr);
  channel->SetDataSource(DataSourceSelect_Continuous, nullptr);
  channel->RefreshMixedDataSource();
  EXPECT_EQ(nullptr, Chosen(channel, DataSourceSelect_Mixed)) << "nothing left to combine";
}

// A Mixed source owed by a refresh is made when first asked for, from the
// slots of that moment, and published on its own: the other sources hear
// nothing. A refresh with both sources gone before then settles the debt.
TEST_F(Channels, AnOwedMixedSourceIsMadeWhenFirstAskedFor) {
  ASSERT_EQ(S_OK, sample_.recording->SetFileInfo(u"/data/run.szrf", nullptr, nullptr));
  sample_.recording->SetUTCTime(2020, 100, 3600.0);
  TestChannel* channel = sample_.a2;
  TestDataSource* sweeps = AddSource(channel, DataSourceSelect_Sweeps);
  EventSink sink;
  DWORD cookie = 0;
  ASSERT_EQ(S_OK, sink.Advise(static_cast<IDataSrc*>(sweeps), &cookie));
  const LONG before = ModuleLockCount();
  channel->RefreshMixedDataSource(/*makeWhenAsked=*/true);
  EXPECT_EQ(before, ModuleLockCount()) << "nothing made yet";
  TestDataSource* continuous = AddSource(channel, DataSourceSelect_Continuous);
  sink.Clear();

  auto* mixed = dynamic_cast<DataSourceCombinerBase*>(Chosen(channel, DataSourceSelect_Mixed));
  ASSERT_NE(nullptr, mixed);
  CModelPtr<DataSourceBase> heldSweeps, heldContinuous;
  mixed->GetSources(&heldSweeps, &heldContinuous);
  EXPECT_EQ(sweeps, heldSweeps.get());
  EXPECT_EQ(continuous, heldContinuous.get());
  EXPECT_EQ(u"/data/run.szrf", FileOf(mixed));
  EXPECT_EQ(2020, YearOf(mixed));
  EXPECT_TRUE(sink.Events().empty()) << "published on its own";
  EXPECT_EQ(static_cast<IDataSrc*>(mixed), Chosen(channel, DataSourceSelect_Mixed)) << "made once";

  TestChannel* other = sample_.a1;
  AddSource(other, DataSourceSelect_Sweeps);
  other->RefreshMixedDataSource(true);
  other->SetDataSource(DataSourceSelect_Sweeps, nullptr);
  other->RefreshMixedDataSource(true);
  EXPECT_EQ(nullptr, Chosen(other, DataSourceSelect_Mixed)) << "nothing left to combine";
}

TEST_F(Channels, NewDataIsAnnouncedOnceFromTheLastMixedAnnouncement) {
  TestChannel* channel = sample_.a1;
  TestDataSource* continuous = AddSource(channel, DataSourceSelect_Continuous);
  EventSink sink;
  DWORD cookie = 0;
  ASSERT_EQ(S_OK, sink.Advise(static_cast<IDataSrc*>(continuous), &cookie));
  struct Case {
    LONG type;
    double start, end, limit;
    std::vector<double> announced;  // empty: nothing
  } cases[] = {
      {DataSourceSelect_Mixed, 0, 10, kNaN, {0, 10}},
      {DataSourceSelect_Mixed, 5, 20, 15, {10, 15}},
      {DataSourceSelect_Continuous, 0, 12, kNaN, {}},
      {DataSourceSelect_Continuous, 0, 18, kNaN, {15, 18}},
      {DataSourceSelect_Mixed, kNaN, 30, kNaN, {}},
  };
  for (const Case& c : cases) {
    sink.Clear();
    channel->NotifyDataAdded(c.type, c.start, c.end, c.limit);
    std::vector<EventSink::Event> added = sink.Events(kDispidDataAdded);
    ASSERT_EQ(c.announced.empty() ? 0u : 1u, added.size()) << c.start << ".." << c.end;
    if (!added.empty()) {
      EXPECT_EQ(c.announced, added[0].args);
    }
  }
  EXPECT_EQ(15, channel->GetAnnouncedEnd()) << "only Mixed announcements move it";
}

TEST_F(Channels, AChangeToStaticAnnouncesTheRestAndFiresTheStatus) {
  AddSweep(sample_.a, DataSourceSelect_Sweeps, 0.0, 1.0, 11);
  TestDataSource* sweeps = AddSource(sample_.a1, DataSourceSelect_Sweeps);
  sweeps->SetStatus(DataSourceStatus_Dynamic);
  EventSink sink;
  DWORD cookie = 0;
  ASSERT_EQ(S_OK, sink.Advise(static_cast<IDataSrc*>(sweeps), &cookie));
  sample_.a1->NotifyDataAdded(DataSourceSelect_Mixed, 0, 4, kNaN);
  sink.Clear();
  sample_.a1->SetStatus(DataSourceStatus_Static);
  // The source stands for Sweeps and, without a Mixed source, Mixed too.
  std::vector<EventSink::Event> added = sink.Events(kDispidDataAdded);
  ASSERT_EQ(2u, added.size());
  EXPECT_EQ((std::vector<double>{4, 10}), added[0].args);
  std::vector<EventSink::Event> info = sink.Events(kDispidInfoChanged);
  ASSERT_EQ(1u, info.size()) << "only the change fires";
  EXPECT_EQ((std::vector<double>{DataSrcInfoMaskItem_Status}), info[0].args);
  DataSourceStatus status = DataSourceStatus_Dynamic;
  ASSERT_EQ(S_OK, sweeps->get_Status(&status));
  EXPECT_EQ(DataSourceStatus_Static, status);
}

TEST_F(Channels, VNormsApplyFromTheirStartTime) {
  TestChannel* channel = sample_.a2;
  ASSERT_EQ(S_OK, channel->AddVNorm(0, 0, 0, 1, 0, 1, 0, 1, -10, 10, nullptr, 0));
  EXPECT_EQ(0, channel->GetVNormCount()) << "an invalid first entry is dropped";
  for (double start : {0.0, 10.0, 10.0})
    ASSERT_EQ(S_OK, channel->AddVNorm(-1, start, 0, 1, 0, 1, 0, 1, -10, 10, nullptr, 0));
  ASSERT_EQ(S_OK, channel->AddVNorm(0, 20, 0, 1, 0, 1, 0, 1, -10, 10, nullptr, 0));
  EXPECT_EQ(4, channel->GetVNormCount()) << "later invalid entries stay";
  struct Case {
    double t;
    int index;
  } cases[] = {{10, 2}, {5, 0}, {-1, -1}, {25, 3}};
  for (const Case& c : cases) EXPECT_EQ(c.index, channel->GetVNormIndexAt(c.t)) << c.t;
  EXPECT_EQ(nullptr, channel->GetVNorm(4));
  EXPECT_EQ(10.0, channel->GetVNorm(1)->StartTime);
  // A logical channel falls back to its physical channel's entries.
  sample_.p3->AddVNorm(-1, 1.0, 0, 1, 0, 1, 0, 1, -5, 5, nullptr, 0);
  ASSERT_NE(nullptr, sample_.bit5->GetVNorm(0));
  EXPECT_EQ(1.0, sample_.bit5->GetVNorm(0)->StartTime);
}

TEST_F(Channels, AVNormEntryHandedOutStaysWhileMoreAreAdded) {
  // A reader holds entries without a reference while a live recording adds
  // more.
  TestChannel* channel = sample_.a1;
  ASSERT_EQ(S_OK, channel->AddVNorm(-1, 0, 0, 1, 0, 1, 0, 1, -1, 1, nullptr, 0));
  ASSERT_EQ(S_OK, channel->AddVNorm(-1, 1, 0, 1, 0, 1, 0, 1, -1, 1, nullptr, 0));
  const CDataVNorm* first = channel->GetVNorm(0);
  const CDataVNorm* second = channel->GetVNorm(1);
  for (int i = 2; i < 100; ++i) ASSERT_EQ(S_OK, channel->AddVNorm(-1, i, 0, 1, 0, 1, 0, 1, -1, 1, nullptr, 0));
  EXPECT_EQ(first, channel->GetVNorm(0));
  EXPECT_EQ(second, channel->GetVNorm(1));
  EXPECT_EQ(0.0, first->StartTime);
  EXPECT_EQ(1.0, second->StartTime);
  EXPECT_EQ(99.0, channel->GetVNorm(99)->StartTime);
}

// A linearization record: length word, identifier, type, count, data.
std::vector<BYTE> Record(uint32_t length, LONG type, uint32_t count, size_t bytes) {
  std::vector<BYTE> record(bytes, 0x5A);
  const uint32_t words[] = {length, 77, static_cast<uint32_t>(type), count};
  std::memcpy(record.data(), words, std::min(bytes, sizeof words));
  return record;
}

// The record's own words are checked against the bytes there: a length
// below the header is refused and the data are cut to the bytes present.
TEST(Linearization, SizesAreBoundByTheBytesPresent) {
  struct Case {
    const char* what;
    std::vector<BYTE> record;
    bool made;
    ULONG dataSize;  // ~0u: another type, left unchanged
  } cases[] = {
      {"segments: count x 32", Record(16 + 128, 2, 4, 16 + 128), true, 128},
      {"polynomial: count x 8", Record(16 + 24, 1, 3, 16 + 24), true, 24},
      {"fewer bytes than a header", Record(16, 1, 0, 12), false, 0},
      {"a length below the header", Record(8, 1, 0, 64), false, 0},
      {"a count past the bytes there", Record(1000, 1, 100, 48), true, 32},
      {"a count past the length word", Record(24, 2, 1000, 64), true, 8},
      {"a count of 2^32 - 1", Record(48, 2, 0xFFFFFFFFu, 48), true, 32},
      {"another type", Record(32, 3, 2, 32), true, ~0u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto linearization = CDataLinearization::Create(c.record.data(), c.record.size());
    ASSERT_EQ(c.made, linearization != nullptr);
    if (!linearization) continue;
    ULONG size = ~0u;
    EXPECT_EQ(S_OK, linearization->GetDataSize(&size));
    EXPECT_EQ(c.dataSize, size);
    EXPECT_EQ(E_FAIL, linearization->GetDataSize(nullptr));
  }
}

TEST(Linearization, DataAreCopiedUpToTheBufferOrTheData) {
  auto linearization = CDataLinearization::Create(Record(16 + 128, 2, 4, 16 + 128).data(), 16 + 128);
  ASSERT_TRUE(linearization);
  LONG type = 0;
  EXPECT_EQ(S_OK, linearization->GetType(&type));
  EXPECT_EQ(2, type);
  std::vector<BYTE> buffer(200, 0);
  ASSERT_EQ(S_OK, linearization->GetData(buffer.data(), 100));
  EXPECT_EQ(0x5A, buffer[99]);
  EXPECT_EQ(0, buffer[100]);
  ASSERT_EQ(S_OK, linearization->GetData(buffer.data(), 200));
  EXPECT_EQ(0x5A, buffer[127]);
  EXPECT_EQ(0, buffer[128]);
  EXPECT_EQ(E_FAIL, linearization->GetData(nullptr, 10));
}

TEST_F(Channels, AVNormWithABadLinearizationIsRefused) {
  const std::vector<BYTE> bad = Record(4, 1, 0, 16);
  EXPECT_EQ(E_INVALIDARG, sample_.a1->AddVNorm(-1, 0, 0, 1, 0, 1, 0, 1, -1, 1, bad.data(), bad.size()));
  const std::vector<BYTE> good = Record(16 + 8, 1, 1, 16 + 8);
  ASSERT_EQ(S_OK, sample_.a1->AddVNorm(-1, 0, 0, 1, 0, 1, 0, 1, -1, 1, good.data(), good.size()));
  ASSERT_TRUE(sample_.a1->GetVNorm(0)->Linearization);
}

// Logical channels are numbered index x 65536 + their physical channel's
// index, in 64 bits. (The product overflowed 32 bits from index 32768.)
TEST_F(Channels, ChannelsAreFoundByNumber) {
  TestLogicalChannel* high = AddChannel<TestLogicalChannel>(sample_.a, 32768, u"high");
  high->SetPhysicalChannel(sample_.p3);
  AddChannel<TestLogicalChannel>(sample_.a, 7, u"orphan");  // no physical channel
  DataChannelsBase* channels = sample_.a->GetChannels();
  struct Case {
    int64_t number;
    DataChannelBase* channel;
  } cases[] = {
      {1, sample_.a1},
      {3, sample_.p3},
      {327683, sample_.bit5},
      {LogicalChannelNumber(32768, 3), high},
      {static_cast<int64_t>(static_cast<int32_t>(32768u * 65536u + 3u)), nullptr},
      {7, nullptr},
      {9, nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(c.channel, channels->FindByIndex(c.number)) << c.number;
  EXPECT_EQ(sample_.bit5, channels->FindLogicalChannel(3, 5));
  EXPECT_EQ(nullptr, channels->FindLogicalChannel(3, 6));
  LONG count = 0;
  channels->get_Count(&count);
  EXPECT_EQ(5, count) << "a1, a2, bit5, high, orphan; never the physical channel";
  EXPECT_EQ(1, channels->GetPhysicalCount());
}

// Channels added together join in their order, physical ones apart, as
// one at a time would; a null one is not stored.
TEST_F(Channels, ChannelsAddedTogetherKeepTheirOrder) {
  DataChannelsBase* channels = sample_.a->GetChannels();
  auto* first = ParentChildImpl<TestChannel, DataChannelsBase>::Create(channels);
  auto* physical = ParentChildImpl<TestPhysicalChannel, DataChannelsBase>::Create(channels);
  auto* second = ParentChildImpl<TestChannel, DataChannelsBase>::Create(channels);
  DataChannelBase* const made[] = {first, nullptr, physical, second};
  bool added[4] = {false, true, false, false};
  channels->AddAll(made, added);
  EXPECT_EQ((std::vector<bool>{true, false, true, true}), std::vector<bool>(std::begin(added), std::end(added)));
  for (DataChannelBase* channel : made) InternalReleaseOf(channel);
  const std::vector<CModelPtr<DataChannelBase>> list = channels->GetChannelList();
  ASSERT_EQ(5u, list.size());  // a1, a2, bit5 before them
  EXPECT_EQ(first, list[3].get());
  EXPECT_EQ(second, list[4].get());
  ASSERT_EQ(2, channels->GetPhysicalCount());
  EXPECT_EQ(physical, channels->GetPhysicalAt(1));
}

TEST(ChannelWithoutRecorder, AnswersNullAndHasNoSweeps) {
  const LONG baseLocks = ModuleLockCount();
  {
    auto* channels = DataRecorderBase::CreateChannels(nullptr);
    auto* channel = Channel::Create(channels);
    ComPtr<IDataRecorder> recorder;
    ComPtr<IRecording> recording;
    EXPECT_EQ(S_OK, channel->get_Recorder(&recorder));
    EXPECT_EQ(S_OK, channel->get_Recording(&recording));
    EXPECT_EQ(nullptr, recorder.Get());
    EXPECT_EQ(nullptr, recording.Get());
    EXPECT_EQ(nullptr, channel->GetSweepList(DataSourceSelect_Sweeps));
    DataReaderBase* reader = reinterpret_cast<DataReaderBase*>(1);
    EXPECT_EQ(nullptr, channel->GetDataReader(&reader, DataSourceSelect_Sweeps, nullptr));
    EXPECT_EQ(nullptr, reader);
    channel->InternalRelease();
    InternalReleaseOf(channels);
  }
  EXPECT_EQ(baseLocks, ModuleLockCount());
}

}  // namespace
