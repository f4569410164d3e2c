// The event-bit and packed-field readers over in-memory word readers.
#include <gtest/gtest.h>

#include <vector>

#include "model/data_event_reader.h"
#include "model/data_packed_reader.h"
#include "reader_test_support.h"

namespace sorv::model {
namespace {

using test::FakeSegment;
using test::MakeReader;
using test::TestVariant;
using test::ValuesOf;

// R is named explicitly at each call: deduction would pick the CRefCountedObjectImpl type that new
// returns, while here the pointer converts to R* and the tests hold the base type alone.
template <class R>
CRefCountedPtr<R> Wrap(R* reader) {
  return CRefCountedPtr<R>(reader);
}

TEST(EventReader, BitOfTheChannelIndex) {
  // Channel index 3 selects bit 2, mask 0x4: 0x0004 has it and gives 1, while 0x0003 has just bits
  // 0 and 1 and gives 0.
  auto words = MakeReader(std::vector<int16_t>{0x0004, 0x0003});
  auto reader = Wrap<DataEventReaderBase>(new CRefCountedObjectImpl<DataEventReaderBase>(words.get(), 3));
  TestVariant out;
  // The arguments are first sample 1, count 2, reduction 1 and last sample 2. No owner segment is
  // passed, as the expected 0 and 1 carry no scaling.
  ASSERT_EQ(S_OK, reader->ReadData(DataSourceResultType_Original, 1, 2, 1, 2, nullptr, &out));
  EXPECT_EQ(VT_ARRAY | VT_I2, out.vt);
  EXPECT_EQ((std::vector<int16_t>{1, 0}), ValuesOf<int16_t>(out));
  EXPECT_TRUE(reader->IsEventReader());
  int64_t count = 0;
  EXPECT_TRUE(reader->GetSampleCount(&count));
  EXPECT_EQ(2, count);
}

// The mask is applied at the element's width; an index below 1 selects no
// bit instead of shifting by a negative amount.
TEST(EventReader, MaskAtTheWordWidthAndIndexBelowOne) {
  struct Case {
    // An index from 1 up selects bit (index - 1) mod 64, so 21 gives bit 20 and 65 comes round to
    // bit 0 again.
    int32_t index;
    uint64_t mask;
    // The expected bits of the same three words, -1, 2 and 1, when the inner reader holds them as
    // 16-bit and as 32-bit integers.
    std::vector<int16_t> from16;
    std::vector<int16_t> from32;
  };
  const Case cases[] = {
      {1, 1, {1, 0, 1}, {1, 0, 1}},
      {21, uint64_t{1} << 20, {0, 0, 0}, {1, 0, 0}},  // bit 20 is outside a 16-bit word
      {65, 1, {1, 0, 1}, {1, 0, 1}},                  // (65 - 1) mod 64
      {0, 0, {0, 0, 0}, {0, 0, 0}},
      {-3, 0, {0, 0, 0}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    // The word -1 has every bit of its width set. At index 21 it therefore tells the widths apart:
    // sign extension of the 16-bit word would set bit 20 and give 1, but 0 is expected.
    auto words16 = MakeReader(std::vector<int16_t>{-1, 2, 1});
    auto words32 = MakeReader(std::vector<int32_t>{-1, 2, 1});
    auto reader16 = Wrap<DataEventReaderBase>(new CRefCountedObjectImpl<DataEventReaderBase>(words16.get(), c.index));
    auto reader32 = Wrap<DataEventReaderBase>(new CRefCountedObjectImpl<DataEventReaderBase>(words32.get(), c.index));
    // The mask is reported at 64 bits even over 16-bit words: index 21 still shows bit 20 here,
    // although no word of this reader can match it.
    EXPECT_EQ(c.mask, reader16->mask());
    TestVariant out16, out32;
    ASSERT_EQ(S_OK, reader16->ReadData(DataSourceResultType_Original, 1, 3, 1, 3, nullptr, &out16));
    ASSERT_EQ(S_OK, reader32->ReadData(DataSourceResultType_Original, 1, 3, 1, 3, nullptr, &out32));
    // The results are 16-bit integers for both inner widths, so both are read back as int16_t.
    EXPECT_EQ(c.from16, ValuesOf<int16_t>(out16));
    EXPECT_EQ(c.from32, ValuesOf<int16_t>(out32));
  }
}

// Reduced event words are (OR, AND) pairs: (set somewhere, set everywhere).
TEST(EventReader, ReducedPairsBecomeSomewhereAndEverywhere) {
  // These are six raw words, not finished pairs. Reduced by two they become (5, 4), (1, 0) and (4,
  // 4), and bit 2 of those gives (1, 1), (0, 0) and (1, 1).
  auto words = MakeReader(std::vector<int32_t>{0x4, 0x5, 0x1, 0x0, 0x4, 0x4});
  // Set before the read, because the memory reader looks at this flag on each reduced read to
  // combine words with OR and AND in place of maximum and minimum.
  words->eventReader = true;
  auto reader = Wrap<DataEventReaderBase>(new CRefCountedObjectImpl<DataEventReaderBase>(words.get(), 3));
  TestVariant out;
  // Double64 is requested, yet the bits still come back as 16-bit integers.
  ASSERT_EQ(S_OK, reader->ReadData(DataSourceResultType_Double64, 1, 3, 2, 6, nullptr, &out));
  EXPECT_EQ((std::vector<int16_t>{1, 1, 0, 0, 1, 1}), ValuesOf<int16_t>(out));
}

// The word 0x00F0 with start bit 4 and 4 bits: -1 signed, 15
// unsigned, 1 as one bit; at every word width, scaled by the owner.
TEST(PackedReader, FieldOfEachKindAtEachWidth) {
  struct Case {
    int32_t kind;
    double field;
  };
  // Offset 1 and step 2, so a field f reads as f * 2 + 1: -1 gives -1, 15 gives 31 and 1 gives 3.
  FakeSegment segment(1.0, 2.0);
  for (const Case c : {Case{1, -1}, Case{2, 15}, Case{0, 1}}) {
    SCOPED_TRACE(c.kind);
    // Each element holds its reader as a DataReaderBase, which lets one loop run over three
    // different MemoryReader types.
    std::vector<CRefCountedPtr<DataReaderBase>> inners = {MakeReader(std::vector<int16_t>{0x00F0, 0x0010}).get(),
                                                          MakeReader(std::vector<int32_t>{0x00F0, 0x0010}).get(),
                                                          MakeReader(std::vector<int64_t>{0x00F0, 0x0010}).get()};
    for (auto& inner : inners) {
      auto reader = Wrap<DataPackedReaderBase>(new CRefCountedObjectImpl<DataPackedReaderBase>(inner.get()));
      // Start bit, bit count and kind must be set before the read. From 0x00F0 the four bits above
      // bit 4 are 1111, and from 0x0010 they are 0001, whose top bit is clear, so the signed kind
      // gives 1 as well.
      reader->SetPackedChannelInfo(4, 4, c.kind);
      TestVariant out;
      ASSERT_EQ(S_OK, reader->ReadData(DataSourceResultType_Double64, 1, 2, 1, 2, &segment, &out));
      ASSERT_EQ(VT_ARRAY | VT_R8, out.vt);
      const auto values = ValuesOf<double>(out);
      EXPECT_EQ(c.field * 2.0 + 1.0, values[0]);
      EXPECT_EQ(1.0 * 2.0 + 1.0, values[1]);  // 0x0010: the field is 1 of every kind
    }
  }
}

// Fields outside the word give no data (never an undefined shift); a field
// of the whole 64-bit word is the word.
TEST(PackedReader, FieldsOutsideTheWordGiveNoData) {
  struct Case {
    int32_t startBit, bitCount, kind;
    bool data;
  };
  // Over a 16-bit word, 0 + 17 and 13 + 4 both end at 17 and are refused, while 0 + 16 and 15 + 1
  // end exactly at 16 and give data. The field 12 + 4 fits too, so that case is refused for its
  // kind, 3.
  const Case cases[] = {{-1, 4, 1, false}, {4, 0, 1, false}, {0, 17, 1, false}, {13, 4, 2, false},
                        {12, 4, 3, false}, {0, 16, 2, true},  {15, 1, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.startBit);
    auto inner = MakeReader(std::vector<int16_t>{-1});
    auto reader = Wrap<DataPackedReaderBase>(new CRefCountedObjectImpl<DataPackedReaderBase>(inner.get()));
    reader->SetPackedChannelInfo(c.startBit, c.bitCount, c.kind);
    TestVariant out;
    // A field that can't be read is not an error: the call still returns S_OK, and the empty
    // variant is the sign that there is no data.
    ASSERT_EQ(S_OK, reader->ReadData(DataSourceResultType_Double64, 1, 1, 1, 1, nullptr, &out));
    EXPECT_EQ(c.data ? VT_ARRAY | VT_R8 : VT_EMPTY, out.vt);
  }
  auto wide = MakeReader(std::vector<int64_t>{-5});
  auto reader = Wrap<DataPackedReaderBase>(new CRefCountedObjectImpl<DataPackedReaderBase>(wide.get()));
  // The kind is 2, but a field of all 64 bits comes out as the signed word, -5, and not as a large
  // positive number.
  reader->SetPackedChannelInfo(0, 64, 2);
  TestVariant out;
  ASSERT_EQ(S_OK, reader->ReadData(DataSourceResultType_Double64, 1, 1, 1, 1, nullptr, &out));
  EXPECT_EQ((std::vector<double>{-5.0}), ValuesOf<double>(out));
}

TEST(PackedReader, ReducedPairsOfFields) {
  // The larger word need not hold the larger field: 0x00F0 is above 0x0030, but their signed
  // fields are -1 and 3. The expected pair (3, -1) is ordered by field value, maximum first.
  auto inner = MakeReader(std::vector<int16_t>{0x00F0, 0x0030, 0x0070, 0x0010});
  auto reader = Wrap<DataPackedReaderBase>(new CRefCountedObjectImpl<DataPackedReaderBase>(inner.get()));
  reader->SetPackedChannelInfo(4, 4, 1);  // fields -1, 3, 7, 1
  TestVariant out;
  ASSERT_EQ(S_OK, reader->ReadData(DataSourceResultType_Double64, 1, 2, 2, 4, nullptr, &out));
  EXPECT_EQ((std::vector<double>{3, -1, 7, 1}), ValuesOf<double>(out));
}

}  // namespace
}  // namespace sorv::model
