// IXMLDOMDocument2.
#include <cerrno>
#include <cstdio>
#include <new>

#include "platform/utf.h"
#include "xml/xml_dom.h"

namespace platform::xml {

using ATL::ComGuard;
using ATL::ComPtr;

namespace {

// Files larger than this are refused rather than read into memory.
constexpr size_t kMaxFileSize = size_t{1} << 30;

// Decides which VARIANT type setProperty converts to and which alternative of the stored
// std::variant holds the result: bool, int32_t or UTF-16 string.
enum class PropertyKind { kBool, kInt, kString };

// One row of the property table. defaultBool is read only for kBool rows. An integer property that
// was never set reads as 0, and getProperty supplies the string defaults itself.
struct PropertyInfo {
  const char16_t* name;
  PropertyKind kind;
  bool defaultBool;
};

// The platform's documented second-level properties of the version 6 document.
const PropertyInfo kProperties[] = {
    {u"AllowDocumentFunction", PropertyKind::kBool, false},
    {u"AllowXsltScript", PropertyKind::kBool, false},
    {u"ForcedResync", PropertyKind::kBool, true},
    {u"MaxElementDepth", PropertyKind::kInt, false},
    {u"MaxXMLSize", PropertyKind::kInt, false},
    {u"MultipleErrorMessages", PropertyKind::kBool, false},
    {u"NewParser", PropertyKind::kBool, false},
    {u"NormalizeAttributeValues", PropertyKind::kBool, false},
    {u"ProhibitDTD", PropertyKind::kBool, true},
    {u"ResolveExternals", PropertyKind::kBool, false},
    {u"SelectionLanguage", PropertyKind::kString, false},
    {u"SelectionNamespaces", PropertyKind::kString, false},
    {u"ServerHTTPRequest", PropertyKind::kBool, false},
    {u"UseInlineSchema", PropertyKind::kBool, false},
    {u"ValidateOnParse", PropertyKind::kBool, true},
};

// Matches without regard to case and returns the table row, or null for an unknown name. Callers
// go on with the row's own spelling as the key, so "selectionlanguage" and "SelectionLanguage"
// reach the same stored value.
const PropertyInfo* FindProperty(std::u16string_view name) {
  for (const PropertyInfo& p : kProperties)
    if (platform::EqualsIgnoreCase(name, p.name)) return &p;
  return nullptr;
}

// Converts v to type vt (through VariantChangeType) or throws E_FAIL.
VARIANT Converted(const VARIANT& v, VARTYPE vt) {
  // The caller owns the result. A conversion to VT_BSTR allocates a string that must be released
  // with VariantClear; the boolean and integer results own nothing.
  VARIANT out;
  VariantInit(&out);
  // VARIANT_ALPHABOOL makes a boolean turn into the word True or False when the target is a
  // string, rather than into a number.
  if (FAILED(VariantChangeType(&out, &v, VARIANT_ALPHABOOL, vt)))
    Throw(E_FAIL, "The value does not suit this property.");
  return out;
}

// The path of a load or save target: a file path, or a file:// URL.
std::string PathOf(BSTR source) {
  std::u16string_view path = View(source);
  if (path.substr(0, 7) == u"file://") path.remove_prefix(7);
  return Narrow(path);
}

// Reads a whole file; false with *error (an HRESULT) when it cannot.
bool ReadFile(const std::string& path, std::string* bytes, HRESULT* error) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *error = HResultFromErrno(errno);
    return false;
  }
  bool ok = true;
  char buffer[1 << 16];
  for (;;) {
    const size_t n = std::fread(buffer, 1, sizeof buffer, f);
    if (n == 0) break;
    // Checked before the append, so the string never grows past kMaxFileSize, even when the file
    // gets longer while it is being read.
    if (bytes->size() + n > kMaxFileSize) {
      *error = E_OUTOFMEMORY;
      ok = false;
      break;
    }
    bytes->append(buffer, n);
  }
  // fread returns 0 both at the end of the file and on an error, so ferror has to tell them apart;
  // without it a read that broke off would pass for a complete file. EIO stands in when errno
  // holds no code.
  if (ok && std::ferror(f)) {
    *error = HResultFromErrno(errno ? errno : EIO);
    ok = false;
  }
  std::fclose(f);
  return ok;
}

