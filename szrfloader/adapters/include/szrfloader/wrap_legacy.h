// The one way the loaders turn a legacy recording (the legacy library's
// IRecording, from the ZRF loader or a foreign reader library) into a
// recording of the object model.
#pragma once

#include "RecordingInterface.h"
#include "platform/module.h"

namespace sorv::szrf {

// Wraps legacy (the legacy IRecording, passed as its IUnknown; not null) as
// an IRecording of the object model and returns it in *result (not null;
// set to null first). The wrapped recording keeps its own reference on
// legacy.
//
// library: a reference to the library whose code the legacy recording runs
// (null when there is none). The call takes that reference over on every
// path: on success the wrapped recording frees it (FreeLibrary) after it has
// released the legacy recording, so the library stays loaded while any of
// its objects is alive, whoever is released first; on failure it is freed
// before the call returns. The caller must therefore hold a reference of its
// own while the call runs.
//
// S_OK; E_INVALIDARG when legacy gives no legacy IRecording; E_OUTOFMEMORY;
// another failure of the wrapping with error info. Any thread.
HRESULT WrapLegacyRecording(IUnknown* legacy, HMODULE library, IRecording** result);

}  // namespace sorv::szrf
