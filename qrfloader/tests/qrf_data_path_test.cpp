// The rules by which the QRF loader's data path differs from the main
// loader's (both run the framework's one cutting and reduction code): the
// same samples, sweeps and scaling written once as a QRF and once as an SZRF
// recording, loaded by both loaders, give each loader's answer. And the QRF
// level rules: records aligned to absolute sample numbers, a record the
// range covers only in part recomputed from the samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "RecordingInterface.h"
#include "RecordingLoaders.h"
#include "platform/atl.h"
#include "platform/oleauto.h"
#include "platform/utf.h"
#include "testing/child_process.h"
#include "testing/regsvr.h"
#include "testing/qrf_builder.h"
#include "testing/qrf_fixture.h"
#include "testing/szrf_fixture.h"
#include "testing/szrf_stream_bytes.h"

namespace sorv::qrf {
namespace {

using ATL::Bstr;
using ATL::ComPtr;
using ATL::Variant;
using namespace sorv::testing;

constexpr double kInterval = 0.001;

// Sample i of a channel's samples (all sweeps' samples in a row): exact in
// float and in double.
float SampleAt(int64_t i) { return 0.5f * static_cast<float>(i) - 2.0f; }

struct Sweep {
  double start;
  int64_t count;
};
struct Entry {
  double time;
  bool valid;
  double offset, gain;
};

// One channel's data as both formats describe it: continuous sweeps of
// kInterval whose samples follow each other in one stream, and scaling
// entries.
struct Layout {
  std::vector<Sweep> sweeps;
  std::vector<Entry> entries;
};

// A segment as a client sees it: its start in intervals (to a tenth), its
// samples, its relation and its first value.
struct Seen {
  double first;
  LONG count;
  SegmentRelation relation;
  double value;
  bool operator==(const Seen& o) const {
    return first == o.first && count == o.count && relation == o.relation && value == o.value;
  }
};

void PrintTo(const Seen& s, std::ostream* os) {
  *os << "{" << s.first << ", " << s.count << ", " << s.relation << ", " << s.value << "}";
}

std::vector<Seen> SegmentsOf(IDataChannel* channel, double t0, double t1) {
  std::vector<Seen> seen;
  ComPtr<IDataSrc> source;
  if (channel == nullptr || FAILED(channel->get_DataSource(DataSourceSelect_Continuous, &source)) || !source)
    return seen;
  Variant data;
  if (FAILED(source->Data(t0, t1, &data)) || data.vt != VT_DISPATCH) return seen;
  ComPtr<IDataSegments> segments;
  data.pdispVal->QueryInterface(IID_IDataSegments, reinterpret_cast<void**>(&segments));
  LONG count = 0;
  if (segments) segments->get_Count(&count);
  for (LONG i = 1; i <= count; ++i) {
    ComPtr<IDataSegment> segment;
    segments->get_Item(i, &segment);
    Seen s{};
    double start = 0;
    segment->get_StartTime(&start);
    s.first = std::round(start / kInterval * 10) / 10;
    segment->get_NumberOfSamples(&s.count);
    segment->get_RelationToPrevious(&s.relation);
    Variant wave;
    segment->Waveform(DataSourceResultType_Double64, 1, 1, 1, &wave);
    const std::vector<double> values = ArrayValues(wave);
    s.value = values.empty() ? std::nan("") : values[0];
    seen.push_back(s);
  }
  return seen;
}

// The QRF loader's servers and the main loader's in one registry.
class QrfAndSzrf : public QrfLoaderTest {
 protected:
  static void SetUpTestSuite() {
    QrfLoaderTest::SetUpTestSuite();
    for (const std::string& library : {StorageLibraryPath(), LoaderLibraryPath(), HostMessagesLibraryPath()}) {
      const ChildResult result = RunRegsvr({"/s", library});
      if (result.exitCode != 0) szrfLog_ += library + ": " + result.out + result.err + "\n";
    }
  }

  void SetUp() override {
    QrfLoaderTest::SetUp();
    ASSERT_EQ("", szrfLog_);
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_SZRFLoader, nullptr, CLSCTX_INPROC_SERVER, IID_IRecordingLoader,
                                     reinterpret_cast<void**>(&szrfLoader_)));
  }

