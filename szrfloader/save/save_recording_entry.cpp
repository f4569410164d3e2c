// The Save Recording class joins the loader module's object map (compiled
// into the module itself, so that the linker keeps the entry).
#include "szrfloader/save_recording.h"

namespace sorv::szrf {

OBJECT_ENTRY_AUTO(CLSID_SaveRecording, SaveRecording)

}  // namespace sorv::szrf
