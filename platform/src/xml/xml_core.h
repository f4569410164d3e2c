// The shared core of one XML document: the pugixml trees, the lock that every
// call on the document or any of its nodes takes, the registry of the objects
// that stand for nodes, and the tree operations the DOM objects are built
// from. Strings are UTF-8 here; the COM layer converts.
//
// Trees: `doc` holds the document's content. Nodes that are not in it
// (created and not yet inserted, removed, cloned) live in a second pugixml
// document, the scratch tree, as its top-level children; detached attributes
// live on one holder element there. A node moves between the two pugixml
// documents by copy: every registered handle on the copied subtree is pointed
// at its copy, so objects that clients hold stay valid. Within one pugixml
// document nodes move in place.
//
// Locking: `mutex` guards everything in the core and the `ref` of every
// handle registered with it. Two cores are locked in address order (CoreLock).
// A handle's own small mutex (which core it belongs to) is taken last.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "xml/xml_handles.h"
#include "xml/xml_text.h"

namespace platform::xml {

// DOM node types, with the values of DOMNodeType.
enum DomType : int {
  kNodeInvalid = 0,
  kNodeElement = 1,
  kNodeAttribute = 2,
  kNodeText = 3,
  kNodeCData = 4,
  kNodePI = 7,
  kNodeComment = 8,
  kNodeDocument = 9,
};

// Where a DOM node is: a pugixml node, or an attribute with the element that holds it.
struct Ref {
  pugi::xml_node node;       // the node, or the attribute's element
  pugi::xml_attribute attr;  // the attribute; empty for other nodes

  Ref() = default;
  explicit Ref(pugi::xml_node n) : node(n) {}
  Ref(pugi::xml_node element, pugi::xml_attribute a) : node(element), attr(a) {}
  bool IsAttribute() const { return !attr.empty(); }
  bool Empty() const { return node.empty(); }
  // The registry key: the address of pugixml's node or attribute record.
  const void* Key() const {
    return attr ? static_cast<const void*>(attr.internal_object()) : static_cast<const void*>(node.internal_object());
  }
};

class Core;

// Base of every object that stands for one node (the COM node and document
// objects). It registers itself with its core so that moves keep it current.
class NodeHandle {
 public:
  NodeHandle(const NodeHandle&) = delete;
  NodeHandle& operator=(const NodeHandle&) = delete;

  // Adds a reference unless the count already reached zero (the object is
  // being destroyed); any thread.
  virtual bool TryAddRef() = 0;

  // The core the node belongs to now; any thread. A node inserted into
  // another document changes core, so lock with CoreLock, not through this.
  std::shared_ptr<Core> GetCore() const {
    std::lock_guard<std::mutex> g(coreMutex_);
    return core_;
  }
  // The core the node belongs to now, without a reference; any thread. It
  // stays so while that core's lock is held: a node only leaves a core
  // under that core's lock (Core::MoveHandle).
  Core* CurrentCore() const { return corePtr_.load(std::memory_order_acquire); }

  // The node; read and written only under the core's lock.
  Ref ref;

 protected:
  NodeHandle(std::shared_ptr<Core> core, Ref r) : ref(r), core_(std::move(core)), corePtr_(core_.get()) {}
  ~NodeHandle() = default;

 private:
  friend class Core;
  // Both written together, under coreMutex_ and the lock of the core left.
  mutable std::mutex coreMutex_;
  std::shared_ptr<Core> core_;
  std::atomic<Core*> corePtr_;
};

// Holds the locks of the cores of one or two handles (each core once, in
// address order) and keeps the cores alive. The handles' cores do not change
// while it is held.
class CoreLock {
 public:
  explicit CoreLock(const NodeHandle* a, const NodeHandle* b = nullptr);
  ~CoreLock();
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;
  Core& first() const { return *a_; }
  Core& second() const { return b_ ? *b_ : *a_; }

