// The recording wrapper over recordings of the legacy library: the tree,
// the data against the written samples, names, bits, colours and units.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "model/ref_counted.h"
#include "testing/bytes.h"
#include "testing/foreign_builder.h"
#include "testing/scoped_environment.h"
#include "wrapper_test_support.h"

namespace sorv::adapters {
namespace {

using namespace wrapper_test;

// ---- The tree ----------------------------------------------------------------------------

TEST_F(WrapperTest, TypicalRecordingGivesTheTree) {
  ZrfDescription description = sorv::testing::TypicalZrf();
  // One trigger, in the first norm set of group 1: that set is a sweep, the
  // second (from 3.0 s) a fragment; group 2's one set holds it too.
  description.triggers = std::vector<sorv::testing::ZrfTrigger>{{3, 1.0, 1, 1, u"T1"}};
  ComPtr<IRecording> recording = Wrap(description);
  ASSERT_TRUE(recording);

  Bstr title, filename, comment;
  recording->get_Title(&title);
  recording->get_Filename(&filename);
  recording->get_Comment(&comment);
  // The title is the file name without its extension.
  EXPECT_EQ(u"run1", Text(title));
  EXPECT_EQ(platform::ToUtf16(dir_.File("run1.zrf")), Text(filename));
  EXPECT_EQ(u"typical", Text(comment));
  LONG year = 0, day = 0;
  double seconds = 0;
  recording->GetUTCTime(&year, &day, &seconds);
  EXPECT_EQ(2021, year);
  EXPECT_EQ(45, day);
  // Seconds since midnight: 36000.5 is half a second past ten o'clock.
  EXPECT_DOUBLE_EQ(36000.5, seconds);

  ComPtr<IDataRecorders> recorders;
  ASSERT_EQ(S_OK, recording->get_Recorders(&recorders));
  ASSERT_EQ(2, Count(recorders.Get()));
  for (LONG i = 1; i <= 2; ++i) {
    // Each legacy channel group becomes a recorder, and both recorders belong to the one group
    // named Group1.
    ComPtr<IDataRecorder> recorder = RecorderAt(recording.Get(), i);
    Bstr name, groupName;
    recorder->get_Name(&name);
    EXPECT_EQ(u"Recorder" + platform::ToUtf16(std::to_string(i)), Text(name));
    ComPtr<IDataGroup> group;
    recorder->get_Group(&group);
    ASSERT_TRUE(group);
    group->get_Name(&groupName);
    EXPECT_EQ(u"Group1", Text(groupName));
    ComPtr<ISweeps> sweeps;
    // S_OK with no object is the expected answer: the sweeps belong to a channel's data sources,
    // not to the recorder.
    EXPECT_EQ(S_OK, recorder->get_Sweeps(&sweeps));
    EXPECT_FALSE(sweeps);
  }

  ComPtr<IDataChannels> channels = ChannelsOf(RecorderAt(recording.Get(), 1).Get());
  std::vector<std::u16string> expected = {u"Speed", u"Torque"};
  // Gives BitA to BitP for the 16 bits. The event channel that holds them does not appear under a
  // name of its own.
  for (int n = 0; n < 16; ++n) expected.push_back(u"Bit" + std::u16string(1, static_cast<char16_t>(u'A' + n)));
  EXPECT_EQ(expected, ChannelNames(channels.Get()));
  ComPtr<IDataSrc> source;
  ChannelNamed(channels.Get(), u"Speed")->get_DataSource(DataSourceSelect_Mixed, &source);
  Bstr yUnit;
  source->get_YUnit(&yUnit);
  EXPECT_EQ(u"km/h", Text(yUnit));
  DataChannelType type{};
  ChannelNamed(channels.Get(), u"BitC")->get_ChannelType(&type);
  EXPECT_EQ(DataChannelType_Event, type);

  // Sweeps and fragments of group 1.
  ComPtr<IDataSrc> sweepsSource, fragmentsSource;
  ComPtr<IDataSweeps> sweeps, fragments;
  ComPtr<IDataChannel> speed = ChannelNamed(channels.Get(), u"Speed");
  // The same channel offers its norm sets through two sources: Sweeps gives those that hold a
  // trigger, Continuous the remaining ones.
  speed->get_DataSource(DataSourceSelect_Sweeps, &sweepsSource);
  speed->get_DataSource(DataSourceSelect_Continuous, &fragmentsSource);
  sweepsSource->get_Sweeps(&sweeps);
  fragmentsSource->get_Sweeps(&fragments);
  ASSERT_EQ(1, Count(sweeps.Get()));
  ASSERT_EQ(1, Count(fragments.Get()));
  double start = -1;
  ComPtr<IDataSweep> item;
  fragments->get_Item(Variant(1), &item);
  item->get_StartTime(&start);
  EXPECT_DOUBLE_EQ(3.0, start);

  // The trigger with its legacy source; the sweep's trigger merged into it.
  ComPtr<ITriggers> triggers;
  RecorderAt(recording.Get(), 1)->get_Triggers(&triggers);
  ASSERT_EQ(1, Count(triggers.Get()));
  ComPtr<ITimeMark> mark;
  ASSERT_EQ(S_OK, triggers->get_Item(1, &mark));
  ComPtr<ITrigger> trigger;
  // The list hands out time marks; the source and the name are on the trigger interface of the
  // same object.
  ASSERT_EQ(S_OK, mark->QueryInterface(IID_ITrigger, reinterpret_cast<void**>(&trigger)));
  TriggerSourceInfo triggerSource{};
  Bstr triggerName;
  trigger->get_TriggerSource(&triggerSource);
  trigger->get_Name(&triggerName);
  EXPECT_EQ(TriggerSource_Channel, triggerSource);
  EXPECT_EQ(u"T1", Text(triggerName));
}

// Every legacy trigger reaches every recorder with its source: External 4,
// Manual 3, Channel 7 (with its name), anything else Unknown 1; a norm set's
// own trigger merges into the one at its time.
TEST_F(WrapperTest, TriggersKeepTheirSources) {
  ZrfDescription description = sorv::testing::TypicalZrf();
  // The first number of each trigger is the legacy source: 1 becomes External, 2 Manual, 3
  // Channel, and 0 stands for the values that become Unknown.
  description.triggers = std::vector<sorv::testing::ZrfTrigger>{
      {1, 0.5, 0, 0, u""}, {2, 1.0, 0, 0, u""}, {3, 1.5, 1, 1, u"T1"}, {0, 3.5, 0, 0, u""}};
  const struct {
    double time;
    TriggerSourceInfo source;
    const char16_t* name;
  } expected[] = {{0.5, TriggerSource_External, u""},
                  {1.0, TriggerSource_Manual, u""},
                  {1.5, TriggerSource_Channel, u"T1"},
                  {3.5, TriggerSource_Unknown, u""}};
  ComPtr<IRecording> recording = Wrap(description);
  // Both recorders are checked, as the triggers belong to the recording and each recorder has to
  // list all four.
  for (LONG r = 1; r <= 2; ++r) {
    ComPtr<IDataRecorder> recorder = RecorderAt(recording.Get(), r);
    // The result is dropped. Asking for the channels builds the recorder, so triggers found in its
    // norm sets have been merged before the list is counted.
    ChannelsOf(recorder.Get());
    ComPtr<ITriggers> triggers;
    ASSERT_EQ(S_OK, recorder->get_Triggers(&triggers));
    ASSERT_EQ(4, Count(triggers.Get()));
    for (LONG i = 1; i <= 4; ++i) {
      ComPtr<ITimeMark> mark;
      ComPtr<ITrigger> trigger;
      ASSERT_EQ(S_OK, triggers->get_Item(i, &mark));
      ASSERT_EQ(S_OK, mark->QueryInterface(IID_ITrigger, reinterpret_cast<void**>(&trigger)));
      double time = 0;
      TriggerSourceInfo source{};
      Bstr name;
      trigger->TriggerInfo(&time, &source, &name);
      // The list counts from 1 and the table from 0. The expected rows stand in order of time, so
      // the order of the list is checked as well.
      EXPECT_DOUBLE_EQ(expected[i - 1].time, time) << r << " " << i;
      EXPECT_EQ(expected[i - 1].source, source) << r << " " << i;
      EXPECT_EQ(expected[i - 1].name, Text(name)) << r << " " << i;
    }
  }
}

TEST_F(WrapperTest, MarksComeOnceEach) {
  ComPtr<IRecording> recording = Wrap(sorv::testing::TypicalZrf());
  ASSERT_TRUE(recording);
  // Two threads ask at once; the marks are added once.
  std::thread other([&] {
    // COM is entered per thread, so the second thread has to do it for itself before its first
    // call.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ComPtr<IDataChannels> all;
    recording->get_Channels(&all);
    CoUninitialize();
  });
  ComPtr<IDataRecorders> recorders;
  EXPECT_EQ(S_OK, recording->get_Recorders(&recorders));
  // Joined before anything is counted, so neither thread can still be adding marks.
  other.join();
  auto* inner = dynamic_cast<model::DataRecordingBase*>(recording.Get());
  ASSERT_NE(nullptr, inner);
  EXPECT_EQ(2, MarkCount(inner->GetBookMarks()));
  EXPECT_EQ(2, MarkCount(inner->GetMarkers()));  // the legacy library drops the one of flag 0
  EXPECT_EQ(2, MarkCount(inner->GetVoiceMarks()));
  EXPECT_EQ(2, MarkCount(inner->GetEventMarks()));
  ComPtr<IDataChannels> all;
  ASSERT_EQ(S_OK, recording->get_Channels(&all));
  // The 2 analog channels and 16 bits of recorder 1, and the single channel of recorder 2.
  EXPECT_EQ(2 + 16 + 1, Count(all.Get()));
  // The voice marks read the legacy samples.
  ComPtr<ITimeMarks> voices;
  inner->GetVoiceMarks()->QueryInterface(IID_ITimeMarks, reinterpret_cast<void**>(&voices));
  ComPtr<ITimeMark> first;
  ASSERT_EQ(S_OK, voices->get_Item(1, &first));
  ComPtr<IVoiceMark> voice;
  // A voice mark is listed as an ordinary time mark; length, rate and samples are reached through
  // its own interface.
  ASSERT_EQ(S_OK, first->QueryInterface(IID_IVoiceMark, reinterpret_cast<void**>(&voice)));
  LONG length = 0, rate = 0;
  voice->get_Length(&length);
  voice->get_SamplesPerSec(&rate);
  EXPECT_EQ(100, length);
  EXPECT_EQ(8000, rate);
  Variant samples;
  EXPECT_EQ(S_OK, voice->GetData(1, 4, &samples));
  // Checks that samples arrived, not what their values are.
  EXPECT_NE(VT_EMPTY, samples.vt);
}

// ---- Names, bits, colours, units -----------------------------------------------------------

TEST_F(WrapperTest, EqualNamesGetSuffixes) {
  ZrfDescription description;
  description.groups.push_back(OneGroup({Analog(u"Temp"), Analog(u"Temp"), Analog(u"Temp"), Analog(u"Temp_1")}, 20));
  ComPtr<IRecording> recording = Wrap(Numbered(description));
  ComPtr<IDataChannels> channels = ChannelsOf(RecorderAt(recording.Get(), 1).Get());
  // Names are settled in channel order. The second and third "Temp" take _1 and _2, so the channel
  // really called "Temp_1" finds its name in use and becomes "Temp_1_1". The first holder of a
  // name keeps it.
  EXPECT_EQ((std::vector<std::u16string>{u"Temp", u"Temp_1", u"Temp_2", u"Temp_1_1"}), ChannelNames(channels.Get()));
}

TEST_F(WrapperTest, OnlyNamedBitsBecomeChannels) {
  sorv::testing::ZrfChannelDescription named, unnamed;
  named.event = unnamed.event = true;
  named.bitNames[1] = u"Door";
  named.bitNames[4] = u"Horn";
  ZrfDescription description;
  // The event channel with no bit names adds nothing. The named bits take the place of their event
  // channel, so Door and Horn come before A.
  description.groups.push_back(OneGroup({named, unnamed, Analog(u"A")}, 20));
  ComPtr<IRecording> recording = Wrap(Numbered(description));
  ComPtr<IDataChannels> channels = ChannelsOf(RecorderAt(recording.Get(), 1).Get());
  EXPECT_EQ((std::vector<std::u16string>{u"Door", u"Horn", u"A"}), ChannelNames(channels.Get()));
  // The bits' indices are their bit numbers; they read their event channel.
  model::DataChannelsBase* inner = dynamic_cast<model::DataChannelsBase*>(channels.Get());
  ASSERT_NE(nullptr, inner);
  // GetChannel takes the position in the list, while GetIndex answers the bit number counted from
  // 1: bitNames[1] gives 2 and bitNames[4] gives 5.
  EXPECT_EQ(2, inner->GetChannel(1)->GetIndex());
  EXPECT_EQ(5, inner->GetChannel(2)->GetIndex());
}

// Set in a process of its own that runs only the colour cycle's test.
constexpr char kFreshColoursVariable[] = "SORV_WRAPPER_FRESH_COLOURS";

TEST_F(WrapperTest, ColourPairsCycleInCreationOrder) {
  ZrfDescription description;
  std::vector<sorv::testing::ZrfChannelDescription> eight;
  // One channel more than the table has pairs, so the eighth must come round to the colours of the
  // first.
  for (int i = 0; i < 8; ++i) eight.push_back(Analog(u"C"));
  description.groups.push_back(OneGroup(eight, 10));
  ComPtr<IRecording> recording = Wrap(Numbered(description));
  ComPtr<IDataChannels> channels = ChannelsOf(RecorderAt(recording.Get(), 1).Get());
  auto* inner = dynamic_cast<model::DataChannelsBase*>(channels.Get());
  ASSERT_NE(nullptr, inner);
  std::vector<ColourPair> pairs;
  for (long i = 1; i <= 8; ++i) pairs.push_back(dynamic_cast<IRecordingChannel*>(inner->GetChannel(i))->Colours());
  // The cycle runs on through the whole process, and tests that ran earlier have moved it by an
  // unknown amount. The start is therefore found by looking up the first channel's colour.
  const auto at = std::find(std::begin(kChannelColours), std::end(kChannelColours), pairs[0].primary);
  ASSERT_NE(std::end(kChannelColours), at);
  // The table stores primary and secondary side by side, so the position is halved to get the
  // pair: entry 4 is the primary of pair 2.
  const size_t first = static_cast<size_t>(at - std::begin(kChannelColours)) / 2;
  // In a process of its own (below) the cycle starts at the first pair.
  if (std::getenv(kFreshColoursVariable) != nullptr) {
    EXPECT_EQ(0u, first);
  }
  for (size_t k = 0; k < 8; ++k) {
    // Starting at pair 5, for example, the channels take 5, 6, 0, 1, 2, 3, 4 and then 5 again.
    const size_t pair = (first + k) % 7;
    EXPECT_EQ(kChannelColours[2 * pair], pairs[k].primary) << k;
    EXPECT_EQ(kChannelColours[2 * pair + 1], pairs[k].secondary) << k;
  }
  EXPECT_EQ(pairs[0].primary, pairs[7].primary);
  // The source shows the pair.
  ComPtr<IDataSrc> source;
  ComPtr<IProperties> properties;
  ComPtr<IDataChannel> channel;
  channels->get_Item(Variant(1), &channel);
  channel->get_DataSource(DataSourceSelect_Mixed, &source);
  ASSERT_EQ(S_OK, source->get_Properties(&properties));
  ASSERT_TRUE(properties);
}

// The colour cycle in a fresh process (this program run again for that one
// test): its first channel takes the table's first pair (255, 192).
TEST_F(WrapperTest, ColourCycleOfAFreshProcessStartsAtTheFirstPair) {
  // The child process inherits the variable, which switches on the check of the first pair in the
  // colour test.
  sorv::testing::ScopedEnvironment fresh(kFreshColoursVariable, "1");
  // The link /proc/self/exe leads to the running test program. The filter keeps the child to a
  // single test, so nothing takes a colour before it.
  const auto result = sorv::testing::RunProgram(std::filesystem::read_symlink("/proc/self/exe").string(),
                                                {"--gtest_filter=WrapperTest.ColourPairsCycleInCreationOrder"});
  EXPECT_EQ(0, result.exitCode) << result.out << result.err;
  // A filter that matches no test also ends with exit code 0, so the output has to show that one
  // test really ran. Renaming the colour test without changing the filter fails here.
  EXPECT_NE(std::string::npos, result.out.find("[  PASSED  ] 1 test")) << result.out;
}

// Threads taking pairs at once each get a pair of the table; every pair is
// handed out equally often.
TEST(WrapperColours, PairsTakenAtOnceStayInTheTable) {
  // The number per thread is a multiple of 7, so the 28000 pairs taken divide evenly into 4000 for
  // each pair of the table.
  constexpr int kThreads = 4, kEach = 7 * 1000;
  // One list per thread, so the threads share nothing but the cycle under test and need no lock
  // that would put their calls in order.
  std::vector<std::vector<ColourPair>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) taken[t].push_back(NextColourPair());
    });
  for (auto& thread : threads) thread.join();
  std::map<uint32_t, int> counts;
  for (const auto& list : taken)
    for (const ColourPair& pair : list) {
      const auto at = std::find(std::begin(kChannelColours), std::end(kChannelColours), pair.primary);
      ASSERT_NE(std::end(kChannelColours), at);
      const size_t index = static_cast<size_t>(at - std::begin(kChannelColours));
      // Primaries stand at the even positions. An odd one would mean that a secondary colour had
      // been handed out as a primary.
      ASSERT_EQ(0u, index % 2);
      EXPECT_EQ(kChannelColours[index + 1], pair.secondary);
      ++counts[static_cast<uint32_t>(index)];
    }
  ASSERT_EQ(7u, counts.size());
  // An equal count for all seven shows that no step of the cycle was lost or taken twice when
  // threads met.
  for (const auto& [index, count] : counts) EXPECT_EQ(kThreads * kEach / 7, count) << index;
}

