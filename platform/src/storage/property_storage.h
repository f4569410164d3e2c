// One open property set (IPropertyStorage) over its stream.
#pragma once

#include "platform/propidl.h"
#include "storage/property_values.h"

namespace platform::storage {

// Whether an open mode (STGM_*) gives write access to a property set.
inline bool ModeWrites(DWORD mode) { return (mode & 3u) == STGM_WRITE || (mode & 3u) == STGM_READWRITE; }

// The property storage of section `section` of `set`, read from (or to be
// written to) `stream` (AddRef'd), opened with `mode`. `changed`: the set
// differs from the stream already (a new set). Throws std::bad_alloc.
// Lock: the object's own mutex, held across its calls to the stream.
IPropertyStorage* MakePropertyStorage(IStream* stream, PropertySetStream set, size_t section, DWORD mode,
                                      bool changed);

// Checks that a value can be written into a section of this code page:
// STG_E_INVALIDPARAMETER for its type, ERROR_NO_UNICODE_TRANSLATION for its
// text. Throws ComException.
void CheckWritableValue(const PROPVARIANT& value, uint16_t codePage);

// The whole content of a property set stream (at most 16 MiB: larger ones
// are refused with STG_E_INVALIDHEADER). Throws ComException.
std::vector<BYTE> ReadWholeStream(IStream* stream);
// Replaces the stream's content. Throws ComException.
void WriteWholeStream(IStream* stream, const std::vector<BYTE>& bytes);

}  // namespace platform::storage
