// The IRecordingWrapper class.
#include "szrfloader/adapters/recording_wrapper_class.h"

#include "runtime/error_reporting.h"
#include "szrfloader/adapters/wrapper_recording.h"

namespace sorv::adapters {

// Wraps an object given as IDispatch: it queries Source for the legacy IRecording, answers
// E_INVALIDARG with error info when there is none, and otherwise leaves the work to
// CreateWrappedRecording.
STDMETHODIMP IRecordingWrapper::CreateWrapper(IDispatch* Source, IRecording** Result) {
  if (Result == nullptr) return E_POINTER;
  *Result = nullptr;
  ATL::ComPtr<::LegacyRecording::IRecording> legacy;
  if (Source == nullptr ||
      FAILED(Source->QueryInterface(::LegacyRecording::IID_IRecording, reinterpret_cast<void**>(&legacy))) ||
      !legacy)
    return runtime::ReportErrorInfo(E_INVALIDARG, CLSID_IRecordingWrapper, IID_IIRecordingWrapper);
  // The local pointer keeps its reference on the legacy recording until this call returns.
  return ATL::ComGuard([&] { return CreateWrappedRecording(legacy.Get(), nullptr, Result); });
}

}  // namespace sorv::adapters