  void TearDown() override {
    szrfLoader_ = nullptr;
    QrfLoaderTest::TearDown();
  }

  // The first channel of the layout written as a QRF recording.
  ComPtr<IDataChannel> AsQrf(const Layout& layout) {
    QrfRecording r = TypicalQrf();
    QrfBytes records;
    std::vector<float> samples;
    for (const Sweep& sweep : layout.sweeps) {
      const QrfBytes record =
          QrfSweepRecord(sweep.start, kInterval, sweep.count, static_cast<int64_t>(samples.size()));
      records.insert(records.end(), record.begin(), record.end());
      for (int64_t i = 0; i < sweep.count; ++i) samples.push_back(SampleAt(static_cast<int64_t>(samples.size())));
    }
    r.AddStream({u"System", u"SweepInfo", u"Group_1"}, records, QrfWords(48));
    QrfBytes scaling;
    for (const Entry& e : layout.entries) {
      const QrfBytes record = QrfScalingRecord(1, e.valid, e.time, e.offset, e.gain, 0.0, 1.0, -10, 10);
      scaling.insert(scaling.end(), record.begin(), record.end());
    }
    r.AddStream({u"System", u"MF1", u"Rec1"}, scaling, QrfWords(80));
    r.AddStream({u"Data", u"Continuous Data", u"Channel_1"}, QrfFloats(samples), QrfWords(0, 0, kQrfFloatFormat));
    for (const char16_t* level : {u"L10", u"L100"}) r.Remove({u"Parameters", u"Continuous Data", level, u"Channel_1"});
    qrf_ = Load(r);
    return qrf_ ? ChannelsOf(RecordersOf(qrf_).at(0)).at(0) : nullptr;
  }

  // The same layout as an SZRF recording: one continuous segment per sweep,
  // its samples as FLOAT32.
  ComPtr<IDataChannel> AsSzrf(const Layout& layout) {
    SzrfRecording recording = MinimalRecording();
    SzrfRecorder& recorder = recording.mainframes[0].recorders[0];
    recorder.segments.clear();
    for (size_t k = 0; k < layout.sweeps.size(); ++k)
      recorder.segments.push_back(
          SzrfSegment{layout.sweeps[k].start, kInterval, layout.sweeps[k].count, static_cast<int64_t>(k + 1), {}});
    recorder.vnorms.clear();
    for (const Entry& e : layout.entries) {
      SzrfVNorm vnorm;
      vnorm.valid = e.valid ? 1 : 0;
      vnorm.time = e.time;
      vnorm.y0 = e.offset;
      vnorm.yStep = e.gain;
      recorder.vnorms.push_back(vnorm);
    }
    SzrfTree tree = BuildSzrfTree(recording);
    int64_t next = 0;
    for (size_t k = 0; k < layout.sweeps.size(); ++k) {
      std::vector<float> samples;
      for (int64_t i = 0; i < layout.sweeps[k].count; ++i) samples.push_back(SampleAt(next++));
      tree.SetStream(RecorderPath(recording.mainframes[0], recorder) + "/Continuous Data/Segment " +
                         std::to_string(k + 1) + "/" + platform::ToUtf8(recorder.channels[0].physicalName),
                     LittleEndian(samples), kTagSCWD, SampleBlock(0x40002));
    }
    const std::string path = dir_.File("same.szrf");
    tree.Write(path);
    szrf_ = nullptr;
    EXPECT_EQ(S_OK, szrfLoader_->LoadRecording(Bstr(platform::ToUtf16(path).c_str()), &szrf_));
    return szrf_ ? ChannelsOf(RecordersOf(szrf_).at(0)).at(0) : nullptr;
  }

  ComPtr<IRecordingLoader> szrfLoader_;
  ComPtr<IRecording> qrf_, szrf_;
  static inline std::string szrfLog_;
};

// Scaled as the QRF loader scales (floats are raw values) and as the main
// loader hands floats out (physical values).
double Scaled(int64_t i, double gain, double offset) { return SampleAt(i) * gain + offset; }
double Physical(int64_t i) { return SampleAt(i); }

