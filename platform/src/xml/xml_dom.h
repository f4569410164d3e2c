// The COM objects of the XML DOM: one object per node that a client holds
// (created on demand, registered with the document core so that the same
// node gives the same object and moves keep it current), node lists,
// attribute maps and parse error records.
//
// Every method takes the lock of the document the node belongs to (CoreLock)
// for its whole run. Interface pointers that a method releases are declared
// before its CoreLock, so that no object of another document is released
// (and its lock taken) while this document's lock is held.
#pragma once

#include <array>
#include <atomic>
#include <mutex>
#include <vector>

#include "platform/atl/comptr.h"
#include "platform/atl/exception.h"
#include "platform/msxml.h"
#include "platform/oleauto.h"
#include "platform/xml_select.h"
#include "xml/xml_core.h"

namespace platform::xml {

// Answered only by this module's node objects: QueryInterface gives the
// NodeBase behind an interface pointer (with a reference on the object).
inline constexpr IID IID_IXmlNodeObject = {
    0x449D3993, 0x432B, 0x4EE9, {0xBC, 0x7C, 0xEF, 0x1E, 0xB2, 0xDF, 0x2C, 0xBA}};

// BSTR helpers. A null BSTR is the empty string.
std::u16string_view View(BSTR b);
inline std::string Utf8(BSTR b) { return Narrow(View(b)); }
// A new BSTR from UTF-8 into *out; throws std::bad_alloc.
void PutBstr(std::string_view utf8, BSTR* out);
void PutBstr16(std::u16string_view text, BSTR* out);
// The text of a VARIANT (VariantChangeType to VT_BSTR); throws ComException.
std::string VariantText(const VARIANT& v);
// Throws ComException(hr) with a text for the caller's error info.
[[noreturn]] void Throw(HRESULT hr, std::string_view why);

class NodeBase;

// The node object of r (an existing one when the node has one), as riid.
// Called under the core's lock. Throws on failure.
void Wrap(Core& core, const Ref& r, REFIID riid, void** out);
// The node object of r as IXMLDOMNode, or S_FALSE and null for an empty r.
HRESULT WrapOrNull(Core& core, const Ref& r, IXMLDOMNode** out);
// The NodeBase behind p (one of ours) and a reference that keeps it; null
// for foreign or null pointers.
NodeBase* ImplOf(IUnknown* p, ATL::ComPtr<IXMLDOMNode>& keep);

// IXMLDOMNode for every kind of node; NodeImpl<> forwards to it.
class NodeBase : public NodeHandle {
 public:
  virtual IXMLDOMNode* Node() = 0;

