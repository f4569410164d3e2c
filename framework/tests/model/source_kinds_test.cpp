// The kinds of data source: event bits (the half-interval rule of their
// values, the channel's delay), packed fields, decoded timer/counter values
// and calculated values from timestamped records (a fake reader, extractor
// and converter).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "model/data_packed_reader.h"
#include "model/timer_counter_reader.h"
#include "source_test_support.h"

namespace {

using namespace sorv::model;
using namespace sorv::model::test;

// Reads small hand-made recordings through the different kinds of source, as a segment's waveform
// and, for most kinds, as the value at a time. A time without a value becomes NaN, so the case
// tables can list it. Timer/counter results are measured against one read over the whole range.
// Calculated sources run on fakes: extractor and reader serve 16-byte records, and the converter
// logs each call and reads from the segment it is given. That log and the converter factory
// outlive a test, so the fixture sets them up and takes the factory out again.
Variant ValueAt(DataSourceBase* source, double t) {
  Variant value;
  EXPECT_EQ(S_OK, source->GetValueAtTime(t, &value));
  return value;
}

// NaN for VT_EMPTY.
double NumberOf(const Variant& value) { return value.vt == VT_R8 ? value.dblVal : kNaN; }

using SourceKinds = SourceTest;

// Channel 3 reads bit 2 of the event words; a value is the nearer of the
// samples around the time, the earlier one at exactly half an interval.
TEST_F(SourceKinds, EventSourcesReadTheirBit) {
  channel_->SetInfo(3, u"bit", nullptr);
  auto* events = AddTypedSource<EventDataSourceBase>(DataSourceSelect_Sweeps);
  AddEntry(-10);
  // Bit 2 has the value 4, so 4 and 7 give 1, while 3, with bits 0 and 1 only, gives 0.
  AddData(DataSourceSelect_Sweeps, 0, 1, std::vector<int16_t>{4, 3, 4, 7, 0});
  DataSourceDataType type;
  events->get_DataType(&type);
  EXPECT_EQ(DataSourceDataType_DigitalWaveform, type);
  EXPECT_EQ((std::vector<double>{1, 0, 1, 1, 0}),
            WaveformOf(SegmentOf(Face(events), 0, 10), DataSourceResultType_Original, 1, 5));
  // The samples lie at 0 .. 4. 0.5 is exactly half way and still takes sample 0; 0.51 takes the
  // one at 1. A time 1e-8 before the first sample still counts as the first, 1e-6 before does not,
  // and 4.2 has no value although the sample at 4 is near.
  struct Case {
    double t, value;
  } cases[] = {{0, 1},     {0.5, 1},    {0.51, 0},  {1.49, 0},  {3.5, 1},
               {4, 0},     {-1e-8, 1},  {-1e-6, kNaN}, {4.2, kNaN}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    const double value = NumberOf(ValueAt(events, c.t));
    if (std::isnan(c.value))
      EXPECT_TRUE(std::isnan(value));
    else
      EXPECT_EQ(c.value, value);
  }
  // The same time base as Data: the delay applies. (The value was read at
  // the recording time of the requested time.)
  channel_->SetTimeShift(0.3);
  // The samples now lie at -0.3, 0.7 and so on. 0.2 is exactly half way between the first two and
  // takes the earlier one; 0.25 is nearer to 0.7.
  EXPECT_EQ(1, NumberOf(ValueAt(events, 0.2)));
  EXPECT_EQ(0, NumberOf(ValueAt(events, 0.25)));
  EXPECT_EQ(-0.3, Rows(Face(events), -10, 10).at(0).start);
}

TEST_F(SourceKinds, PackedSourcesReadTheirField) {
  auto* packed = AddTypedSource<PackedDataSourceBase>(DataSourceSelect_Sweeps);
  AddEntry(0, 1.0, 2.0);
  AddData(DataSourceSelect_Sweeps, 0, 1, std::vector<int16_t>{0x00F0, 0x0070});
  // The field starts at bit 4. In 0x00F0 its four bits are 1111: kind 1 reads them signed as -1,
  // kind 2 unsigned as 15. Kind 0 takes the single bit 4, which is set in both words. With the
  // entry's offset 1 and step 2, 15 becomes 31.
  struct Case {
    LONG kind;
    std::vector<double> values;
  } cases[] = {{1, {-1 * 2.0 + 1, 7 * 2.0 + 1}}, {2, {15 * 2.0 + 1, 7 * 2.0 + 1}}, {0, {1 * 2.0 + 1, 1 * 2.0 + 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    packed->SetPackedChannelInfo(4, c.kind == 0 ? 1 : 4, c.kind);
    EXPECT_EQ(c.values, WaveformOf(SegmentOf(Face(packed), 0, 10), DataSourceResultType_Double64, 1, 2));
    EXPECT_EQ(c.values[0], NumberOf(ValueAt(packed, 0)) ) << "read as a double, scaled once more: "
                                                         << "the packed reader's value";
  }
}

// A timer/counter source's segment gives the values one read of the whole
// range gives, however its full-rate read is chunked.
TEST_F(SourceKinds, TimerCounterSourcesDecodeAcrossChunks) {
  auto* counter = AddTypedSource<TimerCounterDataSourceBase>(DataSourceSelect_Sweeps);
  AddEntry(0, 0.5, 2.0);
  std::vector<int32_t> words(250003);
  for (size_t i = 0; i < words.size(); ++i) {
    // Zeros come into the low half at multiples of 11 and 13 and into the high half at multiples
    // of 7. With the periods 5 and 3 the pattern repeats after 15015 words, which does not divide
    // 100000, so chunk borders fall on different places in it.
    const int count = i % 11 == 0 || i % 13 == 0 ? 0 : static_cast<int>(i % 5) + 1;
    words[i] = static_cast<int32_t>((static_cast<uint32_t>(i % 7 == 0 ? 0 : 1000 + i % 3) << 16) | count);
  }
  TestSweep* sweep = AddData(DataSourceSelect_Sweeps, 0, 1, words);
  auto* inner = static_cast<SweepReader<int32_t>*>(sweep->GetCachedReader(0).get());
  // These settings sit in the inner reader, which both the whole read and the segment's read go
  // through, so both decode under the same rules.
  inner->gateTime = 4.0;
  inner->pulseTimeout = 10;
  inner->holdTimeout = 3;
  inner->channelType = SZRF_TIMER_CHANNEL;
  inner->logCalls = false;
  CRefCountedPtr<DataTimerCounterReaderBase> whole = new CRefCountedObjectImpl<DataTimerCounterReaderBase>(inner);
  // Offset 0.5 and step 2.0 repeat the entry's scaling; otherwise the two results would differ by
  // scale alone.
  FakeSegment owner(0.5, 2.0, 1.0);
  TestVariant expected;
  ASSERT_EQ(S_OK, whole->ReadData(DataSourceResultType_Double64, 1, 250003, 1, 250003, &owner, &expected));
  const std::vector<double> values =
      WaveformOf(SegmentOf(Face(counter), 0, 300000), DataSourceResultType_Double64, 1, 250003);
  EXPECT_EQ(ValuesOf<double>(expected), values);
}

// ---- Calculated sources ----------------------------------------------------------

// Extracts the double at bytes 8 .. 15 of 16-byte records.
class FakeExtractor : public CRefCountedObjectRoot<IAsyncSampleExtractor> {
 public:
  HRESULT ExtractValues(const BYTE* records, LONG count, LONG recordSize, VARIANT* out) override {
    SAFEARRAY* values = SafeArrayCreateVector(VT_R8, 0, static_cast<ULONG>(count));
    // Record i starts at i * recordSize, so for i = 1 the value is at byte 24. memcpy does not
    // need the bytes to be aligned for a double.
    for (LONG i = 0; i < count; ++i)
      std::memcpy(static_cast<double*>(values->pvData) + i, records + i * recordSize + 8, 8);
    out->vt = VT_ARRAY | VT_R8;
    out->parray = values;
    return S_OK;
  }
  HRESULT ExtractValue(const BYTE* record, LONG, VARIANT* out) override {
    out->vt = VT_R8;
    std::memcpy(&out->dblVal, record + 8, 8);
    return S_OK;
  }
};

// Timestamped records (time, value) at stored times 0, 1, ... with a time
// offset.
class FakeAsyncReader : public DataAsyncReaderBase {
 public:
  FakeAsyncReader(std::vector<double> values, double offset) : values_(std::move(values)), offset_(offset) {}
  HRESULT ReadData(DataSourceResultType, int64_t, int32_t, int32_t, int64_t, IDataSegment*, VARIANT* out) override {
    VariantInit(out);
    return S_OK;
  }
  int64_t SampleIndexAtTime(double time) override { return static_cast<int64_t>(time - offset_); }
  HRESULT BestReductionFactor(int32_t*) override { return S_OK; }
  bool GetSampleCount(int64_t*) override { return false; }
  int32_t GetRecordSize() override { return 16; }
  double GetTimeOffset() override { return offset_; }
  int64_t FindSampleIndex(int64_t, double time) override {
    // floor keeps times before the first record apart: 99.5 with an offset of 100 gives -0.5 and
    // so -1, where truncation would give 0. A late time is held at the last index, and an empty
    // list gives -1 too.
    const double index = std::floor(time - offset_);
    return index < 0 ? -1 : std::min<int64_t>(static_cast<int64_t>(index), static_cast<int64_t>(values_.size()) - 1);
  }
  HRESULT ReadBlock(int64_t position, int64_t bytes, VARIANT* out) override {
    VariantInit(out);
    const int64_t total = static_cast<int64_t>(values_.size()) * 16;
    // A start outside the data is no error and leaves out empty. An end outside is cut: 32 bytes
    // wanted from position 144 of 160 give 16.
    if (position < 0 || position >= total) return S_OK;
    const int64_t n = std::min(bytes, total - position);
    SAFEARRAY* block = SafeArrayCreateVector(VT_I1, 1, static_cast<ULONG>(n));
    std::vector<BYTE> all(static_cast<size_t>(total));
    for (size_t i = 0; i < values_.size(); ++i) {
      const double time = static_cast<double>(i);
      std::memcpy(all.data() + i * 16, &time, 8);
      std::memcpy(all.data() + i * 16 + 8, &values_[i], 8);
    }
    std::memcpy(block->pvData, all.data() + position, static_cast<size_t>(n));
    out->vt = VT_ARRAY | VT_I1;
    out->parray = block;
    return S_OK;
  }
  HRESULT GetValueAtTime(double time, IAsyncSampleExtractor*, VARIANT* out) override {
    const int64_t i = FindSampleIndex(0, time);
    if (i < 0) return S_OK;
    const size_t k = static_cast<size_t>(i);
    const double t1 = static_cast<double>(i) + offset_;
    out->vt = VT_R8;
    // At 102.5 record 2 lies at 102 with value 7 and the next has 8, giving 7 + 1 * 0.5 = 7.5. The
    // last record has no successor and keeps its value.
    out->dblVal = k + 1 < values_.size() ? values_[k] + (values_[k + 1] - values_[k]) * (time - t1) : values_[k];
    return S_OK;
  }
  HRESULT ExtractValueAtTime(double time, IAsyncSampleExtractor* extractor, VARIANT* out) override {
    const int64_t i = FindSampleIndex(0, time);
    if (i < 0) return S_OK;
    VARIANT block;
    // i is a valid index here, so the block holds one whole record. It is cleared whether or not
    // the extractor succeeds.
    ReadBlock(i * 16, 16, &block);
    const HRESULT hr = extractor->ExtractValue(static_cast<const BYTE*>(block.parray->pvData), 16, out);
    VariantClear(&block);
    return hr;
  }

 private:
  std::vector<double> values_;
  double offset_;
};

// A converter that records its calls and reads the segment's records back.
class FakeConverter final : public IAsyncSampleConverter {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IDispatch) &&
        !IsEqualIID(riid, IID_IAsyncSampleConverter))
      return E_NOINTERFACE;
    *ppv = this;
    return S_OK;
  }
  // The one instance is static, so the counts are constant, and QueryInterface and the factory
  // hand it out without counting.
  STDMETHOD_(ULONG, AddRef)() override { return 2; }
  STDMETHOD_(ULONG, Release)() override { return 1; }
  STDMETHOD(GetTypeInfoCount)(UINT*) override { return E_NOTIMPL; }
  STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHOD(Invoke)(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
  STDMETHOD(ConvertSamples)(IDataSegment* segment, DataSourceResultType, LONG first, LONG count, LONG reduction,
                            ConversionMode mode, double, double, double, double, VARIANT* out) override {
    calls.push_back({first, count, reduction, mode});
    VARIANT times;
    VariantInit(&times);
    // Reads back from the segment that asked for the conversion. This does not loop, because
    // WaveformWithTimes returns the records without calling the converter. The reduction is logged
    // but not applied.
    const HRESULT hr = segment->WaveformWithTimes(DataSourceResultType_Double64, first, count, 1, out, &times);
    VariantClear(&times);
    return hr;
  }
  struct Call {
    LONG first, count, reduction, mode;
    bool operator==(const Call&) const = default;
  };
  static std::vector<Call> calls;
  static FakeConverter instance;
};
std::vector<FakeConverter::Call> FakeConverter::calls;
FakeConverter FakeConverter::instance;

HRESULT MakeFakeConverter(IAsyncSampleConverter** converter) {
  *converter = &FakeConverter::instance;
  return S_OK;
}

class CalculatedSources : public SourceTest {
 protected:
  void Build() override {
    SourceTest::Build();
    extractor_ = new CRefCountedObjectImpl<FakeExtractor>();
    source_ = AddTypedSource<CalculatedDataSourceBase>(DataSourceSelect_Sweeps, extractor_.get());
    AddEntry(-100);
    // Records at 0 .. 9 s (stored) + 100 s offset; the sweep: 10 samples from 100 s.
    TestSweep* sweep = AddSweep(recorder_, DataSourceSelect_Sweeps, 100.0, 1.0, 10);
    // The record at time 100 + i has the value 5 + i, which the expected values below count on.
    sweep->CacheReader(0, new CRefCountedObjectImpl<FakeAsyncReader>(
                              std::vector<double>{5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, 100.0));
    FakeConverter::calls.clear();
    SetAsyncSampleConverterFactory(&MakeFakeConverter);
  }
  void Reset() override {
    SetAsyncSampleConverterFactory(nullptr);
    source_ = nullptr;
    extractor_.Release();
    SourceTest::Reset();
  }
  CRefCountedPtr<IAsyncSampleExtractor> extractor_;
  CalculatedDataSourceBase* source_ = nullptr;
};

TEST_F(CalculatedSources, SegmentsConvertTheirRecords) {
  source_->SetCalculation(u"a + b", 33);
  ComPtr<IDataSegment> segment = SegmentOf(Face(source_), 102, 105);
  ASSERT_TRUE(segment);
  TestVariant data, times;
  // The segment holds the records at 102 .. 105 with values 7 .. 10, so samples 2 .. 4 are 8, 9
  // and 10. The reduction of 7 has no effect on this read, which also leaves no call in the
  // converter's log.
  ASSERT_EQ(S_OK, segment->WaveformWithTimes(DataSourceResultType_Double64, 2, 3, 7, &data, &times));
  EXPECT_EQ((std::vector<double>{103, 104, 105}), ValuesOf<double>(times)) << "stored time + offset";
  EXPECT_EQ((std::vector<double>{8, 9, 10}), ValuesOf<double>(data));
  EXPECT_EQ((std::vector<double>{7, 8}), WaveformOf(segment, DataSourceResultType_Double64, 1, 2));
  EXPECT_EQ((std::vector<FakeConverter::Call>{{1, 2, 1, ConversionMode_Interpolate}}), FakeConverter::calls);
  EXPECT_EQ(std::vector<double>{}, WaveformOf(segment, DataSourceResultType_Int16, 1, 2)) << "doubles only";
  // The segment has four samples, so 5 and 6 both start past it. 0x10000 * 0x10000 is 4294967296,
  // which is 0 in 32 bits.
  FakeConverter::calls.clear();
  // A request past the last sample asks nothing; its end is worked out in
  // 64 bits. (ResultCount x Reduction wrapped in 32 bits.)
  EXPECT_EQ(std::vector<double>{}, WaveformOf(segment, DataSourceResultType_Double64, 5, 0x10000, 0x10000));
  EXPECT_EQ(std::vector<double>{}, WaveformOf(segment, DataSourceResultType_Double64, 6, 1, 1));
  EXPECT_TRUE(FakeConverter::calls.empty());
  // The segment gets its converter anew for a converted read and does not keep one, so it fails
  // once the factory is gone, although it worked before.
  SetAsyncSampleConverterFactory(nullptr);
  TestVariant none;
  EXPECT_EQ(E_OUTOFMEMORY, segment->Waveform(DataSourceResultType_Double64, 1, 2, 1, &none));
}

TEST_F(CalculatedSources, TheModeFollowsTheKindAndTheStatus) {
  // Kind 17 gives mode 1 and kind 33 mode 2; a dynamic source adds 0x1000 to either.
  struct Case {
    LONG kind;
    DataSourceStatus status;
    LONG mode;
  } cases[] = {{17, DataSourceStatus_Static, 1},
               {33, DataSourceStatus_Static, 2},
               {17, DataSourceStatus_Dynamic, 0x1001},
               {33, DataSourceStatus_Dynamic, 0x1002}};
  for (const Case& c : cases) {
    source_->SetCalculation(u"x", c.kind);
    source_->SetStatus(c.status);
    ComPtr<IDataSegment> segment = SegmentOf(Face(source_), 100, 109);
    ASSERT_TRUE(segment);
    EXPECT_EQ(c.mode, dynamic_cast<DataSegmentAsync*>(segment.Get())->GetConversionMode());
  }
}

TEST_F(CalculatedSources, ValuesRepeatOrInterpolate) {
  DataSourceDataType type = DataSourceDataType_TimeMarks;
  EXPECT_EQ(S_OK, source_->get_DataType(nullptr));
  source_->get_DataType(&type);
  EXPECT_EQ(DataSourceDataType_AnalogWaveform, type);
  DataSourceTimeInfo info;
  source_->get_TimeInfo(&info);
  EXPECT_EQ(DataSourceTimeInfo_Explicit, info);
  // Kind 17 repeats the record before the time, 7 at 102.5; kind 33 goes half way to 8. At 109
  // there is no next record and 14 stands. A time 1e-8 before 100 has index -1 in the fake reader,
  // so the source itself has to move it to the start; 99 is too early for that.
  struct Case {
    LONG kind;
    double t, value;
  } cases[] = {{17, 102.5, 7}, {33, 102.5, 7.5}, {17, 100 - 1e-8, 5}, {33, 109, 14}, {17, 99, kNaN}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    source_->SetCalculation(nullptr, c.kind);
    const double value = NumberOf(ValueAt(source_, c.t));
    if (std::isnan(c.value))
      EXPECT_TRUE(std::isnan(value));
    else
      EXPECT_DOUBLE_EQ(c.value, value);
  }
  channel_->SetTimeShift(1.0);
  source_->SetCalculation(nullptr, 17);
  // With the shift of 1 the time 102 means the recording time 103, whose record has the value 8.
  EXPECT_EQ(8, NumberOf(ValueAt(source_, 102)));
}

}  // namespace