TEST_F(WrapperTest, XUnitsDecideTheTimeInformation) {
  const struct {
    const char16_t* unit;
    DataSourceTimeInfo info;
  } cases[] = {{u"s", DataSourceTimeInfo_Implicit},   {u"", DataSourceTimeInfo_Implicit},
               {u"SEC", DataSourceTimeInfo_Implicit}, {u"Seconds", DataSourceTimeInfo_Implicit},
               {u"Hz", DataSourceTimeInfo_External},  {u"S", DataSourceTimeInfo_External}};
  // Letter case is ignored for the longer spellings but not for the single letter: "SEC" and
  // "Seconds" mean seconds, "S" does not. An empty unit counts as seconds.
  for (const auto& c : cases) {
    EXPECT_EQ(c.info == DataSourceTimeInfo_Implicit, IsSecondsUnit(c.unit)) << platform::ToUtf8(c.unit);
  }
  ZrfDescription description;
  // The table above tests the function alone; this recording checks that the unit from the file
  // reaches both the source's time information and the recorder's X unit.
  description.xUnits = u"Hz";
  description.groups.push_back(OneGroup({Analog(u"A")}, 10));
  ComPtr<IRecording> recording = Wrap(Numbered(description));
  ComPtr<IDataSrc> source;
  ChannelNamed(ChannelsOf(RecorderAt(recording.Get(), 1).Get()).Get(), u"A")
      ->get_DataSource(DataSourceSelect_Mixed, &source);
  DataSourceTimeInfo info{};
  source->get_TimeInfo(&info);
  EXPECT_EQ(DataSourceTimeInfo_External, info);
  Bstr xUnits;
  RecorderAt(recording.Get(), 1)->get_XUnits(&xUnits);
  EXPECT_EQ(u"Hz", Text(xUnits));
}