  HRESULT GetNodeName(BSTR* name);
  HRESULT GetNodeValue(VARIANT* value);
  HRESULT PutNodeValue(VARIANT value);
  HRESULT GetNodeType(DOMNodeType* type);
  HRESULT GetRelative(IXMLDOMNode** out, Ref (Core::*step)(const Ref&) const);
  HRESULT GetChildNodes(IXMLDOMNodeList** list);
  HRESULT GetAttributes(IXMLDOMNamedNodeMap** map);
  HRESULT InsertBefore(IXMLDOMNode* newChild, VARIANT refChild, IXMLDOMNode** out);
  HRESULT ReplaceChild(IXMLDOMNode* newChild, IXMLDOMNode* oldChild, IXMLDOMNode** out);
  HRESULT RemoveChild(IXMLDOMNode* child, IXMLDOMNode** out);
  HRESULT AppendChild(IXMLDOMNode* newChild, IXMLDOMNode** out);
  HRESULT HasChildNodes(VARIANT_BOOL* has);
  HRESULT GetOwnerDocument(IXMLDOMDocument** doc);
  HRESULT CloneNode(VARIANT_BOOL deep, IXMLDOMNode** clone);
  HRESULT GetNodeTypeString(BSTR* text);
  HRESULT GetText(BSTR* text);
  HRESULT PutText(BSTR text);
  HRESULT GetNodeTypedValue(VARIANT* value);
  // The typed value of the first node query selects from this one (S_OK),
  // or S_FALSE and VT_EMPTY when it selects none; no node object is made.
  // plain (may be null): the query prepared as one plain child name, when
  // it is one.
  HRESULT SelectTypedValue(std::u16string_view query, const ChildValueNames* plain, VARIANT* value);
  // platform::SelectChildValues on this node (values initialised by the caller).
  HRESULT SelectChildValues(const ChildValueQuery* queries, size_t count, VARIANT* values);
  HRESULT SelectChildValues(const ChildValueNames& names, VARIANT* values);
  // platform::SelectEverywhere on this node (lists nulled by the caller).
  HRESULT SelectEverywhere(const ChildValueNames& names, IXMLDOMNodeList** lists);
  // platform::SelectEverywhereValues on this node (rows and lists emptied by the caller).
  HRESULT SelectEverywhereValues(const ChildValueNames& elements, const ChildValueNames& children,
                                 ElementNodeWanted wanted, void* context, ElementValueRows* rows,
                                 IXMLDOMNodeList** lists);
  HRESULT PutNodeTypedValue(VARIANT value);
  HRESULT GetDataType(VARIANT* type);
  HRESULT PutDataType(BSTR type);
  HRESULT GetXml(BSTR* xml);
  HRESULT SelectNodes(BSTR query, IXMLDOMNodeList** list);
  HRESULT SelectSingleNode(BSTR query, IXMLDOMNode** node);
  HRESULT GetNamespaceUri(BSTR* uri);
  HRESULT GetPrefix(BSTR* prefix);
  HRESULT GetBaseName(BSTR* name);

  // IXMLDOMCharacterData (offsets in UTF-16 code units).
  HRESULT GetData(BSTR* data);
  HRESULT PutData(BSTR data);
  HRESULT GetLength(LONG* length);
  HRESULT SubstringData(LONG offset, LONG count, BSTR* data);
  HRESULT EditData(LONG offset, LONG count, BSTR data);  // replace count units at offset by data
  HRESULT SplitText(LONG offset, IXMLDOMText** right);

  // How each child of ReadChildValues is read (as ChildValueQuery).
  struct ChildReads {
    const std::string_view* names;  // plain names
    const bool* text;
    const bool* anyDepth;
    const bool* integer;
    size_t count;
    const Core::ChildNameIndex* index = nullptr;  // the names' index, where made once
  };
  // Reads the children into values[i], each as its text or typed value;
  // the work of SelectChildValues.
  HRESULT ReadChildValues(const ChildReads& reads, VARIANT* values);
  // The reads of ReadChildValues on element under a lock held by the
  // caller (values initialised by it); throws only for lack of memory.
  static void ReadValuesOf(const Core& core, const Ref& element, const ChildReads& reads, VARIANT* values);
  // A ChildValueNames as the ChildReads it stands for (valid while this lives).
  struct PreparedReads {
    explicit PreparedReads(const ChildValueNames& prepared);
    PreparedReads(const PreparedReads&) = delete;
    PreparedReads& operator=(const PreparedReads&) = delete;
    std::array<std::string_view, ChildValueNames::kMaxCount> names;
    std::array<bool, ChildValueNames::kMaxCount> text{};
    std::array<bool, ChildValueNames::kMaxCount> deep{};
    std::array<bool, ChildValueNames::kMaxCount> integer{};
    Core::ChildNameIndex index;
    ChildReads reads{};
  };

  // Inserts under this node; the shared work of insertBefore/appendChild/replaceChild.
  HRESULT Insert(IXMLDOMNode* newChild, IXMLDOMNode* before, IXMLDOMNode** out);

