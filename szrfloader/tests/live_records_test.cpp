// Records a live recorder builds from the writer's answers: trigger records
// read back by the stored reader's decoder, scaling records taken from the
// writer's byte arrays, linearization records checked by the stored
// reader's validity rule, and the timing of items the writer reports.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <span>

#include "platform/oleauto.h"
#include "szrfloader/live/live_records.h"
#include "szrfloader/szrf_linearization.h"
#include "testing/zss_fixture.h"

namespace {

using namespace sorv::szrf;
namespace t = sorv::testing;

TEST(LiveRecords, TriggerRecordReadsBackAsStored) {
  TriggerFields f;
  f.time = 1.5;
  // Eight different bytes make the byte order visible: the record is little-endian, so the lowest
  // byte, 0x88, lands at offset 8 and the highest, 0x11, at offset 15.
  f.at8 = 0x1122334455667788ull;
  f.source = kTriggerSourceChannel;
  f.channel = 3;
  f.time2 = 2.0;
  f.at32 = BitsOf(0.25);
  const auto bytes = EncodeTriggerRecord(f);
  const TriggerRecord r = DecodeTriggerInfoRecord(bytes);
  EXPECT_EQ(r.time, 1.5);
  EXPECT_EQ(r.source, kTriggerSourceChannel);
  EXPECT_EQ(r.channel, 3u);
  EXPECT_EQ(r.matchTime, 2.0);
  EXPECT_EQ(r.internalTime, 0.25);
  EXPECT_EQ(bytes[8], 0x88);
  EXPECT_EQ(bytes[15], 0x11);

  // An absent second time (the NaN the reader presets) matches the trigger
  // time.
  f.time2 = AbsentDouble();
  // Comparing with 1.5 also rules out a NaN passing through, since NaN equals nothing.
  EXPECT_EQ(DecodeTriggerInfoRecord(EncodeTriggerRecord(f)).matchTime, 1.5);
}

// A writer trigger's values land where the stored reader reads them.
TEST(LiveRecords, WriterTriggerValues) {
  class FakeTrigger final : public t::FakeDispatch<IRWTrigger> {
   public:
    STDMETHODIMP Reserved1() override { return E_NOTIMPL; }
    STDMETHODIMP GetTriggerInfo(double* time, double* time2, double* value, LONGLONG* item, LONG* source,
                                LONG* channel) override {
      *time = 3.5, *time2 = 3.75, *value = 0.5, *item = 12, *source = 1, *channel = 0;
      return S_OK;
    }
  } trigger;
  TriggerFields fields;
  ASSERT_EQ(ReadWriterTrigger(&trigger, &fields), S_OK);
  const auto bytes = EncodeTriggerRecord(fields);
  const TriggerRecord r = DecodeTriggerInfoRecord(bytes);
  EXPECT_EQ(r.time, 3.5);
  EXPECT_EQ(r.matchTime, 3.75);
  EXPECT_EQ(r.internalTime, 0.5);
  EXPECT_EQ(r.source, 1u);
  // The item number is read straight from the bytes, as the 64-bit integer at offset 8 that at8
  // fills.
  EXPECT_EQ(Int64At(bytes.data() + 8), 12);
  EXPECT_EQ(ReadWriterTrigger(nullptr, &fields), E_POINTER);
}

// n bytes of a writer VNorm answer of the given type; record i has channel
// index i + 1 and time i.
ATL::Variant VNormAnswer(VARTYPE type, ULONG bytes) {
  ATL::Variant v;
  // The size asked for is in bytes, not elements: 168 bytes of VT_I4 become 42 elements.
  const ULONG elementBytes = type == VT_I4 ? 4 : 1;
  SAFEARRAY* a = SafeArrayCreateVector(type, 0, bytes / elementBytes);
  auto* p = static_cast<uint8_t*>(a->pvData);
  for (ULONG i = 0; (i + 1) * kLiveVNormRecord <= bytes; ++i) {
    const int32_t channel = static_cast<int32_t>(i + 1);
    const double time = i;
    const uint32_t id = 7;
    // Records are 84 bytes long, so the second one's time starts at 84 + 8 = 92, which is not a
    // multiple of 8; memcpy avoids an unaligned access.
    std::memcpy(p + i * kLiveVNormRecord, &channel, 4);
    std::memcpy(p + i * kLiveVNormRecord + 8, &time, 8);
    std::memcpy(p + i * kLiveVNormRecord + 80, &id, 4);
  }
  v.vt = VT_ARRAY | type;
  v.parray = a;
  return v;
}

TEST(LiveRecords, WriterScalingRecords) {
  struct Case {
    const char* what;
    VARTYPE type;
    ULONG bytes;
    int64_t asked;
    size_t records;
  };
  // The result is the smaller of the whole records present and the number asked for: 210 / 84
  // gives 2 although 5 were asked, and 252 / 84 gives 3 but only 1 was asked. The int32 array has
  // room for two records and still yields none, because its elements are not single bytes.
  for (const Case& c : {Case{"two and a half records", VT_UI1, 210, 5, 2}, Case{"signed bytes", VT_I1, 168, 2, 2},
                        Case{"more than asked", VT_UI1, 252, 1, 1}, Case{"no whole record", VT_UI1, 83, 1, 0},
                        Case{"int32 elements", VT_I4, 168, 2, 0}, Case{"strings", VT_BSTR, 0, 2, 0}}) {
    ATL::Variant v;
    // From 0 bytes VNormAnswer would make an empty array, which holds no record whatever its type.
    // Two string elements leave the type as the reason for the empty result.
    if (c.type == VT_BSTR) {
      v.vt = VT_ARRAY | VT_BSTR;
      v.parray = SafeArrayCreateVector(VT_BSTR, 0, 2);
    } else {
      v = VNormAnswer(c.type, c.bytes);
    }
    const auto records = DecodeWriterVNorms(v, c.asked);
    ASSERT_EQ(records.size(), c.records) << c.what;
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].channelIndex, static_cast<int32_t>(i + 1)) << c.what;
      EXPECT_EQ(records[i].time, static_cast<double>(i)) << c.what;
      EXPECT_EQ(records[i].linearizationId, 7u) << c.what;
    }
  }
  EXPECT_TRUE(DecodeWriterVNorms(ATL::Variant(), 3).empty());
}

