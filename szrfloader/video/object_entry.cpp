// The video filter joins the loader module's object map (compiled into the
// module itself, so that the linker keeps the entry).
#include "szrfloader/video_filter.h"

namespace sorv::szrf {

OBJECT_ENTRY_AUTO(CLSID_SZRFVideoFilter, SZRFVideoFilter)

}  // namespace sorv::szrf
