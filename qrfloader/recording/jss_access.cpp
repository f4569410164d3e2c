// Storages, streams, records and XML documents of a Jss container.
#include "jss_access.h"

#include <algorithm>
#include <cstring>

#include "ErrorCodes.h"
#include "QRFLoader.h"
#include "platform/com.h"
#include "runtime/diagnostics.h"
#include "runtime/error_reporting.h"

namespace sorv::qrf {

namespace {

// The most bytes one Read is asked for.
constexpr int64_t kReadPiece = 1 << 26;
// XML texts above this size are refused (the parser refuses them too).
constexpr int64_t kMaxXmlBytes = int64_t{1} << 30;

}  // namespace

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
  LONGLONG size = 0, discarded = 0;
  ATL::Bstr text;
  INT flags = 0;
  HRESULT hr = stream->GetStreamInfo(&size, &discarded, &text, &flags);
  if (FAILED(hr)) return hr;
  INT identifier = 0;
  hr = stream->GetStreamProperties(&identifier, facts->properties.data());
  if (FAILED(hr)) return hr;
  if (size < 0 || discarded < 0 || discarded > size) return RecordingError_BadSampleLayout;
  facts->size = size;
  facts->discarded = discarded;
  facts->identifier = identifier;
  if (name) *name = std::u16string(text.View());
  return S_OK;
}

HRESULT ReadAt(IJssStream* stream, int64_t offset, void* buffer, int64_t count, int64_t* read) {
  *read = 0;
  if (count <= 0) return S_OK;
  if (offset < 0) return E_INVALIDARG;
  LONGLONG position = 0;
  HRESULT hr = stream->Seek(offset, jssSeek_Begin, &position);
  if (FAILED(hr)) return hr;
  auto* bytes = static_cast<unsigned char*>(buffer);
  while (*read < count) {
    const INT ask = static_cast<INT>(std::min(count - *read, kReadPiece));
    INT got = 0;
    hr = stream->Read(bytes + *read, ask, &got);
    if (FAILED(hr)) return hr;
    if (got <= 0) break;
    *read += std::min<int64_t>(got, ask);
    if (got < ask) break;
  }
  return S_OK;
}

RecordStream::RecordStream(IJssStream* stream, int64_t discarded, RecordStreamLayout layout)
    : stream_(stream), discarded_(discarded), layout_(layout), buffer_(static_cast<size_t>(layout.recordSize)) {}

const uint8_t* RecordStream::Read(int64_t index) {
  if (index < 0 || index >= layout_.count) return nullptr;
  int64_t read = 0;
  const HRESULT hr = ReadAt(stream_, discarded_ + index * layout_.recordSize, buffer_.data(), layout_.recordSize, &read);
  return SUCCEEDED(hr) && read == layout_.recordSize ? buffer_.data() : nullptr;
}

HRESULT ReportStreamError(HRESULT hr, const OLECHAR* text) {
  const platform::FormatArg inserts[] = {text ? text : u""};
  // The lazy builds that skip such a stream answer S_OK: the log keeps it.
  const std::u16string line = runtime::ErrorDescription(hr, inserts);
  runtime::DiagnosticsLogW(u"QRFLoader", line.c_str(), runtime::kLogError);
  return runtime::ReportErrorInfo(hr, CLSID_CQRFRecordingLoader, IID_IRecording, inserts);
}

HRESULT OpenRecordStream(IJssStorage* storage, const OLECHAR* name, int32_t defaultSize, int32_t minimumSize,
                         ComPtr<IJssStream>& stream, StreamFacts* facts, RecordStreamLayout* layout) {
  stream = OpenChildStream(storage, name);
  if (!stream) return S_FALSE;
  HRESULT hr = ReadStreamFacts(stream, facts);
  std::optional<RecordStreamLayout> found;
  if (SUCCEEDED(hr)) found = RecordLayoutOf(facts->properties, facts->Payload(), defaultSize, minimumSize);
  if (FAILED(hr) || !found) {
    stream = nullptr;
    return ReportStreamError(FAILED(hr) ? hr : RecordingError_BadSampleLayout, name);
  }
  *layout = *found;
  return S_OK;
}

HRESULT LoadXmlStream(IJssStorage* storage, const OLECHAR* name, ComPtr<IXMLDOMDocument>& document,
                      XmlParseFailure* failure) {
  document = nullptr;
  if (failure) *failure = XmlParseFailure();
  if (storage == nullptr) return RecordingError_StreamMissing;
  ComPtr<IJssStream> stream = OpenChildStream(storage, name);
  if (!stream) return RecordingError_StreamMissing;
  StreamFacts facts;
  HRESULT hr = ReadStreamFacts(stream, &facts);
  if (FAILED(hr)) return hr;
  if (facts.Payload() < 1) return RecordingError_StreamMissing;
  if (facts.Payload() > kMaxXmlBytes) return E_OUTOFMEMORY;
  return ATL::ComGuard([&]() -> HRESULT {
    // Only what the stream delivers is kept, in pieces, whatever its size
    // claims.
    std::vector<unsigned char> bytes;
    int64_t position = facts.discarded;
    for (;;) {
      const size_t used = bytes.size();
      const int64_t left = facts.size - position;
      if (left <= 0) break;
      const int64_t piece = std::min<int64_t>(left, kReadPiece);
      bytes.resize(used + static_cast<size_t>(piece));
      int64_t read = 0;
      hr = ReadAt(stream, position, bytes.data() + used, piece, &read);
      bytes.resize(used + static_cast<size_t>(read));
      if (FAILED(hr)) return hr;
      if (read < piece) break;
      position += read;
    }
    size_t units = bytes.size() / 2;
    size_t start = 0;
    auto unitAt = [&](size_t i) { return static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)); };
    if (units > 0 && unitAt(0) == 0xFEFF) start = 1;
    std::u16string text(units - start, u'\0');
    for (size_t i = start; i < units; ++i) text[i - start] = unitAt(i);
    ATL::Bstr source{std::u16string_view(text)};
    ComPtr<IXMLDOMDocument> parsed;
    hr = CoCreateInstance(CLSID_FreeThreadedDOMDocument60, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMDocument,
                          reinterpret_cast<void**>(&parsed));
    if (FAILED(hr)) return hr;
    if (!parsed) return E_FAIL;
    VARIANT_BOOL loaded = VARIANT_FALSE;
    hr = parsed->loadXML(source, &loaded);
    if (FAILED(hr)) return hr;
    if (loaded != VARIANT_TRUE) {
      XmlParseFailure found;
      found.code = E_FAIL;
      ComPtr<IXMLDOMParseError> error;
      if (SUCCEEDED(parsed->get_parseError(&error)) && error) {
        LONG code = 0;
        if (SUCCEEDED(error->get_errorCode(&code)) && code < 0) found.code = static_cast<HRESULT>(code);
        error->get_line(&found.line);
        error->get_linepos(&found.column);
        ATL::Bstr reason;
        if (SUCCEEDED(error->get_reason(&reason))) found.reason = std::u16string(reason.View());
      }
      if (failure) *failure = found;
      return found.code;
    }
    document = parsed;
    return S_OK;
  });
}

}  // namespace sorv::qrf
