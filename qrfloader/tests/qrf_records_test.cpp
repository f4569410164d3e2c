// The QRF record and word decoders on bytes: record layouts, intervals,
// sample formats, stored levels and packed samples.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "qrf_records.h"
#include "testing/qrf_builder.h"

namespace sorv::qrf {
namespace {

// Words left out are zero, so a test names just the words its decoder reads: one for a record
// size, two for a level's factor and format.
PropertyBlock Words(uint32_t w0, uint32_t w1 = 0, uint32_t w2 = 0) { return sorv::testing::QrfWords(w0, w1, w2); }

// The count is the payload divided by the record size, rounded down, so the default size gives 100
// / 48 = 2. 0xFFFFFFFF is refused because it is -1 as a signed size.
TEST(QrfRecords, RecordLayoutsRefuseSizesThatCannotHoldTheirFields) {
  const struct {
    uint32_t sizeWord;
    int64_t payload;
    bool usable;
    int32_t size;
    int64_t count;
  } cases[] = {
      {0, 100, true, 48, 2},              // 0: the default
      {64, 130, true, 64, 2},             // a remainder is ignored
      {40, 80, true, 40, 2},              // exactly the fields read
      {39, 80, false, 0, 0},              // shorter than the fields
      {0xFFFFFFFFu, 80, false, 0, 0},     // negative
      {0x7FFFFFFF, 80, false, 0, 0},      // beyond any writer's records
      {48, -1, false, 0, 0},              // a negative payload
  };
  for (const auto& c : cases) {
    const auto layout = RecordLayoutOf(Words(c.sizeWord), c.payload, kSweepRecordSize, kSweepRecordFields);
    ASSERT_EQ(c.usable, layout.has_value()) << c.sizeWord;
    // Refused rows carry zeros that are not compared; a refusal shows as the empty optional.
    if (layout) {
      EXPECT_EQ(c.size, layout->recordSize);
      EXPECT_EQ(c.count, layout->count);
    }
  }
}

// The rate is cut, not rounded: 1e4 / 0.0123456 is 810005.18, cut to 810005, which is a rate of
// 81.0005 per second. For 2e4 the quotient 0.5 would be cut to 0 and the way back would divide by
// zero, so such long intervals come back as stored.
TEST(QrfRecords, IntervalsAreValidatedOnceAndKeepFourDecimalsOfTheirRate) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    double stored;
    bool usable;
    double used;
  } cases[] = {
      {0.0, true, 0.001},               // 0 stands for 1 ms
      {0.001, true, 0.001},
      {1e-5, true, 1e-5},               // not 1.000000001e-5: the rate 1e5 stays whole
      {1.0 / 3000, true, 1e4 / 3e7},
      {0.0123456, true, 1e4 / std::trunc(1e4 / 0.0123456)},
      {2e4, true, 2e4},                 // above 1e4 s as stored, not infinite
      {1e5, true, 1e5},
      {-0.001, false, 0},
      {nan, false, 0},
      {std::numeric_limits<double>::infinity(), false, 0},
      {1e-300, false, 0},
  };
  for (const auto& c : cases) {
    const std::optional<double> used = SweepInterval(c.stored);
    ASSERT_EQ(c.usable, used.has_value()) << c.stored;
    if (used) {
      // The tolerance is a few units in the last place, tight enough to catch a bad cut: 1e4 /
      // 1e-5 lands just below 1e9 in floating point, and cutting it to 999999999 would fail here.
      EXPECT_DOUBLE_EQ(c.used, *used) << c.stored;
    }
  }
}

// The high half of the word is a width and the low half a kind. With kind 3 the width is in bits,
// so 0xC0003 is 12-bit packed; with kind 2 it is in bytes, so 0x40002 is a 32-bit float.
TEST(QrfRecords, OnlyFloatsAndPackedSamplesOfOneTo32BitsAreReadable) {
  const struct {
    uint32_t word;
    bool readable;
    int32_t bits;
    // Checked for unreadable words too. Packed widths are rounded down to bytes, so 12 bits give 1
    // and 33 give 4; other kinds give the high half itself. A width of 0 still gives 1.
    int32_t countingBytes;
  } cases[] = {
      {0x40002, true, 32, 4},   {0xC0003, true, 12, 1},  {0x200003, true, 32, 4}, {0x10003, true, 1, 1},
      {0x3, false, 0, 1},       {0x210003, false, 0, 4}, {0x20001, false, 0, 2},  {0x80002, false, 0, 8},
      {0x0, false, 0, 1},       {0xFFFFFFFF, false, 0, 65535},
  };
  for (const auto& c : cases) {
    const SampleFormat format = DecodeSampleFormat(c.word);
    EXPECT_EQ(c.readable, format.readable) << std::hex << c.word;
    EXPECT_EQ(c.bits, format.bits) << std::hex << c.word;
    EXPECT_EQ(c.countingBytes, format.CountingBytes()) << std::hex << c.word;
  }
}

