// Wrapping legacy recordings, until the recording wrapper joins the library:
// every call fails with E_NOTIMPL and error info, and keeps the seam's
// contract for the library reference (freed at once).
#include "ErrorCodes.h"
#include "RecordingLoaders.h"
#include "platform/atl.h"
#include "szrfloader/wrap_legacy.h"

namespace sorv::szrf {

HRESULT WrapLegacyRecording(IUnknown* /*legacy*/, HMODULE library, IRecording** result) {
  if (result) *result = nullptr;
  if (library) FreeLibrary(library);
  return AtlReportError(GUID_NULL, u"Legacy recordings cannot be wrapped by this build", IID_IRecordingLoader,
                        E_NOTIMPL);
}

}  // namespace sorv::szrf