bool WriteFile(const std::string& path, std::string_view bytes, HRESULT* error) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    *error = HResultFromErrno(errno);
    return false;
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // Saved before fclose, which may overwrite the errno that a failed fwrite left.
  const int savedErrno = errno;
  // fclose flushes what stdio still buffers, so a full disk may show up only here. The file counts
  // as written only when both the write and the close succeed.
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) {
    *error = HResultFromErrno(savedErrno ? savedErrno : EIO);
    return false;
  }
  return true;
}

}  // namespace

// Wraps an existing core, or a new empty one when core is null. The core's mutex is locked
// directly because CoreLock needs a handle and none exists yet. The lock covers Register, since
// the registry may only change under it. Attach takes over the new object's pointer without adding
// a reference.
ComPtr<DocumentObject> DocumentObject::Create(std::shared_ptr<Core> core) {
  if (!core) core = Core::Create();
  std::lock_guard<std::recursive_mutex> g(core->mutex);
  ComPtr<DocumentObject> doc;
  doc.Attach(new DocumentObject(core, Ref(core->DocumentNode())));
  core->Register(doc.Get());
  return doc;
}

// IXMLDOMDocument2 derives from IXMLDOMDocument, so one interface pointer answers both ids. Null
// means that the id is not one of the document's own.
void* DocumentObject::QueryMore(REFIID riid) {
  if (riid == IID_IXMLDOMDocument || riid == IID_IXMLDOMDocument2) return static_cast<IXMLDOMDocument2*>(this);
  return nullptr;
}

// Reports that there is no document type, whatever the content: null with S_FALSE, which is a
// success code, so callers must test the pointer.
STDMETHODIMP DocumentObject::get_doctype(IXMLDOMDocumentType** documentType) {
  if (documentType == nullptr) return E_POINTER;
  *documentType = nullptr;
  return S_FALSE;
}

STDMETHODIMP DocumentObject::get_implementation(IXMLDOMImplementation** impl) {
  if (impl) *impl = nullptr;
  return E_NOTIMPL;
}

STDMETHODIMP DocumentObject::get_documentElement(IXMLDOMElement** element) {
  if (element == nullptr) return E_POINTER;
  *element = nullptr;
  return ComGuard([&] {
    CoreLock lock(this);
    const Ref root = lock.first().DocumentElement();
    // An empty document, or one whose last load failed, has no element. That is S_FALSE with a
    // null pointer, not an error.
    if (root.Empty()) return S_FALSE;
    Wrap(lock.first(), root, IID_IXMLDOMElement, reinterpret_cast<void**>(element));
    return S_OK;
  });
}