TEST_F(WrapperTest, StartMarkIsNeverAfterZero) {
  // One start on each side of zero: 2.5 puts the mark at 0, while -1.0 keeps it at -1.0.
  for (const double start : {2.5, -1.0}) {
    ZrfDescription description;
    description.groups.push_back(OneGroup({Analog(u"A")}, 10, start));
    ComPtr<IRecording> recording = Wrap(Numbered(description));
    ComPtr<IDataRecorders> recorders;
    recording->get_Recorders(&recorders);
    auto* inner = dynamic_cast<model::DataRecordingBase*>(recording.Get());
    ASSERT_NE(nullptr, inner);
    ComPtr<ITimeMarks> marks;
    ASSERT_EQ(S_OK, inner->GetEventMarks()->QueryInterface(IID_ITimeMarks, reinterpret_cast<void**>(&marks)));
    ComPtr<ITimeMark> mark;
    // The first event mark is the start mark.
    ASSERT_EQ(S_OK, marks->get_Item(1, &mark));
    // Neither expected time is 99, so a get_Time that writes nothing fails the comparison.
    double time = 99;
    mark->get_Time(&time);
    EXPECT_DOUBLE_EQ(std::min(start, 0.0), time) << start;
  }
}

// The class wraps what a client hands in, when it is a legacy recording.
TEST_F(WrapperTest, WrapperClassWrapsALegacyRecording) {
  ComPtr<IIRecordingWrapper> wrapper;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_IRecordingWrapper, nullptr, CLSCTX_INPROC_SERVER, IID_IIRecordingWrapper,
                                   reinterpret_cast<void**>(&wrapper)));
  ComPtr<LegacyRecording::IRecording> legacy = OpenLegacy(sorv::testing::TypicalZrf());
  ComPtr<IRecording> recording;
  ASSERT_EQ(S_OK, wrapper->CreateWrapper(legacy.Get(), &recording));
  Bstr name;
  ComPtr<IDataRecorder> recorder = RecorderAt(recording.Get(), 2);
  ASSERT_TRUE(recorder);
  recorder->get_Name(&name);
  EXPECT_EQ(u"Recorder2", Text(name));
  EXPECT_EQ(u"Temp", ChannelNames(ChannelsOf(recorder.Get()).Get()).at(0));

  EXPECT_EQ(E_POINTER, wrapper->CreateWrapper(legacy.Get(), nullptr));
  ComPtr<IRecording> none;
  // The wrapper itself serves as a valid COM object that is not a legacy recording. It is refused
  // with the same code as a null source, while a null result pointer gives E_POINTER.
  EXPECT_EQ(E_INVALIDARG, wrapper->CreateWrapper(wrapper.Get(), &none));
  EXPECT_FALSE(none);
  // Taken before the next call, so the error information belongs to the refusal of the wrong
  // object.
  EXPECT_TRUE(sorv::testing::TakeErrorInfo().present);
  EXPECT_EQ(E_INVALIDARG, wrapper->CreateWrapper(nullptr, &none));
  // Registered without a ProgID.
  LPOLESTR progId = nullptr;
  EXPECT_FALSE(SUCCEEDED(ProgIDFromCLSID(CLSID_IRecordingWrapper, &progId)));
  // Aggregatable: an outer object (here the legacy loader) holds the inner
  // unknown, whose interface wraps as well.
  ComPtr<IUnknown> inner;
  // COM allows an aggregated object to be created only with a request for IUnknown; another
  // interface has to be asked for afterwards.
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_IRecordingWrapper, loader_.Get(), CLSCTX_INPROC_SERVER, IID_IUnknown,
                                   reinterpret_cast<void**>(&inner)));
  ComPtr<IIRecordingWrapper> aggregated;
  // Asked on the inner unknown, which answers for the object itself. The same question put to an
  // interface of the aggregated object would go to the outer one.
  ASSERT_EQ(S_OK, inner->QueryInterface(IID_IIRecordingWrapper, reinterpret_cast<void**>(&aggregated)));
  ComPtr<IRecording> again;
  EXPECT_EQ(S_OK, aggregated->CreateWrapper(legacy.Get(), &again));
  EXPECT_TRUE(again);
}