// Values are placed by position from pvData, so lowerBound changes the index range and not where
// they lie. Types other than VT_R8 and VT_R4 leave the elements unset. The caller must destroy the
// array.
SAFEARRAY* Doubles(VARTYPE type, std::initializer_list<double> values, LONG lowerBound = 0) {
  SAFEARRAY* a = SafeArrayCreateVector(type, lowerBound, static_cast<ULONG>(values.size()));
  size_t i = 0;
  for (double v : values) {
    if (type == VT_R8) static_cast<double*>(a->pvData)[i] = v;
    if (type == VT_R4) static_cast<float*>(a->pvData)[i] = static_cast<float>(v);
    ++i;
  }
  return a;
}

TEST(LiveRecords, LinearizationRecords) {
  struct Case {
    const char* what;
    int32_t type;
    VARTYPE values;
    std::initializer_list<double> list;
    LONG lowerBound;
    int32_t count;  // -1: no record
    size_t length;
  };
  // A record is a 16-byte head plus 8 bytes for each value kept. Type 1 counts single values: 16 +
  // 3 * 8 = 40. Type 2 counts groups of four: 6 values make one group, the last two are dropped,
  // and the length is 16 + 4 * 8 = 48.
  for (const Case& c : {Case{"polynomial", 1, VT_R8, {1, 2, 3}, 0, 3, 40},
                        Case{"polynomial from 1", 1, VT_R8, {1, 2, 3}, 1, 3, 40},
                        Case{"segments", 2, VT_R8, {1, 2, 3, 4, 5, 6, 7, 8}, 0, 2, 80},
                        Case{"part of a segment", 2, VT_R8, {1, 2, 3, 4, 5, 6}, 0, 1, 48},
                        Case{"no values", 1, VT_R8, {}, 0, 0, 16},
                        Case{"unknown type", 3, VT_R8, {1, 2}, 0, -1, 0},
                        Case{"floats", 1, VT_R4, {1, 2}, 0, -1, 0}}) {
    SAFEARRAY* values = Doubles(c.values, c.list, c.lowerBound);
    const auto record = BuildLinearizationRecord(9, c.type, values);
    // The array is gone before the record is checked, so the record must hold its own copy of the
    // values.
    SafeArrayDestroy(values);
    if (c.count < 0) {
      EXPECT_TRUE(record.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(record.size(), c.length) << c.what;
    EXPECT_TRUE(IsLinearizationRecordValid(record)) << c.what;
    EXPECT_EQ(Int32At(record.data() + 12), c.count) << c.what;
    EXPECT_EQ(UInt32At(record.data() + 4), 9u) << c.what;
    // A record without values ends after its head and has no double at offset 16 to read.
    if (c.length > 16) {
      EXPECT_EQ(DoubleAt(record.data() + 16), 1.0) << c.what;
    }
  }
  // A null array gives no record at all, unlike the empty array above, which gives a valid one of
  // 16 bytes.
  EXPECT_TRUE(BuildLinearizationRecord(9, 1, nullptr).empty());
}

TEST(LiveRecords, ItemTiming) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct Case {
    double interval;
    int64_t count;
    ItemTiming timing;
  };
  // A zero interval means later, and -0.0 belongs there because it compares equal to 0. NaN fails
  // every ordered comparison, so a test for negative intervals alone would let it through. A count
  // of 0 is taken, while -1 is skipped even with a usable interval.
  for (const Case& c : {Case{0.001, 0, ItemTiming::kTake}, Case{0.5, 100, ItemTiming::kTake},
                        Case{0.0, 5, ItemTiming::kLater}, Case{-0.0, 5, ItemTiming::kLater},
                        Case{nan, 5, ItemTiming::kSkip}, Case{inf, 5, ItemTiming::kSkip},
                        Case{-0.5, 5, ItemTiming::kSkip}, Case{0.5, -1, ItemTiming::kSkip}})
    EXPECT_EQ(ClassifyItemTiming(c.interval, c.count), c.timing) << c.interval << " " << c.count;
}

}  // namespace
