// Node lists, attribute maps and parse error records.
#include <new>

#include "xml/xml_dom.h"

namespace platform::xml {

using ATL::ComGuard;
using ATL::ComPtr;

namespace {

// Reference count and QueryInterface for an object with one interface Iface.
template <class Iface>
class SimpleObject : public DispatchObject<Iface> {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    // IUnknown is answered with the same Iface pointer on each call, as COM callers compare
    // objects by their IUnknown pointer. The casts matter: the two bases lie at different places
    // in the object.
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == PLATFORM_UUIDOF(Iface))
      *ppv = static_cast<Iface*>(this);
    else if (riid == IID_ISupportErrorInfo)
      *ppv = static_cast<ISupportErrorInfo*>(this);
    else
      return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  // Relaxed order is enough here, since whoever adds a reference already holds one and the object
  // cannot go away meanwhile.
  STDMETHODIMP_(ULONG) AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  STDMETHODIMP_(ULONG) Release() override {
    // The release half publishes this thread's writes and the acquire half lets the thread that
    // reaches 0 see them, so the deletion below comes after other threads' last use.
    const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

 protected:
  SimpleObject() = default;
  // Virtual because Release deletes through SimpleObject, and the members of the derived list or
  // map must be destroyed as well.
  virtual ~SimpleObject() = default;

 private:
  // Starts at 1, the creator's reference. That is why the Make functions below hand new objects to
  // ComPtr with Attach, which adds no further one.
  std::atomic<ULONG> refs_{1};
};

// A fixed list of node objects. Its cursor has its own lock: the nodes may
// belong to different documents by the time it is used.
class SnapshotList final : public SimpleObject<IXMLDOMNodeList> {
 public:
  explicit SnapshotList(std::vector<ComPtr<IXMLDOMNode>> nodes) : nodes_(std::move(nodes)) {}

  STDMETHODIMP get_item(LONG index, IXMLDOMNode** item) override {
    if (item == nullptr) return E_POINTER;
    *item = nullptr;
    // The sign is tested before the cast: -1 as a size_t would be a huge index. An index outside
    // the list is answered with S_FALSE and a null item.
    if (index < 0 || static_cast<size_t>(index) >= nodes_.size()) return S_FALSE;
    return nodes_[static_cast<size_t>(index)].CopyTo(item);
  }
  STDMETHODIMP get_length(LONG* length) override {
    if (length == nullptr) return E_POINTER;
    *length = static_cast<LONG>(nodes_.size());
    return S_OK;
  }
  STDMETHODIMP nextNode(IXMLDOMNode** next) override {
    if (next == nullptr) return E_POINTER;
    *next = nullptr;
    std::lock_guard<std::mutex> g(mutex_);
    // With two nodes, the third call returns S_FALSE and leaves the cursor at 2, so later calls
    // give the same answer until reset.
    if (cursor_ >= nodes_.size()) return S_FALSE;
    return nodes_[cursor_++].CopyTo(next);
  }
  STDMETHODIMP reset() override {
    std::lock_guard<std::mutex> g(mutex_);
    cursor_ = 0;
    return S_OK;
  }
  STDMETHODIMP get__newEnum(IUnknown** ppUnk) override {
    if (ppUnk) *ppUnk = nullptr;
    return E_NOTIMPL;
  }

 private:
  // Const after construction, so get_item and get_length read it without the mutex. Its references
  // keep the node objects alive even when their nodes leave the tree.
  const std::vector<ComPtr<IXMLDOMNode>> nodes_;
  std::mutex mutex_;
  size_t cursor_ = 0;
};

// The live children of one node. State is guarded by the node's document lock.
class ChildList final : public SimpleObject<IXMLDOMNodeList> {
 public:
  // Node() supplies the interface pointer whose reference in keep_ holds the parent alive; parent_
  // alone would not.
  explicit ChildList(NodeBase* parent) : parent_(parent), keep_(parent->Node()) {}

  STDMETHODIMP get_item(LONG index, IXMLDOMNode** item) override {
    if (item == nullptr) return E_POINTER;
    *item = nullptr;
    return ComGuard([&] {
      CoreLock lock(parent_);
      if (index < 0) return S_FALSE;
      // The position is looked up afresh on each call, so the answer follows changes made to the
      // children since the list was handed out.
      return WrapOrNull(lock.first(), lock.first().ChildAt(parent_->ref, static_cast<size_t>(index)), item);
    });
  }
  STDMETHODIMP get_length(LONG* length) override {
    if (length == nullptr) return E_POINTER;
    CoreLock lock(parent_);
    *length = static_cast<LONG>(lock.first().ChildCount(parent_->ref));
    return S_OK;
  }
  STDMETHODIMP nextNode(IXMLDOMNode** next) override {
    if (next == nullptr) return E_POINTER;
    *next = nullptr;
    return ComGuard([&] {
      CoreLock lock(parent_);
      const HRESULT hr = WrapOrNull(lock.first(), lock.first().ChildAt(parent_->ref, cursor_), next);
      // Moves on only after a child was delivered. At the end the cursor stays put, so a child
      // appended later is returned by the next call.
      if (hr == S_OK) ++cursor_;
      return hr;
    });
  }
  STDMETHODIMP reset() override {
    CoreLock lock(parent_);
    cursor_ = 0;
    return S_OK;
  }
  STDMETHODIMP get__newEnum(IUnknown** ppUnk) override {
    if (ppUnk) *ppUnk = nullptr;
    return E_NOTIMPL;
  }

