// The transducer characteristics stored with a recorder: the records of the
// "Linearization" stream of its "Administration" storage, read into
// CLinearizationInfos while the recorder attaches its scaling records.
//
// A record (little-endian, records back to back after the stream's discarded
// head): int32 length of the whole record, uint32 id, int32 type (1
// polynomial, 2 linear segments), int32 count, then count doubles (type 1)
// or count segments of four doubles (type 2). docs/szrf-format.md describes
// it. The list holds each accepted record's bytes as stored (length bytes);
// it is filled once and read afterwards: any thread once filled.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "StructuredStorage.h"
#include "platform/types.h"

namespace sorv::szrf {

// The name of the stream in the administration storage.
inline constexpr const OLECHAR* kLinearizationStream = u"Linearization";
// Bytes of a record's head (length, id, type, count).
inline constexpr int32_t kLinearizationHeadSize = 16;
// No characteristic is larger than this (a million segments); a longer
// length word is damage.
inline constexpr int32_t kLinearizationRecordCap = kLinearizationHeadSize + 32 * (1 << 20);

// Whether `record` (one record's bytes) is a record the reader accepts: at
// least the head, its length word equal to its size, and for types 1 and 2
// a count of 0 or more whose data (count x 8 or count x 32 bytes) fits
// behind the head. Other types are accepted (they give no characteristic).
bool IsLinearizationRecordValid(std::span<const uint8_t> record);

class CLinearizationInfos {
 public:
  // Reads the records of "Linearization" in `administration` from the first
  // held byte on. Without a storage or a stream: an empty list and S_OK.
  // A record whose length word is below the head or reaches past the
  // stream's end (a truncated record) ends the reading; a record whose
  // count does not fit in its length is left out and the next one read.
  // Either gives RecordingError_BadSampleLayout (no error info: the caller
  // reports it with the stream's name); the records accepted stay listed.
  // A failing stream call ends the reading with its HRESULT.
  HRESULT Read(IZSSStorage* administration);

  // E_FAIL for a null out pointer. Otherwise *record = the last listed
  // record whose id is `id` (its bytes stay owned by the list), or an empty
  // span when none has it; S_OK.
  HRESULT FindById(uint32_t id, std::span<const uint8_t>* record) const;

  size_t Count() const { return records_.size(); }

 private:
  std::vector<std::vector<uint8_t>> records_;
};

}  // namespace sorv::szrf