 private:
  void Unlock();
  std::shared_ptr<Core> a_, b_;
  Core* locked_[2] = {nullptr, nullptr};
};

// A typed node value (see Core::TypedValue).
struct TypedValue {
  enum Kind { kString, kI1, kI2, kI4, kI8, kUI1, kUI2, kUI4, kUI8, kR4, kR8, kBool, kDate } kind = kString;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;  // kR4, kR8, and kDate (OLE automation days)
  bool b = false;
  std::string s;
};

// The namespace URI of the data type attribute (dt:dt).
inline constexpr std::string_view kDataTypesNamespace = "urn:schemas-microsoft-com:datatypes";

// XML's white space: space, tab, carriage return, line feed.
inline bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Reads name="value" pairs (either quote) separated by white space, as in an
// XML declaration or the SelectionNamespaces property, in their order. False
// when text is anything else; *out is then unspecified.
bool ParseAttributeList(std::string_view text, std::vector<std::pair<std::string, std::string>>* out);

class Core : public std::enable_shared_from_this<Core> {
 public:
  // A new empty document. Throws std::bad_alloc.
  static std::shared_ptr<Core> Create();
  ~Core();

  std::recursive_mutex mutex;

  // ---- Settings (under the lock). ----
  bool preserveWhiteSpace = false;
  bool async = true;
  bool validateOnParse = true;
  bool resolveExternals = false;
  // Where the content was last loaded from (load with a path), else empty.
  std::u16string url;
  // Prefix -> URI pairs from the "SelectionNamespaces" property.
  std::vector<std::pair<std::string, std::string>> selectionNamespaces;
  std::u16string selectionNamespacesText;
  // Other properties a caller set, as given (name folded to its documented spelling).
  std::vector<std::pair<std::u16string, std::variant<bool, int32_t, std::u16string>>> properties;

  // ---- Loading. ----
  // Parses text (UTF-16; a leading U+FEFF is a byte-order mark) into the
  // document. On success replaces the content and returns true; on failure
  // empties the document, records the error and returns false. Throws
  // std::bad_alloc when memory runs out.
  bool Load(std::u16string_view text);
  // As Load for the bytes of a file (see DecodeXmlBytes).
  bool LoadBytes(std::string_view bytes);
  const ParseError& lastError() const { return lastError_; }
  // Empties the document and records a failure that is not about the markup
  // (a file that cannot be read): code, reason, no position.
  void FailLoad(HRESULT code, std::u16string reason);

  // ---- Registry. ----
  // The handle registered for r, or null. Not AddRef'ed.
  NodeHandle* Find(const Ref& r) const;
  // Makes h the handle of its ref (replacing one that is being destroyed).
  void Register(NodeHandle* h);
  // Called by a handle that is being destroyed: forgets it and frees its
  // node when that was the last thing holding a detached subtree.
  void Unregister(NodeHandle* h);

  // ---- Structure. ----
  pugi::xml_node DocumentNode() const { return doc_; }
  // True when the node is in the document's tree (not detached).
  bool InDocument(pugi::xml_node n) const { return n.root() == doc_; }
  static DomType TypeOf(const Ref& r);
  // Parent in the DOM sense: none for attributes, the document and detached
  // top-level nodes.
  Ref Parent(const Ref& r) const;
  Ref FirstChild(const Ref& r) const;
  Ref LastChild(const Ref& r) const;
  Ref NextSibling(const Ref& r) const;
  Ref PreviousSibling(const Ref& r) const;
  size_t ChildCount(const Ref& r) const;
  Ref ChildAt(const Ref& r, size_t index) const;
  // The document's element, or an empty Ref.
  Ref DocumentElement() const;

  // ---- Names and values. ----
  std::string NodeName(const Ref& r) const;
  static std::string BaseName(std::string_view qname);
  static std::string Prefix(std::string_view qname);
  // The namespace URI of the node's prefix (or default namespace for
  // elements), looked up through xmlns attributes on the node's ancestors.
  std::string NamespaceUri(const Ref& r) const;
  // nodeValue: false when the node type has no value (element, document).
  bool NodeValue(const Ref& r, std::string* value) const;
  // Sets nodeValue; false for elements and the document.
  bool SetNodeValue(const Ref& r, std::string_view value);
  // The text of the node and its descendants (see docs/xml-dom.md for the
  // whitespace rules).
  std::string Text(const Ref& r) const;
  // The text of an element as Text gives it, read in place when the tree
  // holds it whole (no children, or one text or CDATA child): true
  // and *text, valid until the tree changes; false otherwise (ask Text).
  bool TextInPlace(pugi::xml_node element, std::string_view* text) const;
  // Replaces the node's content by one text node (elements), or its value.
  // False for the document.
  bool SetText(const Ref& r, std::string_view text);
  // The node as XML text. The document gives its top-level nodes each
  // followed by CR LF.
  std::string Xml(const Ref& r) const;

