// The binary records of an SZRF file and the rules for reading them: trigger
// records ("TriggerInfo" and the trigger part of index records), segment and
// sweep index records ("ContinuousDataInfo", "SweepInfo"), scaling records
// ("VNorms") and the heads of "Timemarks" records; the streams are read by
// the framework's RecordStream (model/record_stream.h).
//
// Everything here is outside input: a record size comes from a stream's
// property block and is accepted only inside the bounds below; decoders take
// the bytes of one record and never look beyond them. docs/szrf-format.md
// describes the layouts. No state is kept; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "StructuredStorage.h"
#include "model/record_stream.h"
#include "platform/atl.h"

namespace sorv::szrf {

// ---- Record sizes ------------------------------------------------------------
// A property word of 0 means the reader's default; any other word must lie
// inside the bounds, else the stream is not read (the Accept functions answer
// nullopt).

inline constexpr int32_t kTriggerRecordDefault = 24;
inline constexpr int32_t kTriggerRecordFull = 40;
inline constexpr int32_t kIndexRecordDefault = 72;
inline constexpr int32_t kIndexRecordOld = 56;
inline constexpr int32_t kVNormRecordDefault = 84;
inline constexpr int32_t kVNormRecordMin = 80;
inline constexpr int32_t kTimemarkHeadDefault = 28;
// The largest record (or record head) size any property word may give.
inline constexpr int32_t kRecordSizeCap = 4096;
// The largest "Timemarks" record is kTimemarkRecordCap (save_info.h): the
// writer keeps to it too.

// Trigger records: 24 bytes and more.
std::optional<int32_t> AcceptTriggerRecordSize(int32_t word);
// Index records: the old 56 bytes, or 72 and more.
std::optional<int32_t> AcceptIndexRecordSize(int32_t word);
// Scaling records: 80 bytes and more (84 and more carry a linearization id).
std::optional<int32_t> AcceptVNormRecordSize(int32_t word);
// "Timemarks" heads: 28 bytes and more.
std::optional<int32_t> AcceptTimemarkHeadSize(int32_t word);

// ---- Trigger records ---------------------------------------------------------

// TriggerSourceInfo bits the reader looks at.
inline constexpr uint32_t kTriggerSourceKindMask = 0xFFFF;
inline constexpr uint32_t kTriggerSourceChannel = 7;
inline constexpr uint32_t kTriggerSourceNoData = 0x80000000u;

// One trigger record, completed as the reader uses it.
struct TriggerRecord {
  double time = 0;          // seconds, relative to the recorder's time offset
  uint32_t source = 0;      // TriggerSourceInfo
  uint32_t channel = 0;     // channel reference, for source kind 7
  double matchTime = 0;     // seconds, relative like time
  double internalTime = 0;  // seconds, not shifted; unset when absent
};

// The double whose bits are 0x7FFFFFFFFFFFFFFF: the file's "absent".
double AbsentDouble();

// A "TriggerInfo" record of `size` bytes (bytes.size() >= 24): a 24-byte
// record, or a NaN match time, takes the trigger time as match time; records
// of 32 bytes and less have no internal time.
TriggerRecord DecodeTriggerInfoRecord(std::span<const uint8_t> bytes);

// ---- Index records -----------------------------------------------------------

// One record of "ContinuousDataInfo" or "SweepInfo".
struct SweepIndexRecord {
  double start = 0;          // seconds, relative to the recorder
  double interval = 0;       // seconds
  int64_t count = 0;         // samples
  int64_t storageNumber = 0; // n of "Segment n", "Sweep n", "Sweep n Data"
  TriggerRecord trigger;
  // The trigger part as 40 bytes in file layout (a 56-byte record's 24 bytes
  // completed), kept for saving.
  std::array<uint8_t, 40> triggerBytes{};
};

// A record of bytes.size() bytes (56, or 72 and more). In a 56-byte record
// the trigger's match time is its time and its internal time is absent; a
// NaN match time of a longer record stays.
SweepIndexRecord DecodeSweepIndexRecord(std::span<const uint8_t> bytes);

// ---- Scaling records ----------------------------------------------------------

struct VNormRecord {
  int32_t channelIndex = 0;
  int32_t valid = 0;
  double time = 0;  // seconds, relative to the recorder
  double y0 = 0, yStep = 0, y0Intern = 0, yStepIntern = 0, y0User = 0, yStepUser = 0;
  double displayFrom = 0, displayTo = 0;
  bool hasLinearization = false;  // only records of 84 bytes and more
  uint32_t linearizationId = 0;
};

// A record of bytes.size() bytes (80 and more).
VNormRecord DecodeVNormRecord(std::span<const uint8_t> bytes);

// ---- "Timemarks" heads ---------------------------------------------------------

struct TimemarkHead {
  int32_t length = 0;  // bytes from this record's start to the next one's
  int32_t kind = 0;
  double time = 0;
  double rangeTime = 0;
  int32_t valueCount = 0;
};

// The first 28 bytes of a head (bytes.size() >= 28).
TimemarkHead DecodeTimemarkHead(std::span<const uint8_t> bytes);

// Decodes the serialized VARIANTs of a "Timemarks" record that follow its
// head (valueBytes: from the end of the head to the end of the record): the
// single value when count is 1, a VT_ARRAY | VT_VARIANT vector when count > 1,
// VT_EMPTY when 0. Every value must lie inside valueBytes. S_OK and *value;
// HRESULT_FROM_WIN32(ERROR_INVALID_DATA) (value VT_EMPTY) for a negative count
// or values that run past the record; E_OUTOFMEMORY.
HRESULT DecodeTimemarkValues(std::span<const uint8_t> valueBytes, int32_t count, VARIANT* value);

// The elements of a one-dimensional array value (VT_ARRAY, not by
// reference), each as a VARIANT of its own, in index order: a record holds
// such a value as its elements, and a bookmark's text is theirs. S_FALSE and
// no elements for a value that is no array; E_INVALIDARG for an array of
// another rank, one whose descriptor records another element type, or of
// interfaces, records or decimals; E_OUTOFMEMORY.
HRESULT ArrayElements(const VARIANT& value, std::vector<ATL::Variant>* elements);

// ---- Little-endian fields and record streams -----------------------------------------

// The framework's readers of little-endian fields and of record streams
// (model/record_stream.h): every record stream is read through them.
using model::DoubleAt;
using model::Int32At;
using model::Int64At;
using model::RecordStream;
using model::UInt32At;

}  // namespace sorv::szrf
