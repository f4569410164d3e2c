// "Linearization" records of SZRF recorders for tests: a record is written
// field by field from a description, so that tests can also write records
// whose words disagree (a length or count other than the true one).
// docs/szrf-format.md describes the layout.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace sorv::testing {

struct SzrfLinearization {
  SzrfLinearization() = default;
  SzrfLinearization(uint32_t id, int32_t type, std::vector<double> values, std::optional<int32_t> count = {},
                    std::optional<int32_t> length = {})
      : id(id), type(type), values(std::move(values)), count(count), length(length) {}

  uint32_t id = 1;
  int32_t type = 1;            // 1 polynomial, 2 linear segments
  std::vector<double> values;  // coefficients, or x0, x1, gain, offset per segment
  std::optional<int32_t> count;   // a count word other than the values' count
  std::optional<int32_t> length;  // a length word other than the record's size
};

// The record: length, id, type, count, then the values. The count word is
// values.size() for type 2 divided by 4, else values.size().
std::vector<uint8_t> LinearizationRecordBytes(const SzrfLinearization& record);
// The records back to back.
std::vector<uint8_t> LinearizationStreamBytes(const std::vector<SzrfLinearization>& records);

}  // namespace sorv::testing
