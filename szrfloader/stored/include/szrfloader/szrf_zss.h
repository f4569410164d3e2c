// The storage server as the SZRF reader reaches it: ZSSFiles by CLSID.
#pragma once

#include "StructuredStorage.h"

namespace sorv::szrf {

// A new ZSSFiles object of the storage server, created by its CLSID with
// the class context of every server kind (a server that is not in-process
// is run first). S_OK and *files, or the creation's failure and null.
HRESULT CreateZSSFiles(IZSSFiles** files);

}  // namespace sorv::szrf