TEST(WrapperPaths, FilenameJoinsWithTheSeparatorOfTheLocation) {
  // The separator follows the location, backslash or slash, and is not doubled when the location
  // already ends in one. The dot is added only if the extension is there and lacks it. An empty
  // location gives the bare file name.
  const struct {
    const char16_t *location, *title, *extension, *path;
  } cases[] = {{u"C:\\data", u"run1", u"ZRF", u"C:\\data\\run1.ZRF"},
               {u"C:\\data", u"run1", u".ZRF", u"C:\\data\\run1.ZRF"},
               {u"C:\\data", u"run1", u"", u"C:\\data\\run1"},
               {u"data/runs", u"run1", u"ZRF", u"data/runs/run1.ZRF"},
               {u"/data/", u"run1", u"zrf", u"/data/run1.zrf"},
               {u"", u"run1", u"zrf", u"run1.zrf"}};
  for (const auto& c : cases)
    EXPECT_EQ(std::u16string(c.path), JoinRecordingPath(c.location, c.title, c.extension))
        << platform::ToUtf8(c.path);
}

// ---- Data ---------------------------------------------------------------------------------

// The segment's samples, full rate and reduced by 500, 1,000, 1,500, 250 and
// 750, are y0 + r x yStep of the raw samples and of their (maximum, minimum).
void ExpectScaledSamples(IDataSegment* segment, const std::vector<int16_t>& raw, double y0, double yStep) {
  // The ASSERT checks here leave this function only; a test that calls it runs on after a failure.
  const LONG frames = static_cast<LONG>(raw.size());
  Variant full;
  ASSERT_EQ(S_OK, segment->Waveform(DataSourceResultType_Double64, 1, frames, 1, &full));
  const std::vector<double> values = Doubles(full);
  ASSERT_EQ(raw.size(), values.size());
  // Stops at the first wrong sample, so a wrong scale does not print thousands of lines.
  for (LONG f = 0; f < frames; ++f) ASSERT_DOUBLE_EQ(y0 + raw[f] * yStep, values[f]) << f;
  // 500, 1000 and 1500 can be served from stored blocks, while 250 and 750 go through the legacy
  // reduction; both ways have to give the same kind of result.
  for (const int32_t r : {500, 1000, 1500, 250, 750}) {
    Variant reduced;
    // Rounded up, so the samples left at the end get an item: 5000 frames at 1500 make 4 items,
    // the last of them over 500 samples.
    const LONG count = (frames + r - 1) / r;
    ASSERT_EQ(S_OK, segment->Waveform(DataSourceResultType_Double64, 1, count, r, &reduced));
    const std::vector<int16_t> pairs = ExpectedPairs(raw, 1, count, r, frames);
    const std::vector<double> got = Doubles(reduced);
    // Each reduced item gives two values, maximum then minimum, so 4 items are compared as 8
    // numbers.
    ASSERT_EQ(pairs.size(), got.size()) << r;
    for (size_t i = 0; i < pairs.size(); ++i) EXPECT_DOUBLE_EQ(y0 + pairs[i] * yStep, got[i]) << r << " " << i;
  }
}

