// The linearization records of a recorder: none are read yet, so scaling
// records carry no linearization.
#include "szrfloader/szrf_linearization_records.h"

namespace sorv::szrf {

std::unique_ptr<LinearizationRecords> ReadLinearizationRecords(IZSSStorage*) { return nullptr; }

}  // namespace sorv::szrf