// Makes the element the document's root. With no root yet it is appended; otherwise it goes in
// directly before the old root, which is then removed, so comments and processing instructions
// around the root keep their places. For example, a comment followed by a becomes comment, b, a
// and then comment, b.
STDMETHODIMP DocumentObject::putref_documentElement(IXMLDOMElement* element) {
  if (element == nullptr) return E_INVALIDARG;
  return ComGuard([&] {
    ComPtr<IXMLDOMNode> keep;
    NodeBase* fresh = ImplOf(element, keep);
    if (fresh == nullptr) Throw(E_INVALIDARG, "The element does not come from this DOM implementation.");
    // The new element may belong to another document, so both cores are locked together, in
    // address order. first() is this document's core, the one that receives the element.
    CoreLock lock(this, fresh);
    Core& core = lock.first();
    // ref may be read only under the lock, so the type is checked here and not before.
    if (Core::TypeOf(fresh->ref) != kNodeElement) Throw(E_INVALIDARG, "The node is not an element.");
    const Ref root = core.DocumentElement();
    std::string why;
    if (root.Empty()) {
      // The empty Ref for the position means at the end, after any top-level comments or
      // processing instructions.
      const HRESULT hr = core.Insert(ref, fresh, Ref(), &why);
      if (FAILED(hr)) Throw(hr, why);
      return;
    }
    // Setting the present root again changes nothing. Without this return the code below would
    // insert the root before itself and then remove it.
    if (fresh->GetCore().get() == &core && fresh->ref.node == root.node) return;
    ComPtr<IXMLDOMNode> old;
    // Gives the old root a registered handle before the tree changes. The Find below relies on it,
    // and it keeps the removed subtree alive as a detached node until this function lets go; a
    // client that holds the old root keeps it for longer.
    Wrap(core, root, IID_IXMLDOMNode, reinterpret_cast<void**>(&old));
    // root is passed twice: first as the position to insert before, then as the child about to be
    // replaced, so that it does not count as the document's element. Without the second, the
    // document would seem to get two elements.
    HRESULT hr = core.Insert(ref, fresh, root, &why, root);
    if (SUCCEEDED(hr)) hr = core.RemoveChild(ref, static_cast<NodeBase*>(core.Find(root)), &why);
    if (FAILED(hr)) Throw(hr, why);
  });
}

// The shared path for elements, text, CDATA, comments and processing instructions. out must not be
// null, since it is cleared before the guard. The node is created and wrapped under one lock and
// starts detached, so it is not part of the document until it is inserted.
HRESULT DocumentObject::CreateAs(DomType type, BSTR name, BSTR value, REFIID riid, void** out) {
  *out = nullptr;
  return ComGuard([&] {
    // Only elements and processing instructions carry a name. The other types come here with a
    // null name, which must not be put to this test.
    if ((type == kNodeElement || type == kNodePI) && !IsXmlName(View(name)))
      Throw(E_FAIL, "The name is not a valid XML name.");
    CoreLock lock(this);
    Core& core = lock.first();
    const Ref created = core.CreateNode(type, Utf8(name), Utf8(value));
    if (created.Empty()) Throw(E_FAIL, "Invalid xml declaration.");
    Wrap(core, created, riid, out);
  });
}

STDMETHODIMP DocumentObject::createElement(BSTR tagName, IXMLDOMElement** element) {
  return Create(kNodeElement, tagName, nullptr, element);
}

STDMETHODIMP DocumentObject::createDocumentFragment(IXMLDOMDocumentFragment** fragment) {
  if (fragment) *fragment = nullptr;
  return E_NOTIMPL;
}

STDMETHODIMP DocumentObject::createTextNode(BSTR data, IXMLDOMText** text) {
  return Create(kNodeText, nullptr, data, text);
}

STDMETHODIMP DocumentObject::createComment(BSTR data, IXMLDOMComment** comment) {
  return Create(kNodeComment, nullptr, data, comment);
}

STDMETHODIMP DocumentObject::createCDATASection(BSTR data, IXMLDOMCDATASection** cdata) {
  return Create(kNodeCData, nullptr, data, cdata);
}

STDMETHODIMP DocumentObject::createProcessingInstruction(BSTR target, BSTR data, IXMLDOMProcessingInstruction** pi) {
  return Create(kNodePI, target, data, pi);
}

STDMETHODIMP DocumentObject::createAttribute(BSTR name, IXMLDOMAttribute** attribute) {
  if (attribute == nullptr) return E_POINTER;
  *attribute = nullptr;
  return ComGuard([&] {
    // Attributes do not go through CreateAs, so their name is checked here. The new attribute has
    // an empty value and belongs to no element until it is attached.
    if (!IsXmlName(View(name))) Throw(E_FAIL, "The name is not a valid XML name.");
    CoreLock lock(this);
    Core& core = lock.first();
    Wrap(core, core.CreateAttribute(Utf8(name), ""), IID_IXMLDOMAttribute, reinterpret_cast<void**>(attribute));
  });
}

