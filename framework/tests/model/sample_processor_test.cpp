// The sample processors: the block rule across chunks, result records from
// stored layouts (minimum first), start records and accumulation per layout
// and sample type, and the event processor's OR/AND.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "model/sample_processor.h"

namespace sorv::model {
namespace {

const CDataSampleProcessor& Values() { return CDataSampleProcessor::Instance(); }
// Returned as the base type, so the tests make the same calls on both processors and only the
// merge rule differs.
const CDataSampleProcessor& Events() { return CDataEventSampleProcessor::Instance(); }

// Copies the bytes out, because a field inside a byte buffer may not be read through a pointer of
// another type.
template <class T>
T Field(const std::byte* record, size_t offset) {
  T v;
  std::memcpy(&v, record + offset, sizeof v);
  return v;
}

TEST(SampleProcessor, BlockSpansChunks) {
  // 5, 1, 7, 3, 2 with block size 2 in chunks (5, 1, 7) and (3, 2).
  const int16_t first[] = {5, 1, 7}, second[] = {3, 2};
  // Records are (maximum, minimum) pairs, so five samples in blocks of two need three records, the
  // last of them from a single sample.
  int16_t out[6] = {};
  int64_t position = 0, produced = 0;
  void* next = Values().ReduceRawSamples(VT_I2, first, out, 3, 2, &position, &produced);
  // The returned pointer stays on the open record: (5, 1) is finished, and the 7 has started a
  // record at out + 2 that the next chunk continues.
  EXPECT_EQ(out + 2, next);
  EXPECT_EQ(1, position);
  // A record counts as produced when its first sample arrives, so the open one is included.
  EXPECT_EQ(2, produced);
  // The caller must pass on the pointer and both counters unchanged. The 3 then joins the 7 to
  // give (7, 3), and the 2 opens the last record as (2, 2).
  next = Values().ReduceRawSamples(VT_I2, second, next, 2, 2, &position, &produced);
  EXPECT_EQ(out + 4, next);
  EXPECT_EQ(1, position);
  EXPECT_EQ(3, produced);
  EXPECT_EQ((std::vector<int16_t>{5, 1, 7, 3, 2, 2}), std::vector<int16_t>(out, out + 6));
}

TEST(SampleProcessor, BlockSizeOneCopiesAndCountZeroChangesNothing) {
  const double in[] = {4.0, -1.0, 2.5};
  double out[6] = {};
  int64_t position = 0, produced = 0;
  // With one sample per block no record stays open, so the pointer moves past all three pairs.
  EXPECT_EQ(out + 6, Values().ReduceRawSamples(VT_R8, in, out, 3, 1, &position, &produced));
  EXPECT_EQ((std::vector<double>{4, 4, -1, -1, 2.5, 2.5}), std::vector<double>(out, out + 6));
  EXPECT_EQ(3, produced);
  // Pretends that a block is open, to show that an empty chunk neither closes it nor resets the
  // position.
  position = 1;
  EXPECT_EQ(out, Values().ReduceRawSamples(VT_R8, in, out, 0, 4, &position, &produced));
  EXPECT_EQ(1, position);
  EXPECT_EQ(3, produced);
  // An unserved type changes nothing.
  EXPECT_EQ(out, Values().ReduceRawSamples(VT_UI1, in, out, 3, 1, &position, &produced));
}

// Input and output pairs hold the maximum first: 5/1, 9/2 and 4/-3 merge to 9/-3. The array flag
// in the type is accepted.
TEST(SampleProcessor, PairsTakeTheLargerMaximumAndTheSmallerMinimum) {
  const int32_t pairs[] = {5, 1, 9, 2, 4, -3};
  int32_t out[2] = {};
  int64_t position = 0, produced = 0;
  Values().ReducePairs(VT_I4 | VT_ARRAY, pairs, out, 3, 3, &position, &produced);
  EXPECT_EQ(9, out[0]);
  EXPECT_EQ(-3, out[1]);
  EXPECT_EQ(1, produced);
}

// The first sample of a block is copied, and later ones replace it only if they compare as larger
// or smaller. In the first block the NaN is passed over. The second starts with NaN, and 2.0 never
// wins a comparison against it, so both fields stay NaN.
TEST(SampleProcessor, NanSamplesAreMergedAsNeitherUnlessTheyStartTheBlock) {
  const double nan = std::nan("");
  const double in[] = {1.0, nan, 3.0, nan, 2.0};
  double out[4] = {};
  int64_t position = 0, produced = 0;
  Values().ReduceRawSamples(VT_R8, in, out, 5, 3, &position, &produced);
  EXPECT_EQ(3.0, out[0]);
  EXPECT_EQ(1.0, out[1]);
  EXPECT_TRUE(std::isnan(out[2]) && std::isnan(out[3]));
}

// Records of every layout, minimum first, fed to ReduceToResult.
TEST(SampleProcessor, ResultRecordsFromEachLayout) {
  struct Case {
    uint32_t layout;
    std::vector<std::byte> record;
    ResultRecord expected;
  };
  // Packs the fields in the order given, without padding, so that each record has exactly the
  // bytes of its stored layout.
  auto bytes = [](auto... fields) {
    std::vector<std::byte> out;
    (
        [&](auto f) {
          const auto* p = reinterpret_cast<const std::byte*>(&f);
          out.insert(out.end(), p, p + sizeof f);
        }(fields),
        ...);
    return out;
  };
  // The expected sums for layouts that store only minimum and maximum: NaN marks them as unknown,
  // where 0 could be mistaken for a real sum.
  const double nan = std::nan("");
  const Case cases[] = {
      {0x40001, bytes(int16_t{-3}, int16_t{7}), {-3, 7, nan, nan}},
      {0x80001, bytes(int32_t{-3}, int32_t{7}), {-3, 7, nan, nan}},
      {0x100001, bytes(int64_t{-3}, int64_t{7}), {-3, 7, nan, nan}},
      {0x180001, bytes(int32_t{-3}, int32_t{7}, int64_t{10}, int64_t{58}), {-3, 7, 10, 58}},
      {0x180003, bytes(int32_t{-3}, int32_t{7}, int64_t{10}, 58.0), {-3, 7, 10, 58}},
      {0x180007, bytes(-3.5f, 7.5f, 10.0, 58.0), {-3.5, 7.5, 10, 58}},
      {0x200002, bytes(-3.0, 7.0, 10.0, 58.0), {-3, 7, 10, 58}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    ResultRecord out{};
    int64_t position = 0, produced = 0;
    EXPECT_EQ(&out + 1, Values().ReduceToResult(c.layout, c.record.data(), &out, 1, 1, &position, &produced));
    EXPECT_EQ(c.expected.minimum, out.minimum);
    EXPECT_EQ(c.expected.maximum, out.maximum);
    // NaN is unequal to itself, so the test first checks that both sides agree on having sums and
    // compares the values only then.
    EXPECT_EQ(std::isnan(c.expected.sum), std::isnan(out.sum));
    if (!std::isnan(c.expected.sum)) {
      EXPECT_EQ(c.expected.sum, out.sum);
      EXPECT_EQ(c.expected.sumOfSquares, out.sumOfSquares);
    }
  }
}

// The extremes are chosen and the sums are added: the minimum of -3 and -5 is -5, the maximum of 7
// and 2 is 7, the sums give 10 - 1 = 9 and the squares 58 + 29 = 87.
TEST(SampleProcessor, MergedResultRecordsAddTheirSums) {
  const double records[] = {-3.0, 7.0, 10.0, 58.0, -5.0, 2.0, -1.0, 29.0};
  ResultRecord out{};
  int64_t position = 0, produced = 0;
  Values().ReduceToResult(0x200002, records, &out, 2, 2, &position, &produced);
  EXPECT_EQ(-5.0, out.minimum);
  EXPECT_EQ(7.0, out.maximum);
  EXPECT_EQ(9.0, out.sum);
  EXPECT_EQ(87.0, out.sumOfSquares);
  // The event-only layout and unknown codes produce nothing.
  EXPECT_EQ(&out, Values().ReduceToResult(0x180004, records, &out, 1, 1, &position, &produced));
  // The unchanged pointer is how a caller learns that the layout was refused, as there is no error
  // code.
  EXPECT_EQ(&out, Values().ReduceToResult(0x12345, records, &out, 1, 1, &position, &produced));
}

// The start values are the wrong way round, so the first real sample replaces both. A record that
// never got a sample can be recognised by its minimum being above its maximum.
TEST(SampleProcessor, StartRecordsPutTheMinimumAboveTheMaximum) {
  std::byte record[32];
  Values().InitAccumulator(0x40001, record);
  // Reads both 16-bit fields at once. On a little-endian machine the minimum 0x7FFF at offset 0
  // forms the low half.
  EXPECT_EQ(0x80007FFFu, Field<uint32_t>(record, 0));  // minimum 32767 first, maximum -32768
  Values().InitAccumulator(0x80001, record);
  EXPECT_EQ(INT32_MAX, Field<int32_t>(record, 0));
  EXPECT_EQ(INT32_MIN, Field<int32_t>(record, 4));
  Values().InitAccumulator(0x100001, record);
  EXPECT_EQ(INT64_MAX, Field<int64_t>(record, 0));
  EXPECT_EQ(INT64_MIN, Field<int64_t>(record, 8));
  Values().InitAccumulator(0x180003, record);
  EXPECT_EQ(INT32_MAX, Field<int32_t>(record, 0));
  // The sums start at zero: the plain sum at offset 8 and the squares at 16, after the two 4-byte
  // extremes.
  EXPECT_EQ(0, Field<int64_t>(record, 8));
  EXPECT_EQ(0.0, Field<double>(record, 16));
  Values().InitAccumulator(0x180007, record);
  // The bit patterns are the largest finite float and its negative, not infinities.
  EXPECT_EQ(0x7F7FFFFFu, Field<uint32_t>(record, 0));
  EXPECT_EQ(0xFF7FFFFFu, Field<uint32_t>(record, 4));
  Values().InitAccumulator(0x200002, record);
  EXPECT_EQ(0x7FEFFFFFFFFFFFFFu, Field<uint64_t>(record, 0));
  EXPECT_EQ(0xFFEFFFFFFFFFFFFFu, Field<uint64_t>(record, 8));
  // No samples: the start values stay, an empty record.
  Values().Accumulate(0x200002, 0, VT_R8, nullptr, record, true);
  EXPECT_GT(Field<double>(record, 0), Field<double>(record, 8));
}

// Samples -2, 5, 3 of each type into each layout: served pairs give
// minimum -2, maximum 5 (and sum 6, squares 38 where summed); the others
// leave the start record.
TEST(SampleProcessor, AccumulateServesTheTablesPairs) {
  const int16_t i2[] = {-2, 5, 3};
  const int32_t i4[] = {-2, 5, 3};
  const int64_t i8[] = {-2, 5, 3};
  const float r4[] = {-2, 5, 3};
  const double r8[] = {-2, 5, 3};
  const std::pair<VARTYPE, const void*> samples[] = {{VT_I2, i2}, {VT_I4, i4}, {VT_I8, i8}, {VT_R4, r4}, {VT_R8, r8}};
  struct Case {
    uint32_t layout;
    // An x at position t means that the layout takes that type. For example "xx..." takes 16-bit
    // and 32-bit integers and leaves the record untouched for the other three.
    const char* served;  // one letter per type in the order above
  };
  const Case cases[] = {{0x40001, "x...."}, {0x80001, "xx..."}, {0x100001, "xxx.."}, {0x180001, "xx..."},
                        {0x180003, "xx..."}, {0x180007, "xxxxx"}, {0x200002, "xxxxx"}};
  for (const Case& c : cases) {
    for (int t = 0; t < 5; ++t) {
      SCOPED_TRACE(::testing::Message() << std::hex << c.layout << " type " << samples[t].first);
      std::byte record[32];
      Values().InitAccumulator(c.layout, record);
      Values().Accumulate(c.layout, 3, samples[t].first, samples[t].second, record, true);
      int64_t position = 0, produced = 0;
      ResultRecord r{};
      // Converting to the common result record lets one set of checks serve each layout, whatever
      // its field types.
      Values().ReduceToResult(c.layout, record, &r, 1, 1, &position, &produced);
      if (c.served[t] == 'x') {
        EXPECT_EQ(-2, r.minimum);
        EXPECT_EQ(5, r.maximum);
        // Layouts without sums report NaN here, so only the extremes are checked for them.
        if (!std::isnan(r.sum)) {
          EXPECT_EQ(6, r.sum);
          EXPECT_EQ(38, r.sumOfSquares);
        }
      } else {
        // The start record is still in place, which shows as a minimum above the maximum.
        EXPECT_GT(r.minimum, r.maximum);
      }
    }
  }
}

// The same samples are added twice into one record, first without sums. The result 3 and 5 comes
// from the second call alone; had the first counted too, it would be 6 and 10.
TEST(SampleProcessor, Int32SumsOnlyWithTheSumsFlag) {
  const int16_t in[] = {1, 2};
  std::byte record[24];
  Values().InitAccumulator(0x180001, record);
  Values().Accumulate(0x180001, 2, VT_I2, in, record, false);
  EXPECT_EQ(0, Field<int64_t>(record, 8));
  Values().Accumulate(0x180001, 2, VT_I2, in, record, true);
  EXPECT_EQ(3, Field<int64_t>(record, 8));
  EXPECT_EQ(5, Field<int64_t>(record, 16));
}

// Squares of int32 extremes pass 2^63 after two samples: the 64-bit field
// wraps (unsigned arithmetic) instead of overflowing.
TEST(SampleProcessor, Int32SumOfSquaresWrapsModulo2To64) {
  const int32_t in[] = {INT32_MIN, INT32_MIN, INT32_MIN, INT32_MAX};
  std::byte record[24];
  Values().InitAccumulator(0x180001, record);
  Values().Accumulate(0x180001, 4, VT_I4, in, record, true);
  const uint64_t square = uint64_t{1} << 62;  // INT32_MIN squared
  // This is 2^62 - 2^32 + 1, so the total with the three other squares is 2^64 - 2^32 + 1. That
  // exceeds a signed 64-bit integer, which is why the field is read as unsigned.
  const uint64_t maxSquare = uint64_t{INT32_MAX} * uint64_t{INT32_MAX};
  EXPECT_EQ(3 * square + maxSquare, Field<uint64_t>(record, 16));  // modulo 2^64
  // Widened before the multiplication, because three times INT32_MIN does not fit an int. The sum
  // is -4294967297, which also needs the 64-bit field.
  EXPECT_EQ(3 * static_cast<int64_t>(INT32_MIN) + INT32_MAX, Field<int64_t>(record, 8));
}

TEST(SampleProcessor, FloatLayoutComparesInDoubleAndStoresFloat) {
  // The first value is not exact as a float and is rounded when stored as the maximum, but the sum
  // below still adds the unrounded double.
  const double in[] = {1.0000000001, 0.5};
  std::byte record[24];
  Values().InitAccumulator(0x180007, record);
  Values().Accumulate(0x180007, 2, VT_R8, in, record, true);
  EXPECT_EQ(0.5f, Field<float>(record, 0));
  EXPECT_EQ(static_cast<float>(1.0000000001), Field<float>(record, 4));
  EXPECT_EQ(1.0000000001 + 0.5, Field<double>(record, 8));
}

// Event records keep the OR of the words first and the AND second: 0x5 and 0x3 give 0x7 and 0x1.
// Merging pairs does the same field by field, so 0x7/0x1 and 0x8/0x0 give 0xF/0x0.
TEST(EventSampleProcessor, WordsReduceToOrAndPairs) {
  const int16_t words[] = {0x5, 0x3};
  int16_t out[2] = {};
  int64_t position = 0, produced = 0;
  Events().ReduceRawSamples(VT_I2, words, out, 2, 2, &position, &produced);
  EXPECT_EQ(0x7, out[0]);
  EXPECT_EQ(0x1, out[1]);
  const int64_t pairs[] = {0x7, 0x1, 0x8, 0x0};
  int64_t merged[2] = {};
  // A new run over other data needs both counters at zero, since they carry the state of the run
  // before.
  position = produced = 0;
  Events().ReducePairs(VT_I8, pairs, merged, 2, 2, &position, &produced);
  EXPECT_EQ(0xF, merged[0]);
  EXPECT_EQ(0x0, merged[1]);
  // Floating types are no event words.
  const double values[] = {1.0};
  EXPECT_EQ(out, Events().ReduceRawSamples(VT_R8, values, out, 1, 1, &position, &produced));
}

TEST(EventSampleProcessor, AccumulateOrsIntoTheMaximumAndAndsIntoTheMinimum) {
  // The second word has its top bit set, so it is negative and shows whether wider layouts extend
  // the sign.
  const int16_t words[] = {0x5, -0x7FFF - 1 + 0x3};  // 0x8003 with its sign
  struct Case {
    uint32_t layout;
    // Stored records hold the minimum first, so the AND is at offset 0 and the OR follows it at
    // this offset.
    size_t maxOffset;
    size_t width;
  };
  // Includes 0x180004, which the event processor accumulates although ReduceToResult produces
  // nothing for it.
  for (const Case c : {Case{0x40001, 2, 2}, Case{0x80001, 4, 4}, Case{0x100001, 8, 8}, Case{0x180004, 4, 4}}) {
    SCOPED_TRACE(c.layout);
    std::byte record[32];
    Events().InitAccumulator(c.layout, record);
    Events().Accumulate(c.layout, 2, VT_I2, words, record, true);
    int64_t orWord = 0, andWord = 0;
    std::memcpy(&orWord, record + c.maxOffset, c.width);
    std::memcpy(&andWord, record, c.width);
    // Moves the field's top bit to bit 63, and the shift back then fills with copies of it. A
    // width of 2 gives 48, and a width of 8 gives 0, which changes nothing.
    const int shift = 64 - 8 * static_cast<int>(c.width);
    orWord = static_cast<int64_t>(static_cast<uint64_t>(orWord) << shift) >> shift;
    andWord = static_cast<int64_t>(static_cast<uint64_t>(andWord) << shift) >> shift;
    // The OR is 0x8007, or -32761 as a signed word, and each wider layout must hold that same
    // negative number. The AND is 1.
    EXPECT_EQ(static_cast<int64_t>(words[0] | words[1]), orWord);  // widened with sign
    EXPECT_EQ(static_cast<int64_t>(words[0] & words[1]), andWord);
  }
}

}  // namespace
}  // namespace sorv::model
