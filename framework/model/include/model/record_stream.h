// RecordStream: the one reader of the record streams of both loaders (SZRF
// index, scaling, trigger, "Timemarks" and linearization records, the old
// interleaved sweeps; QRF trigger, sweep and scaling records). It takes a
// stream's counts and property block once and reads the bytes after its
// discarded head through the byte seam (model/stream_bytes.h): whole records
// by index, exact byte runs at a position, or a cursor that moves on.
//
// Everything read is outside input: positions are checked against the
// readable bytes the stream claims, and a read that delivers fewer bytes
// than asked (a stream that claims more than it holds, a failure) is no
// record: the readers stop there. Records are never larger than the record
// size the caller accepted.
//
// Not locked: one caller at a time (the seam below it may be shared).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "model/stream_bytes.h"
#include "platform/hresult.h"

namespace sorv::model {

// Little-endian fields at p (any alignment). Inline: record decoders read
// several per record, for every record of a stream.
inline uint64_t UInt64At(const uint8_t* p) {
  uint64_t value;
  std::memcpy(&value, p, sizeof value);
  if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap64(value);
  return value;
}
inline uint32_t UInt32At(const uint8_t* p) {
  uint32_t value;
  std::memcpy(&value, p, sizeof value);
  if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap32(value);
  return value;
}
inline int16_t Int16At(const uint8_t* p) { return static_cast<int16_t>(uint16_t{p[0]} | uint16_t(p[1] << 8)); }
inline int32_t Int32At(const uint8_t* p) { return static_cast<int32_t>(UInt32At(p)); }
inline int64_t Int64At(const uint8_t* p) { return static_cast<int64_t>(UInt64At(p)); }
inline double DoubleAt(const uint8_t* p) { return std::bit_cast<double>(UInt64At(p)); }

class RecordStream {
 public:
  RecordStream() = default;
  RecordStream(const RecordStream&) = delete;
  RecordStream& operator=(const RecordStream&) = delete;

  // Binds to the stream (held) and takes its counts, identifier and property
  // block; the cursor stands at the first readable byte. S_OK; E_POINTER for
  // a null stream; the failing call's HRESULT; `damaged` (by default
  // HRESULT_FROM_WIN32(ERROR_INVALID_DATA)) for a discarded count outside
  // 0..size. After a failure every read answers false.
  HRESULT Open(IZSSStream* stream, HRESULT damaged = kDamaged);
  HRESULT Open(IJssStream* stream, HRESULT damaged = kDamaged);

  // Bytes from the first readable byte to the end, as the stream claims.
  int64_t Readable() const { return facts_.Readable(); }
  const StreamFacts& Facts() const { return facts_; }
  INT Identifier() const { return facts_.identifier; }
  const StreamProperties& Properties() const { return facts_.properties; }
  // Fields of the property block (offset + 4 or 8 <= 24).
  int32_t PropertyInt(int offset) const { return Int32At(facts_.properties.data() + offset); }
  double PropertyDouble(int offset) const { return DoubleAt(facts_.properties.data() + offset); }

  // The whole records of `size` bytes the readable bytes hold (0 for a size
  // of 0 or less).
  int64_t RecordCount(int32_t size) const { return size > 0 ? Readable() / size : 0; }
  // The bytes of record index (0-based) of `size` bytes, in a buffer of the
  // stream's that stays valid until the next call; null when the record
  // does not lie inside the readable bytes or the stream gives fewer bytes.
  const uint8_t* Record(int64_t index, int32_t size);

  // Reads exactly count bytes at `position` (counted from the first readable
  // byte) into buffer. False when the bytes do not lie inside 0..Readable(),
  // at a short read or a failure (what was read is then of no use).
  bool ReadAt(int64_t position, void* buffer, int64_t count);

  // The cursor, for records of changing length read one after another.
  // Moves it to `position` (from the first readable byte); false outside
  // 0..Readable().
  bool SeekTo(int64_t position);
  // ReadAt at the cursor; the cursor moves on by count when it succeeds.
  bool Read(void* buffer, int64_t count);
  // The record of `size` bytes at the cursor, in a buffer of the stream's
  // that stays valid until the next call, the cursor moved on past it; null
  // (the cursor stays) where Read would fail. Records read one after
  // another this way come from one read of the stream per run of them
  // (kRecordRun bytes at most), so a long index costs few calls.
  const uint8_t* NextRecord(int32_t size);

 private:
  static constexpr HRESULT kDamaged = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  // The most bytes NextRecord reads ahead in one call of the stream.
  static constexpr int64_t kRecordRun = int64_t{1} << 16;

  HRESULT TakeFacts(HRESULT damaged);

  StreamBytes bytes_;
  StreamFacts facts_;
  bool open_ = false;
  int64_t cursor_ = 0;
  std::vector<uint8_t> record_;
  // NextRecord's run: bytes [runStart_, runStart_ + runSize_) as the stream
  // delivered them, in a buffer of runRoom_ bytes that only reads fill (so
  // it is not cleared when made).
  std::unique_ptr<uint8_t[]> run_;
  size_t runRoom_ = 0;
  size_t runSize_ = 0;
  int64_t runStart_ = 0;
  bool runsFailed_ = false;  // a run's read failed: one record per read from then on
};

}  // namespace sorv::model