STDMETHODIMP DocumentObject::createEntityReference(BSTR, IXMLDOMEntityReference** entityRef) {
  if (entityRef) *entityRef = nullptr;
  return E_NOTIMPL;
}

STDMETHODIMP DocumentObject::getElementsByTagName(BSTR tagName, IXMLDOMNodeList** list) {
  if (list == nullptr) return E_POINTER;
  *list = nullptr;
  return ComGuard([&] {
    // The search starts at the document node and looks below it, so the document's element itself
    // can be among the matches. One lock covers both the search and the making of the list, so the
    // Refs cannot go stale in between.
    CoreLock lock(this);
    *list = MakeSnapshotList(lock.first(), lock.first().ElementsByTagName(ref, Utf8(tagName))).Detach();
  });
}

// Creates a node whose type is given as a number or a name, by way of the specific create methods.
// Those return an HRESULT instead of throwing, so ThrowIfFailed passes their failures on to the
// guard here.
STDMETHODIMP DocumentObject::createNode(VARIANT type, BSTR name, BSTR namespaceURI, IXMLDOMNode** node) {
  if (node == nullptr) return E_POINTER;
  *node = nullptr;
  return ComGuard([&] {
    DomType kind = kNodeInvalid;
    // Script callers often pass a reference to another VARIANT. One such level is followed, and
    // anything else is used as it is.
    const VARIANT* t = type.vt == (VT_VARIANT | VT_BYREF) && type.pvarVal ? type.pvarVal : &type;
    if (t->vt == VT_BSTR) {
      static const std::pair<const char16_t*, DomType> kNames[] = {
          {u"element", kNodeElement},    {u"attribute", kNodeAttribute}, {u"text", kNodeText},
          {u"cdatasection", kNodeCData}, {u"comment", kNodeComment},     {u"processinginstruction", kNodePI}};
      // The names are compared exactly, in lower case. An unknown one leaves kNodeInvalid, which
      // ends in the default case below. A string is always taken as a name, so "1" does not mean
      // an element, while the number 1 does.
      for (const auto& [text, k] : kNames)
        if (View(t->bstrVal) == text) kind = k;
    } else {
      VARIANT number = Converted(*t, VT_I4);
      kind = static_cast<DomType>(number.lVal);
    }
    const std::string uri = Utf8(namespaceURI);
    switch (kind) {
      case kNodeElement: {
        ComPtr<IXMLDOMElement> element;
        ATL::ThrowIfFailed(createElement(name, &element));
        // Declares the namespace on the element itself, where NamespaceUri looks it up. With the
        // URI urn:x, the name p:item gets xmlns:p="urn:x" and the name item gets xmlns="urn:x".
        // Without a URI nothing is added.
        if (!uri.empty()) {
          const std::string prefix = Core::Prefix(Utf8(name));
          ComPtr<IXMLDOMNode> keep;
          NodeBase* e = ImplOf(element, keep);
          // createElement has already released its own lock, so the core is locked again before
          // the element's ref is read and its attributes change.
          CoreLock lock(e);
          lock.first().SetAttribute(e->ref.node, prefix.empty() ? "xmlns" : "xmlns:" + prefix, uri);
        }
        // The caller's reference comes from QueryInterface; the local pointer releases its own
        // when the block ends.
        ATL::ThrowIfFailed(element->QueryInterface(IID_IXMLDOMNode, reinterpret_cast<void**>(node)));
        break;
      }
      case kNodeAttribute: {
        ComPtr<IXMLDOMAttribute> attribute;
        ATL::ThrowIfFailed(createAttribute(name, &attribute));
        ATL::ThrowIfFailed(attribute->QueryInterface(IID_IXMLDOMNode, reinterpret_cast<void**>(node)));
        break;
      }
      // These types have no name of their own, so the name argument is ignored, and the node
      // starts without content.
      case kNodeText:
      case kNodeCData:
      case kNodeComment:
        return CreateAs(kind, nullptr, nullptr, IID_IXMLDOMNode, reinterpret_cast<void**>(node));
      case kNodePI: {
        ComPtr<IXMLDOMProcessingInstruction> pi;
        ATL::ThrowIfFailed(createProcessingInstruction(name, nullptr, &pi));
        ATL::ThrowIfFailed(pi->QueryInterface(IID_IXMLDOMNode, reinterpret_cast<void**>(node)));
        break;
      }
      default:
        Throw(E_INVALIDARG, "This node type cannot be created.");
    }
    return S_OK;
  });
}

