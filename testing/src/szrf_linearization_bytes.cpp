/*
 * Writes linearization records as a 16-byte head followed by doubles, and joins them into a stream
 * without gaps.
 */
#include "testing/szrf_linearization_bytes.h"

#include <cstring>

#include "testing/bytes.h"

namespace sorv::testing {

std::vector<uint8_t> LinearizationRecordBytes(const SzrfLinearization& record) {
  const size_t size = 16 + 8 * record.values.size();
  // Type 2 counts groups of four values, so eight values give 2.
  const size_t counted = record.type == 2 ? record.values.size() / 4 : record.values.size();
  std::vector<uint8_t> out;
  // A preset length or count replaces the computed one, so tests can write a head that contradicts
  // its data.
  AppendLeWord(out, static_cast<uint32_t>(record.length.value_or(static_cast<int32_t>(size))));
  AppendLeWord(out, record.id);
  AppendLeWord(out, static_cast<uint32_t>(record.type));
  AppendLeWord(out, static_cast<uint32_t>(record.count.value_or(static_cast<int32_t>(counted))));
  for (double value : record.values) {
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    // Low half first keeps the double little-endian on any host.
    AppendLeWord(out, static_cast<uint32_t>(bits));
    AppendLeWord(out, static_cast<uint32_t>(bits >> 32));
  }
  return out;
}

std::vector<uint8_t> LinearizationStreamBytes(const std::vector<SzrfLinearization>& records) {
  std::vector<uint8_t> out;
  for (const SzrfLinearization& record : records) {
    const std::vector<uint8_t> bytes = LinearizationRecordBytes(record);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

}  // namespace sorv::testing
