// The XML documents that recordings keep in ZSS streams: loading them (with
// characters XML forbids repaired), saving them, and typed reads of their
// child elements.
//
// No state is kept; every call stands alone and may be made from any thread
// (the objects passed in must allow calls from it).
#pragma once

#include "StructuredStorage.h"
#include "platform/msxml.h"
#include "platform/types.h"

namespace sorv::model {

// The parser's code for an invalid character.
inline constexpr HRESULT kXmlInvalidCharacter = static_cast<HRESULT>(0xC00CE508u);

// Loads length UTF-16 units of text into a new free-threaded DOM document
// (preserveWhiteSpace on). Characters XML forbids are replaced by spaces in a
// private copy (the caller's text is never changed) and the text is loaded
// again. S_OK and the document; S_OK and nothing for a null document pointer;
// E_INVALIDARG for null text; otherwise the parser's error code (*document
// stays null).
HRESULT LoadXmlDocument(const OLECHAR* text, size_t length, IXMLDOMDocument** document);
// The same for text up to its terminating zero.
HRESULT LoadXmlDocument(const OLECHAR* text, IXMLDOMDocument** document);

// LoadXmlDocument of the whole BSTR (SysStringLen units, embedded zeros are
// repaired as invalid characters). A null or empty text gives S_OK and no
// document.
HRESULT LoadXmlFromString(BSTR text, IXMLDOMDocument** document);

// LoadXmlFromString, then the document's root element (null when the text
// gives no document). Returns the load's result.
HRESULT LoadXmlDocumentElement(BSTR text, IXMLDOMElement** element);

// Reads the stream called name of storage (UTF-16LE, with or without the
// byte-order mark) and loads it with LoadXmlDocument. Only the bytes the
// stream really delivers are allocated, however large its recorded size.
// RecordingError_StreamMissing (0x81048002) for a null storage or a stream
// that cannot be opened; a failed read's HRESULT; else LoadXmlDocument's.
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