  // ---- Typed values. ----
  // The dt:dt data type of an element or attribute, if any.
  std::optional<std::string> DataType(const Ref& r) const;
  // Whether the element has a dt:dt data type (DataType gives one).
  static bool HasDataType(pugi::xml_node element);
  // The text converted to the node's data type. Returns false (with *error)
  // when the text is not a value of that type.
  bool TypedValueOf(const Ref& r, TypedValue* value, std::string* error) const;
  // Sets (or with an empty type removes) the dt:dt attribute of an element.
  bool SetDataType(const Ref& r, std::string_view type);

  // ---- Attributes of an element. ----
  pugi::xml_attribute FindAttribute(pugi::xml_node element, std::string_view name) const;
  void SetAttribute(pugi::xml_node element, std::string_view name, std::string_view value);
  // Removes the attribute; a handle on it keeps it as a detached attribute.
  void RemoveAttribute(pugi::xml_node element, pugi::xml_attribute attr);
  size_t AttributeCount(pugi::xml_node element) const;
  pugi::xml_attribute AttributeAt(pugi::xml_node element, size_t index) const;
  // Puts the detached attribute `attr` (a handle's ref, in this core) on
  // element, replacing one of the same name (which becomes detached). *old
  // is the replaced attribute's new place, or empty.
  bool AttachAttribute(NodeHandle* attr, pugi::xml_node element, Ref* old);

  // ---- Creating nodes (detached). ----
  // type is an element, text, CDATA, comment or PI; name is the element
  // name or PI target.
  Ref CreateNode(DomType type, std::string_view name, std::string_view value);
  Ref CreateAttribute(std::string_view name, std::string_view value);
  // A detached copy of the node (with its attributes; with its descendants when deep).
  Ref Clone(const Ref& r, bool deep);
  // Copies this document's settings, and with deep its content, into an
  // empty core (locked by the caller).
  void CopyDocumentInto(Core& target, bool deep) const;

  // ---- Changing the tree. ----
  // Inserts the node of `child` (a handle of this or another core, both
  // locked by the caller) under parent before `before` (empty: at the end).
  // Returns S_OK and the node's new place; E_INVALIDARG when before is not a
  // child of parent; E_FAIL with *why when the DOM forbids it.
  // `replacing` is a child that the caller removes next (replaceChild): it
  // does not count as the document's element.
  HRESULT Insert(const Ref& parent, NodeHandle* child, const Ref& before, std::string* why,
                 const Ref& replacing = Ref());
  // Removes a child from its parent. Handles on it keep it (detached).
  HRESULT RemoveChild(const Ref& parent, NodeHandle* child, std::string* why);
  // Removes every child of the node (handles keep theirs).
  void RemoveChildren(pugi::xml_node n);
  // Merges adjacent text nodes below n and drops empty ones.
  void Normalize(pugi::xml_node n);
  // Splits a text or CDATA node at UTF-16 offset: the node keeps the head, a
  // new sibling after it (or a new detached node) gets the tail.
  Ref SplitText(const Ref& r, size_t offset);

