// Recorders: the UTC difference and the time offset it gives, the
// time-marks source and its name, announcements of new data to the
// channels, the first and last data time and the lazy channel build.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "test_recording.h"

namespace {

using namespace sorv::model;
using namespace sorv::model::test;

// The result is the first time minus the second, in seconds, each time given as year, day of the
// year and seconds. Over new year, day 1 of 2021 follows day 366 of 2020, so the difference is
// 86400 + 10 - 86390 = 20. A later second time gives a negative result.
TEST(UtcDifference, CountsLeapYearsBothWays) {
  struct Case {
    const char* what;
    int y1, d1;
    double s1;
    int y2, d2;
    double s2;
    double seconds;
  } cases[] = {
      {"over new year", 2021, 1, 10.0, 2020, 366, 86390.0, 20.0},
      {"2000 is a leap year", 2001, 1, 0.0, 2000, 1, 0.0, 366 * 86400.0},
      {"1900 is none", 1901, 1, 0.0, 1900, 1, 0.0, 365 * 86400.0},
      {"an earlier recorder", 2000, 1, 0.0, 2001, 1, 0.0, -366 * 86400.0},
      {"same day", 2020, 50, 100.5, 2020, 50, 0.5, 100.0},
  };
  // Comparing doubles with EXPECT_EQ works here because the expected values are whole seconds that
  // a double holds exactly.
  for (const Case& c : cases)
    EXPECT_EQ(c.seconds, UTCDifferenceSeconds(c.y1, c.d1, c.s1, c.y2, c.d2, c.s2)) << c.what;
}

// The braces go, each hyphen becomes an underscore, and the suffix is appended after a dot.
TEST(TimeMarksSourceName, IsTheGuidWithUnderscores) {
  GUID guid;
  ASSERT_EQ(S_OK, CLSIDFromString(u"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}", &guid));
  EXPECT_EQ(u"0A1B2C3D_4E5F_6071_8293_A4B5C6D7E8F9.TimeMarks", TimeMarksSourceNameFromGuid(guid));
}

// The alias gives the tests below their own suite name while they keep the fixture that builds and
// checks the sample recording.
typedef SampleRecordingTest Recorders;

// The offset is the recorder's start minus the recording's, and it stays 0 while either is
// incomplete. Such a 0 must not be kept, or the 20 below could never appear.
TEST_F(Recorders, TimeOffsetIsKeptOnceBothStartsAreKnown) {
  TestRecorder* recorder = sample_.a;
  EXPECT_EQ(0.0, recorder->GetTimeOffset()) << "no recorder start";
  recorder->SetUTCTime(2021, 1, 10.0);
  EXPECT_EQ(0.0, recorder->GetTimeOffset()) << "the recording's seconds are unset";
  sample_.recording->SetUTCTime(2020, 366, 86390.0);
  EXPECT_EQ(20.0, recorder->GetTimeOffset());
  // Computed anew, this start would give 86400 + 10 - 0 = 86410, so the 20 that follows can only
  // be the kept value.
  sample_.recording->SetUTCTime(2020, 366, 0.0);
  EXPECT_EQ(20.0, recorder->GetTimeOffset()) << "kept";
}

// The source hangs on the recorder's first channel, so a recorder without channels answers S_OK
// with null and makes nothing. Once made, the same object is handed out again.
TEST_F(Recorders, TimeMarksSourceIsMadeOnceTheRecorderHasAChannel) {
  TestRecorder* empty = AddRecorder(sample_.recording, u"empty", 2, 1);
  ComPtr<IDataSrc> source;
  ASSERT_EQ(S_OK, empty->get_DataSource(DataSourceSelect_Timemarks, &source));
  EXPECT_EQ(nullptr, source.Get());
  EXPECT_EQ(0, empty->timeMarksSourcesMade.load());

  ASSERT_EQ(S_OK, sample_.a->get_DataSource(DataSourceSelect_Sweeps, &source));
  EXPECT_EQ(nullptr, source.Get()) << "only the time-marks source is the recorder's";
  ASSERT_EQ(S_OK, sample_.a->get_DataSource(DataSourceSelect_Timemarks, &source));
  ASSERT_NE(nullptr, source.Get());
  ComPtr<IDataSrc> again;
  sample_.a->get_DataSource(DataSourceSelect_Timemarks, &again);
  EXPECT_EQ(source.Get(), again.Get());
  // Three requests reached this recorder, one of them for sweeps, yet the counter shows a single
  // creation.
  EXPECT_EQ(1, sample_.a->timeMarksSourcesMade.load());
  EXPECT_EQ(sample_.a1, sample_.a->GetTimeMarksSource()->GetChannel()) << "a child of the first channel";

  EventSink sink;
  DWORD cookie = 0;
  ASSERT_EQ(S_OK, sink.Advise(source, &cookie));
  // The range is announced on the recording, not on the recorder, and still has to arrive at the
  // source as a data-added event that carries both limits.
  sample_.recording->NotifyRangeChanged(2.0, 3.0);
  // This call carries no range, so it arrives as a plain data-changed event after the first one.
  sample_.a->FireTimeMarksChanged();
  std::vector<EventSink::Event> events = sink.Events();
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ(kDispidDataAdded, events[0].id);
  EXPECT_EQ((std::vector<double>{2.0, 3.0}), events[0].args);
  EXPECT_EQ(kDispidDataChanged, events[1].id);
}

// A specific type is told to a channel first as itself and then as Mixed, while a Mixed
// announcement comes once, because repeating it would tell the channel twice.
TEST_F(Recorders, NewDataReachesTheMatchingChannelsOnceAsMixed) {
  // This lies below the end of 10.0 announced in each case, so a limit of 8.0 can only come from
  // the recorder and not from the argument.
  sample_.a->currentEnd = 8.0;
  struct Case {
    const char* what;
    LONG type;
    double start;
    // With -1 both channels are addressed. With 3 only bit5 hears of the data, as it is a bit of
    // physical channel 3 and a1 is not.
    LONG physical;
    std::vector<LONG> a1, bit5;  // the types each was told
  } cases[] = {
      {"Mixed: once", DataSourceSelect_Mixed, 0.0, -1, {3}, {3}},
      {"Sweeps: the type, then Mixed", DataSourceSelect_Sweeps, 0.0, -1, {2, 3}, {2, 3}},
      {"NaN: nothing", DataSourceSelect_Sweeps, kNaN, -1, {}, {}},
      {"the physical channel 3 only", DataSourceSelect_Continuous, 0.0, 3, {}, {1, 3}},
  };
  for (const Case& c : cases) {
    // The channels live through the whole table, so the lists must be emptied or a case would also
    // see the notifications of the one before.
    sample_.a1->notified.clear();
    sample_.bit5->notified.clear();
    sample_.a->NotifyDataAdded(c.type, c.start, 10.0, c.physical);
    std::vector<LONG> a1, bit5;
    for (const Notification& n : sample_.a1->notified) {
      a1.push_back(n.type);
      EXPECT_EQ(8.0, n.limit) << "the recorder's current end";
    }
    for (const Notification& n : sample_.bit5->notified) bit5.push_back(n.type);
    EXPECT_EQ(c.a1, a1) << c.what;
    EXPECT_EQ(c.bit5, bit5) << c.what;
  }
}

// The answers span the sources of the recorder's channels: the earliest start comes from the
// continuous data of a2, the latest end from the sweeps of a1. Without a source the answer is NaN,
// not 0, which would be a valid time.
TEST_F(Recorders, FirstAndLastTimeOfTheChannelsData) {
  EXPECT_TRUE(std::isnan(sample_.a->GetFirstTime())) << "no source";
  AddSweep(sample_.a, DataSourceSelect_Sweeps, 2.0, 0.5, 5);
  // Five samples 0.5 apart from 10.0 end at 10.0 + 4 * 0.5 = 12.0. The last time is that of the
  // last sample, not one interval later.
  AddSweep(sample_.a, DataSourceSelect_Sweeps, 10.0, 0.5, 5);
  AddSweep(sample_.a, DataSourceSelect_Continuous, 1.0, 0.5, 3);
  AddSource(sample_.a1, DataSourceSelect_Sweeps);
  AddSource(sample_.a2, DataSourceSelect_Continuous);
  EXPECT_EQ(1.0, sample_.a->GetFirstTime());
  EXPECT_EQ(12.0, sample_.a->GetLastTime());
}

TEST_F(Recorders, TheLoadersChannelBuildRunsOnce) {
  TestRecorder* lazy = AddRecorder(sample_.recording, u"lazy", 3, 1);
  // The callback adds a channel on each run, so a second build would show in the channel count as
  // well as in the build counter.
  lazy->onBuildChannels = [lazy] { AddChannel(lazy, 1, u"late"); };
  // Adding the recorder must not build its channels; the first get_Channels does.
  EXPECT_EQ(0, lazy->channelBuilds.load());
  ComPtr<IDataChannels> channels;
  ASSERT_EQ(S_OK, lazy->get_Channels(&channels));
  ASSERT_EQ(S_OK, lazy->get_Channels(&channels));
  EXPECT_EQ(1, lazy->channelBuilds.load());
  LONG count = 0;
  channels->get_Count(&count);
  EXPECT_EQ(1, count);
}

// Out parameters are cleared even where the answer is S_OK with nothing.
// (Recording without a parent and DataSource of another type left them as
// the caller passed them.)
TEST_F(Recorders, OutParametersAreClearedWhenThereIsNothingToGive) {
  // The value 1 is a marker that is never dereferenced. It only proves that the method wrote null
  // instead of leaving the variable alone.
  IDataSrc* source = reinterpret_cast<IDataSrc*>(1);
  EXPECT_EQ(S_OK, sample_.a->get_DataSource(DataSourceSelect_Sweeps, &source));
  EXPECT_EQ(nullptr, source);
  // Without a parent there is no recording or group to return, which counts as success with a null
  // result, not as an error.
  auto* orphan = Recorder::Create(nullptr);
  IRecording* recording = reinterpret_cast<IRecording*>(1);
  EXPECT_EQ(S_OK, orphan->get_Recording(&recording));
  EXPECT_EQ(nullptr, recording);
  IDataGroup* group = reinterpret_cast<IDataGroup*>(1);
  EXPECT_EQ(S_OK, orphan->get_Group(&group));
  EXPECT_EQ(nullptr, group);
  // The object is held by a raw pointer with no parent, so the test has to give it back by hand.
  orphan->InternalRelease();
  auto* orphanGroup = ParentChildImpl<DataGroupBase, DataGroupsBase>::Create(nullptr);
  recording = reinterpret_cast<IRecording*>(1);
  EXPECT_EQ(S_OK, orphanGroup->get_Recording(&recording));
  EXPECT_EQ(nullptr, recording);
  orphanGroup->InternalRelease();
}

// A missing feature is answered with S_OK and null, so callers have to check the pointer and not
// only the result code. A null out pointer, as in the last line, is a real error.
TEST_F(Recorders, SweepsAndContinuousDataAreNotOfferedHere) {
  ISweeps* sweeps = reinterpret_cast<ISweeps*>(1);
  EXPECT_EQ(S_OK, sample_.a->get_Sweeps(&sweeps));
  EXPECT_EQ(nullptr, sweeps);
  // The first call cleared the variable, so it needs the marker again to prove anything about the
  // second call.
  sweeps = reinterpret_cast<ISweeps*>(1);
  EXPECT_EQ(S_OK, sample_.a->get_ContinuousData(&sweeps));
  EXPECT_EQ(nullptr, sweeps);
  EXPECT_EQ(nullptr, sample_.a->GetSweepList(DataSourceSelect_Mixed));
  EXPECT_EQ(E_POINTER, sample_.a->get_Name(nullptr));
}

}  // namespace
