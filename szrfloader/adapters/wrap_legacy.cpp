// Wrapping legacy recordings for the loaders: the recording wrapper of this
// library.
#include "szrfloader/wrap_legacy.h"

#include "ErrorCodes.h"
#include "RecordingLoaders.h"
#include "platform/atl.h"
#include "szrfloader/adapters/wrapper_recording.h"

namespace sorv::szrf {

HRESULT WrapLegacyRecording(IUnknown* legacy, HMODULE library, IRecording** result) {
  if (result) *result = nullptr;
  ATL::ComPtr<::LegacyRecording::IRecording> recording;
  // The null tests come first, so QueryInterface is not reached through a null pointer. A null
  // result is answered with E_INVALIDARG as well.
  if (legacy == nullptr || result == nullptr ||
      FAILED(legacy->QueryInterface(::LegacyRecording::IID_IRecording, reinterpret_cast<void**>(&recording))) ||
      !recording) {
    // The library reference is used up on failure too, so the caller must not free it again after
    // an error.
    if (library) FreeLibrary(library);
    return AtlReportError(GUID_NULL, u"The object is no legacy recording", IID_IRecordingLoader, E_INVALIDARG);
  }
  return adapters::CreateWrappedRecording(recording.Get(), library, result);
}

}  // namespace sorv::szrf
