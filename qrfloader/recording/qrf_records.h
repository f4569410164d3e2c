// The binary records of a QRF recording and the words that describe its
// sample streams, decoded from bytes the caller has read (docs/qrf-format.md).
// Nothing here touches a stream: callers read a record's bytes, these
// functions check and decode them. Every function may be called from any
// thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "model/record_stream.h"

namespace sorv::qrf {

// The 24-byte property block every Jss stream carries.
using PropertyBlock = model::StreamProperties;

// Little-endian fields (the framework's readers of record fields).
using model::DoubleAt;
using model::Int16At;
using model::Int32At;
using model::Int64At;
using model::UInt32At;

// ---- Record streams -------------------------------------------------------------

// The largest record size a record stream may claim. Larger sizes are
// taken as damage (no writer uses records of that size).
inline constexpr int64_t kMaxRecordSize = 1 << 20;

// How a record stream is cut into records: the record size (the first word
// of the property block, a default when it is 0) and the number of whole
// records in the payload (size less discarded bytes).
struct RecordStreamLayout {
  int32_t recordSize = 0;
  int64_t count = 0;
};
// The layout of a record stream whose records hold at least minimumSize
// bytes of fields; nothing when the size word is negative, below
// minimumSize or above kMaxRecordSize, or when the payload is negative.
std::optional<RecordStreamLayout> RecordLayoutOf(const PropertyBlock& properties, int64_t payload,
                                                 int32_t defaultSize, int32_t minimumSize);

// "System" / "TriggerInfo": 24-byte records by default.
inline constexpr int32_t kTriggerRecordSize = 24;
inline constexpr int32_t kTriggerRecordFields = 20;
struct TriggerRecord {
  double time;
  int64_t channelId;
  uint32_t source;  // TriggerSourceInfo; 0: no trigger
};
// Decodes kTriggerRecordFields bytes.
TriggerRecord DecodeTriggerRecord(const uint8_t* bytes);

// "System" / "SweepInfo" / "Group_<id>": 48-byte records by default. The
// fields up to the counter are read; the word at 40 is kept as it is.
inline constexpr int32_t kSweepRecordSize = 48;
inline constexpr int32_t kSweepRecordFields = 40;
struct SweepRecord {
  double start;
  double interval;
  int64_t count;              // 0 and kDerivedCount: derived from the data stream
  int64_t firstSampleOffset;  // samples of the data stream before the record's first
  int64_t counter;
  int64_t reserved;
};
inline constexpr int64_t kDerivedCount = 102400;
// Decodes a record of `size` bytes (at least kSweepRecordFields); the word at
// 40 is 0 when the record is shorter than 48 bytes.
SweepRecord DecodeSweepRecord(const uint8_t* bytes, size_t size);

// "System" / <mainframe> / <recorder>: 80-byte scaling records by default.
inline constexpr int32_t kScalingRecordSize = 80;
inline constexpr int32_t kScalingRecordFields = 80;
struct ScalingRecord {
  int32_t channelId;
  bool valid;
  double time;
  double offset;
  double gain;
  double userOffset;
  double factor;
  double displayLow;
  double displayHigh;
};
ScalingRecord DecodeScalingRecord(const uint8_t* bytes);

// ---- Sample intervals -------------------------------------------------------------

// The interval written as 0 stands for.
inline constexpr double kDefaultInterval = 0.001;
// The shortest interval taken as real; shorter ones (and NaN, infinite and
// negative ones) make a record unusable.
inline constexpr double kMinimumInterval = 1e-12;
// The interval every part of the reader works with for a stored interval:
// 0 becomes kDefaultInterval; an interval of at most 1e4 s is stored as
// 1e4 / n for the whole number n nearest to 1e4 / interval (so that a
// sampling rate keeps four decimals: n is 1e4 / interval cut to a whole
// number, unless that lies within 1e-9 of the next one, where the cut only
// undoes a rounding of the division); longer intervals stay as they are.
// Nothing for an unusable interval.
std::optional<double> SweepInterval(double stored);

// ---- Sample formats ------------------------------------------------------------

// The format word of a data stream (property bytes 8..11): low half the
// sample type, high half the size of a sample in bytes (bits for packed
// samples).
inline constexpr uint32_t kSampleTypeSigned = 1;
inline constexpr uint32_t kSampleTypeFloat = 2;
inline constexpr uint32_t kSampleTypePacked = 3;
inline constexpr uint32_t kFloatFormat = 0x40002;

struct SampleFormat {
  uint32_t word = 0;
  uint32_t type = 0;
  uint32_t size = 0;
  // Whether the reader reads such samples: 32-bit floats and packed samples
  // of 1 to 32 bits.
  bool readable = false;
  // Bits per sample of a readable format (32 for floats, N for packed).
  int32_t bits = 0;
  bool IsPacked() const { return readable && type == kSampleTypePacked; }
  // The bytes one sample takes when a count is derived from a stream's
  // size: the size half (divided by 8 for packed samples), at least 1.
  int32_t CountingBytes() const;
};
SampleFormat DecodeSampleFormat(uint32_t word);
uint32_t SampleFormatWord(const PropertyBlock& properties);

// The samples of a data stream of `size` bytes whose first `discarded`
// bytes are gone. A sample counts only when all its bits are there: floats
// (and, for counting, every other format) are read from the first byte
// after the head; packed samples are read in whole 32-bit words, from the
// first word after the head to the last whole word of the stream, so the
// first readable packed sample is the first whose bits start in that word.
struct StreamSamples {
  // The index of the first readable sample in the stream's own numbering
  // (packed: its bit position is first x bits); 0 for other formats, whose
  // first readable sample starts at byte `discarded`.
  int64_t first = 0;
  // The number of readable samples (0 when there are none).
  int64_t available = 0;
};
StreamSamples SamplesInStream(const SampleFormat& format, int64_t size, int64_t discarded);

// ---- Stored reduction levels -------------------------------------------------------

// The identifier of a level stream ("SCPD").
inline constexpr int32_t kLevelIdentifier = 0x44504353;
// A level's records are the framework's record layouts of the same codes
// (model/sample_processor.h): two int16, two int32 or two floats (minimum
// first), or 24-byte records whose 32-bit extremes are read as the int16 of
// their low halves.
struct LevelFormat {
  int32_t factor = 0;
  uint32_t format = 0;
  int32_t recordBytes = 0;
};
// The level a level stream's identifier and property block describe;
// nothing for another identifier, a factor below 2 or an unknown record
// format (0x40001, 0x80001, 0x80002 and 0x180001 are known).
std::optional<LevelFormat> DecodeLevel(int32_t identifier, const PropertyBlock& properties);

// ---- Packed samples ------------------------------------------------------------------

// Unpacks count signed bits-bit samples (1 <= bits <= 32) written most
// significant bit first into little-endian 32-bit words, the first at bit
// startBit of words[0]; words holds wordCount words, enough for every sample.
void UnpackBits(const uint32_t* words, size_t wordCount, int32_t bits, int64_t count, int32_t startBit,
                int32_t* out);

}  // namespace sorv::qrf