STDMETHODIMP DocumentObject::nodeFromID(BSTR, IXMLDOMNode** node) {
  if (node == nullptr) return E_POINTER;
  *node = nullptr;
  return S_FALSE;
}

// Turns the outcome of a parse into what load and loadXML return. A failed parse is S_FALSE, a
// success code, with VARIANT_FALSE in the result; the details are left in the core for
// get_parseError. result may be null.
HRESULT DocumentObject::Loaded(bool ok, VARIANT_BOOL* result) {
  if (result) *result = ok ? VARIANT_TRUE : VARIANT_FALSE;
  return ok ? S_OK : S_FALSE;
}

STDMETHODIMP DocumentObject::load(VARIANT source, VARIANT_BOOL* ok) {
  if (ok) *ok = VARIANT_FALSE;
  return ComGuard([&] {
    const VARIANT* s = source.vt == (VT_VARIANT | VT_BYREF) && source.pvarVal ? source.pvarVal : &source;
    std::string bytes;
    std::u16string url;
    HRESULT readError = S_OK;
    bool read = true;
    if (s->vt == VT_BSTR) {
      url.assign(View(s->bstrVal));
      read = ReadFile(PathOf(s->bstrVal), &bytes, &readError);
    } else if (s->vt == (VT_ARRAY | VT_UI1) && s->parray) {
      SAFEARRAY* array = s->parray;
      LONG lower = 0, upper = -1;
      if (SafeArrayGetDim(array) != 1 || FAILED(SafeArrayGetLBound(array, 1, &lower)) ||
          FAILED(SafeArrayGetUBound(array, 1, &upper)))
        Throw(E_INVALIDARG, "The byte array must have one dimension.");
      void* data = nullptr;
      ATL::ThrowIfFailed(SafeArrayAccessData(array, &data));
      // Both bounds are inclusive, so 0 to 9 gives 10 bytes and 0 to -1 gives none. The
      // subtraction is done in 64 bits because the distance between two LONG bounds may not fit in
      // a LONG.
      const int64_t count = static_cast<int64_t>(upper) - lower + 1;
      if (count > 0) bytes.assign(static_cast<const char*>(data), static_cast<size_t>(count));
      SafeArrayUnaccessData(array);
    } else {
      Throw(E_INVALIDARG, "The source must be a file path or an array of bytes.");
    }
    CoreLock lock(this);
    Core& core = lock.first();
    // Set before the outcome is known, so that after a failure the parse error can still name the
    // file. For a byte array url is empty, which clears the path of an earlier load.
    core.url = url;
    // A file that cannot be read also empties the document, and it is reported like a failed
    // parse: S_FALSE, with the reason in the parse error.
    if (!read) {
      core.FailLoad(readError, u"The file cannot be read.");
      return Loaded(false, ok);
    }
    return Loaded(core.LoadBytes(bytes), ok);
  });
}

STDMETHODIMP DocumentObject::get_readyState(LONG* state) {
  if (state == nullptr) return E_POINTER;
  *state = 4;  // complete: loads are synchronous
  return S_OK;
}

