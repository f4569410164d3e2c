// The converter joins the loader module's object map (compiled into the
// module itself, so that the linker keeps the entry). The module hands the
// framework its maker when it starts (szrfloader/module/module.cpp).
#include "szrfloader/async_sample_converter.h"

namespace sorv::szrf {

OBJECT_ENTRY_AUTO(CLSID_AsyncSampleConverter, CAsyncSampleConverter)

}  // namespace sorv::szrf