TEST_F(WrapperTest, WaveformsAreTheWrittenSamples) {
  // Not a multiple of 1500 or 750, so those two reductions end with a partly filled item.
  constexpr int32_t kFrames = 5000;
  ZrfDescription description = sorv::testing::TypicalZrf(kFrames);
  ComPtr<IRecording> recording = Wrap(description);
  ComPtr<IDataChannel> torque = ChannelNamed(ChannelsOf(RecorderAt(recording.Get(), 1).Get()).Get(), u"Torque");
  ASSERT_TRUE(torque);
  std::vector<int16_t> raw;
  for (int32_t f = 0; f < kFrames; ++f) raw.push_back(sorv::testing::ZrfTypicalSample(1, 1, 0, f));
  // The last of 5000 samples at a step of 0.001 s lies at 4.999 s, so the segment covers the whole
  // norm set.
  ComPtr<IDataSegment> segment = FirstSegment(torque.Get(), DataSourceSelect_Mixed, 0.0, 4.999);
  ASSERT_TRUE(segment);
  // With Y0 -10 and a step of 0.001, a raw 500 must read as -9.5.
  ExpectScaledSamples(segment.Get(), raw, -10.0, 0.001);
}

// An event bit reads its bit of the event channel's words: 0 or 1 at full
// rate, (set somewhere, set everywhere) when reduced.
TEST_F(WrapperTest, EventBitsReadTheirBit) {
  constexpr int32_t kFrames = 3000;
  ComPtr<IRecording> recording = Wrap(sorv::testing::TypicalZrf(kFrames));
  ComPtr<IDataChannels> channels = ChannelsOf(RecorderAt(recording.Get(), 1).Get());
  // One bit from each byte of the 16-bit word: BitA is bit 0 and BitI, the ninth letter, is bit 8.
  for (const auto& [name, mask] : {std::pair{u"BitA", 0x1}, std::pair{u"BitI", 0x100}}) {
    ComPtr<IDataSegment> segment = FirstSegment(ChannelNamed(channels.Get(), name).Get(), DataSourceSelect_Mixed,
                                                0.0, (kFrames - 1) * 0.001);
    ASSERT_TRUE(segment);
    Variant full, reduced;
    ASSERT_EQ(S_OK, segment->Waveform(DataSourceResultType_Double64, 1, kFrames, 1, &full));
    // 3000 frames at 500 make 6 items and so 12 values.
    ASSERT_EQ(S_OK, segment->Waveform(DataSourceResultType_Double64, 1, kFrames / 500, 500, &reduced));
    const std::vector<double> values = Doubles(full), pairs = Doubles(reduced);
    ASSERT_EQ(static_cast<size_t>(kFrames), values.size());
    ASSERT_EQ(static_cast<size_t>(kFrames / 500 * 2), pairs.size());
    std::vector<double> expectedPairs;
    for (int32_t f = 0; f < kFrames; ++f) {
      const bool set = (sorv::testing::ZrfTypicalSample(1, 2, 0, f) & mask) != 0;
      ASSERT_EQ(set ? 1.0 : 0.0, values[f]) << f;
      // A new block starts as (0, 1), the neutral values: one set sample raises the first, one
      // clear sample lowers the second. A mixed block ends as (1, 0), a block all set as (1, 1), a
      // block all clear as (0, 0).
      if (f % 500 == 0) expectedPairs.insert(expectedPairs.end(), {0.0, 1.0});
      // The references are taken again for each sample, after the insert, because growing the
      // vector may move its elements.
      double& any = expectedPairs[expectedPairs.size() - 2];
      double& all = expectedPairs.back();
      if (set) any = 1.0;
      if (!set) all = 0.0;
    }
    EXPECT_EQ(expectedPairs, pairs);
  }
}