 protected:
  NodeBase(std::shared_ptr<Core> core, Ref r) : NodeHandle(std::move(core), r) {}
  virtual ~NodeBase() = default;
  // Takes the object out of its core's registry; called once the last
  // reference is gone, before the object is destroyed.
  void Unlink() noexcept;
};

// Interface Iface (an IDispatch) of a DOM object, with error info and without
// type information: callers use the vtable.
template <class Iface>
class DispatchObject : public Iface, public ISupportErrorInfo {
 public:
  // IDispatch
  STDMETHODIMP GetTypeInfoCount(UINT* pctinfo) override {
    if (pctinfo == nullptr) return E_POINTER;
    *pctinfo = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) override {
    if (ppTInfo) *ppTInfo = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
  // ISupportErrorInfo
  STDMETHODIMP InterfaceSupportsErrorInfo(REFIID) override { return S_OK; }
};

// The COM plumbing of a node object for interface Iface (IXMLDOMNode or one
// derived from it): reference count, QueryInterface, and IXMLDOMNode
// forwarded to NodeBase.
template <class Iface>
class NodeImpl : public DispatchObject<Iface>, public NodeBase {
 public:
  NodeImpl(std::shared_ptr<Core> core, Ref r) : NodeBase(std::move(core), r) {}

  IXMLDOMNode* Node() override { return static_cast<Iface*>(this); }