 private:
  NodeBase* parent_;
  ComPtr<IXMLDOMNode> keep_;
  // A position, not a node: children added or removed before it change which child nextNode
  // returns next.
  size_t cursor_ = 0;
};

// The live attributes of one element. State is guarded by the element's document lock.
class AttributeMap final : public SimpleObject<IXMLDOMNamedNodeMap> {
 public:
  explicit AttributeMap(NodeBase* element) : element_(element), keep_(element->Node()) {}

  STDMETHODIMP getNamedItem(BSTR name, IXMLDOMNode** item) override {
    if (item == nullptr) return E_POINTER;
    *item = nullptr;
    return ComGuard([&] {
      CoreLock lock(element_);
      Core& core = lock.first();
      pugi::xml_attribute a = core.FindAttribute(element_->ref.node, Utf8(name));
      // An attribute is named by its element together with its own record. The empty Ref for a
      // missing name becomes S_FALSE in WrapOrNull.
      return WrapOrNull(core, a ? Ref(element_->ref.node, a) : Ref(), item);
    });
  }
  STDMETHODIMP setNamedItem(IXMLDOMNode* newItem, IXMLDOMNode** item) override {
    if (item) *item = nullptr;
    if (newItem == nullptr) return E_INVALIDARG;
    return ComGuard([&] {
      // No lock is taken here: the work goes to setAttributeNode, which locks this element and the
      // attribute together. Asking for IXMLDOMAttribute first turns other node kinds away.
      ComPtr<IXMLDOMAttribute> attribute;
      if (FAILED(newItem->QueryInterface(IID_IXMLDOMAttribute, reinterpret_cast<void**>(&attribute))))
        Throw(E_INVALIDARG, "Only attributes can be set in an attribute map.");
      ComPtr<IXMLDOMElement> element;
      element_->Node()->QueryInterface(IID_IXMLDOMElement, reinterpret_cast<void**>(&element));
      // Takes the reference to a replaced attribute and drops it on return: *item receives the
      // newly set attribute, not the old one.
      ComPtr<IXMLDOMAttribute> old;
      ATL::ThrowIfFailed(element->setAttributeNode(attribute, &old));
      if (item) *item = attribute.Detach();
    });
  }
  STDMETHODIMP removeNamedItem(BSTR name, IXMLDOMNode** item) override {
    if (item) *item = nullptr;
    return ComGuard([&] {
      CoreLock lock(element_);
      Core& core = lock.first();
      pugi::xml_attribute a = core.FindAttribute(element_->ref.node, Utf8(name));
      if (!a) return S_FALSE;
      // The object is made before the removal, while the Ref still names an attribute of this
      // element. If making it throws, the attribute stays where it is. With a null item the object
      // is simply released again.
      ComPtr<IXMLDOMNode> node;
      Wrap(core, Ref(element_->ref.node, a), IID_IXMLDOMNode, reinterpret_cast<void**>(&node));
      core.RemoveAttribute(element_->ref.node, a);
      if (item) *item = node.Detach();
      return S_OK;
    });
  }
  STDMETHODIMP get_item(LONG index, IXMLDOMNode** item) override {
    if (item == nullptr) return E_POINTER;
    *item = nullptr;
    return ComGuard([&] {
      CoreLock lock(element_);
      Core& core = lock.first();
      if (index < 0) return S_FALSE;
      pugi::xml_attribute a = core.AttributeAt(element_->ref.node, static_cast<size_t>(index));
      return WrapOrNull(core, a ? Ref(element_->ref.node, a) : Ref(), item);
    });
  }
  STDMETHODIMP get_length(LONG* length) override {
    if (length == nullptr) return E_POINTER;
    CoreLock lock(element_);
    *length = static_cast<LONG>(lock.first().AttributeCount(element_->ref.node));
    return S_OK;
  }
  STDMETHODIMP getQualifiedItem(BSTR baseName, BSTR namespaceURI, IXMLDOMNode** item) override {
    if (item == nullptr) return E_POINTER;
    *item = nullptr;
    return ComGuard([&] {
      CoreLock lock(element_);
      const Ref found = FindQualified(lock.first(), Utf8(baseName), Utf8(namespaceURI));
      return WrapOrNull(lock.first(), found, item);
    });
  }
  STDMETHODIMP removeQualifiedItem(BSTR baseName, BSTR namespaceURI, IXMLDOMNode** item) override {
    if (item) *item = nullptr;
    return ComGuard([&] {
      CoreLock lock(element_);
      Core& core = lock.first();
      const Ref found = FindQualified(core, Utf8(baseName), Utf8(namespaceURI));
      // FindQualified tells a missing attribute by an empty Ref, and the element is then left
      // unchanged.
      if (found.Empty()) return S_FALSE;
      ComPtr<IXMLDOMNode> node;
      Wrap(core, found, IID_IXMLDOMNode, reinterpret_cast<void**>(&node));
      core.RemoveAttribute(found.node, found.attr);
      if (item) *item = node.Detach();
      return S_OK;
    });
  }
  STDMETHODIMP nextNode(IXMLDOMNode** next) override {
    if (next == nullptr) return E_POINTER;
    *next = nullptr;
    return ComGuard([&] {
      CoreLock lock(element_);
      Core& core = lock.first();
      pugi::xml_attribute a = core.AttributeAt(element_->ref.node, cursor_);
      const HRESULT hr = WrapOrNull(core, a ? Ref(element_->ref.node, a) : Ref(), next);
      // As in the child list, the cursor is a position that advances only when an attribute was
      // returned.
      if (hr == S_OK) ++cursor_;
      return hr;
    });
  }
  STDMETHODIMP reset() override {
    CoreLock lock(element_);
    cursor_ = 0;
    return S_OK;
  }
  STDMETHODIMP get__newEnum(IUnknown** ppUnk) override {
    if (ppUnk) *ppUnk = nullptr;
    return E_NOTIMPL;
  }

