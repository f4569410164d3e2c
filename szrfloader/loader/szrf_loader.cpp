// CSZRFLoader: probing and loading SZRF recordings.
#include "szrfloader/szrf_loader.h"

#include "ErrorCodes.h"
#include "platform/files.h"
#include "runtime/error_reporting.h"
#include "runtime/language_support.h"
#include "szrfloader/live/szrf_rw_recording.h"
#include "szrfloader/szrf_recording.h"
#include "szrfloader/szrf_zss.h"

namespace sorv::szrf {

// Enters the class in the module's object map, through which its class object is found and its
// registry script is run.
OBJECT_ENTRY_AUTO(CLSID_SZRFLoader, CSZRFLoader)

using ATL::Bstr;
using ATL::ComPtr;

namespace {

// Both ids must match entries of the module's string table.
constexpr UINT kExtensionText = 101;
constexpr UINT kDescriptionText = 102;

// Reports hr for the loader's interface.
HRESULT LoaderError(HRESULT hr) { return runtime::ReportErrorInfo(hr, CLSID_SZRFLoader, IID_IRecordingLoader); }

}  // namespace

STDMETHODIMP CSZRFLoader::get_Description(BSTR* pVal) {
  if (pVal == nullptr) return LoaderError(E_POINTER);
  *pVal = nullptr;
  return runtime::LoadResourceString(kDescriptionText, pVal);
}

STDMETHODIMP CSZRFLoader::get_Extension(BSTR* pVal) {
  if (pVal == nullptr) return LoaderError(E_POINTER);
  *pVal = nullptr;
  HRESULT hr = runtime::LoadResourceString(kExtensionText, pVal);
  if (FAILED(hr)) return hr;
  // SysStringLen is 0 for a null string too, so both cases take the fallback. The loaded string is
  // freed before its pointer is overwritten.
  if (SysStringLen(*pVal) == 0) {
    SysFreeString(*pVal);
    *pVal = SysAllocString(u"szrf");
    if (*pVal == nullptr) return E_OUTOFMEMORY;
  }
  return S_OK;
}

// The answer is set to 0 first, so each early return below means "not this format". A failure to
// create the container reader is also answered this way, with S_OK.
STDMETHODIMP CSZRFLoader::CanLoadRecording(BSTR Name, LONG* Result) {
  if (Result == nullptr) return LoaderError(ArgumentError_NullResult);
  *Result = 0;
  return Guard(IID_IRecordingLoader, [&] {
    if (!IsRegularFile(Name)) return S_OK;
    ComPtr<IZSSFiles> files;
    if (FAILED(CreateZSSFiles(&files))) return S_OK;
    if (HoldsRecording(files, Name)) *Result = kSZRFConfidence;
    return S_OK;
  });
}

// A null Recording is noticed only after the file has been opened, so a failure of Open takes
// precedence over E_POINTER.
STDMETHODIMP CSZRFLoader::LoadRecording(BSTR Name, IRecording** Recording) {
  if (Recording) *Recording = nullptr;
  return Guard(IID_IRecordingLoader, [&] {
    SZRFRecordingObject* object = nullptr;
    if (FAILED(SZRFRecordingObject::CreateInstance(&object)) || object == nullptr) return E_OUTOFMEMORY;
    // From here the smart pointer gives up its reference on every return. On success the one taken
    // by QueryInterface stays with the caller.
    ComPtr<SZRFRecordingObject> recording(object);
    const HRESULT hr = recording->Open(Name);
    if (FAILED(hr)) {
      // Receives every failure code of Open; the choice of which ones post a notice is not made
      // here.
      runtime::ReportRecordingNotice(hr, Name);
      return hr;
    }
    if (Recording == nullptr) return E_POINTER;
    return recording->QueryInterface(IID_IRecording, reinterpret_cast<void**>(Recording));
  });
}

// A source that offers IRWRecording is attached to a new recording, and the result of Attach
// decides whether that recording is handed out.
STDMETHODIMP CSZRFLoader::LoadRecordingFromInterface(IUnknown* Source, IRecording** Recording) {
  if (Recording) *Recording = nullptr;
  if (Source == nullptr) return E_NOTIMPL;
  return Guard(IID_IRecordingLoader, [&] {
    ComPtr<IRWRecording> writer;  // given back on every path
    HRESULT hr = Source->QueryInterface(IID_IRWRecording, reinterpret_cast<void**>(&writer));
    // A query that succeeds but delivers null counts as a missing interface, so Attach is never
    // given a null writer.
    if (hr == E_NOINTERFACE || (SUCCEEDED(hr) && !writer)) return E_NOTIMPL;
    if (FAILED(hr)) return hr;
    SZRFRWRecordingObject* object = nullptr;
    if (FAILED(SZRFRWRecordingObject::CreateInstance(&object)) || object == nullptr) return E_OUTOFMEMORY;
    // Released on failure: the recording gives the writer's references back.
    ComPtr<SZRFRWRecordingObject> recording(object);
    hr = recording->Attach(writer.Get());
    if (FAILED(hr)) return hr;
    // Checked last, as in LoadRecording: the writer has already been attached, and leaving here
    // releases the new recording.
    if (Recording == nullptr) return E_POINTER;
    return recording->QueryInterface(IID_IRecording, reinterpret_cast<void**>(Recording));
  });
}

}  // namespace sorv::szrf