  // IUnknown
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IXMLDOMNode) {
      *ppv = static_cast<IXMLDOMNode*>(static_cast<Iface*>(this));
    } else if (riid == IID_ISupportErrorInfo) {
      *ppv = static_cast<ISupportErrorInfo*>(this);
    } else if (riid == IID_IXmlNodeObject) {
      *ppv = static_cast<NodeBase*>(this);
    } else {
      *ppv = QueryMore(riid);
    }
    if (*ppv == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
      // Leave the registry while the object is still whole: another thread
      // may find it there and call TryAddRef until then.
      Unlink();
      delete this;
    }
    return left;
  }
  bool TryAddRef() override {
    ULONG n = refs_.load(std::memory_order_relaxed);
    while (n != 0)
      if (refs_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
    return false;
  }

  // IXMLDOMNode
  STDMETHODIMP get_nodeName(BSTR* name) override { return GetNodeName(name); }
  STDMETHODIMP get_nodeValue(VARIANT* value) override { return GetNodeValue(value); }
  STDMETHODIMP put_nodeValue(VARIANT value) override { return PutNodeValue(value); }
  STDMETHODIMP get_nodeType(DOMNodeType* type) override { return GetNodeType(type); }
  STDMETHODIMP get_parentNode(IXMLDOMNode** p) override { return GetRelative(p, &Core::Parent); }
  STDMETHODIMP get_childNodes(IXMLDOMNodeList** list) override { return GetChildNodes(list); }
  STDMETHODIMP get_firstChild(IXMLDOMNode** p) override { return GetRelative(p, &Core::FirstChild); }
  STDMETHODIMP get_lastChild(IXMLDOMNode** p) override { return GetRelative(p, &Core::LastChild); }
  STDMETHODIMP get_previousSibling(IXMLDOMNode** p) override { return GetRelative(p, &Core::PreviousSibling); }
  STDMETHODIMP get_nextSibling(IXMLDOMNode** p) override { return GetRelative(p, &Core::NextSibling); }
  STDMETHODIMP get_attributes(IXMLDOMNamedNodeMap** map) override { return GetAttributes(map); }
  STDMETHODIMP insertBefore(IXMLDOMNode* newChild, VARIANT refChild, IXMLDOMNode** out) override {
    return InsertBefore(newChild, refChild, out);
  }
  STDMETHODIMP replaceChild(IXMLDOMNode* newChild, IXMLDOMNode* oldChild, IXMLDOMNode** out) override {
    return ReplaceChild(newChild, oldChild, out);
  }
  STDMETHODIMP removeChild(IXMLDOMNode* child, IXMLDOMNode** out) override { return RemoveChild(child, out); }
  STDMETHODIMP appendChild(IXMLDOMNode* newChild, IXMLDOMNode** out) override { return AppendChild(newChild, out); }
  STDMETHODIMP hasChildNodes(VARIANT_BOOL* has) override { return HasChildNodes(has); }
  STDMETHODIMP get_ownerDocument(IXMLDOMDocument** doc) override { return GetOwnerDocument(doc); }
  STDMETHODIMP cloneNode(VARIANT_BOOL deep, IXMLDOMNode** clone) override { return CloneNode(deep, clone); }
  STDMETHODIMP get_nodeTypeString(BSTR* text) override { return GetNodeTypeString(text); }
  STDMETHODIMP get_text(BSTR* text) override { return GetText(text); }
  STDMETHODIMP put_text(BSTR text) override { return PutText(text); }
  STDMETHODIMP get_specified(VARIANT_BOOL* specified) override {
    if (specified == nullptr) return E_POINTER;
    *specified = VARIANT_TRUE;
    return S_OK;
  }
  STDMETHODIMP get_definition(IXMLDOMNode** node) override {
    if (node == nullptr) return E_POINTER;
    *node = nullptr;
    return S_FALSE;
  }
  STDMETHODIMP get_nodeTypedValue(VARIANT* value) override { return GetNodeTypedValue(value); }
  STDMETHODIMP put_nodeTypedValue(VARIANT value) override { return PutNodeTypedValue(value); }
  STDMETHODIMP get_dataType(VARIANT* type) override { return GetDataType(type); }
  STDMETHODIMP put_dataType(BSTR type) override { return PutDataType(type); }
  STDMETHODIMP get_xml(BSTR* xml) override { return GetXml(xml); }
  STDMETHODIMP transformNode(IXMLDOMNode*, BSTR* xml) override {
    if (xml) *xml = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP selectNodes(BSTR query, IXMLDOMNodeList** list) override { return SelectNodes(query, list); }
  STDMETHODIMP selectSingleNode(BSTR query, IXMLDOMNode** node) override { return SelectSingleNode(query, node); }
  STDMETHODIMP get_parsed(VARIANT_BOOL* parsed) override {
    if (parsed == nullptr) return E_POINTER;
    *parsed = VARIANT_TRUE;
    return S_OK;
  }
  STDMETHODIMP get_namespaceURI(BSTR* uri) override { return GetNamespaceUri(uri); }
  STDMETHODIMP get_prefix(BSTR* prefix) override { return GetPrefix(prefix); }
  STDMETHODIMP get_baseName(BSTR* name) override { return GetBaseName(name); }
  STDMETHODIMP transformNodeToObject(IXMLDOMNode*, VARIANT) override { return E_NOTIMPL; }

 protected:
  // The interfaces beyond IXMLDOMNode that this kind of node answers.
  virtual void* QueryMore(REFIID riid) = 0;
  ~NodeImpl() override = default;

 private:
  std::atomic<ULONG> refs_{1};
};

// IXMLDOMCharacterData on top of NodeImpl.
template <class Iface>
class CharacterDataImpl : public NodeImpl<Iface> {
 public:
  using NodeImpl<Iface>::NodeImpl;
  STDMETHODIMP get_data(BSTR* data) override { return this->GetData(data); }
  STDMETHODIMP put_data(BSTR data) override { return this->PutData(data); }
  STDMETHODIMP get_length(LONG* length) override { return this->GetLength(length); }
  STDMETHODIMP substringData(LONG offset, LONG count, BSTR* data) override {
    return this->SubstringData(offset, count, data);
  }
  STDMETHODIMP appendData(BSTR data) override { return this->EditData(-1, 0, data); }
  STDMETHODIMP insertData(LONG offset, BSTR data) override { return this->EditData(offset, 0, data); }
  STDMETHODIMP deleteData(LONG offset, LONG count) override { return this->EditData(offset, count, nullptr); }
  STDMETHODIMP replaceData(LONG offset, LONG count, BSTR data) override { return this->EditData(offset, count, data); }
};

class TextObject final : public CharacterDataImpl<IXMLDOMText> {
 public:
  using CharacterDataImpl::CharacterDataImpl;
  STDMETHODIMP splitText(LONG offset, IXMLDOMText** right) override { return SplitText(offset, right); }

 protected:
  void* QueryMore(REFIID riid) override;
};

class CDataObject final : public CharacterDataImpl<IXMLDOMCDATASection> {
 public:
  using CharacterDataImpl::CharacterDataImpl;
  STDMETHODIMP splitText(LONG offset, IXMLDOMText** right) override { return SplitText(offset, right); }

 protected:
  void* QueryMore(REFIID riid) override;
};

class CommentObject final : public CharacterDataImpl<IXMLDOMComment> {
 public:
  using CharacterDataImpl::CharacterDataImpl;

 protected:
  void* QueryMore(REFIID riid) override;
};

class ProcessingInstructionObject final : public NodeImpl<IXMLDOMProcessingInstruction> {
 public:
  using NodeImpl::NodeImpl;
  STDMETHODIMP get_target(BSTR* name) override { return GetNodeName(name); }
  STDMETHODIMP get_data(BSTR* value) override { return GetData(value); }
  STDMETHODIMP put_data(BSTR value) override { return PutData(value); }

 protected:
  void* QueryMore(REFIID riid) override;
};

class AttributeObject final : public NodeImpl<IXMLDOMAttribute> {
 public:
  using NodeImpl::NodeImpl;
  STDMETHODIMP get_name(BSTR* name) override { return GetNodeName(name); }
  STDMETHODIMP get_value(VARIANT* value) override { return GetNodeValue(value); }
  STDMETHODIMP put_value(VARIANT value) override { return PutNodeValue(value); }

 protected:
  void* QueryMore(REFIID riid) override;
};

class ElementObject final : public NodeImpl<IXMLDOMElement> {
 public:
  using NodeImpl::NodeImpl;
  STDMETHODIMP get_tagName(BSTR* tagName) override { return GetNodeName(tagName); }
  STDMETHODIMP getAttribute(BSTR name, VARIANT* value) override;
  STDMETHODIMP setAttribute(BSTR name, VARIANT value) override;
  STDMETHODIMP removeAttribute(BSTR name) override;
  STDMETHODIMP getAttributeNode(BSTR name, IXMLDOMAttribute** attributeNode) override;
  STDMETHODIMP setAttributeNode(IXMLDOMAttribute* attribute, IXMLDOMAttribute** old) override;
  STDMETHODIMP removeAttributeNode(IXMLDOMAttribute* attribute, IXMLDOMAttribute** removed) override;
  STDMETHODIMP getElementsByTagName(BSTR tagName, IXMLDOMNodeList** list) override;
  STDMETHODIMP normalize() override;

 protected:
  void* QueryMore(REFIID riid) override;
};

class DocumentObject final : public NodeImpl<IXMLDOMDocument2> {
 public:
  using NodeImpl::NodeImpl;
  // A new empty document with its core; throws std::bad_alloc.
  static ATL::ComPtr<DocumentObject> Create(std::shared_ptr<Core> core = nullptr);

  STDMETHODIMP get_doctype(IXMLDOMDocumentType** documentType) override;
  STDMETHODIMP get_implementation(IXMLDOMImplementation** impl) override;
  STDMETHODIMP get_documentElement(IXMLDOMElement** element) override;
  STDMETHODIMP putref_documentElement(IXMLDOMElement* element) override;
  STDMETHODIMP createElement(BSTR tagName, IXMLDOMElement** element) override;
  STDMETHODIMP createDocumentFragment(IXMLDOMDocumentFragment** fragment) override;
  STDMETHODIMP createTextNode(BSTR data, IXMLDOMText** text) override;
  STDMETHODIMP createComment(BSTR data, IXMLDOMComment** comment) override;
  STDMETHODIMP createCDATASection(BSTR data, IXMLDOMCDATASection** cdata) override;
  STDMETHODIMP createProcessingInstruction(BSTR target, BSTR data, IXMLDOMProcessingInstruction** pi) override;
  STDMETHODIMP createAttribute(BSTR name, IXMLDOMAttribute** attribute) override;
  STDMETHODIMP createEntityReference(BSTR name, IXMLDOMEntityReference** entityRef) override;
  STDMETHODIMP getElementsByTagName(BSTR tagName, IXMLDOMNodeList** list) override;
  STDMETHODIMP createNode(VARIANT type, BSTR name, BSTR namespaceURI, IXMLDOMNode** node) override;
  STDMETHODIMP nodeFromID(BSTR idString, IXMLDOMNode** node) override;
  STDMETHODIMP load(VARIANT source, VARIANT_BOOL* ok) override;
  STDMETHODIMP get_readyState(LONG* state) override;
  STDMETHODIMP get_parseError(IXMLDOMParseError** error) override;
  STDMETHODIMP get_url(BSTR* url) override;
  STDMETHODIMP get_async(VARIANT_BOOL* isAsync) override;
  STDMETHODIMP put_async(VARIANT_BOOL isAsync) override;
  STDMETHODIMP abort() override;
  STDMETHODIMP loadXML(BSTR xml, VARIANT_BOOL* ok) override;
  STDMETHODIMP save(VARIANT destination) override;
  STDMETHODIMP get_validateOnParse(VARIANT_BOOL* value) override;
  STDMETHODIMP put_validateOnParse(VARIANT_BOOL value) override;
  STDMETHODIMP get_resolveExternals(VARIANT_BOOL* value) override;
  STDMETHODIMP put_resolveExternals(VARIANT_BOOL value) override;
  STDMETHODIMP get_preserveWhiteSpace(VARIANT_BOOL* value) override;
  STDMETHODIMP put_preserveWhiteSpace(VARIANT_BOOL value) override;
  STDMETHODIMP put_onreadystatechange(VARIANT sink) override;
  STDMETHODIMP put_ondataavailable(VARIANT sink) override;
  STDMETHODIMP put_ontransformnode(VARIANT sink) override;
  STDMETHODIMP get_namespaces(IXMLDOMSchemaCollection** collection) override;
  STDMETHODIMP get_schemas(VARIANT* collection) override;
  STDMETHODIMP putref_schemas(VARIANT collection) override;
  STDMETHODIMP validate(IXMLDOMParseError** error) override;
  STDMETHODIMP setProperty(BSTR name, VARIANT value) override;
  STDMETHODIMP getProperty(BSTR name, VARIANT* value) override;

 protected:
  void* QueryMore(REFIID riid) override;

 private:
  // Creates a detached node and returns its interface riid.
  HRESULT CreateAs(DomType type, BSTR name, BSTR value, REFIID riid, void** out);
  template <class Out>
  HRESULT Create(DomType type, BSTR name, BSTR value, Out** out) {
    if (out == nullptr) return E_POINTER;
    return CreateAs(type, name, value, PLATFORM_UUIDOF(Out), reinterpret_cast<void**>(out));
  }
  HRESULT Loaded(bool ok, VARIANT_BOOL* result);
};

// A list over a snapshot of nodes (selectNodes, getElementsByTagName).
// Throws std::bad_alloc.
ATL::ComPtr<IXMLDOMNodeList> MakeSnapshotList(Core& core, const std::vector<Ref>& nodes);
// The live list of a node's children.
ATL::ComPtr<IXMLDOMNodeList> MakeChildList(NodeBase* parent);
// The live attribute map of an element.
ATL::ComPtr<IXMLDOMNamedNodeMap> MakeAttributeMap(NodeBase* element);
// A record of a parse error (copied).
ATL::ComPtr<IXMLDOMParseError> MakeParseError(const ParseError& error, std::u16string url);

}  // namespace platform::xml
