// CQRFRecordingLoader: probing and loading QRF recordings.
#include "qrf_loader.h"

#include <chrono>
#include <thread>

#include "JssDriver.h"
#include "platform/com.h"
#include "qrf_recording.h"
#include "runtime/error_reporting.h"
#include "runtime/language_support.h"

namespace sorv::qrf {

// Recognises recordings by file extension and turns a file name or an already open storage into a
// recording object. Both load methods first obtain an IJssStorage, one through the root storage
// class with retries and the other by a query on the caller's object, and then meet in
// CreateRecordingFromStorage. Failures on the way to the storage get error info from LoaderError;
// what the shared step returns is passed on as it is.
OBJECT_ENTRY_AUTO(CLSID_CQRFRecordingLoader, CQRFRecordingLoader)

using ATL::ComPtr;

namespace {

// These numbers must match the module's string table. CanLoadRecording compares with string 102,
// so changing that text also changes which names are accepted.
constexpr UINT kDescriptionText = 101;
constexpr UINT kExtensionText = 102;

HRESULT LoaderError(HRESULT hr) {
  return runtime::ReportErrorInfo(hr, CLSID_CQRFRecordingLoader, IID_IRecordingLoader);
}

// Folds only A to Z; other characters compare unchanged, so the result does not depend on the
// locale.
char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

}  // namespace

HRESULT CQRFRecordingLoader::FinalConstruct() {
  const HRESULT hr = CoCreateInstance(CLSID_VirtualJssStorage, nullptr, CLSCTX_INPROC_SERVER, IID_IJssStorage,
                                      reinterpret_cast<void**>(&placeholder_));
  CoFreeUnusedLibraries();
  if (SUCCEEDED(hr) && placeholder_) placeholder_->Flush();
  // Clears error info that the optional creation or the flush may have left on the thread, so a
  // client does not take it for a failure of this object.
  SetErrorInfo(0, nullptr);
  return S_OK;
}

STDMETHODIMP CQRFRecordingLoader::get_Description(BSTR* pVal) {
  if (pVal == nullptr) return LoaderError(E_POINTER);
  *pVal = nullptr;
  return runtime::LoadResourceString(kDescriptionText, pVal);
}

STDMETHODIMP CQRFRecordingLoader::get_Extension(BSTR* pVal) {
  if (pVal == nullptr) return LoaderError(E_POINTER);
  *pVal = nullptr;
  return runtime::LoadResourceString(kExtensionText, pVal);
}

STDMETHODIMP CQRFRecordingLoader::CanLoadRecording(BSTR Name, LONG* Result) {
  if (Result == nullptr) return LoaderError(E_POINTER);
  *Result = 0;
  // A null name, like a failure to read the extension string, counts as "not this format" and not
  // as an error; the result stays 0.
  if (Name == nullptr) return S_OK;
  ATL::Bstr extension;
  if (FAILED(get_Extension(&extension))) return S_OK;
  std::u16string_view name(Name, SysStringLen(Name));
  // The directory part goes first, so that a dot in a folder name does not count: "run.qrf/data"
  // leaves "data", which has no extension.
  const size_t slash = name.find_last_of(u"/\\");
  if (slash != std::u16string_view::npos) name.remove_prefix(slash + 1);
  const size_t dot = name.rfind(u'.');
  if (dot == std::u16string_view::npos) return S_OK;
  const std::u16string_view found = name.substr(dot + 1);
  const std::u16string_view wanted = extension.View();
  // Equal lengths let the loop index both views with one counter. "a.qrf.bak" passes this test
  // with "bak" and fails on the first letter.
  if (found.size() != wanted.size()) return S_OK;
  for (size_t i = 0; i < found.size(); ++i)
    if (Lower(found[i]) != Lower(wanted[i])) return S_OK;
  *Result = kQRFConfidence;
  return S_OK;
}

HRESULT CQRFRecordingLoader::CreateRecordingFromStorage(IJssStorage* root, IRecording** recording) {
  *recording = nullptr;
  CQRFRecordingObject* object = nullptr;
  if (FAILED(CQRFRecordingObject::CreateInstance(&object)) || object == nullptr) return E_OUTOFMEMORY;
  // Holds the object through Open, so a failure there releases it. On success QueryInterface gives
  // the caller a reference of its own before this one goes.
  ComPtr<CQRFRecordingObject> made(object);
  const HRESULT hr = made->Open(root);
  if (FAILED(hr)) return hr;
  return made->QueryInterface(IID_IRecording, reinterpret_cast<void**>(recording));
}

STDMETHODIMP CQRFRecordingLoader::LoadRecording(BSTR Name, IRecording** Recording) {
  if (Recording == nullptr) return LoaderError(E_POINTER);
  *Recording = nullptr;
  return ATL::ComGuard([&]() -> HRESULT {
    ComPtr<IUnknown> object;
    HRESULT hr = CoCreateInstance(CLSID_CComRootStorage, nullptr, CLSCTX_ALL, IID_IUnknown,
                                  reinterpret_cast<void**>(&object));
    if (FAILED(hr)) return LoaderError(hr);
    ComPtr<IJssRootStorage> opener;
    // Brings an object that may live in another process to its running state before it is asked
    // for the storage interface.
    hr = OleRun(object);
    if (SUCCEEDED(hr)) hr = object->QueryInterface(IID_IJssRootStorage, reinterpret_cast<void**>(&opener));
    if (FAILED(hr)) return LoaderError(hr);
    ComPtr<IJssStorage> root;
    for (int attempt = 1;; ++attempt) {
      root = nullptr;
      hr = opener->OpenRootStorage(Name, &root);
      if (SUCCEEDED(hr) && root) break;
      // Success without a storage counts as a failure and is retried like one.
      if (SUCCEEDED(hr)) hr = E_FAIL;
      // Tested before the sleep, so there is no wait after the last attempt: 20 attempts mean 19
      // pauses, about 1.9 seconds on the calling thread besides the opens.
      if (attempt == kOpenAttempts) return LoaderError(hr);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return CreateRecordingFromStorage(root, Recording);
  });
}

STDMETHODIMP CQRFRecordingLoader::LoadRecordingFromInterface(IUnknown* Source, IRecording** Recording) {
  if (Recording == nullptr) return LoaderError(E_POINTER);
  *Recording = nullptr;
  if (Source == nullptr) return LoaderError(E_FAIL);
  return ATL::ComGuard([&]() -> HRESULT {
    ComPtr<IJssStorage> root;
    HRESULT hr = Source->QueryInterface(IID_IJssStorage, reinterpret_cast<void**>(&root));
    // A query that succeeds without a pointer is turned into a failure, so the shared step does
    // not get a null storage.
    if (SUCCEEDED(hr) && !root) hr = E_NOINTERFACE;
    if (FAILED(hr)) return LoaderError(hr);
    return CreateRecordingFromStorage(root, Recording);
  });
}

}  // namespace sorv::qrf
