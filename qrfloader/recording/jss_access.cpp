// Storages, streams, record streams and XML documents of a Jss container.
#include "jss_access.h"

#include <optional>
#include <vector>

#include "ErrorCodes.h"
#include "QRFLoader.h"
#include "platform/com.h"
#include "runtime/diagnostics.h"
#include "runtime/error_reporting.h"

namespace sorv::qrf {

// Opens the children of a Jss container by name and reads what they hold, with the checks that
// must come before the bytes are used. The open helpers return a null pointer on failure and treat
// success without an object as E_POINTER, so callers test just the pointer. OpenRecordStream and
// LoadXmlStream both start from OpenChildStream; the first reports damage as error info and in the
// log, while the second leaves reporting to its caller.
ComPtr<IJssStorage> OpenChildStorage(IJssStorage* parent, const OLECHAR* name, HRESULT* result) {
  ComPtr<IJssStorage> child;
  HRESULT hr = E_POINTER;
  if (parent) {
    ATL::Bstr text(name);
    hr = parent->OpenStorage(text, jssFlags_OpenStorageReadOnly, &child);
    if (SUCCEEDED(hr) && !child) hr = E_POINTER;
    if (FAILED(hr)) child = nullptr;
  }
  if (result) *result = hr;
  return child;
}

// Follows the same contract as OpenChildStorage. A null parent is accepted, so the result of a
// failed storage open can be passed straight in.
ComPtr<IJssStream> OpenChildStream(IJssStorage* parent, const OLECHAR* name, HRESULT* result) {
  ComPtr<IJssStream> child;
  HRESULT hr = E_POINTER;
  if (parent) {
    ATL::Bstr text(name);
    hr = parent->OpenStream(text, jssFlags_OpenStreamReadOnly, &child);
    if (SUCCEEDED(hr) && !child) hr = E_POINTER;
    if (FAILED(hr)) child = nullptr;
  }
  if (result) *result = hr;
  return child;
}

HRESULT ReadStreamFacts(IJssStream* stream, StreamFacts* facts, std::u16string* name) {
  *facts = StreamFacts();
  if (stream == nullptr) return E_POINTER;
  const HRESULT hr = model::StreamBytes(stream).ReadFacts(facts, name);
  if (FAILED(hr)) return hr;
  // Contradicting counts are cleared before returning, so they cannot reach an offset calculation:
  // size 100 with 120 discarded would make Payload() -20.
  if (!facts->Consistent()) {
    *facts = StreamFacts();
    return RecordingError_BadSampleLayout;
  }
  return S_OK;
}

HRESULT ReportStreamError(HRESULT hr, const OLECHAR* text) {
  // The same insert serves the log line and the error info; a null text becomes an empty one.
  const platform::FormatArg inserts[] = {text ? text : u""};
  // The lazy builds that skip such a stream answer S_OK: the log keeps it.
  const std::u16string line = runtime::ErrorDescription(hr, inserts);
  runtime::DiagnosticsLogW(u"QRFLoader", line.c_str(), runtime::kLogError);
  return runtime::ReportErrorInfo(hr, CLSID_CQRFRecordingLoader, IID_IRecording, inserts);
}

HRESULT OpenRecordStream(IJssStorage* storage, const OLECHAR* name, int32_t defaultSize, int32_t minimumSize,
                         model::RecordStream* records, RecordStreamLayout* layout) {
  ComPtr<IJssStream> stream = OpenChildStream(storage, name);
  // Whatever the reason the open failed, the caller sees S_FALSE and no error info is set here.
  if (!stream) return S_FALSE;
  HRESULT hr = records->Open(stream, RecordingError_BadSampleLayout);
  std::optional<RecordStreamLayout> found;
  if (SUCCEEDED(hr)) found = RecordLayoutOf(records->Properties(), records->Readable(), defaultSize, minimumSize);
  // A failure of the open itself takes precedence; a layout that was refused gives the bad layout
  // code. The caller's layout is written only after this point.
  if (FAILED(hr) || !found) return ReportStreamError(FAILED(hr) ? hr : RecordingError_BadSampleLayout, name);
  *layout = *found;
  return S_OK;
}

HRESULT LoadXmlStream(IJssStorage* storage, const OLECHAR* name, ComPtr<IXMLDOMDocument>& document,
                      model::XmlParseFailure* failure) {
  document = nullptr;
  if (failure) *failure = model::XmlParseFailure();
  if (storage == nullptr) return RecordingError_StreamMissing;
  ComPtr<IJssStream> stream = OpenChildStream(storage, name);
  if (!stream) return RecordingError_StreamMissing;
  StreamFacts facts;
  HRESULT hr = ReadStreamFacts(stream, &facts);
  if (FAILED(hr)) return hr;
  // A stream whose bytes are all discarded, such as size 20 with 20 discarded, is treated like one
  // that is absent.
  if (facts.Payload() < 1) return RecordingError_StreamMissing;
  // Checked on the claimed size, before any byte of the text is read.
  if (facts.Payload() > model::kMaxXmlBytes) return E_OUTOFMEMORY;
  return ATL::ComGuard([&]() -> HRESULT {
    // Only what the stream delivers is kept, in pieces, whatever its size
    // claims.
    model::ByteBuffer bytes;
    hr = model::StreamBytes(stream).ReadReadable(facts, &bytes);
    if (FAILED(hr)) return hr;
    // Parsing goes into a local pointer, so the caller's document stays null unless the whole load
    // succeeds.
    ComPtr<IXMLDOMDocument> parsed;
    hr = model::LoadXmlFromBytes(bytes, kQrfXml, &parsed, failure);
    if (FAILED(hr)) return hr;
    document = parsed;
    return S_OK;
  });
}

}  // namespace sorv::qrf
