// The model a QRF recording loads into, on variants of the fixtures: the
// description documents, scaling in force, sweeps at their edges, stored
// levels that cannot serve, voice samples, and first calls from several
// threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <thread>

#include "RecordingInterface.h"
#include "platform/atl.h"
#include "platform/oleauto.h"
#include "testing/qrf_builder.h"
#include "testing/qrf_fixture.h"
#include "testing/szrf_fixture.h"

namespace sorv::qrf {
namespace {

using ATL::Bstr;
using ATL::ComPtr;
using ATL::Variant;
using namespace sorv::testing;

// Stream paths in the layout of a recording: the tests put their own content there before Load, so
// one aspect of a fixture changes while the rest stays as built.
const QrfPath kRecordingInfo = {u"System", u"RecordingInfo.xml"};
const QrfPath kSweepInfo = {u"System", u"SweepInfo", u"Group_1"};
const QrfPath kScaling = {u"System", u"MF1", u"Rec1"};

// A RecordingInfo of one mainframe per entry of `mainframes` (its inner
// XML) and the given groups.
std::u16string Info(const std::u16string& inner) { return u"<RecordingInfo>" + inner + u"</RecordingInfo>"; }

// `storageInfo` is the whole element, not its text, so an empty string leaves the element out.
// That is how a case tells a missing StorageInfo from an empty one. The name MF1 is fixed and is
// also part of the kScaling path.
std::u16string Mainframe(const std::u16string& storageInfo, const std::u16string& recorders) {
  return u"<Mainframe><Name>MF1</Name>" + storageInfo + u"<Recorders>" + recorders + u"</Recorders></Mainframe>";
}

// The recorder names its group only by ID. A Group element with the same ID is optional, and
// several recorders may carry the same ID.
std::u16string Recorder(const std::u16string& name, const std::u16string& group) {
  return u"<Recorder><Name>" + name + u"</Name><GroupID>" + group +
         u"</GroupID><Channel><Name>Ch1</Name><ChannelID>1</ChannelID></Channel></Recorder>";
}

// Goes beside the Mainframe elements, directly under the root, and ties a frequency to the
// recorders that use `id`.
std::u16string Group(const std::u16string& id, const std::u16string& frequency) {
  return u"<Group><GroupID>" + id + u"</GroupID><SamplingFrequency>" + frequency + u"</SamplingFrequency></Group>";
}

// Gives one name per recorder in recorder order and keeps repeats, so two recorders of one group
// yield the same name twice.
std::vector<std::u16string> GroupNamesOf(IRecording* recording) {
  std::vector<std::u16string> names;
  for (const auto& recorder : RecordersOf(recording)) names.push_back(GroupNameOf(recorder));
  return names;
}

// Which mainframes count, and how groups are named. Only recorders of an internal mainframe
// appear, and the location text is compared with case: "internal" is not "Internal". A lone group
// has no suffix. With several, one is Fast and the others Slow: of 1000, 5000 and 5000 the second
// wins, and the third stays Slow although it ties.
TEST_F(QrfLoaderTest, RecordingInfoVariants) {
  const std::u16string internal = u"<StorageInfo><Location>Internal</Location></StorageInfo>";
  const struct {
    const char* name;
    std::u16string info;
    std::vector<std::u16string> groups;  // the recorders' group names
  } cases[] = {
      {"StorageInfo without Location is internal", Info(Mainframe(u"<StorageInfo/>", Recorder(u"R", u"1"))),
       {u"Movrand 4i"}},
      {"no StorageInfo is not", Info(Mainframe(u"", Recorder(u"R", u"1"))), {}},
      {"another location is not", Info(Mainframe(u"<StorageInfo><Location>internal</Location></StorageInfo>",
                                                 Recorder(u"R", u"1"))),
       {}},
      {"the first of the highest frequency is fast",
       Info(Mainframe(internal, Recorder(u"A", u"1") + Recorder(u"B", u"2") + Recorder(u"C", u"3")) +
            Group(u"1", u"1000") + Group(u"2", u"5000") + Group(u"3", u"5000")),
       {u"Movrand 4i Slow", u"Movrand 4i Fast", u"Movrand 4i Slow"}},
      {"without frequencies the first is fast",
       Info(Mainframe(internal, Recorder(u"A", u"1") + Recorder(u"B", u"2"))),
       {u"Movrand 4i Fast", u"Movrand 4i Slow"}},
      {"recorders of one group share it", Info(Mainframe(internal, Recorder(u"A", u"1") + Recorder(u"B", u"1"))),
       {u"Movrand 4i", u"Movrand 4i"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QrfRecording r = TypicalQrf();
    r.AddXml(kRecordingInfo, c.info);
    ComPtr<IRecording> recording = Load(r);
    // Load succeeds even where no recorder is expected, so the empty lists below come from a
    // loaded recording and not from a failed load.
    ASSERT_TRUE(recording);
    EXPECT_EQ(c.groups, GroupNamesOf(recording));
  }
}

// The separator stands only between two texts that are not empty. An empty TestID counts as an
// absent one and gives "b", not ";b", and with neither text the comment is an empty string with
// S_OK.
TEST_F(QrfLoaderTest, CommentJoinsTheTextsThatAreThere) {
  const struct {
    std::u16string inner;
    std::u16string comment;
  } cases[] = {
      {u"<TestID>a</TestID><RecordingComment>b</RecordingComment>", u"a;b"},
      {u"<TestID>a</TestID>", u"a"},
      {u"<RecordingComment>b</RecordingComment>", u"b"},
      {u"<TestID></TestID><RecordingComment>b</RecordingComment>", u"b"},
      {u"", u""},
  };
  for (const auto& c : cases) {
    QrfRecording r = MinimalQrf();
    r.AddXml(kRecordingInfo, Info(c.inner));
    ComPtr<IRecording> recording = Load(r);
    ASSERT_TRUE(recording);
    Bstr comment;
    EXPECT_EQ(S_OK, recording->get_Comment(&comment));
    EXPECT_EQ(c.comment, std::u16string(comment.View()));
  }
}

// XML is read after the stream's discarded head (which is no XML here).
TEST_F(QrfLoaderTest, XmlIsReadAfterItsDiscardedHead) {
  QrfRecording r = MinimalQrf();
  // Eight bytes of head, matching the 8 passed to AddStream below. They begin like markup in
  // UTF-16 but do not go on as XML, so a reader that started at byte 0 would not get the document.
  QrfBytes bytes = {'<', 0, '!', 0, 0xFF, 0xFF, 0, 0};
  const std::u16string text = u"\uFEFF" + Info(u"<TestID>after the head</TestID>");
  // Writes UTF-16 with the low byte first, so the leading U+FEFF becomes the bytes FF FE, right
  // behind the head.
  for (char16_t c : text) {
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  r.AddStream(kRecordingInfo, bytes, {}, 0, 8);
  ComPtr<IRecording> recording = Load(r);
  ASSERT_TRUE(recording);
  Bstr comment;
  recording->get_Comment(&comment);
  EXPECT_EQ(u"after the head", std::u16string(comment.View()));
}

// The second bookmark has no Text, and reading stops there: the third is complete but is lost too.
// Skipping only the bad one would give "a" and "c".
TEST_F(QrfLoaderTest, BookmarksEndAtTheFirstIncompleteOne) {
  QrfRecording r = TypicalQrf();
  r.AddXml({u"System", u"MarkInfo.xml"},
           u"<M><Bookmark><Time>1</Time><Text>a</Text></Bookmark><Bookmark><Time>2</Time></Bookmark>"
           u"<Bookmark><Time>3</Time><Text>c</Text></Bookmark></M>");
  ComPtr<IRecording> recording = Load(r);
  // The recorder's marks can include other types, so only bookmarks are compared.
  std::vector<std::u16string> texts;
  for (const MarkSeen& mark : MarksOf(RecordersOf(recording).at(0)))
    if (mark.type == TimeMarkType_BookMark) texts.push_back(mark.text);
  EXPECT_EQ((std::vector<std::u16string>{u"a"}), texts);
}

// Data and GetValueAtTime scale with the entry in force at each sample.
TEST_F(QrfLoaderTest, ScalingEntriesTakeOverAtTheirTime) {
  QrfRecording r = TypicalQrf();
  r.AddStream(kScaling, [] {
    // From the expected values below: the third argument is the time in seconds from which the
    // entry applies, the fifth the gain, and the fourth and sixth are both added to the scaled
    // value. The later entry therefore gives raw x 4 + 1.5.
    QrfBytes bytes = QrfScalingRecord(1, true, 0.0, 0.0, 2.0, 0.0, 1.0, -10, 10);
    const QrfBytes later = QrfScalingRecord(1, true, 5.0, 1.0, 4.0, 0.5, 1.0, -20, 20);
    bytes.insert(bytes.end(), later.begin(), later.end());
    return bytes;
  }());
  ComPtr<IRecording> recording = Load(r);
  ComPtr<IDataChannel> channel = ChannelsOf(RecordersOf(recording).at(0)).at(0);
  // The range runs far past the 10 s of data, so it takes in all the samples, on both sides of the
  // change of scaling.
  const std::vector<double> values = SamplesOf(channel, DataSourceSelect_Continuous, 0, 100);
  ASSERT_EQ(static_cast<size_t>(kQrfTypicalSamples), values.size());
  ComPtr<IDataSrc> source;
  channel->get_DataSource(DataSourceSelect_Continuous, &source);
  // The indexes sit around the change at 5 s. Sample 4999, at 4.999 s, still has gain 2, while
  // sample 5000, exactly at 5 s, already has the new entry: an entry includes its own start time.
  for (int i : {0, 4999, 5000, 5001, 9999}) {
    const double expected =
        i < 5000 ? QrfTypicalSample(1, i) * 2.0 : QrfTypicalSample(1, i) * 4.0 + 1.0 + 0.5;
    EXPECT_DOUBLE_EQ(expected, values[static_cast<size_t>(i)]) << i;
    Variant at;
    // The time is computed from the index, so it may lie a rounding error beside the sample's own
    // time; the value must still be that sample's, under the same entry as in the waveform.
    ASSERT_EQ(S_OK, source->GetValueAtTime(i * 0.001, &at));
    ASSERT_EQ(VT_R8, at.vt) << i;
    EXPECT_NEAR(expected, at.dblVal, 1e-9) << i;
  }
}

// The channel itself stays in the list, and Data succeeds with an empty variant. This differs from
// a channel with some valid entry, where a range without data gives a collection of no segments.
TEST_F(QrfLoaderTest, AChannelWhoseOnlyEntryIsInvalidHasNoData) {
  QrfRecording r = TypicalQrf();
  r.AddStream(kScaling, QrfScalingRecord(1, false, 0.0, 0.0, 2.0, 0.0, 1.0, -10, 10));
  ComPtr<IRecording> recording = Load(r);
  auto channels = ChannelsOf(RecordersOf(recording).at(0));
  ASSERT_EQ(2u, channels.size());
  ComPtr<IDataSrc> source;
  channels[0]->get_DataSource(DataSourceSelect_Continuous, &source);
  Variant data;
  EXPECT_EQ(S_OK, source->Data(0, 100, &data));
  EXPECT_EQ(VT_EMPTY, data.vt);
}

// An entry whose valid flag is 0 cuts the time axis: no segment covers
// the time it applies, before or after it the valid entries scale.
TEST_F(QrfLoaderTest, AnInvalidLaterEntryGivesNoSegments) {
  // This entry starts at 1 s, yet the pieces below begin at sample 0: the first entry also scales
  // what comes before its time. The invalid one carries an offset and gain of its own, 7 and 9,
  // which would show in the values if it were applied.
  const QrfBytes valid = QrfScalingRecord(1, true, 1.0, 1.0, 2.0, 0.0, 1.0, -10, 10);
  const QrfBytes invalid = QrfScalingRecord(1, false, 1.5, 7.0, 9.0, 0.0, 1.0, -10, 10);
  const QrfBytes again = QrfScalingRecord(1, true, 2.0, 0.0, 4.0, 0.5, 1.0, -20, 20);
  // A run of samples expected as one segment. With entries at 1.5 s and 2 s, the first run is
  // samples 0 to 1499 and the second 2000 to 9999, hence counts of 1500 and 8000. Both ends of a
  // requested range are included: 1.6 s to 3 s leaves samples 2000 to 3000, which are 1001.
  struct Piece {
    int first, count;  // sample numbers from 0 at 1 ms
    // None also for the piece after the cut, because the samples of the invalid time are missing
    // between the two.
    SegmentRelation relation;
    double gain, offset;  // raw x gain + offset
  };
  const struct {
    const char* name;
    std::vector<QrfBytes> records;
    double t0, t1;
    std::vector<Piece> pieces;
  } cases[] = {
      {"invalid to the end", {valid, invalid}, 0, 100, {{0, 1500, SegmentRelation_None, 2.0, 1.0}}},
      {"valid again later",
       {valid, invalid, again},
       0,
       100,
       {{0, 1500, SegmentRelation_None, 2.0, 1.0}, {2000, 8000, SegmentRelation_None, 4.0, 0.5}}},
      {"a range that starts in the invalid time",
       {valid, invalid, again},
       1.6,
       3,
       {{2000, 1001, SegmentRelation_None, 4.0, 0.5}}},
      {"a range inside the invalid time", {valid, invalid, again}, 1.6, 1.9, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QrfRecording r = TypicalQrf();
    QrfBytes bytes;
    for (const QrfBytes& record : c.records) bytes.insert(bytes.end(), record.begin(), record.end());
    r.AddStream(kScaling, bytes);
    ComPtr<IRecording> recording = Load(r);
    ComPtr<IDataChannel> channel = ChannelsOf(RecordersOf(recording).at(0)).at(0);
    ComPtr<IDataSrc> source;
    ASSERT_EQ(S_OK, channel->get_DataSource(DataSourceSelect_Continuous, &source));
    Variant data;
    ASSERT_EQ(S_OK, source->Data(c.t0, c.t1, &data));
    // An object is expected even when no piece is, as in the last case, whose collection has a
    // count of 0.
    ASSERT_EQ(VT_DISPATCH, data.vt);
    ComPtr<IDataSegments> segments;
    ASSERT_EQ(S_OK, data.pdispVal->QueryInterface(IID_IDataSegments, reinterpret_cast<void**>(&segments)));
    LONG count = 0;
    segments->get_Count(&count);
    ASSERT_EQ(static_cast<LONG>(c.pieces.size()), count);
    // The collection counts from 1, the expected pieces from 0.
    for (LONG i = 1; i <= count; ++i) {
      const Piece& piece = c.pieces[static_cast<size_t>(i - 1)];
      ComPtr<IDataSegment> segment;
      ASSERT_EQ(S_OK, segments->get_Item(i, &segment));
      double start = 0;
      LONG samples = 0;
      // Starts as Continuous while the cases expect None, so a call that left the value unwritten
      // would fail the comparison.
      SegmentRelation relation = SegmentRelation_Continuous;
      segment->get_StartTime(&start);
      segment->get_NumberOfSamples(&samples);
      segment->get_RelationToPrevious(&relation);
      EXPECT_NEAR(piece.first * 0.001, start, 1e-9) << i;
      EXPECT_EQ(piece.count, samples) << i;
      EXPECT_EQ(piece.relation, relation) << i;
      Variant wave;
      // Sample positions within a segment count from 1, and a reduction of 1 returns the samples
      // themselves, not pairs.
      ASSERT_EQ(S_OK, segment->Waveform(DataSourceResultType_Double64, 1, samples, 1, &wave));
      const std::vector<double> values = ArrayValues(wave);
      ASSERT_EQ(static_cast<size_t>(piece.count), values.size());
      // The first and last samples suffice to show a piece that is shifted by one or scaled by the
      // neighbouring entry.
      for (int k : {0, piece.count - 1})
        EXPECT_DOUBLE_EQ(QrfTypicalSample(1, piece.first + k) * piece.gain + piece.offset,
                         values[static_cast<size_t>(k)])
            << k;
    }
    // 1.7 s lies in the invalid time of each case, whatever range was asked for above. No value
    // there is a success with an empty variant, not an error.
    Variant at;
    ASSERT_EQ(S_OK, source->GetValueAtTime(1.7, &at));
    EXPECT_EQ(VT_EMPTY, at.vt);
  }
}

// Sweeps at their edges: one sample, gaps of one and three intervals, an
// interval whose rate has no four decimals to lose.
TEST_F(QrfLoaderTest, SweepsAtTheirEdges) {
  // Sweep records simply follow each other in one stream.
  auto records = [](std::initializer_list<QrfBytes> list) {
    QrfBytes all;
    for (const QrfBytes& b : list) all.insert(all.end(), b.begin(), b.end());
    return all;
  };
  QrfRecording oneSample = TypicalQrf();
  // Start 2 s, interval 1 ms, one sample, taken from position 7 of the channel's data. The start
  // and end of such a sweep coincide.
  oneSample.AddStream(kSweepInfo, QrfSweepRecord(2.0, 0.001, 1, 7));
  ComPtr<IRecording> recording = Load(oneSample);
  ComPtr<IDataChannel> channel = ChannelsOf(RecordersOf(recording).at(0)).at(0);
  // The wide range and the one of zero length, right at the sample, must both find it. A strict
  // comparison at either end would lose it in the second.
  for (const auto& range : {std::pair{0.0, 10.0}, std::pair{2.0, 2.0}}) {
    const std::vector<double> values = SamplesOf(channel, DataSourceSelect_Continuous, range.first, range.second);
    ASSERT_EQ(1u, values.size());
    EXPECT_DOUBLE_EQ(QrfTypicalSample(1, 7) * 2.0 + 1.0, values[0]);
  }
  // Gaps: the second sweep's first segment continues the first after one
  // interval, not after three.
  const struct {
    // The first sweep has 10 samples at 1 ms, the last at 0.009 s. A start at 0.01 s is the next
    // sample time, so the segment continues; 0.012 s is three intervals on and does not. Only time
    // decides: the second sweep reads from position 100, not where the first ended.
    double secondStart;
    SegmentRelation relation;
  } gaps[] = {{0.01, SegmentRelation_Continuous}, {0.012, SegmentRelation_None}};
  for (const auto& gap : gaps) {
    QrfRecording r = TypicalQrf();
    r.AddStream(kSweepInfo, records({QrfSweepRecord(0.0, 0.001, 10, 0), QrfSweepRecord(gap.secondStart, 0.001, 10, 100)}));
    ComPtr<IRecording> loaded = Load(r);
    ComPtr<IDataChannel> first = ChannelsOf(RecordersOf(loaded).at(0)).at(0);
    ComPtr<IDataSrc> source;
    first->get_DataSource(DataSourceSelect_Continuous, &source);
    Variant data;
    ASSERT_EQ(S_OK, source->Data(0, 1, &data));
    ComPtr<IDataSegments> segments;
    data.pdispVal->QueryInterface(IID_IDataSegments, reinterpret_cast<void**>(&segments));
    ComPtr<IDataSegment> second;
    ASSERT_EQ(S_OK, segments->get_Item(2, &second));
    SegmentRelation relation = SegmentRelation_None;
    second->get_RelationToPrevious(&relation);
    EXPECT_EQ(gap.relation, relation) << gap.secondStart;
  }
  // An interval of 10 us: reader and segment agree to the last sample.
  QrfRecording fine = TypicalQrf();
  // A count of 0 means as many samples as the stream holds, here all 10000, so the last one lies
  // at 0.09999 s. A small error in the interval adds up over that many samples and would drop or
  // shift the last.
  fine.AddStream(kSweepInfo, QrfSweepRecord(0.0, 1e-5, 0, 0));
  ComPtr<IRecording> fast = Load(fine);
  ComPtr<IDataChannel> fastChannel = ChannelsOf(RecordersOf(fast).at(0)).at(0);
  const std::vector<double> values = SamplesOf(fastChannel, DataSourceSelect_Continuous, 0, 1);
  ASSERT_EQ(static_cast<size_t>(kQrfTypicalSamples), values.size());
  EXPECT_DOUBLE_EQ(QrfTypicalSample(1, kQrfTypicalSamples - 1) * 2.0 + 1.0, values.back());
  ComPtr<IDataSrc> source;
  fastChannel->get_DataSource(DataSourceSelect_Continuous, &source);
  for (int i : {1, 5000, kQrfTypicalSamples - 1}) {
    Variant at;
    ASSERT_EQ(S_OK, source->GetValueAtTime(i * 1e-5, &at));
    ASSERT_EQ(VT_R8, at.vt);
    EXPECT_NEAR(QrfTypicalSample(1, i) * 2.0 + 1.0, at.dblVal, 1e-6) << i;
  }
}

// Sweep records and the version fix: the sweeps of a recorder's first
// channel, the samples of the first and its first scaled value.
TEST_F(QrfLoaderTest, SweepRecordVariants) {
  // Returns the change to make, not the changed recording. The version is captured by value
  // because the function is called later, when the argument is gone.
  auto systemInfo = [](const std::u16string& version) {
    return [=](QrfRecording& r) {
      r.AddXml({u"System", u"SystemInfo"},
               u"<S><AssemblyInfo><Assembly><AssemblyName>MOVRAND4I.EXE</AssemblyName><AssemblyVersion>" + version +
                   u"</AssemblyVersion></Assembly></AssemblyInfo></S>");
    };
  };
  // Each case loads one changed fixture and looks at the first channel of the recorder with index
  // `recorder`. `full` picks the fixture and with it the sample interval; `samples` and `first`
  // describe the first sweep only. A count is cut to what the stream holds: 20000 from position
  // 9000 of 10000 leaves 1000. The fix applies up to 1.200.8326.9 and no longer at 1.200.8327.1,
  // so the offset of 1.0 goes in one case and stays in the other.
  const struct {
    const char* name;
    bool full;
    std::function<void(QrfRecording&)> change;
    size_t recorder;
    size_t sweeps;
    int64_t samples;
    double first;
  } cases[] = {
      {"count derived past the offset", false,
       [](QrfRecording& r) { r.AddStream(kSweepInfo, QrfSweepRecord(0.0, 0.001, 0, 200)); }, 0, 1, 9800,
       QrfTypicalSample(1, 200) * 2.0 + 1.0},
      {"count 102400 derived too", false,
       [](QrfRecording& r) { r.AddStream(kSweepInfo, QrfSweepRecord(0.0, 0.001, 102400, 0)); }, 0, 1, 10000,
       QrfTypicalSample(1, 0) * 2.0 + 1.0},
      {"a count beyond the stream is cut", false,
       [](QrfRecording& r) { r.AddStream(kSweepInfo, QrfSweepRecord(0.0, 0.001, 20000, 9000)); }, 0, 1, 1000,
       QrfTypicalSample(1, 9000) * 2.0 + 1.0},
      {"the version fix zeroes float offsets", false, systemInfo(u"1.200.8326.9"), 0, 1, 10000,
       QrfTypicalSample(1, 0) * 2.0},
      {"a later version keeps them", false, systemInfo(u"1.200.8327.1"), 0, 1, 10000,
       QrfTypicalSample(1, 0) * 2.0 + 1.0},
      {"sweep records end at the first missing sweep storage", true,
       [](QrfRecording& r) {
         // Three records, at 0, 2 and 4 s, but two sweeps are expected: the third has no storage
         // of its own, and reading ends there.
         QrfBytes records = QrfSweepRecord(0.0, 0.01, 50, 0);
         for (double start : {2.0, 4.0}) {
           const QrfBytes more = QrfSweepRecord(start, 0.01, 50, 0);
           records.insert(records.end(), more.begin(), more.end());
         }
         r.AddStream({u"System", u"SweepInfo", u"Group_B"}, records);
       },
       1, 2, 50, 200.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QrfRecording r = c.full ? FullQrf() : TypicalQrf();
    c.change(r);
    ComPtr<IRecording> recording = Load(r);
    ComPtr<IDataChannel> channel = ChannelsOf(RecordersOf(recording).at(c.recorder)).at(0);
    const auto sweeps = SweepsOf(channel, DataSourceSelect_Continuous);
    ASSERT_EQ(c.sweeps, sweeps.size());
    const double interval = c.full ? 0.01 : 0.001;
    // A sweep ends at the time of its last sample, not one interval later, so the count is the
    // number of intervals plus one: 9.799 s at 1 ms gives 9799 + 1 = 9800. Rounding takes up the
    // error of the division.
    EXPECT_EQ(c.samples, std::llround((sweeps[0].end - sweeps[0].start) / interval) + 1);
    // A range of zero length at the sweep's start gives a segment whose sample 1 is the sweep's
    // first.
    ComPtr<IDataSegment> segment = FirstSegmentOf(channel, sweeps[0].start, sweeps[0].start);
    ASSERT_TRUE(segment);
    Variant value;
    ASSERT_EQ(S_OK, segment->Waveform(DataSourceResultType_Double64, 1, 1, 1, &value));
    ASSERT_EQ(1u, ArrayValues(value).size());
    EXPECT_DOUBLE_EQ(c.first, ArrayValues(value)[0]);
  }
}

// A third stored level serves its own factor.
TEST_F(QrfLoaderTest, AThirdStoredLevelServesItsFactor) {
  QrfRecording r = TypicalQrf();
  std::vector<float> samples(kQrfTypicalSamples);
  for (int i = 0; i < kQrfTypicalSamples; ++i) samples[static_cast<size_t>(i)] = QrfTypicalSample(1, i);
  // Its records differ from the samples' extremes by 0.25, so that the
  // pairs show which data served them.
  for (float& sample : samples) sample += 0.25f;
  // The first property word is the reduction factor, and it has to agree with the factor the
  // records were built with.
  r.AddStream({u"Parameters", u"Continuous Data", u"L1000", u"Channel_1"}, QrfFloatLevel(samples, 1000),
              QrfWords(1000, 0x80002), kQrfLevelIdentifier);
  ComPtr<IRecording> recording = Load(r);
  ComPtr<IDataSegment> segment = FirstSegmentOf(ChannelsOf(RecordersOf(recording).at(0)).at(0), 0, 100);
  ASSERT_TRUE(segment);
  Variant wave;
  // With a reduction above 1 the count is in pairs, so 10 pairs of 1000 samples cover the whole
  // channel and give 20 values.
  ASSERT_EQ(S_OK, segment->Waveform(DataSourceResultType_Double64, 1, 10, 1000, &wave));
  const std::vector<double> values = ArrayValues(wave);
  ASSERT_EQ(20u, values.size());
  for (int k = 0; k < 10; ++k) {
    // `samples` already contains the 0.25. Pairs worked out from the channel's own data would be
    // 0.5 lower after the gain of 2, far beyond what the comparison accepts. In each pair the
    // maximum comes first.
    const auto [lo, hi] = std::minmax_element(samples.begin() + k * 1000, samples.begin() + (k + 1) * 1000);
    EXPECT_DOUBLE_EQ(*hi * 2.0 + 1.0, values[static_cast<size_t>(2 * k)]) << k;
    EXPECT_DOUBLE_EQ(*lo * 2.0 + 1.0, values[static_cast<size_t>(2 * k + 1)]) << k;
  }
}

// The recorder's time-marks source is made on a channel that stays.
TEST_F(QrfLoaderTest, TimeMarksSourceLivesOnAChannelThatStays) {
  QrfRecording r = TypicalQrf();
  // The first channel loses its data and drops out of the recorder, which leaves Ch2. A marks
  // source tied to the first channel described would go with it.
  r.Remove({u"Data", u"Continuous Data", u"Channel_1"});
  ComPtr<IRecording> recording = Load(r);
  ComPtr<IDataRecorder> recorder = RecordersOf(recording).at(0);
  auto channels = ChannelsOf(recorder);
  ASSERT_EQ(1u, channels.size());
  EXPECT_EQ(u"Ch2", NameOf(channels[0]));
  ComPtr<IDataSrc> marks;
  ASSERT_EQ(S_OK, recorder->get_DataSource(DataSourceSelect_Timemarks, &marks));
  ASSERT_TRUE(marks);
  ComPtr<IDataSweeps> sweeps;
  ASSERT_EQ(S_OK, marks->get_Sweeps(&sweeps));
  ASSERT_TRUE(sweeps);
  LONG count = 0;
  sweeps->get_Count(&count);
  EXPECT_EQ(1, count);
  EXPECT_FALSE(MarksOf(recorder).empty());
  // Sweeps are offered through the sources; the recorder reloads nothing.
  ComPtr<ISweeps> none;
  EXPECT_EQ(S_OK, recorder->get_Sweeps(&none));
  EXPECT_FALSE(none);
  EXPECT_EQ(1u, SweepsOf(channels[0], DataSourceSelect_Continuous).size());
}

// Levels that cannot serve are passed over: the pairs come from the raw
// samples (or the other level) and are still right.
TEST_F(QrfLoaderTest, StoredLevelsThatCannotServeArePassedOver) {
  const QrfPath level10 = {u"Parameters", u"Continuous Data", u"L10", u"Channel_1"};
  const struct {
    const char* name;
    // Edits the stored level in place before loading. Property bytes 0 to 3 hold the factor,
    // lowest byte first, so 0x80 in byte 3 sets the sign; byte 4 belongs to the format. Halving
    // the data leaves a level that covers only part of the samples.
    std::function<void(QrfStream&)> damage;
  } cases[] = {
      {"factor 0", [](QrfStream& s) { s.properties[0] = 0; }},
      {"factor 1", [](QrfStream& s) { s.properties[0] = 1; }},
      {"negative factor", [](QrfStream& s) { s.properties[3] = 0x80; }},
      {"unknown format", [](QrfStream& s) { s.properties[4] = 0x77; }},
      {"another identifier", [](QrfStream& s) { s.identifier = 1; }},
      {"short level", [](QrfStream& s) { s.data.resize(s.data.size() / 2); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QrfRecording r = TypicalQrf();
    c.damage(*r.Find(level10));
    ComPtr<IRecording> recording = Load(r);
    ComPtr<IDataSegment> segment = FirstSegmentOf(ChannelsOf(RecordersOf(recording).at(0)).at(0), 0, 100);
    ASSERT_TRUE(segment);
    // 10 is the damaged level's own factor, and 20 and 100 are multiples of it, which a reader
    // could also build from its records.
    for (LONG reduction : {10, 20, 100}) {
      const LONG pairs = kQrfTypicalSamples / reduction;
      Variant wave;
      ASSERT_EQ(S_OK, segment->Waveform(DataSourceResultType_Double64, 1, pairs, reduction, &wave));
      const std::vector<double> values = ArrayValues(wave);
      ASSERT_EQ(static_cast<size_t>(2 * pairs), values.size()) << reduction;
      // Checks pairs 0, 37, 74 and so on against extremes taken straight from the raw samples.
      // Pair 37 at a reduction of 20 covers samples 740 to 759.
      for (LONG k = 0; k < pairs; k += 37) {
        float hi = -1e30f, lo = 1e30f;
        for (LONG i = k * reduction; i < (k + 1) * reduction; ++i) {
          hi = std::max(hi, QrfTypicalSample(1, i));
          lo = std::min(lo, QrfTypicalSample(1, i));
        }
        EXPECT_DOUBLE_EQ(hi * 2.0 + 1.0, values[static_cast<size_t>(2 * k)]) << reduction << " " << k;
        EXPECT_DOUBLE_EQ(lo * 2.0 + 1.0, values[static_cast<size_t>(2 * k + 1)]) << reduction << " " << k;
      }
    }
  }
}

// Bad arguments are refused before anything is written, so the result stays empty. A count that is
// merely too large is no error and is cut to what remains.
TEST_F(QrfLoaderTest, WaveformRefusesReductionsBelowOneAndNegativeCounts) {
  ComPtr<IRecording> recording = Load(TypicalQrf());
  ComPtr<IDataSegment> segment = FirstSegmentOf(ChannelsOf(RecordersOf(recording).at(0)).at(0), 0, 100);
  ASSERT_TRUE(segment);
  const struct {
    LONG count, reduction;
  } cases[] = {{10, 0}, {10, -3}, {-1, 1}, {-1, 10}};
  for (const auto& c : cases) {
    Variant wave;
    EXPECT_EQ(E_INVALIDARG, segment->Waveform(DataSourceResultType_Double64, 1, c.count, c.reduction, &wave));
    EXPECT_EQ(VT_EMPTY, wave.vt);
  }
  // A count beyond the samples gives those there.
  Variant all;
  // Positions count from 1, so starting at 9998 leaves samples 9998, 9999 and 10000.
  ASSERT_EQ(S_OK, segment->Waveform(DataSourceResultType_Double64, kQrfTypicalSamples - 2, 1000000, 1, &all));
  EXPECT_EQ(3u, ArrayValues(all).size());
}

// Voice samples: one byte up to 8 bits, two up to 16 (12-bit samples keep
// their high bits), other widths none.
TEST_F(QrfLoaderTest, VoiceSamplesByWidth) {
  // The same six bytes are read at each width. As signed bytes they are six samples, 0x80 being
  // -128; as 16-bit words with the low byte first they are three, the first 0x8001 or -32767. The
  // 12-bit case expects the same words as 16 bits, with nothing masked or shifted.
  const QrfBytes bytes = {0x01, 0x80, 0xFF, 0x7F, 0x34, 0x12};
  const struct {
    int bits;
    HRESULT hr;
    std::vector<double> values;
  } cases[] = {
      {8, S_OK, {1, -128, -1, 127, 0x34, 0x12}},
      {12, S_OK, {static_cast<int16_t>(0x8001), 0x7FFF, 0x1234}},
      {16, S_OK, {static_cast<int16_t>(0x8001), 0x7FFF, 0x1234}},
      {24, S_FALSE, {}},
      {32, S_FALSE, {}},
  };
  for (const auto& c : cases) {
    QrfRecording r = TypicalQrf();
    r.AddXml({u"System", u"MarkInfo.xml"},
             u"<M><Voice><Time>1</Time><Length>6</Length><Channels>1</Channels><BitsPerSample>" +
                 std::u16string(platform::ToUtf16(std::to_string(c.bits))) +
                 u"</BitsPerSample><SamplesPerSec>8000</SamplesPerSec><VoiceFile>v</VoiceFile></Voice></M>");
    r.AddStream({u"System", u"VoicemarkInfo", u"v"}, bytes);
    ComPtr<IRecording> recording = Load(r);
    ComPtr<IDataSrc> source;
    ASSERT_EQ(S_OK, RecordersOf(recording).at(0)->get_DataSource(DataSourceSelect_Timemarks, &source));
    Variant data;
    ASSERT_EQ(S_OK, source->Data(-10, 10, &data));
    ComPtr<ITimeMarks> marks;
    data.pdispVal->QueryInterface(IID_ITimeMarks, reinterpret_cast<void**>(&marks));
    ASSERT_TRUE(marks);
    LONG count = 0;
    marks->get_Count(&count);
    int voices = 0;
    // Other marks may share the collection and are passed over. `voices` is checked after the
    // loop, since without a voice mark the expectations inside would not run at all.
    for (LONG i = 1; i <= count; ++i) {
      ComPtr<ITimeMark> mark;
      ComPtr<IVoiceMark> voice;
      marks->get_Item(i, &mark);
      if (!mark || FAILED(mark->QueryInterface(IID_IVoiceMark, reinterpret_cast<void**>(&voice))) || !voice) continue;
      ++voices;
      Variant samples;
      // Positions here start at 0, unlike those of Waveform, and 100 is cut to the samples there.
      // An unsupported width answers S_FALSE, which SUCCEEDED accepts, so a caller has to look at
      // the variant as well.
      EXPECT_EQ(c.hr, voice->GetData(0, 100, &samples)) << c.bits;
      EXPECT_EQ(c.values, ArrayValues(samples)) << c.bits;
      if (c.hr == S_FALSE) {
        EXPECT_EQ(VT_EMPTY, samples.vt);
      }
      // Positions count samples: the tail from sample 2.
      Variant tail;
      // For 16 bits this leaves only 0x1234. A position counted in bytes would return 0x7FFF as
      // well.
      voice->GetData(2, 100, &tail);
      // The expected values are empty for the unsupported widths, and stepping two past their
      // beginning would be undefined.
      if (c.hr == S_OK) {
        EXPECT_EQ(std::vector<double>(c.values.begin() + 2, c.values.end()), ArrayValues(tail));
      }
    }
    EXPECT_EQ(1, voices) << c.bits;
  }
}

// First calls from several threads build the model once.
using QrfThreads = QrfLoaderTest;

// The alias gives this test a suite name of its own on the same fixture, so a filter can pick it
// alone.
TEST_F(QrfThreads, FirstCallsFromSeveralThreadsBuildOnce) {
  // Only the first calls on a recording can race, so each round loads a new one.
  for (int round = 0; round < 3; ++round) {
    ComPtr<IRecording> recording = Load(FullQrf());
    ASSERT_TRUE(recording);
    constexpr int kThreads = 4;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    // One slot per thread: each writes only its own element, and they are read after the joins, so
    // no lock is needed.
    std::vector<size_t> recorders(kThreads), channels(kThreads), events(kThreads), bookmarks(kThreads);
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // Each thread reports in and then spins until all four have, so that their first calls
        // fall close together instead of one after another.
        ++ready;
        while (ready < kThreads) std::this_thread::yield();
        // Even threads enter through the groups and odd ones through the recorders, so two
        // different first calls compete to build the model.
        if (t % 2 == 0) {
          ComPtr<IDataGroups> groups;
          recording->get_Groups(&groups);
        }
        auto all = RecordersOf(recording);
        recorders[t] = all.size();
        channels[t] = all.empty() ? 0 : ChannelsOf(all[0]).size();
        for (const MarkSeen& mark : all.empty() ? std::vector<MarkSeen>() : MarksOf(all[0])) {
          if (mark.type == TimeMarkType_EventMark) ++events[t];
          if (mark.type == TimeMarkType_BookMark) ++bookmarks[t];
        }
        CoUninitialize();
      });
    for (std::thread& thread : threads) thread.join();
    // Every thread must see the finished model. A second build that added to the first would raise
    // these counts, and a half-built one would lower them.
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(2u, recorders[t]);
      EXPECT_EQ(2u, channels[t]);
      EXPECT_EQ(2u, events[t]);
      EXPECT_EQ(2u, bookmarks[t]);
    }
  }
}

}  // namespace
}  // namespace sorv::qrf
