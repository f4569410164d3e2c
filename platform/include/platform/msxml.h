// The XML DOM in the shape of the platform's free-threaded DOM document
// (version 6): the DOM interfaces with their IIDs, DOMNodeType, the two
// document CLSIDs, and platform::CreateXmlDocument.
//
// Each interface lists the platform's members in the platform's documented
// order. Code is compiled against this header, so the layout only has to
// match itself. Every object answers IDispatch::GetTypeInfoCount with 0 and
// GetTypeInfo, GetIDsOfNames and Invoke with E_NOTIMPL: callers use the
// vtable. Members marked "not supported" return E_NOTIMPL and null/zero out
// parameters. docs/xml-dom.md describes the behaviour in full.
//
// Threading: every object is free-threaded. All calls on a document and on
// any node, list or map of it are serialised by the document's lock.
#pragma once

#ifdef _WIN32
#include <msxml6.h>
#else

#include "platform/oaidl.h"

inline constexpr CLSID CLSID_DOMDocument60 = {
    0x88D96A05, 0xF192, 0x11D4, {0xA6, 0x5F, 0x00, 0x40, 0x96, 0x32, 0x51, 0xE5}};
inline constexpr CLSID CLSID_FreeThreadedDOMDocument60 = {
    0x88D96A0C, 0xF192, 0x11D4, {0xA6, 0x5F, 0x00, 0x40, 0x96, 0x32, 0x51, 0xE5}};

