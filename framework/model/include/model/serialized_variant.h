// The serialized VARIANT record of binary recording streams (tag, then the
// value); docs/serialized-variant.md describes it.
//
// No state is kept; every call stands alone and may be made from any thread
// (the stream passed in must allow calls from it).
#pragma once

#include "StructuredStorage.h"
#include "platform/oleauto.h"

namespace sorv::model {

// Writes value's record at the stream's position. Types without a value
// (arrays and VT_BYREF combinations included) write the tag alone. E_POINTER
// for a null stream or value; the first failed write's HRESULT;
// HRESULT_FROM_WIN32(ERROR_WRITE_FAULT) for a short write.
HRESULT WriteVariantToStream(IZSSStream* stream, const VARIANT* value);

// Reads one record at the stream's position into value (an initialised
// VARIANT, cleared first).
// VT_R4 records give VT_R8. Unknown tags give VT_EMPTY and consume the tag
// only. Failures leave value VT_EMPTY: E_POINTER for a null argument; a
// failed read's HRESULT; HRESULT_FROM_WIN32(ERROR_HANDLE_EOF) when the
// record ends early; HRESULT_FROM_WIN32(ERROR_INVALID_DATA) for a string
// count larger than the bytes left in the stream.
HRESULT ReadVariantFromStream(IZSSStream* stream, VARIANT* value);

}  // namespace sorv::model