// Reads of the reader itself, in legacy sample numbers: the partial blocks
// at both ends of an aligned read, and the reads that take other paths.
TEST_F(WrapperTest, ReaderReadsPartialBlocksAtTheEnds) {
  constexpr int32_t kFrames = 6000;
  ZrfDescription description = sorv::testing::TypicalZrf(kFrames);
  ComPtr<LegacyRecording::IRecording> legacy = OpenLegacy(description);
  // The legacy library counts channels from 1 and the sample generator from 0, so channel 1 here
  // goes with index 0 below.
  ComPtr<LegacyRecording::IChannelInfo> info = LegacyChannel(legacy.Get(), 1, 1);
  ASSERT_TRUE(info);
  std::vector<int16_t> raw;
  for (int32_t f = 0; f < kFrames; ++f) raw.push_back(sorv::testing::ZrfTypicalSample(1, 0, 0, f));
  model::CRefCountedPtr<model::DataReaderBase> reader = ReaderOf(info.Get());

  // Blocks are counted from sample 1. A read at 500 from 700 therefore first takes 700..1000, the
  // rest of the second block, and then the whole block 1001..1500.
  const struct {
    int64_t first;
    int32_t count, reduction;
    int64_t last;
    size_t pairs;
  } cases[] = {
      {1201, 3, 1000, 100000, 3},  // 1201..2000 as one pair, then 2001..4000
      {1, 4, 500, 1800, 4},        // three stored pairs and 1501..1800
      {1, 3, 1500, 6000, 3},       // stored pairs only
      {700, 2, 500, 6000, 2},      // a partial block and one stored pair
      {1, 5, 250, 6000, 5},        // not aligned: the legacy reduction
      {1, 3, 750, 6000, 3},
  };
  for (const auto& c : cases) {
    Variant out;
    ASSERT_EQ(S_OK, reader->ReadData(DataSourceResultType_Original, c.first, c.count, c.reduction, c.last, nullptr,
                                     &out));
    const std::vector<int16_t> expected = ExpectedPairs(raw, c.first, c.count, c.reduction, c.last);
    // Checks the expected list itself, so that a helper giving nothing cannot agree with a read
    // giving nothing.
    EXPECT_EQ(c.pairs * 2, expected.size());
    EXPECT_EQ(expected, Shorts(out)) << c.first << " " << c.count << " " << c.reduction;
  }
  Variant empty;
  // The first sample lies past the last. An empty range is a success that leaves the variant
  // empty, not an error.
  EXPECT_EQ(S_OK, reader->ReadData(DataSourceResultType_Original, 10, 5, 1, 9, nullptr, &empty));
  EXPECT_EQ(VT_EMPTY, empty.vt);
  // The factor goes in and comes back through the same variable: 1700 is brought down to 1500,
  // which whole stored blocks of 500 can serve.
  int32_t best = 1700;
  EXPECT_EQ(S_OK, reader->BestReductionFactor(&best));
  EXPECT_EQ(1500, best);
}