STDMETHODIMP DocumentObject::get_parseError(IXMLDOMParseError** error) {
  if (error == nullptr) return E_POINTER;
  *error = nullptr;
  return ComGuard([&] {
    // load and loadXML change the url and the error under one lock, so reading both under one lock
    // here gives a pair from the same load.
    CoreLock lock(this);
    *error = MakeParseError(lock.first().lastError(), lock.first().url).Detach();
  });
}

STDMETHODIMP DocumentObject::get_url(BSTR* url) {
  if (url == nullptr) return E_POINTER;
  *url = nullptr;
  return ComGuard([&] {
    CoreLock lock(this);
    // Empty when nothing was loaded yet, or when the content came from a string or a byte array.
    if (lock.first().url.empty()) return S_FALSE;
    PutBstr16(lock.first().url, url);
    return S_OK;
  });
}

STDMETHODIMP DocumentObject::get_async(VARIANT_BOOL* isAsync) {
  if (isAsync == nullptr) return E_POINTER;
  CoreLock lock(this);
  *isAsync = lock.first().async ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

STDMETHODIMP DocumentObject::put_async(VARIANT_BOOL isAsync) {
  CoreLock lock(this);
  // The flag is only stored and given back; load does its whole work before it returns, whatever
  // the value. Any nonzero value counts as true, not just VARIANT_TRUE.
  lock.first().async = isAsync != VARIANT_FALSE;
  return S_OK;
}

// There is never a load left to stop, because load and loadXML finish before they return.
STDMETHODIMP DocumentObject::abort() { return S_OK; }

STDMETHODIMP DocumentObject::loadXML(BSTR xml, VARIANT_BOOL* ok) {
  if (ok) *ok = VARIANT_FALSE;
  return ComGuard([&] {
    CoreLock lock(this);
    Core& core = lock.first();
    // The content no longer comes from a file. This is cleared before parsing, so a failed loadXML
    // does not leave the former path behind either.
    core.url.clear();
    return Loaded(core.Load(View(xml)), ok);
  });
}

STDMETHODIMP DocumentObject::save(VARIANT destination) {
  return ComGuard([&] {
    const VARIANT* d =
        destination.vt == (VT_VARIANT | VT_BYREF) && destination.pvarVal ? destination.pvarVal : &destination;
    std::string text;
    bool utf16 = false;
    {
      // The lock covers only taking the text and the encoding. It must be gone before the target's
      // loadXML below takes its own lock: two documents saved into each other on two threads could
      // otherwise each hold one lock and wait for the other.
      CoreLock lock(this);
      Core& core = lock.first();
      text = core.Xml(ref);
      pugi::xml_node first = core.DocumentNode().first_child();
      // Only a declaration that is the very first node counts. Without one, or without an encoding
      // attribute, the value is empty and the output stays UTF-8.
      if (first.type() == pugi::node_declaration)
        utf16 = platform::EqualsIgnoreCase(Widen(first.attribute("encoding").value()), u"UTF-16");
    }
    // Both kinds hold a COM pointer in the same place of the VARIANT's union, and IDispatch
    // derives from IUnknown, so punkVal serves for either.
    if (d->vt == VT_UNKNOWN || d->vt == VT_DISPATCH) {
      ComPtr<IXMLDOMDocument> target;
      if (d->punkVal == nullptr ||
          FAILED(d->punkVal->QueryInterface(IID_IXMLDOMDocument, reinterpret_cast<void**>(&target))))
        Throw(E_INVALIDARG, "The destination is not a document.");
      // The content crosses as text through the public interface, so the target need not come from
      // this DOM implementation, and the nodes of the two documents stay separate.
      BSTR xml = nullptr;
      PutBstr(text, &xml);
      VARIANT_BOOL ok = VARIANT_FALSE;
      const HRESULT hr = target->loadXML(xml, &ok);
      SysFreeString(xml);
      // loadXML reports a parse failure with a success code, so the HRESULT alone is not enough;
      // ok decides between S_OK and E_FAIL.
      return FAILED(hr) ? hr : (ok ? S_OK : E_FAIL);
    }
    if (d->vt != VT_BSTR) Throw(E_INVALIDARG, "The destination must be a file path or a document.");
    std::string bytes;
    if (utf16) {
      // The byte-order mark goes first and each unit is written low byte first, whatever the
      // machine's own order. The file therefore starts with FF FE, and the letter A becomes 41 00.
      const std::u16string wide = u"\uFEFF" + Widen(text);
      for (char16_t c : wide) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
      }
    } else {
      bytes = std::move(text);
    }
    HRESULT error = S_OK;
    if (!WriteFile(PathOf(d->bstrVal), bytes, &error)) Throw(error, "The file cannot be written.");
    return S_OK;
  });
}

