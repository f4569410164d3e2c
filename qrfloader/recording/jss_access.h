// How the QRF reader reaches a Jss container: storages and streams opened
// read-only by name, a stream's counts and property block read and checked
// once, record streams opened for the framework's record reader, and the
// UTF-16 XML streams parsed into DOM documents. Bytes are read through the
// framework's byte seam (model/stream_bytes.h, model/record_stream.h).
// Every function may be called from any thread; the objects passed in lock
// themselves.
#pragma once

#include <cstdint>
#include <string>

#include "JssStgInterface.h"
#include "model/record_stream.h"
#include "model/stream_bytes.h"
#include "model/xml_helpers.h"
#include "platform/atl.h"
#include "platform/msxml.h"
#include "qrf_records.h"

namespace sorv::qrf {

using ATL::ComPtr;
using model::XmlParseFailure;

// The child storage or stream called name, opened read-only; null (and the
// open's HRESULT in *result when given) when it cannot be opened or parent
// is null.
ComPtr<IJssStorage> OpenChildStorage(IJssStorage* parent, const OLECHAR* name, HRESULT* result = nullptr);
ComPtr<IJssStream> OpenChildStream(IJssStorage* parent, const OLECHAR* name, HRESULT* result = nullptr);

// What GetStreamInfo and GetStreamProperties tell of a stream.
struct StreamFacts : model::StreamFacts {
  // The bytes after the discarded head.
  int64_t Payload() const { return size - discarded; }
};
// The stream's facts (and its name when name is not null), read through the
// byte seam. The stream's HRESULT when a call fails;
// RecordingError_BadSampleLayout when the counts contradict each other (a
// negative size or discarded count, or more discarded bytes than the stream
// holds).
HRESULT ReadStreamFacts(IJssStream* stream, StreamFacts* facts, std::u16string* name = nullptr);

// Opens a record stream of `name` in storage (into records, the framework's
// record reader) and checks its record size (RecordLayoutOf with the default
// and the bytes of fields the reader takes). S_FALSE and nothing when the
// stream is not there; a damaged record size or count is reported
// (RecordingError_BadSampleLayout with the stream name, as error info) and
// returned; S_OK with the records and their layout otherwise.
HRESULT OpenRecordStream(IJssStorage* storage, const OLECHAR* name, int32_t defaultSize, int32_t minimumSize,
                         model::RecordStream* records, RecordStreamLayout* layout);

// Sets the thread's error info for hr with the text of the message library
// (one insert: text), logs that text (category "QRFLoader", level error)
// and returns hr.
HRESULT ReportStreamError(HRESULT hr, const OLECHAR* text);

// How the QRF description documents load: white space as the parser's
// default, and text that is no well-formed XML is refused as it stands.
inline constexpr model::XmlLoadRules kQrfXml{.preserveWhiteSpace = false, .repairInvalidCharacters = false};

// Reads the stream `name` of storage through the byte seam (the bytes after
// its discarded head, UTF-16LE text) and loads it by kQrfXml into a new
// free-threaded DOM document in document. RecordingError_StreamMissing for
// a null storage, a stream that cannot be opened or one without a byte;
// E_OUTOFMEMORY for one that claims more than model::kMaxXmlBytes; the
// failing read's HRESULT; the document class's creation failure; for text
// that is no well-formed XML the parser's code, with *failure (when given)
// saying where. No error info is set here.
HRESULT LoadXmlStream(IJssStorage* storage, const OLECHAR* name, ComPtr<IXMLDOMDocument>& document,
                      model::XmlParseFailure* failure = nullptr);

}  // namespace sorv::qrf
