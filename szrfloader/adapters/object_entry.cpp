// The recording wrapper class joins the loader module's object map
// (compiled into the module itself, so that the linker keeps the entry).
#include "szrfloader/adapters/recording_wrapper_class.h"

namespace sorv::adapters {

OBJECT_ENTRY_AUTO(CLSID_IRecordingWrapper, IRecordingWrapper)

}  // namespace sorv::adapters
