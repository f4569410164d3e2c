// The binary records of SZRF files: records written byte by byte here are
// compared with what the fixture builder writes and decoded by the reader,
// so that builder and reader cannot share a misreading; the size rules of
// property words; the small decoding rules of the metadata.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "platform/module.h"
#include "platform/oleauto.h"
#include "platform/utf.h"
#include "szrfloader/szrf_base_recording.h"
#include "szrfloader/szrf_records.h"
#include "szrfloader/szrf_recording.h"
#include "testing/szrf_builder.h"

namespace {

using namespace sorv::szrf;
namespace t = sorv::testing;

// Little-endian helpers for the hand-written records.
void U32(std::vector<uint8_t>& out, uint32_t v) {
  // Shifting takes the bytes out of the value, not out of memory, so the low byte comes first
  // whatever the byte order of the host.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void U64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void F64(std::vector<uint8_t>& out, double v) {
  // The bit pattern is copied, not converted, so a NaN reaches the record with exactly the bits it
  // has in memory.
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  U64(out, bits);
}

// 1.5 = 0x3FF8000000000000, 2.0 = 0x4000000000000000, 0.5 = 0x3FE0000000000000.
TEST(SzrfRecords, TriggerRecordsOf24And40Bytes) {
  std::vector<uint8_t> record24;
  U64(record24, 0x3FF8000000000000ull);  // time 1.5
  // Bytes 8 to 15 belong to none of the fields set on the trigger below; the byte comparison
  // requires the builder to write them as zero.
  U64(record24, 0);
  U32(record24, 7);                      // channel trigger
  U32(record24, 0x00020004);             // recorder 2, channel 4
  t::SzrfTrigger trigger;
  trigger.time = 1.5;
  trigger.source = 7;
  trigger.channel = 0x00020004;
  EXPECT_EQ(record24, t::TriggerRecordBytes(trigger, 24));
  TriggerRecord decoded = DecodeTriggerInfoRecord(record24);
  EXPECT_EQ(1.5, decoded.time);
  EXPECT_EQ(7u, decoded.source);
  EXPECT_EQ(0x00020004u, decoded.channel);
  EXPECT_EQ(1.5, decoded.matchTime);  // a 24-byte record: the trigger time
  // 24 bytes have no room for an internal time, so NaN stands for "not recorded".
  EXPECT_TRUE(std::isnan(decoded.internalTime));

  // The long record is the short one with two doubles appended: 24 + 8 + 8 = 40. The offsets of
  // the first 24 bytes are the same in both sizes.
  std::vector<uint8_t> record40 = record24;
  U64(record40, 0x7FF8000000000000ull);  // NaN match time
  U64(record40, 0x4000000000000000ull);  // internal time 2.0
  trigger.matchTime = t::kNaN;
  trigger.internalTime = 2.0;
  // Bytes are compared here, so kNaN must have the very pattern 0x7FF8000000000000 written above.
  // A comparison as doubles would fail, since NaN equals nothing.
  EXPECT_EQ(record40, t::TriggerRecordBytes(trigger, 40));
  decoded = DecodeTriggerInfoRecord(record40);
  EXPECT_EQ(1.5, decoded.matchTime);  // NaN: the trigger time
  EXPECT_EQ(2.0, decoded.internalTime);
}

TEST(SzrfRecords, IndexRecordsOf56And72Bytes) {
  std::vector<uint8_t> record56;
  // The first four fields take 32 bytes. From there on the record has the layout of a 24-byte
  // trigger record (time, eight zero bytes, source, channel), which gives 56; with a 40-byte
  // trigger it gives 72.
  F64(record56, 2.0);         // start
  F64(record56, 0.5);         // interval
  U64(record56, 10);          // samples
  U64(record56, 3);           // storage number
  F64(record56, 1.5);         // trigger time
  U64(record56, 0);
  U32(record56, 1);           // source
  U32(record56, 0);
  ASSERT_EQ(56u, record56.size());
  t::SzrfSegment segment{2.0, 0.5, 10, 3, {}};
  segment.trigger.time = 1.5;
  segment.trigger.source = 1;
  EXPECT_EQ(record56, t::IndexRecordBytes(segment, 56));
  SweepIndexRecord decoded = DecodeSweepIndexRecord(record56);
  EXPECT_EQ(2.0, decoded.start);
  EXPECT_EQ(0.5, decoded.interval);
  EXPECT_EQ(10, decoded.count);
  EXPECT_EQ(3, decoded.storageNumber);
  EXPECT_EQ(1.5, decoded.trigger.matchTime);  // completed: the trigger time
  // triggerBytes is filled up to the 40-byte layout even for a short record. Offset 32 (8 + 8 + 4
  // + 4 + 8) is the internal time, and the filler there is a NaN of all ones below the sign. The
  // bits are compared because isnan could not tell it from 0x7FF8000000000000.
  EXPECT_EQ(0x7FFFFFFFFFFFFFFFull, [&] {
    uint64_t bits;
    std::memcpy(&bits, decoded.triggerBytes.data() + 32, 8);
    return bits;
  }());

  std::vector<uint8_t> record72(record56.begin(), record56.end());
  F64(record72, t::kNaN);  // match time NaN: kept in index records
  F64(record72, 4.0);
  segment.trigger.matchTime = t::kNaN;
  segment.trigger.internalTime = 4.0;
  EXPECT_EQ(record72, t::IndexRecordBytes(segment, 72));
  decoded = DecodeSweepIndexRecord(record72);
  // Differs on purpose from DecodeTriggerInfoRecord, which replaces a NaN match time by the
  // trigger time. In an index record only a match time that is absent because the record is short
  // is completed that way.
  EXPECT_TRUE(std::isnan(decoded.trigger.matchTime));
  EXPECT_EQ(4.0, decoded.trigger.internalTime);
}

TEST(SzrfRecords, ScalingRecordsOf80And84Bytes) {
  std::vector<uint8_t> record;
  U32(record, 5);   // channel
  U32(record, 0);   // not valid
  // Two 4-byte words and nine doubles make 80 bytes. The nine values all differ, so fields swapped
  // in the builder show up, and all are exact in binary, so EXPECT_EQ on doubles is sound.
  for (double v : {-1.0, 1.0, 0.5, 2.0, 0.25, 3.0, 0.125, 10.0, -10.0}) F64(record, v);
  // The last member, 9, is the linearization id. The 80-byte form leaves it out, and the 84-byte
  // form below appends it.
  t::SzrfVNorm vnorm{5, 0, -1.0, 1.0, 0.5, 2.0, 0.25, 3.0, 0.125, 10.0, -10.0, 9};
  EXPECT_EQ(record, t::VNormRecordBytes(vnorm, 80));
  VNormRecord decoded = DecodeVNormRecord(record);
  EXPECT_EQ(5, decoded.channelIndex);
  EXPECT_EQ(0, decoded.valid);
  EXPECT_EQ(-1.0, decoded.time);
  EXPECT_EQ(1.0, decoded.y0);
  EXPECT_EQ(0.5, decoded.yStep);
  EXPECT_EQ(0.125, decoded.yStepUser);
  EXPECT_EQ(-10.0, decoded.displayTo);
  // The size of the record decides this, not the value of an id.
  EXPECT_FALSE(decoded.hasLinearization);
  U32(record, 9);
  EXPECT_EQ(record, t::VNormRecordBytes(vnorm, 84));
  decoded = DecodeVNormRecord(record);
  EXPECT_TRUE(decoded.hasLinearization);
  EXPECT_EQ(9u, decoded.linearizationId);
}

TEST(SzrfRecords, TimemarkRecordsWith28And32ByteHeads) {
  // Head: length, kind 1, time 0.5, range time 2.0, one value; a 32-byte
  // head has 4 more bytes before the values.
  for (int head : {28, 32}) {
    SCOPED_TRACE(head);
    std::vector<uint8_t> record;
    // The length counts the whole record, head included: 4 bytes of type, 4 of text length and 4
    // of text follow the head, so 40 for a 28-byte head and 44 for a 32-byte one.
    U32(record, static_cast<uint32_t>(head + 4 + 4 + 4));
    U32(record, 1);
    F64(record, 0.5);
    F64(record, 2.0);
    U32(record, 1);
    // The fields so far take 4 + 4 + 8 + 8 + 4 = 28 bytes. This adds nothing to a 28-byte head and
    // four zero bytes to a 32-byte one.
    record.resize(static_cast<size_t>(head), 0);
    U32(record, 8);  // VT_BSTR, 2 units "Hi"
    U32(record, 2);
    record.insert(record.end(), {'H', 0, 'i', 0});
    t::SzrfTimemark mark;
    mark.kind = 1;
    mark.time = 0.5;
    mark.rangeTime = 2.0;
    mark.values = {std::u16string(u"Hi")};
    EXPECT_EQ(record, t::TimemarkRecordBytes(mark, head));
    // The decoder is not told the head size: the fields up to the value count have the same
    // offsets in both forms.
    const TimemarkHead decoded = DecodeTimemarkHead(record);
    EXPECT_EQ(head + 12, decoded.length);
    EXPECT_EQ(1, decoded.kind);
    EXPECT_EQ(0.5, decoded.time);
    EXPECT_EQ(2.0, decoded.rangeTime);
    EXPECT_EQ(1, decoded.valueCount);
    ATL::Variant value;
    // The caller has to skip the head by its true size. Skipping only 28 bytes of a 32-byte head
    // would take the zero padding for the type of the first value.
    ASSERT_EQ(S_OK, DecodeTimemarkValues(std::span(record).subspan(static_cast<size_t>(head)), 1, &value));
    ASSERT_EQ(VT_BSTR, value.vt);
    EXPECT_EQ(u"Hi", std::u16string(value.bstrVal));
  }
}

TEST(SzrfRecords, TimemarkValuesStayInsideTheirRecord) {
  const std::vector<uint8_t> one = t::SerializedValueBytes(int32_t{42});
  // Serialized values follow each other without a separator, so a reader finds the second one only
  // by reading the first correctly.
  std::vector<uint8_t> two = one;
  const std::vector<uint8_t> text = t::SerializedValueBytes(std::u16string(u"abc"));
  two.insert(two.end(), text.begin(), text.end());
  std::vector<uint8_t> longText;
  U32(longText, 8);
  U32(longText, 1000);  // 1000 units claimed, 2 bytes there
  longText.insert(longText.end(), {'x', 0});
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    int32_t count;
    HRESULT hr;
    VARTYPE vt;
  } cases[] = {
      {"none", {}, 0, S_OK, VT_EMPTY},
      {"one", one, 1, S_OK, VT_I4},
      {"two as an array", two, 2, S_OK, VT_ARRAY | VT_VARIANT},
      {"negative count", one, -1, HRESULT_FROM_WIN32(ERROR_INVALID_DATA), VT_EMPTY},
      {"count beyond the bytes", one, 0x7FFFFFFF, HRESULT_FROM_WIN32(ERROR_INVALID_DATA), VT_EMPTY},
      {"second value missing", one, 2, HRESULT_FROM_WIN32(ERROR_HANDLE_EOF), VT_EMPTY},
      {"text longer than the record", longText, 1, HRESULT_FROM_WIN32(ERROR_INVALID_DATA), VT_EMPTY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ATL::Variant value;
    // On failure the output stays VT_EMPTY, even in "second value missing", where the first value
    // is readable: no partial result gets out. A count of 2 with one value there ends in
    // ERROR_HANDLE_EOF, while 0x7FFFFFFF is refused as invalid data.
    EXPECT_EQ(c.hr, DecodeTimemarkValues(c.bytes, c.count, &value));
    EXPECT_EQ(c.vt, value.vt);
  }
}

// An array value splits into its elements only when the array is what its
// VARIANT says: one dimension, elements of the declared type and size.
TEST(SzrfRecords, ArrayValuesSplitIntoTheirElements) {
  const auto vector = [](VARTYPE type, ULONG n) {
    ATL::Variant value;
    value.parray = SafeArrayCreateVector(type, 0, n);
    value.vt = VT_ARRAY | type;
    return value;
  };
  ATL::Variant doubles = vector(VT_R8, 3);
  // The elements become 0.5, 1.5 and 2.5; the check at the end of the test reads the last one.
  for (LONG i = 0; i < 3; ++i) static_cast<double*>(doubles.parray->pvData)[i] = i + 0.5;
  // The elements are left unset, so the first one is expected as VT_EMPTY: the type of the inner
  // VARIANT counts, not VT_VARIANT.
  ATL::Variant variants = vector(VT_VARIANT, 2);
  ATL::Variant plain(1.5);
  ATL::Variant empty = vector(VT_R8, 0);
  // Four 2-byte elements occupy 8 bytes; read as four doubles they would take 32 and run past the
  // array.
  ATL::Variant lying = vector(VT_I2, 4);
  lying.vt = VT_ARRAY | VT_R8;  // 2-byte elements named doubles
  // Taken at its word, this array would have its integers followed as string pointers. Where
  // pointers have 4 bytes the element sizes even agree, so the size alone does not expose it.
  ATL::Variant texts = vector(VT_I4, 2);
  texts.vt = VT_ARRAY | VT_BSTR;  // numbers named texts
  SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
  ATL::Variant square;
  square.parray = SafeArrayCreate(VT_R8, 2, bounds);
  square.vt = VT_ARRAY | VT_R8;
  const struct {
    const char* name;
    const VARIANT* value;
    HRESULT hr;
    size_t count;
    VARTYPE vt;  // of the first element
  } cases[] = {
      {"no array", &plain, S_FALSE, 0, VT_EMPTY},
      {"doubles", &doubles, S_OK, 3, VT_R8},
      {"variants", &variants, S_OK, 2, VT_EMPTY},
      {"empty", &empty, S_OK, 0, VT_EMPTY},
      {"elements smaller than named", &lying, E_INVALIDARG, 0, VT_EMPTY},
      {"numbers named texts", &texts, E_INVALIDARG, 0, VT_EMPTY},
      {"two dimensions", &square, E_INVALIDARG, 0, VT_EMPTY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ATL::Variant> elements;
    // A value that is no array gives S_FALSE, which SUCCEEDED accepts, so a caller has to compare
    // with S_OK to know that elements were delivered.
    EXPECT_EQ(c.hr, ArrayElements(*c.value, &elements));
    ASSERT_EQ(c.count, elements.size());
    if (!elements.empty()) {
      EXPECT_EQ(c.vt, elements[0].vt);
    }
  }
  std::vector<ATL::Variant> elements;
  ASSERT_EQ(S_OK, ArrayElements(doubles, &elements));
  EXPECT_EQ(2.5, elements[2].dblVal);
}

TEST(SzrfRecords, PropertyWordsGiveRecordSizesWithinBounds) {
  const struct {
    // A word of 0 selects a default size: 24 for triggers, 72 for index records, 84 for scaling,
    // 28 for timemark heads. An empty optional refuses the word. Sizes above the known layouts can
    // pass (48, 80), but exceeding the minimum is not enough: an index size of 60 is refused.
    std::optional<int32_t> (*accept)(int32_t);
    int32_t word;
    std::optional<int32_t> size;
  } cases[] = {
      {AcceptTriggerRecordSize, 0, 24},     {AcceptTriggerRecordSize, 24, 24},   {AcceptTriggerRecordSize, 40, 40},
      {AcceptTriggerRecordSize, 48, 48},    {AcceptTriggerRecordSize, 23, {}},   {AcceptTriggerRecordSize, -24, {}},
      {AcceptTriggerRecordSize, 4097, {}},  {AcceptIndexRecordSize, 0, 72},      {AcceptIndexRecordSize, 56, 56},
      {AcceptIndexRecordSize, 72, 72},      {AcceptIndexRecordSize, 80, 80},     {AcceptIndexRecordSize, 60, {}},
      {AcceptIndexRecordSize, 8, {}},       {AcceptIndexRecordSize, 1 << 30, {}}, {AcceptVNormRecordSize, 0, 84},
      {AcceptVNormRecordSize, 80, 80},      {AcceptVNormRecordSize, 84, 84},     {AcceptVNormRecordSize, 79, {}},
      {AcceptTimemarkHeadSize, 0, 28},      {AcceptTimemarkHeadSize, 32, 32},    {AcceptTimemarkHeadSize, 27, {}},
      {AcceptTimemarkHeadSize, -1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(c.size, c.accept(c.word));
  }
}

TEST(SzrfRecords, ChannelReferencesNameRecorderChannelAndBit) {
  const struct {
    uint32_t value;
    // The channel count of the recorder decides whether the low word is one channel number or a
    // channel with a bit.
    LONG channels;
    LONG recorder;
    LONGLONG channel;
  } cases[] = {
      {0x00030005, 16, 3, 5},
      {0x00030305, 16, 3, 5 + 3 * 65536},
      {0x00030105, 16, 3, 5 + 1 * 65536},
      {0x00000100, 0, 0, 256},  // 256 itself is a channel
      {0x00010180, 400, 1, 0x180},  // below the recorder's channel count
      {0x00000004, 0, 0, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Example: 0x00030305 has recorder 3 in its high word. The low word 0x0305 is 773, beyond 16
    // channels, so it splits into channel 5 and bit 3, returned as 5 + 3 * 65536. In 0x00010180
    // the low word is 384, below 400, and stays whole.
    const ChannelReference reference = DecodeChannelReference(c.value, c.channels);
    EXPECT_EQ(c.recorder, reference.recorder);
    EXPECT_EQ(c.channel, reference.channel);
  }
}

TEST(SzrfRecords, GroupsOfFullVariablesAndClockNames) {
  // Of three or more parts the second is the group. Names with fewer parts, or with an empty first
  // part, come back unchanged.
  EXPECT_EQ(u"Sensor", ShortenGroupName(u"Setup.Sensor.Gain"));
  EXPECT_EQ(u"B", ShortenGroupName(u"A.B.C.D"));
  EXPECT_EQ(u"Setup.Gain", ShortenGroupName(u"Setup.Gain"));
  EXPECT_EQ(u".A.B", ShortenGroupName(u".A.B"));
  EXPECT_EQ(u"AB", ShortenGroupName(u"AB"));
  // Values share texts, as 1 and 7 do, so a failure also prints the value. Both -1 and 17 give
  // 1612.
  const std::pair<LONG, UINT> clocks[] = {{0, 1604}, {1, 1603}, {7, 1603}, {2, 1602}, {3, 1605}, {8, 1606},
                                          {9, 1619}, {10, 1619}, {11, 1627}, {12, 1608}, {13, 1628}, {14, 1628},
                                          {15, 1629}, {16, 1629}, {17, 1612}, {-1, 1612}};
  for (auto [value, text] : clocks) EXPECT_EQ(text, ClockNameResource(value)) << value;
}

TEST(SzrfRecords, RecordingStartsBecomeFileTimesOnlyWithinTheYear) {
  // Converts back to calendar fields so that the expectations can be read as dates; a refusal by
  // either conversion gives nullopt.
  auto fileTime = [](int year, int day, double seconds) -> std::optional<SYSTEMTIME> {
    FILETIME time;
    SYSTEMTIME calendar;
    if (!RecordingStartToFileTime(year, day, seconds, &time) || !FileTimeToSystemTime(&time, &calendar))
      return std::nullopt;
    return calendar;
  };
  // Days count from 1: January has 31, so day 60 of a leap year is 29 February. 3723.5 s are 1 h,
  // 2 min, 3 s and 500 ms.
  std::optional<SYSTEMTIME> leap = fileTime(2020, 60, 3723.5);
  ASSERT_TRUE(leap);
  EXPECT_EQ(2, leap->wMonth);
  EXPECT_EQ(29, leap->wDay);
  EXPECT_EQ(1, leap->wHour);
  EXPECT_EQ(2, leap->wMinute);
  EXPECT_EQ(3, leap->wSecond);
  EXPECT_EQ(500, leap->wMilliseconds);
  // With 28 days in February, day 60 is already 1 March.
  std::optional<SYSTEMTIME> common = fileTime(2019, 60, 0);
  ASSERT_TRUE(common);
  EXPECT_EQ(3, common->wMonth);
  EXPECT_EQ(1, common->wDay);
  EXPECT_TRUE(fileTime(2020, 366, 0));
  EXPECT_FALSE(fileTime(2019, 366, 0));
  EXPECT_FALSE(fileTime(2019, 0, 0));
  // 86400 s would be midnight of the next day; it is refused, not carried over.
  EXPECT_FALSE(fileTime(2019, 10, 86400));
  EXPECT_FALSE(fileTime(2019, 10, -1));
}

TEST(SzrfRecords, CommentOfTheSummaryInformation) {
  EXPECT_EQ(u"Rig test 7", std::u16string(ReadSummaryCommentFromBytes(t::SummaryInformationBytes("Rig test 7")).View()));
  std::vector<uint8_t> bytes = t::SummaryInformationBytes("Rig test 7");
  // A comment whose length runs past its section gives none.
  std::vector<uint8_t> damaged = bytes;
  // Ten characters, their terminator and one byte of padding fill the last 12 bytes, with the
  // 4-byte length before them. This changes the low byte of that length to 255.
  damaged[damaged.size() - 16] = 0xFF;
  // A null m_str means that there is no comment, as distinct from an empty string.
  EXPECT_EQ(nullptr, ReadSummaryCommentFromBytes(damaged).m_str);
  // The cuts leave nothing, part of the header, barely more than the 48 bytes of header and
  // section entry, and a comment text without its end.
  for (size_t cut : {size_t{0}, size_t{20}, size_t{50}, bytes.size() - 5}) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(nullptr, ReadSummaryCommentFromBytes(std::span(bytes).first(cut)).m_str);
  }
}

}  // namespace