// Defines the getter and setter of one boolean setting of the core. field names a Core member and
// is read or written under the lock. The setter takes any nonzero value as true.
#define XML_DOCUMENT_FLAG(Get, Put, field)                      \
  STDMETHODIMP DocumentObject::Get(VARIANT_BOOL* value) {       \
    if (value == nullptr) return E_POINTER;                     \
    CoreLock lock(this);                                        \
    *value = lock.first().field ? VARIANT_TRUE : VARIANT_FALSE; \
    return S_OK;                                                \
  }                                                             \
  STDMETHODIMP DocumentObject::Put(VARIANT_BOOL value) {        \
    CoreLock lock(this);                                        \
    lock.first().field = value != VARIANT_FALSE;                \
    return S_OK;                                                \
  }

// preserveWhiteSpace also acts on content that is already loaded, since Core::InPlaceValue
// consults it each time it is asked for a text.
XML_DOCUMENT_FLAG(get_validateOnParse, put_validateOnParse, validateOnParse)
XML_DOCUMENT_FLAG(get_resolveExternals, put_resolveExternals, resolveExternals)
XML_DOCUMENT_FLAG(get_preserveWhiteSpace, put_preserveWhiteSpace, preserveWhiteSpace)
#undef XML_DOCUMENT_FLAG

STDMETHODIMP DocumentObject::put_onreadystatechange(VARIANT) { return E_NOTIMPL; }
STDMETHODIMP DocumentObject::put_ondataavailable(VARIANT) { return E_NOTIMPL; }
STDMETHODIMP DocumentObject::put_ontransformnode(VARIANT) { return E_NOTIMPL; }

STDMETHODIMP DocumentObject::get_namespaces(IXMLDOMSchemaCollection** collection) {
  if (collection) *collection = nullptr;
  return E_NOTIMPL;
}

STDMETHODIMP DocumentObject::get_schemas(VARIANT* collection) {
  // Leaves a valid empty VARIANT, so a caller that clears it after the failure does no harm.
  if (collection) VariantInit(collection);
  return E_NOTIMPL;
}

STDMETHODIMP DocumentObject::putref_schemas(VARIANT) { return E_NOTIMPL; }

STDMETHODIMP DocumentObject::validate(IXMLDOMParseError** error) {
  if (error) *error = nullptr;
  return E_NOTIMPL;
}