 private:
  Ref FindQualified(Core& core, const std::string& baseName, const std::string& uri) {
    // Walks the attributes in order and returns the first whose local name and namespace both
    // match, so p:id is found under baseName "id" and the URI that p stands for. The caller must
    // hold the document's lock.
    for (pugi::xml_attribute a = element_->ref.node.first_attribute(); a; a = a.next_attribute()) {
      const Ref r(element_->ref.node, a);
      if (Core::BaseName(a.name()) == baseName && core.NamespaceUri(r) == uri) return r;
    }
    return Ref();
  }

  NodeBase* element_;
  ComPtr<IXMLDOMNode> keep_;
  size_t cursor_ = 0;
};

class ParseErrorObject final : public SimpleObject<IXMLDOMParseError> {
 public:
  // Keeps its own copy of the record, so the object needs no lock and a later load of the document
  // does not change what it reports.
  ParseErrorObject(const ParseError& error, std::u16string url) : error_(error), url_(std::move(url)) {}

  STDMETHODIMP get_errorCode(LONG* code) override { return Number(error_.code, code); }
  STDMETHODIMP get_url(BSTR* url) override { return Text(url_, url); }
  STDMETHODIMP get_reason(BSTR* reason) override { return Text(error_.reason, reason); }
  STDMETHODIMP get_srcText(BSTR* text) override { return Text(error_.srcText, text); }
  STDMETHODIMP get_line(LONG* line) override { return Number(error_.line, line); }
  STDMETHODIMP get_linepos(LONG* linepos) override { return Number(error_.linepos, linepos); }
  STDMETHODIMP get_filepos(LONG* filepos) override { return Number(error_.filepos, filepos); }

 private:
  HRESULT Number(LONG value, LONG* out) const {
    if (out == nullptr) return E_POINTER;
    *out = value;
    // The value is written in both cases; S_FALSE tells the caller that the code is 0 and there is
    // no error to describe.
    return error_.code ? S_OK : S_FALSE;
  }
  HRESULT Text(const std::u16string& value, BSTR* out) const {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    return ComGuard([&] {
      PutBstr16(value, out);
      return error_.code ? S_OK : S_FALSE;
    });
  }

  const ParseError error_;
  const std::u16string url_;
};

}  // namespace

ComPtr<IXMLDOMNodeList> MakeSnapshotList(Core& core, const std::vector<Ref>& nodes) {
  std::vector<ComPtr<IXMLDOMNode>> objects;
  // The caller must hold core's lock, because Wrap reads and changes the registry of node objects.
  // If Wrap throws halfway, the vector releases the objects gathered so far. No nodes give an
  // empty list, not a null pointer.
  objects.reserve(nodes.size());
  for (const Ref& r : nodes) {
    ComPtr<IXMLDOMNode> node;
    Wrap(core, r, IID_IXMLDOMNode, reinterpret_cast<void**>(&node));
    objects.push_back(std::move(node));
  }
  ComPtr<IXMLDOMNodeList> list;
  list.Attach(new SnapshotList(std::move(objects)));
  return list;
}

ComPtr<IXMLDOMNodeList> MakeChildList(NodeBase* parent) {
  ComPtr<IXMLDOMNodeList> list;
  // Each call makes a separate list with its own cursor, so two readers of the same parent do not
  // disturb each other's place.
  list.Attach(new ChildList(parent));
  return list;
}

ComPtr<IXMLDOMNamedNodeMap> MakeAttributeMap(NodeBase* element) {
  ComPtr<IXMLDOMNamedNodeMap> map;
  map.Attach(new AttributeMap(element));
  return map;
}

ComPtr<IXMLDOMParseError> MakeParseError(const ParseError& error, std::u16string url) {
  ComPtr<IXMLDOMParseError> record;
  record.Attach(new ParseErrorObject(error, std::move(url)));
  return record;
}

}  // namespace platform::xml
