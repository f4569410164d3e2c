// The linearization records of a recorder ("Linearization" in its
// "Administration" storage), which its scaling records name by id.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "StructuredStorage.h"

namespace sorv::szrf {

class LinearizationRecords {
 public:
  virtual ~LinearizationRecords() = default;
  // The whole record (head and data) with that id, the last of equal ids;
  // null when there is none.
  virtual const std::vector<uint8_t>* Find(uint32_t id) const = 0;
};

// The records of the administration storage (may be null); null when the
// recorder has none.
std::unique_ptr<LinearizationRecords> ReadLinearizationRecords(IZSSStorage* administration);

}  // namespace sorv::szrf