  // ---- Searching. ----
  // Elements below r named name ("*": all), in document order.
  std::vector<Ref> ElementsByTagName(const Ref& r, std::string_view name) const;
  // Evaluates an XPath 1.0 expression (with the selection namespaces) at r.
  // Returns false with *error for a bad expression or one that does not
  // give nodes. Results are in document order.
  bool Select(const Ref& r, std::string_view expr, bool single, std::vector<Ref>* nodes, std::string* error) const;
  // For each name (each a plain name: IsPlainChildName), every element so
  // called in the document's tree, in document order, as Select("//name")
  // from a node of that tree gives them, found in one walk: lists[i].
  void ElementsEverywhere(const std::string_view* names, size_t count, std::vector<Ref>* lists) const;
  // For each name (each a plain name: IsPlainChildName), the first child
  // element of r so called, as Select(name, single) finds it, or when
  // anyDepth[i] (anyDepth may be null: none) the first element so called
  // anywhere below r, as Select(".//name", single) finds it, in one walk:
  // found[i] (null for none). Each element's name is compared once with the
  // names still unanswered; the walk goes below a child only while an
  // anyDepth name is unanswered.
  void FirstChildrenNamed(const Ref& r, const std::string_view* names, const bool* anyDepth, size_t count,
                          pugi::xml_node_struct** found) const;
  // The first characters of up to 64 such names and which of them are
  // looked for at any depth, made once for a reader of many elements.
  struct ChildNameIndex {
    static constexpr size_t kMaxNames = 64;
    ChildNameIndex(const std::string_view* names, const bool* anyDepth, size_t count);
    uint64_t byFirst[32] = {};  // by first character, folded to 5 bits
    uint64_t deep = 0;
    uint64_t all = 0;
  };
  // As above for the names of index (count of them); where texts is not
  // null, texts[i] is also the text node that is found[i]'s only child
  // where the walk looked below found[i] and saw one, null otherwise (ask
  // TextInPlace then).
  void FirstChildrenNamed(const Ref& r, const std::string_view* names, const ChildNameIndex& index, size_t count,
                          pugi::xml_node_struct** found, pugi::xml_node_struct** texts) const;
  // A lone text child's value as TextInPlace gives it (trimmed unless
  // white space is kept).
  std::string_view InPlaceValue(std::string_view value) const {
    if (!preserveWhiteSpace) {
      while (!value.empty() && IsXmlSpace(value.front())) value.remove_prefix(1);
      while (!value.empty() && IsXmlSpace(value.back())) value.remove_suffix(1);
    }
    return value;
  }
  // Parses the SelectionNamespaces text ("xmlns:p='uri' ..."); false when malformed.
  static bool ParseSelectionNamespaces(std::string_view text, std::vector<std::pair<std::string, std::string>>* out);

 private:
  Core();
  pugi::xml_node Scratch();
  pugi::xml_node AttributeHolder();
  bool InScratch(pugi::xml_node n) const;
  // True when a handle is registered for a node or attribute of the subtree.
  bool SubtreeHasHandles(pugi::xml_node n) const;
  // Moves the handles registered on the subtree `from` (in `src`) to the
  // same places in `to` (in this core).
  void Retarget(Core& src, pugi::xml_node from, pugi::xml_node to);
  void MoveHandle(Core& src, NodeHandle* h, const Ref& to);
  // Takes a node out of its parent: freed when no handle needs it, else
  // copied to the scratch tree. Returns its new place (or empty).
  pugi::xml_node Detach(pugi::xml_node n);
  // Frees the detached top-level subtree holding n when no handle needs it.
  void Collect(const Ref& r);
  void Reset();
  bool FinishLoad(std::u16string_view text);
  void ApplyWhitespaceRule(pugi::xml_node root);
  void AppendText(pugi::xml_node n, std::string* out) const;

  pugi::xml_document doc_;
  std::unique_ptr<pugi::xml_document> scratch_;
  pugi::xml_node attributeHolder_;
  HandleTable handles_;
  ParseError lastError_;
};

// Whether the text is one unprefixed ASCII name and nothing else: what a
// plain-name query selects by (a lone "and" or "div" is a name test too).
bool IsPlainChildName(std::string_view text);
// Whether the character may start (1) or continue (2) such a name: a bit
// mask, 0 for any other character and for every character past ASCII.
inline int PlainNameCharacter(char16_t c) {
  const bool start = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_';
  const bool part = start || (c >= u'0' && c <= u'9') || c == u'-' || c == u'.';
  return (start ? 1 : 0) | (part ? 2 : 0);
}

// Text of an OLE automation date for a date type (date, time, time.tz,
// dateTime, dateTime.tz), and of a double in the shortest form that reads back.
std::string FormatDate(double oleDate, std::string_view type);
std::string FormatDouble(double value);

// Removes n with its whole subtree from its parent (n must have one), without
// a stack frame per level of nesting.
void RemoveTree(pugi::xml_node n);
// Removes every child of n with its subtree, the same way.
void RemoveAllChildren(pugi::xml_node n);

// Converts text between the COM layer and the core.
std::string Narrow(std::u16string_view text);
std::u16string Widen(std::string_view text);

}  // namespace platform::xml
