// The SZRF readers on streams of a real container: raw reads of every
// sample format, the choice and reading of pre-reduced streams, their
// checks, copies into a save target, timestamped records and the refresh of
// timer/counter statistics. Expected values are computed here from the
// bytes the test wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "ErrorCodes.h"
#include "model/recording_model.h"
#include "model/timer_counter_reader.h"
#include "runtime/critical_section_guard.h"
#include "szrfloader/async_sample_extractors.h"
#include "szrfloader/save_info.h"
#include "szrfloader/szrf_channel.h"
#include "szrfloader/szrf_data_reader.h"
#include "szrfloader/szrf_recorder.h"
#include "szrfloader/szrf_recording.h"
#include "szrfloader/szrf_sweep.h"
#include "szrfloader/szrf_timer_counter_reader.h"
#include "testing/error_info.h"
#include "testing/szrf_stream_bytes.h"
#include "testing/zss_fixture.h"

namespace {

using namespace sorv;
using namespace sorv::szrf;
using namespace sorv::testing;
using model::CRefCountedPtr;
using model::DataReaderBase;

// A channel that only names its streams (the copies ask nothing else).
class ATL_NO_VTABLE NamedChannel : public model::DataChannelBase {
 public:
  // The copy tests create this channel with no parent; a reader asks it only for the name and tags
  // below, so the copied stream is named "Ch" and the tests open it under that name.
  explicit NamedChannel(model::DataChannelsBase* parent) : model::DataChannelBase(parent) {}
  const OLECHAR* GetInternalName() override { return u"Ch"; }
  ULONG GetDataStreamTag() override { return kTagAnalogData; }
  ULONG GetReducedStreamTag() override { return kTagAnalogReduced; }
};
typedef model::ParentChildImpl<NamedChannel, model::DataChannelsBase> NamedChannelObject;

// The HRESULT of the thread's error info (its help context), 0 without
// one or without a text.
HRESULT ReportedError() {
  const TakenErrorInfo info = TakeErrorInfo();
  // The code travels in the unsigned help context, so it is cast back to a signed HRESULT to
  // compare with the error constants. An info without a text counts as none, which makes a missing
  // message fail the comparison too.
  return info.present && !info.description.empty() ? static_cast<HRESULT>(info.helpContext) : S_OK;
}

// The values of a reader's array result, as doubles, in storage order.
std::vector<double> Values(const VARIANT& v) {
  // A value that is no array gives an empty vector. The tables of refused reads rely on this:
  // their expected values are {} and the Variant stays empty.
  std::vector<double> out;
  if (!(v.vt & VT_ARRAY) || v.parray == nullptr) return out;
  // The element count is the product of all dimensions, so a two-dimensional result of pairs comes
  // out flat, in memory order: maximum, minimum, maximum, minimum.
  size_t n = 1;
  for (USHORT d = 0; d < v.parray->cDims; ++d) n *= v.parray->rgsabound[d].cElements;
  const void* p = v.parray->pvData;
  // The element type is tested for each element. A type outside this list adds nothing, so the
  // result is too short and the caller's comparison fails instead of passing on misread memory. An
  // int64 above 2^53 would lose digits as a double; the largest one used here, 2^40, is exact.
  for (size_t i = 0; i < n; ++i) switch (v.vt & VT_TYPEMASK) {
      case VT_I1: out.push_back(static_cast<const int8_t*>(p)[i]); break;
      case VT_I2: out.push_back(static_cast<const int16_t*>(p)[i]); break;
      case VT_I4: out.push_back(static_cast<const int32_t*>(p)[i]); break;
      case VT_I8: out.push_back(static_cast<double>(static_cast<const int64_t*>(p)[i])); break;
      case VT_R4: out.push_back(static_cast<const float*>(p)[i]); break;
      case VT_R8: out.push_back(static_cast<const double*>(p)[i]); break;
      default: break;
    }
  return out;
}

// The (maximum, minimum) pairs of a reduced read of `count` results by
// `reduction` from sample `first` (1-based), as the framework makes them
// over stored units of `unit` samples: a head to the end of the unit that
// `first` does not start, then one pair per `reduction` samples, cut at the
// end of the samples.
std::vector<double> Pairs(const std::vector<int16_t>& samples, int64_t first, int64_t unit, int64_t reduction,
                          int64_t count) {
  std::vector<double> out;
  int64_t position = first - 1;
  // `end` is zero-based and exclusive, the earlier of the end of the samples and the end of the
  // request. For first 1, reduction 1500 and count 13 it is 19500 of 20000 samples, so the last
  // 500 take no part.
  const int64_t end = std::min<int64_t>(static_cast<int64_t>(samples.size()), position + count * reduction);
  // `a` is a zero-based start and `n` must be at least 1, since samples[a] seeds both extremes.
  // The maximum is pushed first, the order in which the readers return a pair.
  auto pair = [&](int64_t a, int64_t n) {
    int16_t hi = samples[a], lo = samples[a];
    for (int64_t i = a; i < a + n; ++i) {
      hi = std::max(hi, samples[i]);
      lo = std::min(lo, samples[i]);
    }
    out.push_back(hi);
    out.push_back(lo);
  };
  // With first 15, unit 10, reduction 10 and count 2, position is 14 and end is 34. The head takes
  // 20 - 14 = 6 samples, then come groups of 10 and 4. A position on a unit border has no head,
  // and unit 1 switches heads off.
  if (const int64_t head = std::min(position % unit ? unit - position % unit : 0, end - position); head > 0) {
    pair(position, head);
    position += head;
  }
  for (; position < end; position += reduction) pair(position, std::min(reduction, end - position));
  return out;
}

// Lays out a container as the readers expect it: sample streams in the item storage "Segment 1",
// pre-reduced streams in a storage named after the channel below "Parameters". Tests build a
// stream from bytes, make a reader on it and compare its answers with values worked out from those
// same bytes.
class SzrfReaders : public ZssTest {
 protected:
  void SetUp() override {
    ZssTest::SetUp();
    root_ = NewContainer("readers.zss");
    item_ = NewStorage(root_, u"Segment 1");
    parameters_ = NewStorage(root_, u"Parameters");
  }
  void TearDown() override {
    item_ = nullptr;
    parameters_ = nullptr;
    root_ = nullptr;
    ZssTest::TearDown();
  }

