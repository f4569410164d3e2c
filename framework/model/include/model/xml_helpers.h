// The XML documents that recordings keep in container streams (ZSS and Jss):
// loading them from the stream's bytes by the format's rules, saving them,
// and typed reads of their child elements (model/xml_nodes.h reads nodes by
// the format's number rules).
//
// No state is kept; every call stands alone and may be made from any thread
// (the objects passed in must allow calls from it).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "StructuredStorage.h"
#include "platform/msxml.h"
#include "platform/types.h"

namespace sorv::model {

// The parser's code for an invalid character.
inline constexpr HRESULT kXmlInvalidCharacter = static_cast<HRESULT>(0xC00CE508u);
// The most bytes of XML text any document may have (the parser refuses
// larger texts); callers refuse larger streams before reading them.
inline constexpr int64_t kMaxXmlBytes = int64_t{1} << 30;

// How a format's documents are loaded: each difference between the formats
// is a named field. The defaults are the rules of the recordings' own
// documents in ZSS streams (the SZRF documents, and every document the
// framework saves).
struct XmlLoadRules {
  // White space between elements is kept as text (preserveWhiteSpace on).
  // Off: the parser's default (the QRF description documents).
  bool preserveWhiteSpace = true;
  // Characters XML forbids (control characters other than tab, LF and CR,
  // unpaired surrogates, U+FFFE, U+FFFF) are replaced by spaces in a private
  // copy and the text is loaded again, since the writers of these documents
  // let such characters into names and texts. Off: the parser's failure is
  // the answer (the QRF documents, whose writers never do).
  bool repairInvalidCharacters = true;
};

// Where a text that is no well-formed XML fails.
struct XmlParseFailure {
  HRESULT code = S_OK;  // the parser's code
  LONG line = 0;        // 1-based
  LONG column = 0;      // 1-based, in UTF-16 units
  std::u16string reason;
};

// Loads length UTF-16 units of text into a new free-threaded DOM document by
// the rules (the caller's text is never changed). S_OK and the document;
// S_OK and nothing for a null document pointer; E_INVALIDARG for null text;
// the document class's creation failure; otherwise the parser's error code
// (*document stays null), with *failure (when given) saying where the last
// load failed.
HRESULT LoadXmlDocument(const OLECHAR* text, size_t length, const XmlLoadRules& rules, IXMLDOMDocument** document,
                        XmlParseFailure* failure = nullptr);
// LoadXmlDocument with the default rules (invalid characters repaired).
HRESULT LoadXmlDocument(const OLECHAR* text, size_t length, IXMLDOMDocument** document);
// The same for text up to its terminating zero.
HRESULT LoadXmlDocument(const OLECHAR* text, IXMLDOMDocument** document);

// The UTF-16LE text of a stream's bytes: a leading byte-order mark is
// skipped, an odd last byte dropped.
std::u16string TextFromUtf16Bytes(std::span<const uint8_t> bytes);

// LoadXmlDocument of the text of the bytes (TextFromUtf16Bytes).
HRESULT LoadXmlFromBytes(std::span<const uint8_t> bytes, const XmlLoadRules& rules, IXMLDOMDocument** document,
                         XmlParseFailure* failure = nullptr);

// LoadXmlDocument of the whole BSTR (SysStringLen units, embedded zeros are
// repaired as invalid characters). A null or empty text gives S_OK and no
// document.
HRESULT LoadXmlFromString(BSTR text, IXMLDOMDocument** document);

// LoadXmlFromString, then the document's root element (null when the text
// gives no document). Returns the load's result.
HRESULT LoadXmlDocumentElement(BSTR text, IXMLDOMElement** element);

// Reads the stream called name of storage through the byte seam
// (model/stream_bytes.h: the bytes after its discarded head, UTF-16LE with
// or without the byte-order mark) and loads them with the default rules.
// Only the bytes the stream really delivers are allocated, however large its
// recorded size. RecordingError_StreamMissing (0x81048002) for a null
// storage or a stream that cannot be opened;
// HRESULT_FROM_WIN32(ERROR_INVALID_DATA) for a stream that claims more than
// kMaxXmlBytes; a failed read's HRESULT; else LoadXmlDocument's.
HRESULT LoadXmlFromStorageStream(IZSSStorage* storage, const OLECHAR* name, IXMLDOMDocument** document);

// Creates (or, when it exists, opens) the stream called name of storage,
// empties it and writes the byte-order mark 0xFEFF and then the text's
// UTF-16LE units without terminator. E_INVALIDARG for a null storage;
// RecordingError_StreamMissing when the stream can be neither created nor
// opened; HRESULT_FROM_WIN32(ERROR_WRITE_FAULT) for a short write; else the
// failing call's HRESULT.
HRESULT SaveXmlTextToStream(BSTR text, IZSSStorage* storage, const OLECHAR* name);

// S_OK for a null node; RecordingError_StreamMissing for a null storage;
// otherwise the node's XML text saved with SaveXmlTextToStream.
HRESULT SaveXmlNodeToStream(IXMLDOMNode* node, IZSSStorage* storage, const OLECHAR* name);

// The byte length of the node's XML text (0 for a null node or a failure).
ULONG GetXmlByteLength(IXMLDOMNode* node);

// The typed value of the first node that name selects below element
// (selectSingleNode: a plain name selects a child element). value (an
// initialised VARIANT) is cleared first.
// E_POINTER for a null value; E_FAIL for a null element or when nothing
// matches; a failed XPath query's HRESULT.
HRESULT GetXmlChildValue(IXMLDOMNode* element, const OLECHAR* name, VARIANT* value);

// GetXmlChildValue converted to VT_I4; a failure (also of the conversion)
// is returned and *value left unchanged.
HRESULT GetXmlChildInt(IXMLDOMNode* element, const OLECHAR* name, int* value);

// GetXmlChildValue converted to VT_BSTR. *value (in/out) is freed and set to
// null first; on success it holds the new string.
HRESULT GetXmlChildString(IXMLDOMNode* element, const OLECHAR* name, BSTR* value);

// The selected node's text through ParseDoubleOrNaN. E_FAIL for a null
// element or when nothing matches (*value unchanged).
HRESULT GetXmlChildDouble(IXMLDOMNode* element, const OLECHAR* name, double* value);

// The node's typed value converted to VT_I4. E_FAIL for a null node; a failed
// conversion's HRESULT (*value unchanged).
HRESULT GetNodeValueInt(IXMLDOMNode* node, int* value);

// The unset value (all bits but the sign set) for a null or empty text or
// "NaN" in any case; otherwise the number at the start of the text read as
// scanf's "%lf" reads it, in the C locale whatever the thread's locale (a text
// without a number gives the unset value).
double ParseDoubleOrNaN(const OLECHAR* text);

// The unset value of ParseDoubleOrNaN.
double UnsetDouble();

}  // namespace sorv::model
