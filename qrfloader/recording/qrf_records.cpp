// Decoding of the QRF records and stream words.
#include "qrf_records.h"

#include <bit>
#include <cmath>
#include <cstring>


namespace sorv::qrf {

// ---- Record streams -------------------------------------------------------------

std::optional<RecordStreamLayout> RecordLayoutOf(const PropertyBlock& properties, int64_t payload,
                                                 int32_t defaultSize, int32_t minimumSize) {
  int32_t size = Int32At(properties.data());
  if (size == 0) size = defaultSize;
  // The zero word has already been swapped for the default here, so the default must pass the same
  // bounds as a stored size. With a positive minimumSize this check also keeps the division below
  // from dividing by zero.
  if (size < minimumSize || size > kMaxRecordSize || payload < 0) return std::nullopt;
  // The division drops a partial record at the tail: a payload of 100 bytes with 24-byte records
  // counts 4.
  return RecordStreamLayout{size, payload / size};
}

TriggerRecord DecodeTriggerRecord(const uint8_t* bytes) {
  return TriggerRecord{DoubleAt(bytes), Int64At(bytes + 8), UInt32At(bytes + 16)};
}

SweepRecord DecodeSweepRecord(const uint8_t* bytes, size_t size) {
  SweepRecord record{DoubleAt(bytes), DoubleAt(bytes + 8), Int64At(bytes + 16), Int64At(bytes + 24),
                     Int64At(bytes + 32), 0};
  // The caller's size decides whether bytes 40 to 47 may be touched; a record of 40 to 47 bytes
  // keeps the 0 set above.
  if (size >= static_cast<size_t>(kSweepRecordSize)) record.reserved = Int64At(bytes + 40);
  return record;
}

ScalingRecord DecodeScalingRecord(const uint8_t* bytes) {
  // Bytes 32 to 47 are passed over: userOffset ends at byte 32 and factor starts at 48. The last
  // field ends at byte 80, so bytes must hold kScalingRecordFields bytes.
  return ScalingRecord{Int32At(bytes),       UInt32At(bytes + 4) != 0, DoubleAt(bytes + 8),
                       DoubleAt(bytes + 16), DoubleAt(bytes + 24),     DoubleAt(bytes + 48),
                       DoubleAt(bytes + 56), DoubleAt(bytes + 64),     DoubleAt(bytes + 72)};
}

// ---- Sample intervals -------------------------------------------------------------

std::optional<double> SweepInterval(double stored) {
  if (stored == 0) return kDefaultInterval;
  if (!std::isfinite(stored) || stored < kMinimumInterval) return std::nullopt;
  const double rate = 1e4 / stored;
  // Must come before the cut: a rate of 0.4 would be cut to 0, and the last division would give an
  // infinite interval.
  if (rate < 1) return stored;
  const double nearest = std::nearbyint(rate);
  // For 0.006 the rate is 1666666.67, too far from 1666667 for the tolerance of about 0.0017, so
  // it is cut to 1666666 and the interval becomes about 0.0060000024. The tolerance grows with the
  // rate: from 5e8 upwards it reaches one half, and the nearest whole number is taken every time.
  const double whole = std::fabs(rate - nearest) <= 1e-9 * rate ? nearest : std::trunc(rate);
  return 1e4 / whole;
}

// ---- Sample formats ------------------------------------------------------------

int32_t SampleFormat::CountingBytes() const {
  const uint32_t bytes = type == kSampleTypePacked ? size / 8 : size;
  // The floor of 1 matters for packed sizes below 8 bits, which divide to 0; SamplesInStream uses
  // this result as a divisor.
  return bytes < 1 ? 1 : static_cast<int32_t>(bytes);
}

SampleFormat DecodeSampleFormat(uint32_t word) {
  SampleFormat format;
  format.word = word;
  format.type = word & 0xFFFF;
  format.size = word >> 16;
  // The whole word is compared, so a float type with another size stays unreadable. Packed sizes
  // of 0 or above 32 also stay unreadable with bits at 0, which keeps them out of the packed
  // branch of SamplesInStream, where bits is a divisor.
  if (word == kFloatFormat) {
    format.readable = true;
    format.bits = 32;
  } else if (format.type == kSampleTypePacked && format.size >= 1 && format.size <= 32) {
    format.readable = true;
    format.bits = static_cast<int32_t>(format.size);
  }
  return format;
}

uint32_t SampleFormatWord(const PropertyBlock& properties) { return UInt32At(properties.data() + 8); }

StreamSamples SamplesInStream(const SampleFormat& format, int64_t size, int64_t discarded) {
  StreamSamples samples;
  if (size < 0 || discarded < 0 || discarded > size) return samples;
  if (format.IsPacked()) {
    // The head is rounded up to a whole word and the end rounded down. With 12-bit samples, size
    // 22 and discarded 6, the words are 2 to 4: first is (64 + 11) / 12 = 6, starting at bit 72,
    // end is 160 / 12 = 13, and 7 samples are available.
    const int64_t firstWord = (discarded + 3) / 4;
    const int64_t endWord = size / 4;
    if (endWord <= firstWord) return samples;
    const int64_t bits = format.bits;
    samples.first = (firstWord * 32 + bits - 1) / bits;
    const int64_t end = endWord * 32 / bits;
    samples.available = end > samples.first ? end - samples.first : 0;
    return samples;
  }
  const int64_t bytes = format.readable ? format.bits / 8 : format.CountingBytes();
  samples.available = (size - discarded) / bytes;
  return samples;
}

// ---- Stored reduction levels -------------------------------------------------------

std::optional<LevelFormat> DecodeLevel(int32_t identifier, const PropertyBlock& properties) {
  if (identifier != kLevelIdentifier) return std::nullopt;
  LevelFormat level;
  level.factor = Int32At(properties.data());
  level.format = UInt32At(properties.data() + 4);
  if (level.factor < 2) return std::nullopt;
  switch (level.format) {
    case 0x40001:
    case 0x80001:
    case 0x80002:
    case 0x180001: break;
    default: return std::nullopt;
  }
  // The high half of each accepted code is the record's size in bytes, so 0x40001 gives 4 and
  // 0x180001 gives 24.
  level.recordBytes = static_cast<int32_t>(level.format >> 16);
  return level;
}

// ---- Packed samples ------------------------------------------------------------------

void UnpackBits(const uint32_t* words, size_t wordCount, int32_t bits, int64_t count, int32_t startBit,
                int32_t* out) {
  for (int64_t i = 0; i < count; ++i) {
    const int64_t position = startBit + i * bits;
    const size_t word = static_cast<size_t>(position / 32);
    const int shift = static_cast<int>(position % 32);
    // A sample starts at most 31 bits into its word and has at most 32 bits, so two words joined
    // in 64 bits always hold it. With 12-bit samples from bit 0, sample 2 starts at bit 24 and
    // takes 8 bits from words[0] and 4 from words[1]. The guard below stops a sample in the last
    // word from reading past the array.
    uint64_t window = static_cast<uint64_t>(words[word]) << 32;
    if (word + 1 < wordCount) window |= words[word + 1];
    // The sample's first bit to the top, then an arithmetic shift down
    // extends its sign.
    out[i] = static_cast<int32_t>(static_cast<int64_t>(window << shift) >> (64 - bits));
  }
}

}  // namespace sorv::qrf
