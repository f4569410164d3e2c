// The normalization calculator joins the loader module's object map
// (compiled into the module itself, so that the linker keeps the entry).
#include "szrfloader/norm_calculator.h"

namespace sorv::szrf {

OBJECT_ENTRY_AUTO(CLSID_ComNormCalculator, ComNormCalculator)

}  // namespace sorv::szrf