TEST(QrfRecords, PackedSamplesStartInTheFirstWholeWordAfterTheHead) {
  const SampleFormat twelve = DecodeSampleFormat(0xC0003);
  // 6 words, the first discarded: samples 3..15 (sample 3 at bit 36).
  StreamSamples samples = SamplesInStream(twelve, 24, 4);
  // Sample 2 starts at bit 24, inside the discarded word, so it is lost although its tail
  // survives. The 192 bits hold 16 samples, which leaves 16 - 3 = 13.
  EXPECT_EQ(3, samples.first);
  EXPECT_EQ(13, samples.available);
  // A head that ends inside a word skips to the next whole word.
  samples = SamplesInStream(twelve, 24, 5);
  // Byte 5 lies in the second word, so reading resumes at bit 64. Sample 5 starts at bit 60 and is
  // lost; sample 6 starts at bit 72.
  EXPECT_EQ(6, samples.first);
  EXPECT_EQ(10, samples.available);
  // Inconsistent counts give nothing.
  samples = SamplesInStream(twelve, 4, 8);
  EXPECT_EQ(0, samples.available);
  const SampleFormat floats = DecodeSampleFormat(0x40002);
  // Floats are not aligned to words after the head: (14 - 2) / 4 = 3, where rounding the head up
  // to 4 would leave 2.
  EXPECT_EQ(3, SamplesInStream(floats, 14, 2).available);
}

TEST(QrfRecords, PackedSamplesAreSignExtended) {
  // 2047 and -2048 are the 12-bit limits, and -1 is stored as 0xFFF, which would read as 4095
  // without sign extension. As 12 does not divide 32, some values straddle two words.
  const std::vector<int32_t> values = {0, 1, -1, 2047, -2048, 5, -6};
  const std::vector<uint8_t> bytes = sorv::testing::QrfPacked(values, 12, 4);
  std::vector<uint32_t> words(bytes.size() / 4);
  for (size_t i = 0; i < words.size(); ++i) words[i] = UInt32At(bytes.data() + 4 * i);
  std::vector<int32_t> out(values.size());
  UnpackBits(words.data(), words.size(), 12, static_cast<int64_t>(values.size()), 4, out.data());
  EXPECT_EQ(values, out);
  // At the full width there are no upper bits left to fill, so the limits of int32_t must come
  // back unchanged.
  const std::vector<int32_t> full = {INT32_MIN, -1, 0, INT32_MAX};
  const std::vector<uint8_t> wide = sorv::testing::QrfPacked(full, 32);
  std::vector<uint32_t> wideWords(wide.size() / 4);
  for (size_t i = 0; i < wideWords.size(); ++i) wideWords[i] = UInt32At(wide.data() + 4 * i);
  std::vector<int32_t> wideOut(full.size());
  UnpackBits(wideWords.data(), wideWords.size(), 32, 4, 0, wideOut.data());
  EXPECT_EQ(full, wideOut);
}

// One bad word is enough for a refusal: each refused row keeps the other two good. The factor
// 0xFFFFFFF6 is -10 when read as signed.
TEST(QrfRecords, LevelsWithoutAUsableFactorOrFormatAreIgnored) {
  const struct {
    int32_t identifier;
    uint32_t factor, format;
    bool known;
    // The high half of the format word, in bytes: 0x180001 gives 0x18 = 24.
    int32_t recordBytes;
  } cases[] = {
      {kLevelIdentifier, 10, 0x80002, true, 8},  {kLevelIdentifier, 10, 0x40001, true, 4},
      {kLevelIdentifier, 10, 0x80001, true, 8},  {kLevelIdentifier, 10, 0x180001, true, 24},
      {kLevelIdentifier, 1, 0x80002, false, 0},  {kLevelIdentifier, 0, 0x80002, false, 0},
      {kLevelIdentifier, 0xFFFFFFF6, 0x80002, false, 0}, {kLevelIdentifier, 10, 0x12345, false, 0},
      {0x12345678, 10, 0x80002, false, 0},
  };
  for (const auto& c : cases) {
    const std::optional<LevelFormat> level = DecodeLevel(c.identifier, Words(c.factor, c.format));
    ASSERT_EQ(c.known, level.has_value()) << c.factor << " " << std::hex << c.format;
    if (level) {
      EXPECT_EQ(c.recordBytes, level->recordBytes);
    }
  }
}

}  // namespace
}  // namespace sorv::qrf
