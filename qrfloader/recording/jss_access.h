// How the QRF reader reaches a Jss container: storages and streams opened
// read-only by name, a stream's counts and property block read and checked
// once, bytes read at absolute positions in bounded pieces, record streams
// read record by record, and the UTF-16 XML streams parsed into DOM
// documents. Every function may be called from any thread; the objects
// passed in lock themselves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "JssStgInterface.h"
#include "platform/atl.h"
#include "platform/msxml.h"
#include "qrf_records.h"

namespace sorv::qrf {

using ATL::ComPtr;

// The child storage or stream called name, opened read-only; null (and the
// open's HRESULT in *result when given) when it cannot be opened or parent
// is null.
ComPtr<IJssStorage> OpenChildStorage(IJssStorage* parent, const OLECHAR* name, HRESULT* result = nullptr);
ComPtr<IJssStream> OpenChildStream(IJssStorage* parent, const OLECHAR* name, HRESULT* result = nullptr);

// What GetStreamInfo and GetStreamProperties tell of a stream.
struct StreamFacts {
  int64_t size = 0;
  int64_t discarded = 0;
  int32_t identifier = 0;
  PropertyBlock properties{};
  // The bytes after the discarded head.
  int64_t Payload() const { return size - discarded; }
};
// The stream's facts (and its name when name is not null). The stream's
// HRESULT when a call fails; RecordingError_BadSampleLayout when the counts
// contradict each other (a negative size or discarded count, or more
// discarded bytes than the stream holds).
HRESULT ReadStreamFacts(IJssStream* stream, StreamFacts* facts, std::u16string* name = nullptr);

// Reads up to count bytes from the absolute byte position offset (never in
// the discarded head: the caller adds it) into buffer, in pieces the
// stream's 32-bit counts can carry; *read gets the bytes read, fewer at the
// end of the stream. The first failure of Seek or Read is returned (with
// the bytes read before it in *read).
HRESULT ReadAt(IJssStream* stream, int64_t offset, void* buffer, int64_t count, int64_t* read);

// The records of one record stream, read one at a time.
class RecordStream {
 public:
  // layout: the stream's record size and count (RecordLayoutOf).
  RecordStream(IJssStream* stream, int64_t discarded, RecordStreamLayout layout);
  int64_t Count() const { return layout_.count; }
  int32_t RecordSize() const { return layout_.recordSize; }
  // The bytes of record index (0-based); null when it is past the count or
  // the stream gives fewer bytes (a short read ends every record loop). The
  // bytes stay valid until the next call.
  const uint8_t* Read(int64_t index);

 private:
  IJssStream* stream_;
  int64_t discarded_;
  RecordStreamLayout layout_;
  std::vector<uint8_t> buffer_;
};

// Opens a record stream of `name` in storage and checks its record size
// (RecordLayoutOf with the default and the bytes of fields the reader
// takes). S_FALSE and nothing when the stream is not there; a damaged
// record size or count is reported (RecordingError_BadSampleLayout with the
// stream name, as error info) and returned; S_OK with the stream and its
// layout otherwise.
HRESULT OpenRecordStream(IJssStorage* storage, const OLECHAR* name, int32_t defaultSize, int32_t minimumSize,
                         ComPtr<IJssStream>& stream, StreamFacts* facts, RecordStreamLayout* layout);

// Sets the thread's error info for hr with the text of the message library
// (one insert: text), logs that text (category "QRFLoader", level error)
// and returns hr.
HRESULT ReportStreamError(HRESULT hr, const OLECHAR* text);

// Where a text that is no well-formed XML fails.
struct XmlParseFailure {
  HRESULT code = S_OK;  // the parser's code
  LONG line = 0;        // 1-based
  LONG column = 0;      // 1-based, in UTF-16 units
  std::u16string reason;
};

// Reads the stream `name` of storage: the bytes after its discarded head,
// UTF-16LE text (a byte-order mark skipped, an odd last byte dropped), and
// parses them into a new free-threaded DOM document in document.
// RecordingError_StreamMissing for a null storage, a stream that cannot be
// opened or one without a byte; the failing read's HRESULT; the document
// class's creation failure; for text that is no well-formed XML the
// parser's code, with *failure (when given) saying where. No error info is
// set here.
HRESULT LoadXmlStream(IJssStorage* storage, const OLECHAR* name, ComPtr<IXMLDOMDocument>& document,
                      XmlParseFailure* failure = nullptr);

}  // namespace sorv::qrf