TEST_F(WrapperTest, ValueAtTimeComesFromTheLegacyChannel) {
  ZrfDescription description;
  description.groups.push_back(OneGroup({Analog(u"A")}, 10));
  ComPtr<IRecording> recording = Wrap(Numbered(description));
  ComPtr<IDataSrc> source;
  ChannelNamed(ChannelsOf(RecorderAt(recording.Get(), 1).Get()).Get(), u"A")
      ->get_DataSource(DataSourceSelect_Sweeps, &source);
  Variant value;
  ASSERT_EQ(S_OK, source->GetValueAtTime(0.003, &value));
  ASSERT_EQ(VT_R8, value.vt);
  // 0.003 s is sample 3, whose raw value is 3 * 13 % 900 = 39, and 1.5 + 0.25 * 39 gives 11.25.
  EXPECT_DOUBLE_EQ(1.5 + 0.25 * (3 * 13 % 900), value.dblVal);
}

// ---- The display layout -------------------------------------------------------------------

// Every SourcePath of a layout, in order.
std::vector<std::u16string> SourcePaths(const std::u16string& layout) {
  std::vector<std::u16string> paths;
  const std::u16string open = u"<SourcePath>", close = u"</SourcePath>";
  // Each search starts at the text after the last opening tag, so the loop moves forward even when
  // a path is empty.
  for (size_t at = layout.find(open); at != std::u16string::npos; at = layout.find(open, at)) {
    at += open.size();
    const size_t end = layout.find(close, at);
    // An opening tag without its end stops the scan, and the paths found so far are returned.
    if (end == std::u16string::npos) break;
    paths.push_back(layout.substr(at, end - at));
  }
  return paths;
}