inline constexpr IID IID_IXMLDOMNode = {0x2933BF80, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
inline constexpr IID IID_IXMLDOMDocument = {
    0x2933BF81, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
inline constexpr IID IID_IXMLDOMNodeList = {
    0x2933BF82, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
inline constexpr IID IID_IXMLDOMNamedNodeMap = {
    0x2933BF83, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
inline constexpr IID IID_IXMLDOMCharacterData = {
    0x2933BF84, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
inline constexpr IID IID_IXMLDOMAttribute = {
    0x2933BF85, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
inline constexpr IID IID_IXMLDOMElement = {
    0x2933BF86, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
inline constexpr IID IID_IXMLDOMText = {0x2933BF87, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
inline constexpr IID IID_IXMLDOMComment = {
    0x2933BF88, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
inline constexpr IID IID_IXMLDOMProcessingInstruction = {
    0x2933BF89, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
inline constexpr IID IID_IXMLDOMCDATASection = {
    0x2933BF8A, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
inline constexpr IID IID_IXMLDOMDocument2 = {
    0x2933BF95, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
inline constexpr IID IID_IXMLDOMParseError = {
    0x3EFAA426, 0x272F, 0x11D2, {0x83, 0x6F, 0x00, 0x00, 0xF8, 0x7A, 0x77, 0x82}};

typedef enum tagDOMNodeType {
  NODE_INVALID = 0,
  NODE_ELEMENT = 1,
  NODE_ATTRIBUTE = 2,
  NODE_TEXT = 3,
  NODE_CDATA_SECTION = 4,
  NODE_ENTITY_REFERENCE = 5,
  NODE_ENTITY = 6,
  NODE_PROCESSING_INSTRUCTION = 7,
  NODE_COMMENT = 8,
  NODE_DOCUMENT = 9,
  NODE_DOCUMENT_TYPE = 10,
  NODE_DOCUMENT_FRAGMENT = 11,
  NODE_NOTATION = 12
} DOMNodeType;

struct IXMLDOMNode;
struct IXMLDOMNodeList;
struct IXMLDOMNamedNodeMap;
struct IXMLDOMDocument;
struct IXMLDOMElement;
struct IXMLDOMAttribute;
struct IXMLDOMText;
struct IXMLDOMComment;
struct IXMLDOMCDATASection;
struct IXMLDOMProcessingInstruction;
struct IXMLDOMParseError;
// Named by members that are not supported here (never implemented).
struct IXMLDOMDocumentType;
struct IXMLDOMImplementation;
struct IXMLDOMDocumentFragment;
struct IXMLDOMEntityReference;
struct IXMLDOMSchemaCollection;

// One node of a document. Queries return S_FALSE and a null pointer where the
// node has no such neighbour; text out parameters are never null on S_OK.
struct IXMLDOMNode : public IDispatch {
  STDMETHOD(get_nodeName)(BSTR* name) = 0;
  // VT_BSTR for attributes, text, CDATA, comments and PIs; VT_NULL otherwise.
  STDMETHOD(get_nodeValue)(VARIANT* value) = 0;
  // E_FAIL for elements and the document.
  STDMETHOD(put_nodeValue)(VARIANT value) = 0;
  STDMETHOD(get_nodeType)(DOMNodeType* type) = 0;
  STDMETHOD(get_parentNode)(IXMLDOMNode** parent) = 0;
  // A live list of the children.
  STDMETHOD(get_childNodes)(IXMLDOMNodeList** childList) = 0;
  STDMETHOD(get_firstChild)(IXMLDOMNode** firstChild) = 0;
  STDMETHOD(get_lastChild)(IXMLDOMNode** lastChild) = 0;
  STDMETHOD(get_previousSibling)(IXMLDOMNode** previousSibling) = 0;
  STDMETHOD(get_nextSibling)(IXMLDOMNode** nextSibling) = 0;
  // A live map of an element's attributes; S_FALSE and null for other nodes.
  STDMETHOD(get_attributes)(IXMLDOMNamedNodeMap** attributeMap) = 0;
  // refChild: a node (VT_UNKNOWN / VT_DISPATCH), or VT_EMPTY / VT_NULL to append.
  STDMETHOD(insertBefore)(IXMLDOMNode* newChild, VARIANT refChild, IXMLDOMNode** outNewChild) = 0;
  STDMETHOD(replaceChild)(IXMLDOMNode* newChild, IXMLDOMNode* oldChild, IXMLDOMNode** outOldChild) = 0;
  STDMETHOD(removeChild)(IXMLDOMNode* childNode, IXMLDOMNode** oldChild) = 0;
  STDMETHOD(appendChild)(IXMLDOMNode* newChild, IXMLDOMNode** outNewChild) = 0;
  STDMETHOD(hasChildNodes)(VARIANT_BOOL* hasChild) = 0;
  // The document; S_FALSE and null for the document itself.
  STDMETHOD(get_ownerDocument)(IXMLDOMDocument** XMLDOMDocument) = 0;
  // A detached copy (a new document when called on a document).
  STDMETHOD(cloneNode)(VARIANT_BOOL deep, IXMLDOMNode** cloneRoot) = 0;
  STDMETHOD(get_nodeTypeString)(BSTR* nodeType) = 0;
  STDMETHOD(get_text)(BSTR* text) = 0;
  STDMETHOD(put_text)(BSTR text) = 0;
  STDMETHOD(get_specified)(VARIANT_BOOL* isSpecified) = 0;
  // No schemas: always S_FALSE and null.
  STDMETHOD(get_definition)(IXMLDOMNode** definitionNode) = 0;
  STDMETHOD(get_nodeTypedValue)(VARIANT* typedValue) = 0;
  STDMETHOD(put_nodeTypedValue)(VARIANT typedValue) = 0;
  // VT_BSTR with the dt:dt type name, or VT_NULL (S_FALSE) without one.
  STDMETHOD(get_dataType)(VARIANT* dataTypeName) = 0;
  STDMETHOD(put_dataType)(BSTR dataTypeName) = 0;
  STDMETHOD(get_xml)(BSTR* xmlString) = 0;
  // Not supported.
  STDMETHOD(transformNode)(IXMLDOMNode* stylesheet, BSTR* xmlString) = 0;
  // XPath 1.0. A bad expression gives E_FAIL with error info.
  STDMETHOD(selectNodes)(BSTR queryString, IXMLDOMNodeList** resultList) = 0;
  // S_FALSE and null when nothing matches.
  STDMETHOD(selectSingleNode)(BSTR queryString, IXMLDOMNode** resultNode) = 0;
  STDMETHOD(get_parsed)(VARIANT_BOOL* isParsed) = 0;
  STDMETHOD(get_namespaceURI)(BSTR* namespaceURI) = 0;
  STDMETHOD(get_prefix)(BSTR* prefixString) = 0;
  STDMETHOD(get_baseName)(BSTR* nameString) = 0;
  // Not supported.
  STDMETHOD(transformNodeToObject)(IXMLDOMNode* stylesheet, VARIANT outputObject) = 0;
};
PLATFORM_DEFINE_UUIDOF(IXMLDOMNode, IID_IXMLDOMNode)

struct IXMLDOMDocument : public IXMLDOMNode {
  // No DTDs: always S_FALSE and null.
  STDMETHOD(get_doctype)(IXMLDOMDocumentType** documentType) = 0;
  // Not supported.
  STDMETHOD(get_implementation)(IXMLDOMImplementation** impl) = 0;
  STDMETHOD(get_documentElement)(IXMLDOMElement** DOMElement) = 0;
  STDMETHOD(putref_documentElement)(IXMLDOMElement* DOMElement) = 0;
  STDMETHOD(createElement)(BSTR tagName, IXMLDOMElement** element) = 0;
  // Not supported.
  STDMETHOD(createDocumentFragment)(IXMLDOMDocumentFragment** docFrag) = 0;
  STDMETHOD(createTextNode)(BSTR data, IXMLDOMText** text) = 0;
  STDMETHOD(createComment)(BSTR data, IXMLDOMComment** comment) = 0;
  STDMETHOD(createCDATASection)(BSTR data, IXMLDOMCDATASection** cdata) = 0;
  STDMETHOD(createProcessingInstruction)(BSTR target, BSTR data, IXMLDOMProcessingInstruction** pi) = 0;
  STDMETHOD(createAttribute)(BSTR name, IXMLDOMAttribute** attribute) = 0;
  // Not supported.
  STDMETHOD(createEntityReference)(BSTR name, IXMLDOMEntityReference** entityRef) = 0;
  // A snapshot of the matching elements in document order ("*": all).
  STDMETHOD(getElementsByTagName)(BSTR tagName, IXMLDOMNodeList** resultList) = 0;
  // Type: a DOMNodeType number or its nodeTypeString. namespaceURI must be empty.
  STDMETHOD(createNode)(VARIANT Type, BSTR name, BSTR namespaceURI, IXMLDOMNode** node) = 0;
  // No DTDs, so no IDs: always S_FALSE and null.
  STDMETHOD(nodeFromID)(BSTR idString, IXMLDOMNode** node) = 0;
  // xmlSource: a file path (VT_BSTR) or the bytes of a document
  // (VT_ARRAY | VT_UI1). Always synchronous.
  STDMETHOD(load)(VARIANT xmlSource, VARIANT_BOOL* isSuccessful) = 0;
  STDMETHOD(get_readyState)(LONG* value) = 0;
  STDMETHOD(get_parseError)(IXMLDOMParseError** errorObj) = 0;
  STDMETHOD(get_url)(BSTR* urlString) = 0;
  STDMETHOD(get_async)(VARIANT_BOOL* isAsync) = 0;
  STDMETHOD(put_async)(VARIANT_BOOL isAsync) = 0;
  STDMETHOD(abort)() = 0;
  // Parses UTF-16 text (a leading U+FEFF is a byte-order mark). On failure
  // the document is empty, *isSuccessful VARIANT_FALSE and S_FALSE returned.
  STDMETHOD(loadXML)(BSTR bstrXML, VARIANT_BOOL* isSuccessful) = 0;
  // destination: a file path (VT_BSTR); written as UTF-8 with a byte-order mark.
  STDMETHOD(save)(VARIANT destination) = 0;
  STDMETHOD(get_validateOnParse)(VARIANT_BOOL* isValidating) = 0;
  STDMETHOD(put_validateOnParse)(VARIANT_BOOL isValidating) = 0;
  STDMETHOD(get_resolveExternals)(VARIANT_BOOL* isResolving) = 0;
  STDMETHOD(put_resolveExternals)(VARIANT_BOOL isResolving) = 0;
  STDMETHOD(get_preserveWhiteSpace)(VARIANT_BOOL* isPreserving) = 0;
  STDMETHOD(put_preserveWhiteSpace)(VARIANT_BOOL isPreserving) = 0;
  // Not supported.
  STDMETHOD(put_onreadystatechange)(VARIANT readystatechangeSink) = 0;
  STDMETHOD(put_ondataavailable)(VARIANT ondataavailableSink) = 0;
  STDMETHOD(put_ontransformnode)(VARIANT ontransformnodeSink) = 0;
};
PLATFORM_DEFINE_UUIDOF(IXMLDOMDocument, IID_IXMLDOMDocument)

struct IXMLDOMDocument2 : public IXMLDOMDocument {
  // Not supported (no schemas).
  STDMETHOD(get_namespaces)(IXMLDOMSchemaCollection** namespaceCollection) = 0;
  STDMETHOD(get_schemas)(VARIANT* otherCollection) = 0;
  STDMETHOD(putref_schemas)(VARIANT otherCollection) = 0;
  STDMETHOD(validate)(IXMLDOMParseError** errorObj) = 0;
  // "SelectionLanguage" ("XPath" only), "SelectionNamespaces", "ProhibitDTD"
  // and the platform's other documented property names. E_INVALIDARG for an
  // unknown name, E_FAIL for a value the property cannot take.
  STDMETHOD(setProperty)(BSTR name, VARIANT value) = 0;
  STDMETHOD(getProperty)(BSTR name, VARIANT* value) = 0;
};
PLATFORM_DEFINE_UUIDOF(IXMLDOMDocument2, IID_IXMLDOMDocument2)

// A list of nodes: live for childNodes, a snapshot otherwise.
struct IXMLDOMNodeList : public IDispatch {
  // index is 0-based; S_FALSE and null past the end.
  STDMETHOD(get_item)(LONG index, IXMLDOMNode** listItem) = 0;
  STDMETHOD(get_length)(LONG* listLength) = 0;
  // The next node of the list's own iterator; S_FALSE and null at the end.
  STDMETHOD(nextNode)(IXMLDOMNode** nextItem) = 0;
  STDMETHOD(reset)() = 0;
  // Not supported.
  STDMETHOD(get__newEnum)(IUnknown** ppUnk) = 0;
};
PLATFORM_DEFINE_UUIDOF(IXMLDOMNodeList, IID_IXMLDOMNodeList)

// The live attributes of one element.
struct IXMLDOMNamedNodeMap : public IDispatch {
  STDMETHOD(getNamedItem)(BSTR name, IXMLDOMNode** namedItem) = 0;
  STDMETHOD(setNamedItem)(IXMLDOMNode* newItem, IXMLDOMNode** nameItem) = 0;
  STDMETHOD(removeNamedItem)(BSTR name, IXMLDOMNode** namedItem) = 0;
  STDMETHOD(get_item)(LONG index, IXMLDOMNode** listItem) = 0;
  STDMETHOD(get_length)(LONG* listLength) = 0;
  STDMETHOD(getQualifiedItem)(BSTR baseName, BSTR namespaceURI, IXMLDOMNode** qualifiedItem) = 0;
  STDMETHOD(removeQualifiedItem)(BSTR baseName, BSTR namespaceURI, IXMLDOMNode** qualifiedItem) = 0;
  STDMETHOD(nextNode)(IXMLDOMNode** nextItem) = 0;
  STDMETHOD(reset)() = 0;
  // Not supported.
  STDMETHOD(get__newEnum)(IUnknown** ppUnk) = 0;
};
PLATFORM_DEFINE_UUIDOF(IXMLDOMNamedNodeMap, IID_IXMLDOMNamedNodeMap)

struct IXMLDOMElement : public IXMLDOMNode {
  STDMETHOD(get_tagName)(BSTR* tagName) = 0;
  // VT_BSTR, or VT_NULL and S_FALSE when the attribute is missing.
  STDMETHOD(getAttribute)(BSTR name, VARIANT* value) = 0;
  // value is converted to text (VariantChangeType to VT_BSTR).
  STDMETHOD(setAttribute)(BSTR name, VARIANT value) = 0;
  // S_FALSE when there was no such attribute.
  STDMETHOD(removeAttribute)(BSTR name) = 0;
  STDMETHOD(getAttributeNode)(BSTR name, IXMLDOMAttribute** attributeNode) = 0;
  STDMETHOD(setAttributeNode)(IXMLDOMAttribute* DOMAttribute, IXMLDOMAttribute** attributeNode) = 0;
  STDMETHOD(removeAttributeNode)(IXMLDOMAttribute* DOMAttribute, IXMLDOMAttribute** attributeNode) = 0;
  STDMETHOD(getElementsByTagName)(BSTR tagName, IXMLDOMNodeList** resultList) = 0;
  // Merges adjacent text nodes below the element.
  STDMETHOD(normalize)() = 0;
};
PLATFORM_DEFINE_UUIDOF(IXMLDOMElement, IID_IXMLDOMElement)

struct IXMLDOMAttribute : public IXMLDOMNode {
  STDMETHOD(get_name)(BSTR* attributeName) = 0;
  STDMETHOD(get_value)(VARIANT* attributeValue) = 0;
  STDMETHOD(put_value)(VARIANT attributeValue) = 0;
};
PLATFORM_DEFINE_UUIDOF(IXMLDOMAttribute, IID_IXMLDOMAttribute)

// Offsets and counts are in UTF-16 code units.
struct IXMLDOMCharacterData : public IXMLDOMNode {
  STDMETHOD(get_data)(BSTR* data) = 0;
  STDMETHOD(put_data)(BSTR data) = 0;
  STDMETHOD(get_length)(LONG* dataLength) = 0;
  STDMETHOD(substringData)(LONG offset, LONG count, BSTR* data) = 0;
  STDMETHOD(appendData)(BSTR data) = 0;
  STDMETHOD(insertData)(LONG offset, BSTR data) = 0;
  STDMETHOD(deleteData)(LONG offset, LONG count) = 0;
  STDMETHOD(replaceData)(LONG offset, LONG count, BSTR data) = 0;
};
PLATFORM_DEFINE_UUIDOF(IXMLDOMCharacterData, IID_IXMLDOMCharacterData)

struct IXMLDOMText : public IXMLDOMCharacterData {
  STDMETHOD(splitText)(LONG offset, IXMLDOMText** rightHandTextNode) = 0;
};
PLATFORM_DEFINE_UUIDOF(IXMLDOMText, IID_IXMLDOMText)

struct IXMLDOMComment : public IXMLDOMCharacterData {};
PLATFORM_DEFINE_UUIDOF(IXMLDOMComment, IID_IXMLDOMComment)

struct IXMLDOMCDATASection : public IXMLDOMText {};
PLATFORM_DEFINE_UUIDOF(IXMLDOMCDATASection, IID_IXMLDOMCDATASection)

struct IXMLDOMProcessingInstruction : public IXMLDOMNode {
  STDMETHOD(get_target)(BSTR* name) = 0;
  STDMETHOD(get_data)(BSTR* value) = 0;
  STDMETHOD(put_data)(BSTR value) = 0;
};
PLATFORM_DEFINE_UUIDOF(IXMLDOMProcessingInstruction, IID_IXMLDOMProcessingInstruction)

// The outcome of the last load. Every getter returns S_FALSE (and 0 or an
// empty string) when the load succeeded.
struct IXMLDOMParseError : public IDispatch {
  // One of the documented parser codes (0xC00CE5xx; see docs/xml-dom.md).
  STDMETHOD(get_errorCode)(LONG* errorCode) = 0;
  STDMETHOD(get_url)(BSTR* urlString) = 0;
  STDMETHOD(get_reason)(BSTR* reasonString) = 0;
  // The whole line holding the error.
  STDMETHOD(get_srcText)(BSTR* sourceString) = 0;
  // 1-based.
  STDMETHOD(get_line)(LONG* lineNumber) = 0;
  // 1-based, in UTF-16 code units.
  STDMETHOD(get_linepos)(LONG* linePosition) = 0;
  // 0-based index in UTF-16 code units into the text as given (a byte-order
  // mark counts as one).
  STDMETHOD(get_filepos)(LONG* filePosition) = 0;
};
PLATFORM_DEFINE_UUIDOF(IXMLDOMParseError, IID_IXMLDOMParseError)

namespace platform {
// Creates an empty free-threaded DOM document and returns its interface riid
// (IUnknown, IDispatch, IXMLDOMNode, IXMLDOMDocument or IXMLDOMDocument2).
// E_POINTER for a null ppv, E_NOINTERFACE, E_OUTOFMEMORY. Any thread. This is
// what creating CLSID_FreeThreadedDOMDocument60 or CLSID_DOMDocument60 does.
PLATFORM_EXPORT HRESULT CreateXmlDocument(REFIID riid, void** ppv);
// True for CLSID_FreeThreadedDOMDocument60 and CLSID_DOMDocument60.
PLATFORM_EXPORT bool IsXmlDocumentClass(REFCLSID clsid);
// The class object of those two classes, as riid (IUnknown or IClassFactory):
// its CreateInstance calls CreateXmlDocument (no aggregation:
// CLASS_E_NOAGGREGATION). CLASS_E_CLASSNOTAVAILABLE for any other CLSID.
// This is what the COM run time's CoGetClassObject hands out for them.
PLATFORM_EXPORT HRESULT GetXmlDocumentClassObject(REFCLSID clsid, REFIID riid, void** ppv);
}  // namespace platform

#endif  // _WIN32