  // The sample stream "Ch" of the item.
  ComPtr<IZSSStream> Samples(const std::vector<uint8_t>& bytes, uint32_t format, int64_t discarded = 0) {
    // Each call makes a stream of the same name, so a test that loops destroys the element "Ch" of
    // the item first. `discarded` is the number of leading bytes in `bytes` that the stream no
    // longer holds.
    return MakeStream(item_, u"Ch", bytes, kTagAnalogData, SampleBlock(format), discarded);
  }
  // The storage of the channel's pre-reduced streams.
  IZSSStorage* Reduced() {
    // Made on first use and then kept. A test that destroys the storage has to reset reduced_ as
    // well, or the next call hands out the handle of the destroyed one.
    if (!reduced_) reduced_ = NewStorage(parameters_, u"Ch");
    return reduced_.Get();
  }
  // `count` is what the caller claims, not what the stream holds; the reader reports the smaller
  // number when the stream is shorter. The check is an EXPECT because a function that returns a
  // value cannot use ASSERT, so a failed creation comes back as a null reader.
  CRefCountedPtr<DataReaderBase> Reader(IZSSStream* stream, int64_t count, IZSSStorage* reduced = nullptr) {
    CRefCountedPtr<DataReaderBase> reader;
    EXPECT_EQ(S_OK, SZRFDataReader::Create(stream, reduced, 0.0, 0.001, count, false, &reader));
    return reader;
  }
  // Ten (time, value) records: times 0 .. 9, values 10 x time.
  CRefCountedPtr<DataReaderBase> TenRecords() {
    // The records stay in the member so that the copy test can cut its expected bytes from them.
    // They are flat: record i has its time at index 2 * i and its value at 2 * i + 1, 16 bytes
    // together.
    records_.clear();
    for (int i = 0; i < 10; ++i) records_.insert(records_.end(), {double(i), 10.0 * i});
    ComPtr<IZSSStream> stream =
        MakeStream(item_, u"Ch", LittleEndian<double>(records_), kTagCalculatedData, SampleBlock(kAsyncSample));
    CRefCountedPtr<DataReaderBase> made;
    EXPECT_EQ(S_OK, SZRFAsyncDataReader::Create(stream, nullptr, 0, 1, 10, 0, kAsyncSample, &made));
    return made;
  }
  // For members that DataReaderBase does not offer. The reader must be non-null and an
  // SZRFDataReader, as the result of the cast is dereferenced unchecked.
  static SZRFDataReader& Szrf(const CRefCountedPtr<DataReaderBase>& reader) {
    return *dynamic_cast<SZRFDataReader*>(reader.get());
  }