// Converts and checks the value, mirrors the properties that the core acts on into its fields, and
// then records it in the core's list. Each check that can refuse a value comes before the first
// change, so a refused call leaves the old setting in place.
STDMETHODIMP DocumentObject::setProperty(BSTR name, VARIANT value) {
  return ComGuard([&] {
    const PropertyInfo* info = FindProperty(View(name));
    if (info == nullptr) Throw(E_INVALIDARG, "Unknown property name.");
    // The spelling from the static table, not the caller's. The comparisons below are exact and
    // depend on it.
    const std::u16string_view key = info->name;
    VARIANT v = Converted(value, info->kind == PropertyKind::kBool  ? VT_BOOL
                                 : info->kind == PropertyKind::kInt ? VT_I4
                                                                    : VT_BSTR);
    std::variant<bool, int32_t, std::u16string> stored;
    if (info->kind == PropertyKind::kBool) {
      stored = v.boolVal != VARIANT_FALSE;
    } else if (info->kind == PropertyKind::kInt) {
      // The integer properties are limits, so a negative one is refused; 0 is accepted.
      if (v.lVal < 0) Throw(E_FAIL, "The value does not suit this property.");
      stored = static_cast<int32_t>(v.lVal);
    } else {
      stored = std::u16string(View(v.bstrVal));
      // The string has been copied into stored, so the converted BSTR is released here. The other
      // two kinds own no memory.
      VariantClear(&v);
    }
    CoreLock lock(this);
    Core& core = lock.first();
    if (key == u"SelectionLanguage") {
      if (std::get<std::u16string>(stored) != u"XPath") Throw(E_FAIL, "Only XPath is supported as selection language.");
    } else if (key == u"SelectionNamespaces") {
      std::vector<std::pair<std::string, std::string>> parsed;
      const std::u16string& text = std::get<std::u16string>(stored);
      // Parsed into a local list first, so malformed text leaves both the former prefixes and
      // their text untouched. The original text is kept beside the pairs because getProperty gives
      // it back as it was written.
      if (!Core::ParseSelectionNamespaces(Narrow(text), &parsed))
        Throw(E_FAIL, "SelectionNamespaces property value is invalid.");
      core.selectionNamespaces = std::move(parsed);
      core.selectionNamespacesText = text;
    } else if (key == u"ResolveExternals") {
      core.resolveExternals = std::get<bool>(stored);
    } else if (key == u"ValidateOnParse") {
      core.validateOnParse = std::get<bool>(stored);
    }
    // An existing entry is overwritten, so each property has at most one. The value is moved out
    // only here, after the last use of text, which refers into stored.
    for (auto& [n, val] : core.properties)
      if (n == key) {
        val = std::move(stored);
        return;
      }
    core.properties.emplace_back(std::u16string(key), std::move(stored));
  });
}

STDMETHODIMP DocumentObject::getProperty(BSTR name, VARIANT* value) {
  if (value == nullptr) return E_POINTER;
  VariantInit(value);
  return ComGuard([&] {
    const PropertyInfo* info = FindProperty(View(name));
    if (info == nullptr) Throw(E_INVALIDARG, "Unknown property name.");
    const std::u16string_view key = info->name;
    CoreLock lock(this);
    Core& core = lock.first();
    // Built up in layers, where a later one wins: the default for the kind, then a value recorded
    // by setProperty, then the core's live field for the two properties that have one.
    std::variant<bool, int32_t, std::u16string> current;
    if (info->kind == PropertyKind::kBool) current = info->defaultBool;
    if (info->kind == PropertyKind::kInt) current = int32_t{0};
    if (key == u"SelectionLanguage") current = std::u16string(u"XPath");
    if (key == u"SelectionNamespaces") current = core.selectionNamespacesText;
    for (const auto& [n, val] : core.properties)
      if (n == key) current = val;
    // The fields come last because put_resolveExternals and put_validateOnParse change them
    // without touching the recorded list. After setProperty sets ResolveExternals to true and
    // put_resolveExternals sets it to false, the list still says true, but false is returned.
    if (key == u"ResolveExternals") current = core.resolveExternals;
    if (key == u"ValidateOnParse") current = core.validateOnParse;
    if (const bool* b = std::get_if<bool>(&current)) {
      value->boolVal = *b ? VARIANT_TRUE : VARIANT_FALSE;
      value->vt = VT_BOOL;
    } else if (const int32_t* i = std::get_if<int32_t>(&current)) {
      value->lVal = *i;
      value->vt = VT_I4;
    } else {
      // The type is set only after the string is in place. If making the string throws, the
      // VARIANT is still VT_EMPTY and the caller has nothing to free.
      PutBstr16(std::get<std::u16string>(current), &value->bstrVal);
      value->vt = VT_BSTR;
    }
  });
}

}  // namespace platform::xml