// The display pages become the preferred layout with the traces named as
// the model names the channels (the second "Temp" is Temp_1); a recording
// without pages has none. Loaded by CLSID: ZRF files through the ZRF
// Loader, a stand-in Bastor file through its loader and reader library.
TEST_F(WrapperTest, PreferredLayoutNamesTheWrappedChannels) {
  using sorv::testing::PageSetupBytes;
  using sorv::testing::TraceAssignmentBytes;
  ZrfDescription paged;
  paged.groups.push_back(OneGroup({Analog(u"Temp"), Analog(u"Temp")}, 20));
  paged = Numbered(paged);
  sorv::testing::ZrfPhysicalChannel first{1, 1, 1, 1, {}}, second{1, 2, 1, 2, {}};
  first.names[0] = second.names[0] = u"Temp";
  paged.physicalChannels = std::vector<sorv::testing::ZrfPhysicalChannel>{first, second};
  // The page lists channel 2 before channel 1, so the layout must name Temp_1 first. This shows
  // that the names follow the traces and not the order of the channels.
  paged.displayPages.push_back({PageSetupBytes().Ana(255, false, 0, 0, 0).Ana(65280, false, 0, 0, 0).End().bytes,
                                TraceAssignmentBytes({{1, 2, 0}, {1, 1, 0}})});
  // Copied from the finished description, so the two files differ in nothing but the pages.
  ZrfDescription plain = paged;
  plain.displayPages.clear();
  sorv::testing::WriteZrfCompoundFile(paged, dir_.File("paged.zrf"));
  sorv::testing::WriteZrfCompoundFile(plain, dir_.File("plain.zrf"));
  sorv::testing::WriteFileBytes(dir_.File("typical.raw"),
                                sorv::testing::BuildForeignFile(sorv::testing::TypicalForeign()));

  struct Case {
    const CLSID* loader;
    const char* file;
    std::vector<std::u16string> sources;  // none: no layout
  };
  const Case cases[] = {
      {&CLSID_ZRFLoader, "paged.zrf", {u"Active.Group1.Recorder1.Temp_1", u"Active.Group1.Recorder1.Temp"}},
      {&CLSID_ZRFLoader, "plain.zrf", {}},
      {&CLSID_BastorLoader,
       "typical.raw",
       {u"Active.Group1.Recorder1.Temp", u"Active.Group1.Recorder1.Temp_1", u"Active.Group1.Recorder1.Door"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ComPtr<IRecordingLoader> loader;
    ASSERT_EQ(S_OK, CoCreateInstance(*c.loader, nullptr, CLSCTX_INPROC_SERVER, IID_IRecordingLoader,
                                     reinterpret_cast<void**>(&loader)));
    ComPtr<IRecording> recording;
    ASSERT_EQ(S_OK, loader->LoadRecording(Bstr(platform::ToUtf16(dir_.File(c.file)).c_str()), &recording));
    // The loader is released before the layout is asked for, so the recording has to manage
    // without it.
    loader = nullptr;
    Bstr layout;
    ASSERT_EQ(S_OK, recording->get_PreferredDisplayLayout(&layout));
    if (c.sources.empty()) {
      // No layout means a null string, which is not the same as an empty one.
      EXPECT_FALSE(layout.m_str);
      continue;
    }
    const std::u16string text = Text(layout);
    // Position 0 means that the text begins with this element and nothing stands before it.
    EXPECT_EQ(0u, text.find(u"<PreferredDisplay>")) << platform::ToUtf8(text);
    EXPECT_EQ(c.sources, SourcePaths(text)) << platform::ToUtf8(text);
  }
}

// ---- Foreign formats end to end ----------------------------------------------------------------

// Each loader of a foreign format, by CLSID, loads a stand-in file through
// its reader library (the loader released first: the recording keeps the
// library) into the tree, marks and data the builder wrote.
TEST_F(WrapperTest, StandInFilesGiveTheTreeAndTheirSamples) {
  constexpr int32_t kFrames = 3000;
  struct Case {
    const CLSID* loader;
    uint32_t magic;
    const char* file;
  };
  const Case cases[] = {{&CLSID_BastorLoader, sorv::testing::kBastorMagic, "bastor.raw"},
                        {&CLSID_OrbelLoader, sorv::testing::kOrbelMagic, "orbel.raw"},
                        {&CLSID_SulvaneLoader, sorv::testing::kSulvaneMagic, "sulvane.raw"},
                        {&CLSID_KavorLoader, sorv::testing::kKavorMagic, "kavor.Sig"}};
  std::vector<int16_t> raw;
  // Samples of the second channel, index 1, which is the one the model calls Temp_1.
  for (int32_t f = 0; f < kFrames; ++f) raw.push_back(sorv::testing::ForeignTypicalSample(0, 1, f));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    sorv::testing::WriteFileBytes(dir_.File(c.file),
                                  sorv::testing::BuildForeignFile(sorv::testing::TypicalForeign(c.magic, kFrames)));
    ComPtr<IRecording> recording;
    {
      ComPtr<IRecordingLoader> loader;
      ASSERT_EQ(S_OK, CoCreateInstance(*c.loader, nullptr, CLSCTX_INPROC_SERVER, IID_IRecordingLoader,
                                       reinterpret_cast<void**>(&loader)));
      ASSERT_EQ(S_OK, loader->LoadRecording(Bstr(platform::ToUtf16(dir_.File(c.file)).c_str()), &recording));
    }
    Bstr comment;
    recording->get_Comment(&comment);
    EXPECT_EQ(u"typical", Text(comment));

    ComPtr<IDataRecorders> recorders;
    ASSERT_EQ(S_OK, recording->get_Recorders(&recorders));
    ASSERT_EQ(2, Count(recorders.Get()));
    for (LONG i = 1; i <= 2; ++i) {
      Bstr name, groupName;
      ComPtr<IDataGroup> group;
      ComPtr<IDataRecorder> recorder = RecorderAt(recording.Get(), i);
      recorder->get_Name(&name);
      recorder->get_Group(&group);
      ASSERT_TRUE(group);
      group->get_Name(&groupName);
      EXPECT_EQ(u"Recorder" + platform::ToUtf16(std::to_string(i)), Text(name));
      EXPECT_EQ(u"Group1", Text(groupName));
    }
    ComPtr<IDataChannels> channels = ChannelsOf(RecorderAt(recording.Get(), 1).Get());
    // The second "Temp" gets its suffix as in a ZRF recording, and the named bits Door and Pump
    // follow as event channels.
    EXPECT_EQ((std::vector<std::u16string>{u"Temp", u"Temp_1", u"Door", u"Pump"}), ChannelNames(channels.Get()));
    DataChannelType type{};
    ChannelNamed(channels.Get(), u"Pump")->get_ChannelType(&type);
    EXPECT_EQ(DataChannelType_Event, type);
    ComPtr<IDataSrc> source;
    ChannelNamed(channels.Get(), u"Temp_1")->get_DataSource(DataSourceSelect_Mixed, &source);
    ASSERT_TRUE(source);
    Bstr yUnit;
    source->get_YUnit(&yUnit);
    EXPECT_EQ(u"C", Text(yUnit));

    // The marks as a recorder's time-marks source gives them, by kind.
    ComPtr<IDataSrc> markSource;
    Variant markData;
    ComPtr<ITimeMarks> marks;
    ASSERT_EQ(S_OK, RecorderAt(recording.Get(), 1)->get_DataSource(DataSourceSelect_Timemarks, &markSource));
    // The range is wide enough to take in any time a mark can have here, so none is left out for
    // lying before or after the data.
    ASSERT_EQ(S_OK, markSource->Data(-1e300, 1e300, &markData));
    ASSERT_EQ(VT_DISPATCH, markData.vt);
    ASSERT_EQ(S_OK, markData.pdispVal->QueryInterface(IID_ITimeMarks, reinterpret_cast<void**>(&marks)));
    std::map<TimeMarkType, int> kinds;
    for (LONG i = 1; i <= Count(marks.Get()); ++i) {
      ComPtr<ITimeMark> mark;
      double time = 0;
      TimeMarkType kind{};
      // A mark that cannot be fetched or gives no kind is not counted, and so shows up as a number
      // that is too low.
      if (SUCCEEDED(marks->get_Item(i, &mark)) && mark && SUCCEEDED(mark->Info(&time, &kind))) ++kinds[kind];
    }
    // Looking up a kind that did not occur gives 0, so a missing kind fails the comparison.
    EXPECT_EQ(2, kinds[TimeMarkType_BookMark]);
    EXPECT_EQ(2, kinds[TimeMarkType_Marker]);
    EXPECT_EQ(1, kinds[TimeMarkType_VoiceMark]);
    EXPECT_EQ(2, kinds[TimeMarkType_EventMark]);  // start and end

    // Temp_1 (Y0 1, YStep 0.5) over the first norm set, full and reduced.
    ComPtr<IDataSegment> segment =
        FirstSegment(ChannelNamed(channels.Get(), u"Temp_1").Get(), DataSourceSelect_Mixed, 0.0, 2.999);
    ASSERT_TRUE(segment);
    // With Y0 1 and a step of 0.5, a raw 2 must read as 2.0. The same checks as for ZRF data cover
    // the full rate and the five reductions.
    ExpectScaledSamples(segment.Get(), raw, 1.0, 0.5);
  }
}

}  // namespace
}  // namespace sorv::adapters