  ComPtr<IZSSStorage> root_, item_, parameters_, reduced_;
  std::vector<double> records_;
};

TEST_F(SzrfReaders, RawSamplesOfEveryFormat) {
  // The result type follows the stored width, not the meaning of the format: the frequency and
  // angle formats in the table come back as plain integers of 4 or 8 bytes. Floats are the
  // exception, as they are widened to VT_R8; the chosen values have exact binary forms, so they
  // compare equal.
  const struct {
    uint32_t format;
    std::vector<uint8_t> bytes;
    VARTYPE vt;
    std::vector<double> values;
  } cases[] = {
      {kSampleInt16, LittleEndian<int16_t>({1, -2, 32767}), VT_I2, {1, -2, 32767}},
      {kSampleInt32, LittleEndian<int32_t>({7, -70000, 3}), VT_I4, {7, -70000, 3}},
      {kSampleFreq16, LittleEndian<int32_t>({5, 6, 7}), VT_I4, {5, 6, 7}},
      {kSampleAngle16, LittleEndian<int32_t>({-5, 0, 9}), VT_I4, {-5, 0, 9}},
      {kSampleFloat32, LittleEndian<float>({1.5f, -2.25f, 3.0f}), VT_R8, {1.5, -2.25, 3.0}},
      {kSampleInt64, LittleEndian<int64_t>({1, -1, 1LL << 40}), VT_I8, {1, -1, 1099511627776.0}},
      {kSampleFreq32, LittleEndian<int64_t>({2, 3, 4}), VT_I8, {2, 3, 4}},
      {kSampleDouble64, LittleEndian<double>({0.5, -1e300, 2.0}), VT_R8, {0.5, -1e300, 2.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    // Clears the stream of the previous round so that the same name can be made again. The first
    // round has nothing to destroy, which is why the result is not checked.
    item_->DestroyElement(Bstr(u"Ch"));
    CRefCountedPtr<DataReaderBase> reader = Reader(Samples(c.bytes, c.format), 3);
    ATL::Variant read;
    ASSERT_EQ(S_OK, reader->ReadData(DataSourceResultType_Original, 1, 3, 1, 3, nullptr, &read));
    EXPECT_EQ(VT_ARRAY | c.vt, read.vt);
    EXPECT_EQ(c.values, Values(read));
    // The full-rate path reads straight into its chunk: the same values.
    ATL::Variant scaled;
    // Three results over samples 1 to 3 mean one sample per result, so nothing is reduced, and 0.0
    // and 1.0 leave the values as stored. That makes this read comparable with the raw one above.
    ASSERT_EQ(S_OK, reader->ReadScaled(1, 3, 3, nullptr, 0.0, 1.0, &scaled));
    EXPECT_EQ(c.values, Values(scaled));
  }
}

TEST_F(SzrfReaders, ReadWindowsAndTheDiscardedHead) {
  // Four bytes of head, then samples 0 .. 9.
  std::vector<int16_t> words = {-1, -1};
  // The two words of -1 in front are the discarded head. Sample 1 is therefore the value 0, and a
  // -1 in a result would mean that the reader counted from the start of the written bytes.
  for (int16_t i = 0; i < 10; ++i) words.push_back(i);
  CRefCountedPtr<DataReaderBase> reader = Reader(Samples(LittleEndian<int16_t>(words), kSampleInt16, 4), 100);
  int64_t count = 0;
  // 24 bytes were written and 4 are discarded, so 20 bytes or 10 samples remain, although the
  // reader was created for 100.
  EXPECT_TRUE(reader->GetSampleCount(&count));
  EXPECT_EQ(10, count);
  // Positions are 1-based, and a window is cut both by `last` and by the samples held. First 8
  // with count 5 would reach 12 but ends at 10, giving 7, 8, 9; first 3 with last 4 gives two
  // values instead of five. A start of 0, or one behind the last held sample, is refused even when
  // `last` would allow it.
  const struct {
    int64_t first;
    int32_t count;
    int64_t last;
    HRESULT hr;
    std::vector<double> values;
  } cases[] = {
      {8, 5, 10, S_OK, {7, 8, 9}},
      {1, 2, 10, S_OK, {0, 1}},
      {3, 5, 4, S_OK, {2, 3}},
      {11, 1, 20, E_INVALIDARG, {}},
      {0, 1, 10, E_INVALIDARG, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    ATL::Variant read;
    EXPECT_EQ(c.hr, reader->ReadData(DataSourceResultType_Original, c.first, c.count, 1, c.last, nullptr, &read));
    // A refused read must leave the Variant without an array, which shows as an empty vector.
    EXPECT_EQ(c.values, Values(read));
  }
}

TEST_F(SzrfReaders, FormatWordsWithoutSamplesAreRefused) {
  for (uint32_t format : {0u, 1u, 0x10001u, 0x20002u, 0x1B00010u}) {
    SCOPED_TRACE(format);
    item_->DestroyElement(Bstr(u"Ch"));
    CRefCountedPtr<DataReaderBase> reader;
    // The refusal comes when the reader is made, not at the first read: the code is returned, the
    // out pointer stays null and the thread's error info carries the same code.
    EXPECT_EQ(RecordingError_SampleTypeNotReadable,
              SZRFDataReader::Create(Samples(Pattern(64), format), nullptr, 0, 0.001, 32, false, &reader));
    EXPECT_FALSE(reader);
    EXPECT_EQ(RecordingError_SampleTypeNotReadable, ReportedError());
  }
  // FREQ64 has 16-byte samples but no raw type: made, raw reads refused.
  item_->DestroyElement(Bstr(u"Ch"));
  // The 64 bytes hold 4 samples of 16 bytes. Reader() expects S_OK, so this format passes creation
  // and only the raw read below turns it down.
  CRefCountedPtr<DataReaderBase> reader = Reader(Samples(Pattern(64), kSampleFreq64), 4);
  ATL::Variant read;
  EXPECT_EQ(E_INVALIDARG, Szrf(reader).ReadRaw(1, 2, &read));
}

TEST_F(SzrfReaders, TheLargestStoredFactorNotAboveTheRequestServesIt) {
  // The reader is made before any reduced stream exists and still finds those added below. It
  // therefore lists the storage when a reduction is first asked for, not on creation; listing
  // earlier would leave it with raw samples only.
  CRefCountedPtr<DataReaderBase> reader = Reader(Samples(LittleEndian<int16_t>(std::vector<int16_t>(3000, 1)),
                                                         kSampleInt16), 3000, Reduced());
  // The sizes match the 3000 samples: 30 records of 4 bytes for factor 100, and 3 records of 4
  // bytes for factor 1000.
  AddReduced(Reduced(), u"Param100", kTagAnalogReduced, ReducedBlock(100, 0x40001, 100), std::vector<uint8_t>(120));
  AddReduced(Reduced(), u"Param1000", kTagAnalogReduced, ReducedBlock(1000, 0x40001, 1000), std::vector<uint8_t>(12));
  AddReduced(Reduced(), u"Unused", kTagAnalogReduced, ReducedBlock(kUnusedFactor, 0x40001, 5), {});
  AddReduced(Reduced(), u"Second1000", kTagAnalogReduced, ReducedBlock(1000, 0x40001, 1000), {});
  AddReduced(Reduced(), u"Old500", 0, ReducedBlock(500, 0x40001, 500), {});
  AddReduced(Reduced(), u"Old1000", 0, ReducedBlock(1000, 0x40001, 1000), {});
  AddReduced(Reduced(), u"Foreign", 0x12345678, ReducedBlock(200, 0x40001, 200), {});
  // Level -1 with factor 1 stands for raw samples. A request of 50 lies below the smallest stored
  // factor and gets them; 999 falls back to 500. Three streams have factor 1000 and level 2 is the
  // first of them, so a tie goes to the stream found first. The choice does not need a multiple:
  // 1500 is answered with 1000.
  const struct {
    int32_t request, factor, level;
  } cases[] = {{1000, 1000, 2}, {2000, 1000, 2}, {1500, 1000, 2}, {999, 500, 4}, {50, 1, -1}, {100, 100, 1},
               {1, 1, -1},      {20000000, 1000, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    int32_t level = 0;
    EXPECT_EQ(c.factor, reader->GetStoredReduction(c.request, &level));
    EXPECT_EQ(c.level, level);
  }
  // The argument goes both ways: the wanted reduction in, the stored factor that serves it out.
  int32_t best = 1500;
  EXPECT_EQ(S_OK, reader->BestReductionFactor(&best));
  EXPECT_EQ(1000, best);
  EXPECT_EQ(static_cast<HRESULT>(0x82001011u), reader->BestReductionFactor(nullptr));
}

TEST_F(SzrfReaders, DescriptorsThatDoNotDescribeTheirRecordsAreLeftOut) {
  CRefCountedPtr<DataReaderBase> reader = Reader(Samples(LittleEndian<int16_t>(std::vector<int16_t>(100, 1)),
                                                         kSampleInt16), 100, Reduced());
  // A usable descriptor needs a factor above 1, a layout whose size fits its record type, and a
  // first-record count from 1 to the factor. Each entry breaks one of these: First0, FirstBig and
  // FirstNeg give 0, 11 and -3 for a factor of 10.
  const struct {
    const char16_t* name;
    std::array<uint8_t, 24> block;
  } bad[] = {
      {u"Factor0", ReducedBlock(0, 0x40001, 1)},      {u"Factor1", ReducedBlock(1, 0x40001, 1)},
      {u"Negative", ReducedBlock(-10, 0x40001, 10)},  {u"Layout1", ReducedBlock(10, 1, 10)},
      {u"NoSize", ReducedBlock(10, 0x00007, 10)},     {u"Wrong", ReducedBlock(10, 0x80002, 10)},
      {u"First0", ReducedBlock(10, 0x40001, 0)},      {u"FirstBig", ReducedBlock(10, 0x40001, 11)},
      {u"FirstNeg", ReducedBlock(10, 0x40001, -3)},
  };
  // The records of the bad streams are all zero while the samples are all 1, so a read served by
  // one of them would show a 0 below.
  for (const auto& b : bad) AddReduced(Reduced(), b.name, kTagAnalogReduced, b.block, std::vector<uint8_t>(40));
  AddReduced(Reduced(), u"Good", kTagAnalogReduced, ReducedBlock(20, 0x40001, 20), LittleEndian<int16_t>({1, 1}));
  // Bad streams are dropped from the list itself, not just passed over when a level is chosen. The
  // ASSERT also guards the index in the next check.
  ASSERT_EQ(1u, Szrf(reader).ReducedStreams().size());
  EXPECT_EQ(20, Szrf(reader).ReducedStreams()[0]->factor);
  // Every request is served from the good level or from raw samples.
  for (int32_t reduction : {2, 10, 20, 30, 40}) {
    SCOPED_TRACE(reduction);
    ATL::Variant read;
    EXPECT_EQ(S_OK, reader->ReadData(DataSourceResultType_Double64, 1, 2, reduction, 100, nullptr, &read));
    EXPECT_EQ((std::vector<double>{1, 1, 1, 1}), Values(read));
  }
}

TEST_F(SzrfReaders, StoredPairsHoldTheMaximumFirst) {
  // Raw samples say 0; the records say -3 (minimum) and 7 (maximum).
  const struct {
    uint32_t layout;
    std::vector<uint8_t> record;
    VARTYPE vt;
  } cases[] = {
      {0x40001, LittleEndian<int16_t>({-3, 7}), VT_I2},
      {0x80001, LittleEndian<int32_t>({-3, 7}), VT_I4},
      {0x100001, LittleEndian<int64_t>({-3, 7}), VT_I8},
      {0x180003, Concat(LittleEndian<int32_t>({-3, 7}), std::vector<uint8_t>(16)), VT_I4},
      {0x180007, Concat(LittleEndian<float>({-3, 7}), std::vector<uint8_t>(16)), VT_R8},
      {0x200002, LittleEndian<double>({-3, 7, 4, 58}), VT_R8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    item_->DestroyElement(Bstr(u"Ch"));
    // The handle goes before the element it belongs to is destroyed, and Reduced() makes a new
    // storage only when it is null. Without both steps a round would meet the stream of the round
    // before it.
    reduced_ = nullptr;
    parameters_->DestroyElement(Bstr(u"Ch"));
    CRefCountedPtr<DataReaderBase> reader = Reader(Samples(LittleEndian<int16_t>(std::vector<int16_t>(10, 0)),
                                                           kSampleInt16), 10, Reduced());
    AddReduced(Reduced(), u"Param10", kTagAnalogReduced, ReducedBlock(10, c.layout, 10), c.record);
    ATL::Variant read;
    ASSERT_EQ(S_OK, reader->ReadData(DataSourceResultType_Original, 1, 1, 10, 10, nullptr, &read));
    EXPECT_EQ(VT_ARRAY | c.vt, read.vt);
    // The raw samples are all 0, so 7 and -3 can only come from the stored record.
    EXPECT_EQ((std::vector<double>{7, -3}), Values(read));
  }
}

TEST_F(SzrfReaders, ReducedReadsEqualPairsComputedFromTheRawSamples) {
  std::vector<int16_t> samples(20000);
  // The products spread over -10000 to 10010 without repeating a value, so a pair built from a
  // shifted range will hardly match by chance. The arithmetic is unsigned; the cast to int16_t
  // brings the wrapped differences back to their negative values.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>((i * 7919) % 20011 - 10000);
  CRefCountedPtr<DataReaderBase> reader =
      Reader(Samples(LittleEndian<int16_t>(samples), kSampleInt16), static_cast<int64_t>(samples.size()), Reduced());
  for (int factor : {100, 1000}) {
    std::vector<int16_t> records;
    for (size_t a = 0; a < samples.size(); a += factor) {
      // Unit 1 keeps Pairs from cutting a head, so each call covers exactly one record. Both
      // factors divide 20000, which gives 200 and 20 full records and no short one at the end.
      const std::vector<double> pair = Pairs(samples, static_cast<int64_t>(a) + 1, 1, factor, 1);
      records.push_back(static_cast<int16_t>(pair[1]));  // minimum at 0
      records.push_back(static_cast<int16_t>(pair[0]));
    }
    AddReduced(Reduced(), factor == 100 ? u"Param100" : u"Param1000", kTagAnalogReduced,
               ReducedBlock(factor, 0x40001, factor), LittleEndian<int16_t>(records));
  }
  // `unit` tells Pairs which borders the result must follow. Reductions of 1000 and 2000 start on
  // borders of 1000. A reduction of 1500 is no multiple of 1000 and uses unit 1: from sample 1201
  // the first pair covers 1201 to 2700, with no head up to 2000. A reduction of 50 is below both
  // stored factors.
  const struct {
    int64_t first;
    int32_t reduction, count, unit;
  } cases[] = {{1, 1000, 20, 1000},  {1, 2000, 10, 1000}, {1, 1500, 13, 1}, {1, 50, 400, 1},
               {1001, 1000, 19, 1000}, {2001, 2000, 9, 1000}, {1201, 1500, 5, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.first << " by " << c.reduction);
    ATL::Variant read;
    ASSERT_EQ(S_OK, reader->ReadData(DataSourceResultType_Double64, c.first, c.count, c.reduction,
                                     static_cast<int64_t>(samples.size()), nullptr, &read));
    EXPECT_EQ(Pairs(samples, c.first, c.unit, c.reduction, c.count), Values(read));
  }
}

TEST_F(SzrfReaders, CopiesCarryTheRecordsThatCoverTheRange) {
  std::vector<int16_t> samples(50);
  for (int16_t i = 0; i < 50; ++i) samples[i] = i;
  CRefCountedPtr<DataReaderBase> reader = Reader(Samples(LittleEndian<int16_t>(samples), kSampleInt16), 50, Reduced());
  // Records 0 .. 4 of 10 samples, numbered by their record in the bytes.
  std::vector<int16_t> records;
  // The pair of record k is (k, 100 + k), not a real extreme of the samples. The copied bytes thus
  // tell which records were taken, and a copy that recomputed them would be noticed.
  for (int16_t k = 0; k < 5; ++k) records.insert(records.end(), {k, static_cast<int16_t>(100 + k)});
  AddReduced(Reduced(), u"Param10", kTagAnalogReduced, ReducedBlock(10, 0x40001, 10, 0, 3),
             LittleEndian<int16_t>(records));
  // Samples 15 to 44 begin inside record 1, which covers 11 to 20. That record is taken, with 20 -
  // 14 = 6 of its samples in the copy and the partial mark set. Record 4 covers 41 to 50 and is
  // left out, because the copy ends at 44. A range from sample 1 starts on a border: 10 samples,
  // no mark.
  const struct {
    int64_t first, count;
    std::vector<int16_t> records;
    int32_t firstCount, partial;
  } cases[] = {{15, 30, {1, 101, 2, 102, 3, 103}, 6, 1}, {1, 30, {0, 100, 1, 101, 2, 102}, 10, 0}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    // The round number becomes a single digit in the name, so this scheme serves at most ten
    // rounds.
    ComPtr<IZSSStorage> recorder = NewStorage(root_, (u"Target" + std::u16string(1, u'0' + round++)).c_str());
    ComPtr<IZSSStorage> administration = NewStorage(recorder, u"Administration");
    // Counted by reference and held by a plain pointer, so the Release at the end of the round
    // gives it up. It has to live through OpenParameterStorage, which finds the parameters that
    // the copy wrote.
    auto* info = new SZRFSaveInfoBase(nullptr, recorder, administration);
    SegmentIndexRecord index;
    index.sampleInterval = 0.001;
    index.sampleCount = c.count;
    ComPtr<IZSSStorage> target;
    // The segment storage comes first, as it is the target of the copy. Its number, 1, is used
    // again to open the parameters of the same segment.
    ASSERT_EQ(S_OK, info->CreateSegmentStorage(1, &index, &target));
    model::DataChannelBase* channel = NamedChannelObject::Create(nullptr);
    RecordingCallback callback;
    FakeSaveRecording save;
    CopyRequest copy;
    copy.request = &save;
    copy.callback = &callback;
    copy.info = info;
    copy.first = c.first;
    copy.count = c.count;
    copy.target = target.Get();
    copy.channel = channel;
    EXPECT_EQ(S_OK, Szrf(reader).CopyToStorage(copy));
    ComPtr<IZSSStream> copied = OpenStream(target, u"Ch");
    EXPECT_EQ(LittleEndian<int16_t>(std::vector<int16_t>(samples.begin() + c.first - 1,
                                                         samples.begin() + c.first - 1 + c.count)),
              ReadAll(copied));
    ComPtr<IZSSStorage> parameters;
    ASSERT_EQ(S_OK, info->OpenParameterStorage(1, target, u"Ch", &parameters));
    ComPtr<IZSSStream> param = OpenStream(parameters, u"Param10");
    EXPECT_EQ(LittleEndian<int16_t>(c.records), ReadAll(param));
    INT id = 0;
    UCHAR block[24] = {};
    ASSERT_EQ(S_OK, param->GetProperties(&id, block));
    EXPECT_EQ(static_cast<INT>(kTagAnalogReduced), id);
    // The last argument, 3, is the one the source stream was written with. It must arrive
    // unchanged, while the first-record count and the partial mark are worked out anew for the
    // copied range.
    const std::array<uint8_t, 24> expected = ReducedBlock(10, 0x40001, c.firstCount, c.partial, 3);
    EXPECT_EQ(0, std::memcmp(expected.data(), block, 24));
    // Progress is counted in bytes over samples and records alike: 30 samples of 2 bytes and 6
    // record words of 2 bytes make 72.
    EXPECT_EQ(callback.Total(SaveStatusValue_Processed), c.count * 2 + static_cast<int64_t>(c.records.size()) * 2);
    channel->Release();
    info->Release();
  }
}

TEST_F(SzrfReaders, TimestampedRecordsAreFoundByTime) {
  CRefCountedPtr<DataReaderBase> made = TenRecords();
  ASSERT_TRUE(made);
  auto& reader = *dynamic_cast<SZRFAsyncDataReader*>(made.get());
  auto* extractor = new CAsyncSampleExtractor();
  // The index is that of the last record at or before the time, but the value is interpolated: 2.5
  // lies between 20 and 30 and gives 25. After the last record its value holds, so 12 gives 90.
  // Before the first there is no value: index -1 and an empty Variant, yet still S_OK.
  const struct {
    double time;
    int64_t index;
    VARTYPE vt;
    double value;
  } cases[] = {{2.5, 2, VT_R8, 25.0}, {12, 9, VT_R8, 90.0}, {-1, -1, VT_EMPTY, 0}, {0, 0, VT_R8, 0.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    EXPECT_EQ(c.index, reader.FindSampleIndex(0, c.time));
    ATL::Variant value;
    EXPECT_EQ(S_OK, reader.GetValueAtTime(c.time, extractor, &value));
    EXPECT_EQ(c.vt, value.vt);
    if (c.vt == VT_R8) {
      EXPECT_DOUBLE_EQ(c.value, value.dblVal);
    }
  }
  extractor->Release();
}

// A copy of timestamped records takes those from the one at or before the
// item's start to one past the one at or before its end; a start before
// every record starts at the first. A target that takes no stream fails.
TEST_F(SzrfReaders, TimestampedCopiesAreCutByTime) {
  CRefCountedPtr<DataReaderBase> made = TenRecords();
  ASSERT_TRUE(made);
  auto& reader = *dynamic_cast<SZRFAsyncDataReader*>(made.get());
  model::DataChannelBase* channel = NamedChannelObject::Create(nullptr);
  // Four samples from 2.5 at interval 1 end at 5.5, so records 2 to 5 are taken and one more, 6.
  // The span from -3 to -1 lies before all records and still copies 0 and 1. The span from 7 to 16
  // stops at record 9, the last there is.
  const struct {
    double start;
    int64_t count;
    int first, last;
  } cases[] = {{2.5, 4, 2, 6}, {-3, 3, 0, 1}, {7, 10, 7, 9}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    ComPtr<IZSSStorage> target = NewStorage(root_, (u"Target" + std::u16string(1, u'0' + round++)).c_str());
    RecordingCallback callback;
    FakeSaveRecording save;
    // No save info is set here: the target storage is passed directly and these records have no
    // pre-reduced streams to place.
    CopyRequest copy;
    copy.request = &save;
    copy.callback = &callback;
    copy.count = c.count;
    copy.target = target.Get();
    copy.channel = channel;
    copy.start = c.start;
    copy.interval = 1;
    copy.itemCount = c.count;
    EXPECT_EQ(S_OK, reader.CopyToStorage(copy));
    // `last` is inclusive and a record is two doubles, hence the factor 2 and the extra 2 at the
    // end.
    EXPECT_EQ(LittleEndian<double>(std::vector<double>(records_.begin() + 2 * c.first, records_.begin() + 2 * c.last + 2)),
              ReadAll(OpenStream(target, u"Ch")));
  }
  // Reopens the target of the first round without write access, so the copy fails when it tries to
  // make its stream there.
  ComPtr<IZSSStorage> readOnly;
  ASSERT_EQ(S_OK, root_->OpenStorage(Bstr(u"Target0"), zssFlags_OpenStorageReadOnly, &readOnly));
  CopyRequest copy;
  copy.count = 2;
  copy.itemCount = 2;
  copy.interval = 1;
  copy.target = readOnly.Get();
  copy.channel = channel;
  EXPECT_TRUE(FAILED(reader.CopyToStorage(copy)));
  channel->Release();
}

TEST_F(SzrfReaders, RecordSizesThatCannotHoldATimeAndAValueAreRefused) {
  // The format word is checked by itself and against the expected one. TenRecords creates a reader
  // from kAsyncSample when that word is expected; here the same word is refused because another is
  // expected. The pair of zeros agrees and is refused all the same.
  const struct {
    uint32_t format, expected;
  } cases[] = {{0x80004, 0}, {0, 0}, {0x100010, 0}, {kAsyncSample, 0x1B00010}, {0x1B00010, kAsyncSample}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    item_->DestroyElement(Bstr(u"Ch"));
    ComPtr<IZSSStream> stream = MakeStream(item_, u"Ch", Pattern(864), kTagCalculatedData, SampleBlock(c.format));
    CRefCountedPtr<DataReaderBase> reader;
    EXPECT_EQ(RecordingError_BadSampleLayout,
              SZRFAsyncDataReader::Create(stream, nullptr, 0, 1, 10, 0, c.expected, &reader));
    EXPECT_FALSE(reader);
    EXPECT_EQ(RecordingError_BadSampleLayout, ReportedError());
  }
}

// Statistics written by an older decoding are rewritten from the decoded
// values: records from the stream's first held byte, the first record
// covering the first-record count, the header last.
TEST_F(SzrfReaders, StatisticsStreamsAreRefreshedFromTheDecodedValues) {
  std::vector<int32_t> angles(25);
  for (int i = 0; i < 25; ++i) angles[i] = (i * 37) % 11 - 5;
  for (bool writable : {true, false}) {
    SCOPED_TRACE(writable);
    item_->DestroyElement(Bstr(u"Ch"));
    reduced_ = nullptr;
    parameters_->DestroyElement(Bstr(u"Ch"));
    ComPtr<IZSSStream> stream = Samples(LittleEndian<int32_t>(angles), kSampleAngle16);
    // Forty bytes of discarded head, then 96 held bytes. The refreshed statistics need the same
    // room: 25 samples with a first record of 5 make three records, each of four doubles or 32
    // bytes.
    const std::vector<uint8_t> old = Pattern(40 + 96);
    ComPtr<IZSSStream> statistics =
        AddReduced(Reduced(), u"Param10", kTagTimerReduced, ReducedBlock(10, 0x180007, 5, 1, 1), old, 40);
    // Gives up the handle from writing the stream, so that it is not still in use when the reader
    // opens it for the rewrite.
    statistics = nullptr;
    ComPtr<IZSSStorage> reduced = Reduced();
    if (!writable) {
      // The cached writable handle is dropped before the storage is opened again read-only. This
      // round shows what a refresh does when it may not write.
      reduced_ = nullptr;
      ASSERT_EQ(S_OK, parameters_->OpenStorage(Bstr(u"Ch"), zssFlags_OpenStorageReadOnly, &reduced));
    }
    auto* made = new model::CRefCountedObjectImpl<SZRFTimerCounterDataReader>(stream, reduced, 0, 0.001, 25, 3,
                                                                              std::nan(""), 1);
    // `made` stays a plain pointer for the calls below, while `reader` holds the reference. It
    // must not be used once `reader` is released.
    CRefCountedPtr<DataReaderBase> reader(made);
    // The decoder reads through `made` and turns its raw counts into angles. The refresh takes its
    // values from it, so the expected statistics are computed from the same decoded read.
    CRefCountedPtr<DataReaderBase> decoder(new model::CRefCountedObjectImpl<model::DataTimerCounterReaderBase>(made));
    ATL::Variant decoded;
    ASSERT_EQ(S_OK, decoder->ReadData(DataSourceResultType_Double64, 1, 25, 1, 25, nullptr, &decoded));
    const std::vector<double> x = Values(decoded);
    ASSERT_EQ(25u, x.size());
    EXPECT_EQ(S_OK, made->RefreshStatistics(*decoder));
    // The reduced stream counts as usable timer statistics only after it was rewritten. With a
    // read-only storage the refresh still returns S_OK, but the stream is not accepted.
    EXPECT_EQ(writable, made->IsTimerCounterParameter(1));
    // Decoder, reader and storages are released in turn before the storage is opened again, so the
    // check reads what was stored and not the state of a live handle.
    decoder.Release();
    reader.Release();
    reduced = nullptr;
    reduced_ = nullptr;
    ComPtr<IZSSStorage> check;
    ASSERT_EQ(S_OK, parameters_->OpenStorage(Bstr(u"Ch"), zssFlags_OpenStorageReadOnly, &check));
    ComPtr<IZSSStream> written = OpenStream(check, u"Param10");
    INT id = 0;
    UCHAR block[24] = {};
    ASSERT_EQ(S_OK, written->GetProperties(&id, block));
    if (!writable) {
      EXPECT_EQ(std::vector<uint8_t>(old.begin() + 40, old.end()), ReadAll(written));
      EXPECT_EQ(1, block[20]);
      continue;
    }
    // Samples 1-5, 6-15 and 16-25.
    std::vector<double> expected;
    // The ranges are zero-based with an exclusive end. The descriptor's first-record count of 5
    // gives 0 to 5; each later record covers the full factor of 10.
    for (auto [a, b] : {std::pair{0, 5}, std::pair{5, 15}, std::pair{15, 25}}) {
      double lo = x[a], hi = x[a], sum = 0, squares = 0;
      for (int i = a; i < b; ++i) {
        lo = std::min(lo, x[i]);
        hi = std::max(hi, x[i]);
        sum += x[i];
        squares += x[i] * x[i];
      }
      // Same order as the fields of the stored record: minimum, maximum, sum, sum of squares. The
      // minimum comes first here, unlike in the pairs a read returns.
      expected.insert(expected.end(), {lo, hi, sum, squares});
    }
    const std::vector<uint8_t> bytes = ReadAll(written);
    ASSERT_GE(bytes.size(), 96u);
    EXPECT_EQ(LittleEndian<double>(expected), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 96));
    EXPECT_EQ(kAngleStatisticsVersion, block[20]);
    // Bytes 4 to 6 are the low part of the little-endian layout word. It has changed from
    // 0x180007, 24 bytes per record, to 0x200002, 32 bytes per record of doubles. A reader with
    // the old layout would take the new records apart at the wrong places.
    EXPECT_EQ(0x200002u, uint32_t{block[4]} | uint32_t{block[5]} << 8 | uint32_t{block[6]} << 16);
  }
}

// Saving while the same data is read: every read and every copy sees the
// bytes of its own position (seek-and-read pairs under the reader lock).
TEST_F(SzrfReaders, CopiesAndReadsOfOneReaderDoNotMeet) {
  // Values repeat after 30000 samples, far more than one read spans, so a read that starts at a
  // position set by the other thread shows up as different values.
  std::vector<int16_t> samples(60000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i % 30000);
  CRefCountedPtr<DataReaderBase> reader =
      Reader(Samples(LittleEndian<int16_t>(samples), kSampleInt16), static_cast<int64_t>(samples.size()));
  std::atomic<int> mismatches{0};
  std::thread readerThread([&] {
    for (int round = 0; round < 40; ++round) {
      // Starts are 1-based and stay at or below 50000, so 1000 samples fit before the end and no
      // read is cut.
      const int64_t first = 1 + (round * 1234) % 50000;
      ATL::Variant read;
      reader->ReadData(DataSourceResultType_Original, first, 1000, 1, 60000, nullptr, &read);
      const std::vector<double> got = Values(read);
      for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != samples[first - 1 + i]) ++mismatches;
    }
  });
  for (int round = 0; round < 40; ++round) {
    // ReadBlock counts in bytes, so the sample position is doubled. The 2000 bytes asked for are
    // the 1000 samples that `want` is built from.
    const int64_t position = ((round * 4321) % 50000) * 2;
    ATL::Variant block;
    Szrf(reader).ReadBlock(position, 2000, &block);
    const std::vector<double> got = Values(block);
    std::vector<uint8_t> want = LittleEndian<int16_t>(
        std::vector<int16_t>(samples.begin() + position / 2, samples.begin() + position / 2 + 1000));
    // Values() delivers the block's bytes as signed numbers, so a stored 200 arrives as -56. The
    // double cast brings it back to 200 before the comparison.
    for (size_t i = 0; i < want.size(); ++i)
      if (static_cast<uint8_t>(static_cast<int8_t>(got[i])) != want[i]) ++mismatches;
  }
  // The thread uses locals of this test by reference, so it has to end before the count is read
  // and before they go out of scope.
  readerThread.join();
  EXPECT_EQ(0, mismatches.load());
}

}  // namespace

// ---- Saving a segment of a stored recording through its readers --------------

namespace {

using ATL::Variant;

// Writes a recording file, opens it through the recording object and keeps its first recorder and
// first continuous segment. Both are plain pointers into the object tree of recording_ and may be
// used only while that is held.
class SzrfSweepSave : public ZssTest {
 protected:
  void SetUp() override {
    ZssTest::SetUp();
    path_ = dir_.File("source.szrf");
    DataRecordingTree().Write(path_);
    szrf::SZRFRecordingObject* object = nullptr;
    ASSERT_EQ(S_OK, szrf::SZRFRecordingObject::CreateInstance(&object));
    recording_ = ComPtr<szrf::SZRFRecordingObject>(object);
    ASSERT_EQ(S_OK, recording_->Open(platform::ToUtf16(path_).c_str()));
    ComPtr<IDataRecorders> recorders;
    ASSERT_EQ(S_OK, recording_->get_Recorders(&recorders));
    ComPtr<IDataRecorder> first;
    ASSERT_EQ(S_OK, recorders->get_Item(Variant(1L), &first));
    recorder_ = dynamic_cast<szrf::SZRFRecorder*>(first.Get());
    ASSERT_NE(nullptr, recorder_);
    ComPtr<IDataChannels> channels;
    ASSERT_EQ(S_OK, recorder_->get_Channels(&channels));  // builds the catalogue and the lists
    segment_ = dynamic_cast<szrf::SZRFSweep*>(recorder_->GetSweepList(DataSourceSelect_Continuous)->GetSweep(1));
    ASSERT_NE(nullptr, segment_);
  }
  void TearDown() override {
    // The recording is closed before the base fixture cleans up, as it still has the file in dir_
    // open. recorder_ and segment_ point to nothing usable afterwards.
    recording_ = nullptr;
    ZssTest::TearDown();
  }

  std::string path_;
  ComPtr<szrf::SZRFRecordingObject> recording_;
  szrf::SZRFRecorder* recorder_ = nullptr;
  szrf::SZRFSweep* segment_ = nullptr;
};

// Samples 15 .. 44 of every physical channel (the event channel once for
// its three bits), with the pre-reduced records that cover them.
TEST_F(SzrfSweepSave, ASegmentIsCopiedChannelByChannel) {
  ComPtr<IZSSStorage> root = NewContainer("target.zss");
  ComPtr<IZSSStorage> recorder = NewStorage(root, u"Recorder1");
  ComPtr<IZSSStorage> administration = NewStorage(recorder, u"Administration");
  // The counting pass first: the bytes it announces are those copied.
  RecordingCallback counted, copied;
  FakeSaveRecording save;
  {
    // Without storages in the save info the same call only counts: it announces bytes to process
    // and writes nothing. Both passes must be given the same range, or the two totals below could
    // not agree.
    auto* info = new SZRFSaveInfoBase(nullptr, nullptr, nullptr);
    EXPECT_EQ(S_OK, segment_->SaveToStorage(1, &save, info, &counted, 15, 30));
    info->Release();
  }
  auto* info = new SZRFSaveInfoBase(nullptr, recorder, administration);
  EXPECT_EQ(S_OK, segment_->SaveToStorage(1, &save, info, &copied, 15, 30));
  EXPECT_EQ(counted.Total(SaveStatusValue_ToProcess), copied.Total(SaveStatusValue_Processed));
  info->Release();
  ComPtr<IZSSStorage> data;
  ASSERT_EQ(S_OK, recorder->OpenStorage(Bstr(u"Continuous Data"), zssFlags_OpenStorageReadOnly, &data));
  ComPtr<IZSSStorage> item;
  ASSERT_EQ(S_OK, data->OpenStorage(Bstr(u"Segment 1"), zssFlags_OpenStorageReadOnly, &item));
  int elements = 0;
  item->GetElementCount(&elements);
  std::vector<std::u16string> names;
  for (int i = 1; i <= elements; ++i) {
    Bstr name;
    zssFlags flags{};
    LONGLONG size = 0, discarded = 0;
    if (SUCCEEDED(item->GetElementInfo(i, &name, &flags, &size, &discarded))) names.emplace_back(name.View());
  }
  // Sorted so that the check depends on which streams exist and not on the order in which the
  // channels were saved.
  std::sort(names.begin(), names.end());
  // The alias has no stream of its own.
  EXPECT_EQ((std::vector<std::u16string>{u"Analog", u"Angle", u"Events", u"Float", u"Packed"}), names);
  std::vector<int16_t> analog;
  // Zero-based 14 to 43 are the samples 15 to 44. The formula gives raw values from -1000 to 1000;
  // the copy takes stored words, without the scaling that a client's read applies.
  for (int64_t i = 14; i < 44; ++i) analog.push_back(static_cast<int16_t>((i * 7919) % 2001 - 1000));
  EXPECT_EQ(LittleEndian(analog), ReadAll(OpenStream(item, u"Analog")));
  ComPtr<IZSSStorage> parameters = data;
  // Walks down one storage per step: Parameters, then the segment, then the channel whose reduced
  // streams are wanted.
  for (const char16_t* name : {u"Parameters", u"Segment 1", u"Analog"}) {
    ComPtr<IZSSStorage> child;
    ASSERT_EQ(S_OK, parameters->OpenStorage(Bstr(name), zssFlags_OpenStorageReadOnly, &child));
    parameters = child;
  }
  INT id = 0;
  UCHAR block[24] = {};
  ASSERT_EQ(S_OK, OpenStream(parameters, u"Param10")->GetProperties(&id, block));
  // Sample 15 lies in the record for 11 to 20, which leaves 6 of its samples in the copy and marks
  // it as partial.
  const std::array<uint8_t, 24> expected = ReducedBlock(10, 0x40001, 6, 1);
  EXPECT_EQ(0, std::memcmp(expected.data(), block, 24));
}

// A target item that cannot be made fails the save (the segment would be
// lost); a target that takes no stream fails the copy.
TEST_F(SzrfSweepSave, FailuresOfTheTargetAreReturned) {
  ComPtr<IZSSStorage> root = NewContainer("target.zss");
  ComPtr<IZSSStorage> recorder = NewStorage(root, u"Recorder1");
  ComPtr<IZSSStorage> administration = NewStorage(recorder, u"Administration");
  // Made here so that the second half of the test can open it read-only, whatever the failed save
  // leaves behind.
  NewStorage(recorder, u"Continuous Data");
  ComPtr<IZSSStream> blocking = NewStream(administration, u"ContinuousDataInfo");  // held open: in use
  RecordingCallback callback;
  FakeSaveRecording save;
  auto* info = new SZRFSaveInfoBase(nullptr, recorder, administration);
  EXPECT_TRUE(FAILED(segment_->SaveToStorage(1, &save, info, &callback, 1, 10)));
  info->Release();
  // A read-only item storage: the stream of the first channel cannot be made.
  blocking = nullptr;
  ComPtr<IZSSStorage> readOnly;
  ASSERT_EQ(S_OK, recorder->OpenStorage(Bstr(u"Continuous Data"), zssFlags_OpenStorageReadOnly, &readOnly));
  // CopyChannel is called directly, past SaveToStorage, because the save would make its own target
  // item and never meet the read-only one.
  szrf::CopyRequest copy;
  copy.request = &save;
  copy.callback = &callback;
  copy.first = 1;
  copy.count = 10;
  copy.target = readOnly.Get();
  copy.channel = recorder_->GetChannels()->GetChannel(1);
  EXPECT_TRUE(FAILED(segment_->CopyChannel(copy)));
}

}  // namespace

namespace {

// Saving while a client reads the same data: every read gives the samples
// of its own range and every save copies what the file holds.
using SzrfSaveThreads = SzrfSweepSave;

// One thread reads the whole Analog channel through the public interfaces again and again while
// the test thread saves moving ranges of it. Both go through the same recording object and so
// share its readers.
TEST_F(SzrfSaveThreads, SavingWhileReadingTheSameData) {
  ComPtr<IDataChannel> analog;
  {
    ComPtr<IDataChannels> channels;
    ASSERT_EQ(S_OK, recorder_->get_Channels(&channels));
    ASSERT_EQ(S_OK, channels->get_Item(Variant(1L), &analog));
  }
  std::vector<double> expected;
  // Clients see scaled values: the raw word times 0.5 plus 1, so the first one, -1000, is read as
  // -499. The saved copies further down are compared with the raw words instead.
  for (int64_t i = 0; i < 240; ++i) expected.push_back(((i * 7919) % 2001 - 1000) * 0.5 + 1);
  std::atomic<int> mismatches{0};
  std::atomic<bool> saving{true};
  std::thread client([&] {
    // COM is set up per thread. The interface pointers taken in the loop are locals of its body,
    // so they are released before CoUninitialize.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // The condition stands at the end so that at least one full read happens even if the saves
    // finish first.
    do {
      ComPtr<IDataSrc> source;
      Variant data;
      ComPtr<IDataSegments> segments;
      ComPtr<IDataSegment> segment;
      Variant wave;
      // Each step needs the object from the one before it, and the || chain stops at the first
      // failure. A failed call and a wrong value both count as one mismatch.
      if (FAILED(analog->get_DataSource(DataSourceSelect_Continuous, &source)) ||
          FAILED(source->Data(0, 1, &data)) || data.vt != VT_DISPATCH ||
          FAILED(data.pdispVal->QueryInterface(IID_IDataSegments, reinterpret_cast<void**>(&segments))) ||
          FAILED(segments->get_Item(1, &segment)) ||
          FAILED(segment->Waveform(DataSourceResultType_Double64, 1, 240, 1, &wave)) || Values(wave) != expected)
        ++mismatches;
    } while (saving);
    CoUninitialize();
  });
  ComPtr<IZSSStorage> root = NewContainer("target.zss");
  for (int round = 0; round < 8; ++round) {
    ComPtr<IZSSStorage> recorder = NewStorage(root, (u"Recorder" + std::u16string(1, u'0' + round)).c_str());
    ComPtr<IZSSStorage> administration = NewStorage(recorder, u"Administration");
    RecordingCallback callback;
    FakeSaveRecording save;
    auto* info = new SZRFSaveInfoBase(nullptr, recorder, administration);
    // The range moves by one sample per round, from 1 to 200 up to 8 to 207, and stays within the
    // 240 samples. A save that used the position of another read would copy shifted words.
    EXPECT_EQ(S_OK, segment_->SaveToStorage(1, &save, info, &callback, 1 + round, 200));
    info->Release();
    ComPtr<IZSSStorage> data, item;
    ASSERT_EQ(S_OK, recorder->OpenStorage(Bstr(u"Continuous Data"), zssFlags_OpenStorageReadOnly, &data));
    ASSERT_EQ(S_OK, data->OpenStorage(Bstr(u"Segment 1"), zssFlags_OpenStorageReadOnly, &item));
    std::vector<int16_t> copied;
    for (int64_t i = round; i < round + 200; ++i) copied.push_back(static_cast<int16_t>((i * 7919) % 2001 - 1000));
    EXPECT_EQ(LittleEndian(copied), ReadAll(OpenStream(item, u"Analog")));
  }
  // Lets the client finish its current read and leave the loop; only after the join is the count
  // final.
  saving = false;
  client.join();
  EXPECT_EQ(0, mismatches.load());
}

}  // namespace

namespace {

// The sweep picks each channel's reader by its kind and stream; the reader
// is made once per channel and item.
TEST_F(SzrfSweepSave, TheSweepChoosesAndKeepsEachChannelsReader) {
  model::DataChannelsBase* channels = recorder_->GetChannels();
  ASSERT_NE(nullptr, channels);
  // GetDataReader is called with the recorder's reader lock held. It hands out a reference that
  // Attach takes over without adding one, so each result is released exactly once. The sweep is
  // asked with the physical channel, as that is the one that has a stream.
  auto readerOf = [&](model::DataChannelBase* channel) {
    model::DataReaderBase* reader = nullptr;
    runtime::CriticalSectionGuard guard(recorder_->GetReaderLock());
    segment_->GetDataReader(&reader, true, channel->GetPhysicalChannel());
    CRefCountedPtr<DataReaderBase> held;
    held.Attach(reader);
    return held;
  };
  for (long i = 1; i <= channels->GetCount(); ++i) {
    model::DataChannelBase* channel = channels->GetChannel(i);
    Bstr name;
    channel->get_Name(&name);
    SCOPED_TRACE(platform::ToUtf8(name.View()));
    CRefCountedPtr<DataReaderBase> reader = readerOf(channel);
    if (std::u16string(name.View()) == u"AliasE7") {
      EXPECT_FALSE(reader);  // no stream of its own
      continue;
    }
    ASSERT_TRUE(reader);
    // `reader` is still held during the second call, so an equal address means the same object and
    // not a new one at a reused address.
    EXPECT_EQ(reader.get(), readerOf(channel).get());
    // The Angle channel must get the timer/counter reader, with the settings stored for the
    // channel passed on to it; a plain reader would return raw counts.
    if (std::u16string(name.View()) == u"Angle") {
      auto* timer = dynamic_cast<SZRFTimerCounterDataReader*>(reader.get());
      ASSERT_NE(nullptr, timer);
      EXPECT_EQ(0.01, timer->GetGateTime());
      EXPECT_EQ(1, timer->GetPulseTimeout());
      EXPECT_EQ(3, timer->GetChannelType());
      EXPECT_EQ(kSampleAngle16, timer->GetSampleFormat());
    }
    // Channels 3 to 5 are the three bits of the event stream. They must get an event reader, and
    // the other channels that reach this line must not.
    EXPECT_EQ(channel->GetChannelType() == DataChannelType_Event && i >= 3 && i <= 5, reader->IsEventReader());
  }
}

}  // namespace
