// The binary records a live recorder builds from the writer's answers:
// 40-byte trigger records (from a trigger's or an item's values), the
// 84-byte scaling (VNorm) records the writer hands out as a byte array, and
// linearization records. Writer answers are outside input: what cannot be
// read as described is left out (asserted at the input level), never
// misread.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "RecordingWriter.h"
#include "platform/oaidl.h"
#include "szrfloader/szrf_records.h"

namespace sorv::szrf {

// The fields of a 40-byte trigger record (little-endian): 0 double time;
// 8 eight bytes the reader passes on; 16 uint32 source (TriggerSourceInfo);
// 20 uint32 channel; 24 double time2; 32 eight bytes passed on.
struct TriggerFields {
  double time = 0;
  uint64_t at8 = 0;
  uint32_t source = 0;
  uint32_t channel = 0;
  double time2 = 0;
  uint64_t at32 = 0;
};
std::array<uint8_t, kTriggerRecordFull> EncodeTriggerRecord(const TriggerFields& fields);
// The bits of a double, for the fields passed on.
uint64_t BitsOf(double value);

// The trigger record of a writer trigger (GetTriggerInfo): time, the item
// number at 8, source, channel, time2, the trigger value at 32. Values the
// writer does not set stay 0. E_POINTER for a null trigger.
HRESULT ReadWriterTrigger(IRWTrigger* trigger, TriggerFields* fields);

// The ten timing values of a writer item (IRWData::GetTiming). Preset before
// the call: 0, but time2 and the trigger value, which are the absent double
// (bits 0x7FFFFFFFFFFFFFFF).
struct WriterTiming {
  double start = 0;  // relative to the recorder
  double interval = 0;
  LONGLONG count = 0;
  LONGLONG number = 0;
  double triggerTime = 0;
  double time2 = 0;
  double triggerValue = 0;
  LONGLONG itemNumber = 0;
  LONG source = 0;
  LONG channel = 0;
};
// E_POINTER for a null item; otherwise the item's answer (the presets stay
// where it sets nothing).
HRESULT ReadWriterTiming(IRWData* item, WriterTiming* timing);
// The trigger record of an item: trigger time, the number at 8, source,
// channel, time2, the trigger value at 32.
TriggerFields TriggerOfItem(const WriterTiming& timing);
// The 72-byte index record of an item for a save (little-endian): 0 start,
// 8 interval, 16 count, 24 the number (the save replaces it by its storage
// number), then the trigger record at 32 with the item number at 40 and the
// trigger value at 64.
std::array<uint8_t, kIndexRecordDefault> IndexRecordOfItem(const WriterTiming& timing);

// Bytes of one VNorm record as the writer hands them out.
inline constexpr int32_t kLiveVNormRecord = 84;

// The whole 84-byte records of a writer's VNorm answer, at most `asked`
// records: a one-dimensional byte array (VT_UI1 or VT_I1). An empty answer
// gives none; any other answer gives none and is asserted.
std::vector<VNormRecord> DecodeWriterVNorms(const VARIANT& records, int64_t asked);

// A linearization record (int32 length 16 + 8 x n; uint32 id; int32 type;
// int32 count: n for type 1, n / 4 segments for type 2; n doubles) from the
// writer's type and values. Type 2 keeps whole segments of four values only,
// so that the length word matches the values written. Empty for other types
// and for values that are no vector of doubles (asserted), or more than the
// stored reader accepts.
std::vector<uint8_t> BuildLinearizationRecord(uint32_t id, int32_t type, const SAFEARRAY* values);

// What a live recorder does with an item whose timing the writer reports.
enum class ItemTiming {
  kTake,   // a finite interval above 0 and a count of 0 or more
  kLater,  // interval exactly 0: the writer has not set it yet; asked again
  kSkip,   // NaN, infinite or negative interval, or a negative count
};
ItemTiming ClassifyItemTiming(double interval, int64_t count);

}  // namespace sorv::szrf
