// Trigger, VNorm and linearization records of the live recorder.
#include "szrfloader/live/live_records.h"

#include <cmath>
#include <cstring>
#include <span>

#include "runtime/diagnostics.h"
#include "szrfloader/live/writer_values.h"
#include "szrfloader/szrf_linearization.h"

namespace sorv::szrf {

namespace {

// Copies byte by byte, so p needs no alignment. Nothing checks the room behind p: each caller
// sizes its record before it writes.
void Put(uint8_t* p, const void* value, size_t bytes) { std::memcpy(p, value, bytes); }

// The most values one linearization record may carry (the stored reader's
// cap on a record).
constexpr int64_t kMaxLinearizationValues = (kLinearizationRecordCap - kLinearizationHeadSize) / 8;

}  // namespace

// Keeps the exact bit pattern, a NaN's included, where a numeric cast would round or be undefined:
// 1.0 gives 0x3FF0000000000000.
uint64_t BitsOf(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// The six fields follow each other without gaps (8 + 8 + 4 + 4 + 8 + 8), so the last one ends at
// byte 40. IndexRecordOfItem embeds the same layout.
std::array<uint8_t, kTriggerRecordFull> EncodeTriggerRecord(const TriggerFields& f) {
  std::array<uint8_t, kTriggerRecordFull> record{};
  // The fields are laid out little-endian, as the machine stores them.
  Put(&record[0], &f.time, 8);
  Put(&record[8], &f.at8, 8);
  Put(&record[16], &f.source, 4);
  Put(&record[20], &f.channel, 4);
  Put(&record[24], &f.time2, 8);
  Put(&record[32], &f.at32, 8);
  return record;
}

// The fields are filled from the locals even when the call fails, so the HRESULT has to be checked
// before they are used; what the writer did not set is then 0. The value travels as its bits in
// at32.
HRESULT ReadWriterTrigger(IRWTrigger* trigger, TriggerFields* fields) {
  *fields = {};
  if (trigger == nullptr) return E_POINTER;
  double time = 0, time2 = 0, value = 0;
  LONGLONG item = 0;
  LONG source = 0, channel = 0;
  const HRESULT hr = trigger->GetTriggerInfo(&time, &time2, &value, &item, &source, &channel);
  fields->time = time;
  fields->at8 = static_cast<uint64_t>(item);
  fields->source = static_cast<uint32_t>(source);
  fields->channel = static_cast<uint32_t>(channel);
  fields->time2 = time2;
  fields->at32 = BitsOf(value);
  return hr;
}

HRESULT ReadWriterTiming(IRWData* item, WriterTiming* timing) {
  *timing = {};
  // Preset before the null check, so that neither E_POINTER nor an answer that leaves these two
  // untouched makes them look like a real 0.
  timing->time2 = AbsentDouble();
  timing->triggerValue = AbsentDouble();
  if (item == nullptr) return E_POINTER;
  WriterTiming& t = *timing;
  return item->GetTiming(&t.start, &t.interval, &t.count, &t.number, &t.triggerTime, &t.time2, &t.triggerValue,
                         &t.itemNumber, &t.source, &t.channel);
}

TriggerFields TriggerOfItem(const WriterTiming& t) {
  TriggerFields f;
  f.time = t.triggerTime;
  f.at8 = static_cast<uint64_t>(t.number);
  f.source = static_cast<uint32_t>(t.source);
  f.channel = static_cast<uint32_t>(t.channel);
  f.time2 = t.time2;
  f.at32 = BitsOf(t.triggerValue);
  return f;
}

// 32 bytes of timing come first, then the trigger record from byte 32, so kIndexRecordDefault must
// be at least 32 + kTriggerRecordFull.
std::array<uint8_t, kIndexRecordDefault> IndexRecordOfItem(const WriterTiming& t) {
  std::array<uint8_t, kIndexRecordDefault> record{};
  Put(&record[0], &t.start, 8);
  Put(&record[8], &t.interval, 8);
  Put(&record[16], &t.count, 8);
  Put(&record[24], &t.number, 8);
  TriggerFields trigger = TriggerOfItem(t);
  // TriggerOfItem puts the item's number here, but this record already has that at byte 24; the
  // trigger part carries itemNumber instead.
  trigger.at8 = static_cast<uint64_t>(t.itemNumber);
  const auto bytes = EncodeTriggerRecord(trigger);
  std::memcpy(&record[32], bytes.data(), bytes.size());
  return record;
}

std::vector<VNormRecord> DecodeWriterVNorms(const VARIANT& records, int64_t asked) {
  std::vector<VNormRecord> out;
  if (records.vt == VT_EMPTY || records.vt == VT_NULL) return out;
  const SAFEARRAY* array = records.parray;
  const bool bytes = (records.vt == (VT_ARRAY | VT_UI1) || records.vt == (VT_ARRAY | VT_I1)) && array &&
                     array->cDims == 1 && array->cbElements == 1;
  // An array without elements may have no data pointer; one that claims elements must have it,
  // since the loop below reads them directly.
  if (!bytes || (array->rgsabound[0].cElements > 0 && array->pvData == nullptr)) {
    SORV_ASSERT_MESSAGE(runtime::kAssertInput, "Scaling records of type 0x%X left out", records.vt);
    return out;
  }
  // The division drops an incomplete record at the end. A negative asked sets no limit; otherwise
  // 5 records held with 3 asked gives 3.
  int64_t n = static_cast<int64_t>(array->rgsabound[0].cElements) / kLiveVNormRecord;
  if (asked >= 0 && n > asked) n = asked;
  const auto* p = static_cast<const uint8_t*>(array->pvData);
  out.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i)
    out.push_back(DecodeVNormRecord(std::span<const uint8_t>(p + i * kLiveVNormRecord, kLiveVNormRecord)));
  return out;
}

std::vector<uint8_t> BuildLinearizationRecord(uint32_t id, int32_t type, const SAFEARRAY* values) {
  if (type != 1 && type != 2) return {};
  const int64_t have = values && values->cDims == 1 ? values->rgsabound[0].cElements : 0;
  // Checked before the vector is sized, so that the length the writer claims cannot force a huge
  // allocation.
  if (have > kMaxLinearizationValues) {
    SORV_ASSERT_MESSAGE(runtime::kAssertInput, "Linearization %u with %lld values left out", id,
                        static_cast<long long>(have));
    return {};
  }
  std::vector<double> doubles(static_cast<size_t>(have));
  int64_t n = WriterDoubles(values, doubles.data(), have);
  if (n < 0) return {};
  // Type 2 counts groups of four doubles and drops an incomplete group. 10 values give n = 8, a
  // count of 2 and 64 bytes after the head; as type 1 the same values give a count of 10 and 80
  // bytes.
  if (type == 2) n -= n % 4;
  const int32_t count = static_cast<int32_t>(type == 1 ? n : n / 4);
  const int32_t length = static_cast<int32_t>(kLinearizationHeadSize + 8 * n);
  std::vector<uint8_t> record(static_cast<size_t>(length));
  Put(&record[0], &length, 4);
  Put(&record[4], &id, 4);
  Put(&record[8], &type, 4);
  Put(&record[12], &count, 4);
  if (n > 0) Put(&record[16], doubles.data(), static_cast<size_t>(n) * 8);
  return record;
}

ItemTiming ClassifyItemTiming(double interval, int64_t count) {
  // Tested first, so an interval of 0 means later whatever the count is. A NaN does not equal 0
  // and is caught by the finite test below. A count of 0 with a positive interval is taken.
  if (interval == 0.0) return ItemTiming::kLater;
  if (!std::isfinite(interval) || interval < 0 || count < 0) {
    SORV_ASSERT_MESSAGE(runtime::kAssertInput, "Item with interval %g and %lld samples left out", interval,
                        static_cast<long long>(count));
    return ItemTiming::kSkip;
  }
  return ItemTiming::kTake;
}

}  // namespace sorv::szrf