TEST_F(QrfAndSzrf, EachLoaderKeepsItsRulesOnTheSameSamples) {
  const Entry unit{0.0, true, 1.0, 2.0};
  const struct {
    const char* name;
    Layout layout;
    double t0, t1;
    std::vector<Seen> qrf, szrf;
  } cases[] = {
      {"continuation: a gap of 1.5 intervals continues QRF data (2 intervals), not SZRF data (1.0001)",
       {{{0.0, 10}, {0.0105, 10}}, {unit}},
       0,
       1,
       {{0, 10, SegmentRelation_None, Scaled(0, 2, 1)}, {10.5, 10, SegmentRelation_Continuous, Scaled(10, 2, 1)}},
       {{0, 10, SegmentRelation_None, Physical(0)}, {10.5, 10, SegmentRelation_None, Physical(10)}}},
      {"grid: a start 5e-4 intervals before sample 2 and an end 5e-5 after sample 5 (QRF: 1e-5)",
       {{{0.0, 10}}, {unit}},
       0.002 - 5e-7,
       0.005 + 5e-8,
       {{1, 6, SegmentRelation_None, Scaled(1, 2, 1)}},
       {{2, 4, SegmentRelation_None, Physical(2)}}},
      {"closed ranges: a range of one time on a sweep's first sample",
       {{{0.0, 10}}, {unit}},
       0,
       0,
       {{0, 1, SegmentRelation_None, Scaled(0, 2, 1)}},
       {}},
      {"closed ranges: a range that starts on a sweep's last sample",
       {{{0.0, 10}}, {unit}},
       9 * kInterval,
       1,
       {{9, 1, SegmentRelation_None, Scaled(9, 2, 1)}},
       {}},
      {"an entry that starts between samples 4 and 5 scales sample 5 in QRF data only",
       {{{0.0, 10}}, {unit, {0.0045, true, 0.0, 3.0}}},
       0,
       1,
       {{0, 5, SegmentRelation_None, Scaled(0, 2, 1)}, {5, 5, SegmentRelation_Continuous, Scaled(5, 3, 0)}},
       {{0, 6, SegmentRelation_None, Physical(0)}, {6, 4, SegmentRelation_Continuous, Physical(6)}}},
      {"samples before the first entry's time: QRF data scales them by that entry, SZRF data starts at it",
       {{{0.0, 10}}, {{0.003, true, 1.0, 2.0}}},
       0,
       1,
       {{0, 10, SegmentRelation_None, Scaled(0, 2, 1)}},
       {{3, 7, SegmentRelation_None, Physical(3)}}},
      {"an invalid entry gives no segment while it applies, in both",
       {{{0.0, 10}}, {unit, {0.004, false, 9.0, 9.0}, {0.007, true, 0.0, 3.0}}},
       0,
       1,
       {{0, 4, SegmentRelation_None, Scaled(0, 2, 1)}, {7, 3, SegmentRelation_None, Scaled(7, 3, 0)}},
       {{0, 4, SegmentRelation_None, Physical(0)}, {7, 3, SegmentRelation_None, Physical(7)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ComPtr<IDataChannel> qrf = AsQrf(c.layout);
    ComPtr<IDataChannel> szrf = AsSzrf(c.layout);
    ASSERT_TRUE(qrf && szrf);
    EXPECT_EQ(c.qrf, SegmentsOf(qrf, c.t0, c.t1));
    EXPECT_EQ(c.szrf, SegmentsOf(szrf, c.t0, c.t1));
  }
}

// GetValueAtTime follows the same rules: QRF floats scaled, SZRF floats
// physical, nothing where an invalid entry applies.
TEST_F(QrfAndSzrf, ValuesAtATimeFollowTheSameRules) {
  const Layout layout{{{0.0, 10}}, {{0.0, true, 1.0, 2.0}, {0.004, false, 9.0, 9.0}, {0.007, true, 0.0, 3.0}}};
  ComPtr<IDataChannel> channels[] = {AsQrf(layout), AsSzrf(layout)};
  const struct {
    double t;
    double qrf, szrf;  // NaN: VT_EMPTY
  } cases[] = {
      {0.002, Scaled(2, 2, 1), Physical(2)},
      {0.0025, (Scaled(2, 2, 1) + Scaled(3, 2, 1)) / 2, (Physical(2) + Physical(3)) / 2},
      {0.005, std::nan(""), std::nan("")},
      {0.008, Scaled(8, 3, 0), Physical(8)},
  };
  for (const auto& c : cases) {
    for (int k = 0; k < 2; ++k) {
      ComPtr<IDataSrc> source;
      ASSERT_TRUE(channels[k]);
      channels[k]->get_DataSource(DataSourceSelect_Continuous, &source);
      Variant value;
      ASSERT_EQ(S_OK, source->GetValueAtTime(c.t, &value));
      const double expected = k == 0 ? c.qrf : c.szrf;
      if (std::isnan(expected)) {
        EXPECT_EQ(VT_EMPTY, value.vt) << c.t << " " << k;
      } else {
        ASSERT_EQ(VT_R8, value.vt) << c.t << " " << k;
        EXPECT_NEAR(expected, value.dblVal, 1e-9) << c.t << " " << k;
      }
    }
  }
}

// Level records cover blocks of 10 samples aligned to absolute sample
// numbers: a sweep that starts at absolute sample 5 has a first record of 5
// samples. Records the range covers whole come from the level (its values
// lie 0.25 above the samples' extremes here, to show it); a record covered
// in part is recomputed from the samples; never more pairs than asked.
TEST_F(QrfLoaderTest, StoredLevelRecordsFollowAbsoluteSampleNumbers) {
  QrfRecording r = TypicalQrf();
  std::vector<float> samples;
  for (int i = 0; i < 23; ++i) samples.push_back(static_cast<float>((i * 37) % 11) - 5.0f);
  std::vector<float> marked = samples;
  for (float& v : marked) v += 0.25f;
  r.AddStream({u"System", u"SweepInfo", u"Group_1"}, QrfSweepRecord(0.005, 0.001, 23, 0), QrfWords(48));
  r.AddStream({u"Data", u"Continuous Data", u"Channel_1"}, QrfFloats(samples), QrfWords(0, 0, kQrfFloatFormat));
  r.Remove({u"Parameters", u"Continuous Data", u"L100", u"Channel_1"});
  r.AddStream({u"Parameters", u"Continuous Data", u"L10", u"Channel_1"}, QrfFloatLevel(marked, 10, 5),
              QrfWords(10, 0x80002), kQrfLevelIdentifier);
  ComPtr<IRecording> recording = Load(r);
  ComPtr<IDataSegment> segment = FirstSegmentOf(ChannelsOf(RecordersOf(recording).at(0)).at(0), 0, 1);
  ASSERT_TRUE(segment);
  // (maximum, minimum) of samples a..b (from 1), scaled by the fixture's
  // entry (x 2 + 1).
  auto pair = [&](const std::vector<float>& from, int a, int b) {
    const auto [lo, hi] = std::minmax_element(from.begin() + a - 1, from.begin() + b);
    return std::vector<double>{*hi * 2.0 + 1.0, *lo * 2.0 + 1.0};
  };
  auto join = [](std::initializer_list<std::vector<double>> pairs) {
    std::vector<double> all;
    for (const auto& p : pairs) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const struct {
    LONG first, count;
    std::vector<double> pairs;
  } cases[] = {
      {1, 1, pair(samples, 1, 5)},
      {3, 3, join({pair(samples, 3, 5), pair(marked, 6, 15), pair(samples, 16, 23)})},
      {3, 10, join({pair(samples, 3, 5), pair(marked, 6, 15), pair(samples, 16, 23)})},
      {6, 1, pair(marked, 6, 15)},
      {9, 2, join({pair(samples, 9, 15), pair(samples, 16, 23)})},
  };
  for (const auto& c : cases) {
    Variant wave;
    ASSERT_EQ(S_OK, segment->Waveform(DataSourceResultType_Double64, c.first, c.count, 10, &wave));
    EXPECT_EQ(c.pairs, ArrayValues(wave)) << c.first << " " << c.count;
  }
}

}  // namespace
}  // namespace sorv::qrf
