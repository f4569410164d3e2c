/*
 * Edits and searches an XML tree held by pugixml while handles held elsewhere keep pointing at the
 * right nodes. A Core pairs its document with a scratch document, where nodes and attributes live
 * that were created or taken out and have no parent. Its registry maps pugixml objects to their
 * NodeHandle; when a change has to copy a node, Retarget and MoveHandle re-point the handles
 * before the original is freed. The Core methods here do not lock the core themselves: CoreLock
 * does it beforehand, for one core or two. Unregister ends a handle and lets Collect free scratch
 * trees that no handle reaches.
 */
#include "xml/xml_core.h"

#include <functional>
#include <new>

#include "platform/utf.h"

namespace platform::xml {

namespace {

// Calls visit(node) for n and every node below it, in document order,
// without recursion (documents are outside input and may nest deeply).
template <class Visit>
void ForEachInSubtree(pugi::xml_node n, Visit&& visit) {
  // Goes to the first child, else to the next sibling, else up until a node has one; the climb
  // stops at n, so n's own siblings are not visited. With children a and c of n, and b below a,
  // the order is n, a, b, c. Links are read after visit returns, so visit must not remove the node
  // it gets.
  pugi::xml_node cur = n;
  while (cur) {
    visit(cur);
    if (pugi::xml_node child = cur.first_child()) {
      cur = child;
      continue;
    }
    while (cur && cur != n && !cur.next_sibling()) cur = cur.parent();
    if (!cur || cur == n) break;
    cur = cur.next_sibling();
  }
}

}  // namespace

// Does not look at the registry: handles into the subtree must have been moved away before. n
// needs a parent.
void RemoveTree(pugi::xml_node n) {
  // pugixml frees a subtree by recursion, one frame per level; freeing the
  // leaves first keeps each of its calls one level deep.
  for (pugi::xml_node cur = n;;) {
    while (pugi::xml_node last = cur.last_child()) cur = last;
    if (cur == n) break;
    // The parent is read before its child is freed. If n holds a and a holds b, the loop removes
    // b, then a, and n goes after it.
    pugi::xml_node parent = cur.parent();
    parent.remove_child(cur);
    cur = parent;
  }
  n.parent().remove_child(n);
}

// Ignores handles, unlike Core::RemoveChildren, which keeps subtrees that are in use.
void RemoveAllChildren(pugi::xml_node n) {
  while (pugi::xml_node c = n.last_child()) RemoveTree(c);
}

std::string Narrow(std::u16string_view text) { return platform::ToUtf8(text); }
std::u16string Widen(std::string_view text) { return platform::ToUtf16(text); }

// ---------------------------------------------------------------- CoreLock

CoreLock::CoreLock(const NodeHandle* a, const NodeHandle* b) {
  // Another thread can move a node to a different core between GetCore and the lock, so the cores
  // are checked again once locked, and a stale choice starts over.
  for (;;) {
    a_ = a->GetCore();
    b_ = b ? b->GetCore() : nullptr;
    // When both handles share a core it is locked once; b_ stays empty and the check below
    // compares b with a_.
    if (b_ == a_) b_.reset();
    Core* x = a_.get();
    Core* y = b_.get();
    // Locking in address order keeps two threads that name the same pair in opposite order from
    // each holding one core and waiting for the other. std::less orders pointers to unrelated
    // objects too.
    if (y && std::less<Core*>()(y, x)) std::swap(x, y);
    x->mutex.lock();
    locked_[0] = x;
    if (y) {
      y->mutex.lock();
      locked_[1] = y;
    }
    // The handle's own mutex is not needed again: once a core is locked, a
    // node that belongs to it cannot leave.
    const bool stable = a->CurrentCore() == a_.get() && (!b || b->CurrentCore() == (b_ ? b_ : a_).get());
    if (stable) return;
    // The next round overwrites a_ and b_, which may hold the last reference to a core, so the
    // mutexes must be released first.
    Unlock();
  }
}

// The body runs before a_ and b_ are destroyed, so a core still exists while it is unlocked.
CoreLock::~CoreLock() { Unlock(); }

void CoreLock::Unlock() {
  if (locked_[1]) locked_[1]->mutex.unlock();
  if (locked_[0]) locked_[0]->mutex.unlock();
  locked_[0] = locked_[1] = nullptr;
}

// ---------------------------------------------------------------- Core: life

Core::Core() = default;
Core::~Core() = default;

// A core has to be owned by a shared_ptr, because MoveHandle calls shared_from_this.
std::shared_ptr<Core> Core::Create() { return std::shared_ptr<Core>(new Core()); }

// Made on first use; InScratch and Collect take a null scratch_ to mean that nothing is detached.
pugi::xml_node Core::Scratch() {
  if (!scratch_) scratch_ = std::make_unique<pugi::xml_document>();
  return *scratch_;
}

// A pugixml attribute cannot exist without an element, so attributes in no element hang on this
// one. Several may have the same name, since they are told apart by address.
pugi::xml_node Core::AttributeHolder() {
  if (!attributeHolder_) {
    attributeHolder_ = Scratch().append_child(pugi::node_element);
    if (!attributeHolder_ || !attributeHolder_.set_name("attributes")) throw std::bad_alloc();
  }
  return attributeHolder_;
}

// Also true for the scratch document node and for the attribute holder, which Collect has to rule
// out itself.
bool Core::InScratch(pugi::xml_node n) const { return scratch_ && n && n.root() == *scratch_; }

// ---------------------------------------------------------------- registry

NodeHandle* Core::Find(const Ref& r) const { return handles_.Find(r.Key()); }

// The key comes from h->ref, so ref must be set before this call and may afterwards change only
// together with the map, as in MoveHandle.
void Core::Register(NodeHandle* h) { handles_.Set(h->ref.Key(), h); }

void Core::Unregister(NodeHandle* h) {
  // If the key now belongs to another handle, or to none, the entry and the node are left alone.
  if (handles_.Find(h->ref.Key()) != h) return;
  handles_.Erase(h->ref.Key());
  // Comes after the erase: with h still in the map, Collect would find the tree in use and keep
  // it.
  Collect(h->ref);
}

// A handle on an attribute counts as well, as its attribute would be freed with the element.
bool Core::SubtreeHasHandles(pugi::xml_node n) const {
  if (handles_.empty()) return false;
  bool found = false;
  ForEachInSubtree(n, [&](pugi::xml_node x) {
    // The walk has no early exit, so once a handle is found the remaining visits return at once.
    if (found) return;
    if (handles_.Find(x.internal_object())) found = true;
    for (pugi::xml_attribute a = x.first_attribute(); a && !found; a = a.next_attribute())
      if (handles_.Find(a.internal_object())) found = true;
  });
  return found;
}

// Both cores must be locked, and the caller must keep src alive: giving the handle a new core may
// drop a reference to the old one.
void Core::MoveHandle(Core& src, NodeHandle* h, const Ref& to) {
  // The erase needs the old key, so it comes before ref changes.
  src.handles_.Erase(h->ref.Key());
  h->ref = to;
  if (&src != this) {
    // Other threads may read the handle's core without holding either core's lock, so the change
    // is made under the handle's own mutex and also published through the atomic pointer.
    std::lock_guard<std::mutex> g(h->coreMutex_);
    h->core_ = shared_from_this();
    h->corePtr_.store(this, std::memory_order_release);
  }
  handles_.Set(to.Key(), h);
}

// Re-points handles from a subtree to its fresh copy. The originals must still exist, since their
// addresses are the keys looked up in src.
void Core::Retarget(Core& src, pugi::xml_node from, pugi::xml_node to) {
  if (src.handles_.empty()) return;
  // Both subtrees have the same shape: walk them side by side.
  pugi::xml_node a = from, b = to;
  while (a) {
    if (NodeHandle* h = src.Find(Ref(a))) MoveHandle(src, h, Ref(b));
    for (pugi::xml_attribute x = a.first_attribute(), y = b.first_attribute(); x && y;
         x = x.next_attribute(), y = y.next_attribute())
      if (NodeHandle* h = src.Find(Ref(a, x))) MoveHandle(src, h, Ref(b, y));
    if (a.first_child()) {
      a = a.first_child();
      b = b.first_child();
      continue;
    }
    // Both cursors climb together; moving one alone would pair handles with the wrong nodes.
    while (a && a != from && !a.next_sibling()) {
      a = a.parent();
      b = b.parent();
    }
    if (!a || a == from) break;
    a = a.next_sibling();
    b = b.next_sibling();
  }
}

// Takes n out of its tree. Without handles the subtree is freed and the result is empty; otherwise
// it lives on at the top of the scratch, and the result is its place there.
pugi::xml_node Core::Detach(pugi::xml_node n) {
  pugi::xml_node parent = n.parent();
  if (!SubtreeHasHandles(n)) {
    RemoveTree(n);
    return pugi::xml_node();
  }
  // Within one pugixml document a move keeps addresses, so handles stay valid without Retarget. A
  // node already at the top stays put.
  if (InScratch(n)) return parent == *scratch_ ? n : Scratch().append_move(n);
  // pugixml cannot move nodes between documents, hence the copy. Handles are moved before
  // RemoveTree, or they would point at freed nodes.
  pugi::xml_node copy = Scratch().append_copy(n);
  if (!copy) throw std::bad_alloc();
  Retarget(*this, n, copy);
  RemoveTree(n);
  return copy;
}

// Frees what r belonged to if it is detached and no longer used. Nodes in the document are left
// alone, with or without handles.
void Core::Collect(const Ref& r) {
  if (!scratch_ || r.Empty()) return;
  if (r.IsAttribute() && r.node == attributeHolder_) {
    if (!Find(r)) attributeHolder_.remove_attribute(r.attr);
    return;
  }
  if (!InScratch(r.node)) return;
  // A handle anywhere in a detached tree keeps the whole tree, because its node can still reach
  // parents and siblings. So the test starts from the topmost node below the scratch.
  pugi::xml_node top = r.node;
  while (top.parent() && top.parent() != *scratch_) top = top.parent();
  // The holder is shared by unrelated attributes and must stay. The second test catches r being
  // the scratch document itself, which has no parent.
  if (top == attributeHolder_ || top.parent() != *scratch_) return;
  if (!SubtreeHasHandles(top)) RemoveTree(top);
}

// ---------------------------------------------------------------- structure

DomType Core::TypeOf(const Ref& r) {
  // Tested first, since an attribute's Ref also carries the element it sits on.
  if (r.IsAttribute()) return kNodeAttribute;
  switch (r.node.type()) {
    case pugi::node_document:
      return kNodeDocument;
    case pugi::node_element:
      return kNodeElement;
    case pugi::node_pcdata:
      return kNodeText;
    case pugi::node_cdata:
      return kNodeCData;
    case pugi::node_comment:
      return kNodeComment;
    // pugixml keeps the xml declaration as a type of its own, with attributes; callers see it as a
    // processing instruction named xml.
    case pugi::node_pi:
    case pugi::node_declaration:
      return kNodePI;
    default:
      return kNodeInvalid;
  }
}

Ref Core::Parent(const Ref& r) const {
  if (r.IsAttribute() || r.Empty()) return Ref();
  pugi::xml_node p = r.node.parent();
  // The scratch document is hidden: a detached node reports no parent.
  if (!p || (scratch_ && p == *scratch_)) return Ref();
  return Ref(p);
}

Ref Core::FirstChild(const Ref& r) const { return r.IsAttribute() ? Ref() : Ref(r.node.first_child()); }
Ref Core::LastChild(const Ref& r) const { return r.IsAttribute() ? Ref() : Ref(r.node.last_child()); }

Ref Core::NextSibling(const Ref& r) const {
  // Nodes at the top of the scratch are neighbours there by chance, so a node without a visible
  // parent has no siblings.
  if (r.IsAttribute() || Parent(r).Empty()) return Ref();
  return Ref(r.node.next_sibling());
}

Ref Core::PreviousSibling(const Ref& r) const {
  if (r.IsAttribute() || Parent(r).Empty()) return Ref();
  return Ref(r.node.previous_sibling());
}

size_t Core::ChildCount(const Ref& r) const {
  if (r.IsAttribute()) return 0;
  size_t count = 0;
  for (pugi::xml_node c = r.node.first_child(); c; c = c.next_sibling()) ++count;
  return count;
}

// An index past the end gives an empty Ref. Each call walks from the first child.
Ref Core::ChildAt(const Ref& r, size_t index) const {
  if (r.IsAttribute()) return Ref();
  pugi::xml_node c = r.node.first_child();
  for (; c && index > 0; --index) c = c.next_sibling();
  return Ref(c);
}

Ref Core::DocumentElement() const {
  // Comments, processing instructions and the declaration may come before the root element, so the
  // first child will not do.
  for (pugi::xml_node c = doc_.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element) return Ref(c);
  return Ref();
}

// ---------------------------------------------------------------- names

std::string Core::NodeName(const Ref& r) const {
  if (r.IsAttribute()) return r.attr.name();
  switch (r.node.type()) {
    case pugi::node_document:
      return "#document";
    case pugi::node_pcdata:
      return "#text";
    case pugi::node_cdata:
      return "#cdata-section";
    case pugi::node_comment:
      return "#comment";
    case pugi::node_declaration:
      return "xml";
    default:
      return r.node.name();
  }
}

// For "a:b" this gives "b" and Prefix gives "a"; for "b" they give "b" and an empty string.
std::string Core::BaseName(std::string_view qname) {
  const size_t colon = qname.find(':');
  return std::string(colon == std::string_view::npos ? qname : qname.substr(colon + 1));
}

std::string Core::Prefix(std::string_view qname) {
  const size_t colon = qname.find(':');
  return std::string(colon == std::string_view::npos ? std::string_view() : qname.substr(0, colon));
}

namespace {

// The URI bound to prefix ("" = the default namespace) at element e.
std::string LookupNamespace(pugi::xml_node e, const std::string& prefix) {
  if (prefix == "xml") return "http://www.w3.org/XML/1998/namespace";
  if (prefix == "xmlns") return "http://www.w3.org/2000/xmlns/";
  const std::string attr = prefix.empty() ? std::string("xmlns") : "xmlns:" + prefix;
  // The nearest declaration wins, as the walk goes outwards from e. It ends at the document node,
  // and a prefix bound nowhere gives an empty string.
  for (pugi::xml_node n = e; n && n.type() == pugi::node_element; n = n.parent())
    if (pugi::xml_attribute a = n.attribute(attr.c_str())) return a.value();
  return std::string();
}

}  // namespace

std::string Core::NamespaceUri(const Ref& r) const {
  if (r.IsAttribute()) {
    const std::string_view name = r.attr.name();
    if (name == "xmlns" || name.substr(0, 6) == "xmlns:") return "http://www.w3.org/2000/xmlns/";
    const std::string prefix = Prefix(name);
    // The default namespace does not apply to attributes, so one without a prefix has no
    // namespace, whereas an element without one is looked up under xmlns.
    return prefix.empty() ? std::string() : LookupNamespace(r.node, prefix);
  }
  if (r.node.type() != pugi::node_element) return std::string();
  return LookupNamespace(r.node, Prefix(r.node.name()));
}

// ---------------------------------------------------------------- values

bool Core::NodeValue(const Ref& r, std::string* value) const {
  if (r.IsAttribute()) {
    *value = r.attr.value();
    return true;
  }
  switch (r.node.type()) {
    case pugi::node_pcdata:
    case pugi::node_cdata:
    case pugi::node_comment:
    case pugi::node_pi:
      *value = r.node.value();
      return true;
    // The text is rebuilt from the attributes, for example version="1.0" encoding="UTF-8", in the
    // form that SetDeclaration reads.
    case pugi::node_declaration: {
      value->clear();
      for (pugi::xml_attribute a = r.node.first_attribute(); a; a = a.next_attribute()) {
        if (!value->empty()) value->push_back(' ');
        *value += a.name();
        *value += "=\"";
        *value += a.value();
        *value += '"';
      }
      return true;
    }
    default:
      // Elements and documents have no value of their own: false tells that apart from an empty
      // text, which returns true.
      value->clear();
      return false;
  }
}

// Reads name="value" pairs in either kind of quote, with space allowed around the equals sign.
// Entities are not decoded and repeated names are not refused. Empty text gives true and no pairs;
// on false, out may already hold the pairs read so far.
bool ParseAttributeList(std::string_view text, std::vector<std::pair<std::string, std::string>>* out) {
  size_t k = 0;
  auto skip = [&] {
    while (k < text.size() && IsXmlSpace(text[k])) ++k;
  };
  skip();
  while (k < text.size()) {
    const size_t nameStart = k;
    while (k < text.size() && !IsXmlSpace(text[k]) && text[k] != '=') ++k;
    if (k == nameStart) return false;
    std::string name(text.substr(nameStart, k - nameStart));
    skip();
    if (k >= text.size() || text[k] != '=') return false;
    ++k;
    skip();
    if (k >= text.size() || (text[k] != '"' && text[k] != '\'')) return false;
    const char quote = text[k++];
    // For a="1" the value starts at 3 and the closing quote is at 4, so one character is taken and
    // reading goes on at 5.
    const size_t valueEnd = text.find(quote, k);
    if (valueEnd == std::string_view::npos) return false;
    out->emplace_back(std::move(name), std::string(text.substr(k, valueEnd - k)));
    k = valueEnd + 1;
    // Pairs must be separated by space: a="1"b="2" is refused here.
    if (k < text.size() && !IsXmlSpace(text[k])) return false;
    skip();
  }
  return true;
}

namespace {

bool SetDeclaration(pugi::xml_node decl, std::string_view data) {
  std::vector<std::pair<std::string, std::string>> attrs;
  // Empty text parses without error, so attrs is tested for empty before its first entry is read.
  // The version must come first.
  if (!ParseAttributeList(data, &attrs) || attrs.empty() || attrs[0].first != "version") return false;
  while (decl.first_attribute()) decl.remove_attribute(decl.first_attribute());
  for (const auto& [name, value] : attrs) {
    if (name != "version" && name != "encoding" && name != "standalone") return false;
    if (!decl.append_attribute(name.c_str()).set_value(value.c_str())) throw std::bad_alloc();
  }
  return true;
}

}  // namespace

bool Core::SetNodeValue(const Ref& target, std::string_view value) {
  Ref r = target;
  // pugixml wants a terminated string, which a string_view does not promise.
  const std::string v(value);
  if (r.IsAttribute()) {
    if (!r.attr.set_value(v.c_str())) throw std::bad_alloc();
    return true;
  }
  switch (r.node.type()) {
    case pugi::node_pcdata:
    case pugi::node_cdata:
    case pugi::node_comment:
    case pugi::node_pi:
      // These types do take a value, so a false result can only mean that memory ran out.
      if (!r.node.set_value(v.c_str())) throw std::bad_alloc();
      return true;
    case pugi::node_declaration:
      return SetDeclaration(r.node, value);
    default:
      return false;
  }
}

// ---------------------------------------------------------------- attributes

pugi::xml_attribute Core::FindAttribute(pugi::xml_node element, std::string_view name) const {
  for (pugi::xml_attribute a = element.first_attribute(); a; a = a.next_attribute())
    if (name == a.name()) return a;
  return pugi::xml_attribute();
}

void Core::SetAttribute(pugi::xml_node element, std::string_view name, std::string_view value) {
  // An existing attribute is changed in place, so it keeps its position and its handle stays
  // valid.
  pugi::xml_attribute a = FindAttribute(element, name);
  if (!a) {
    a = element.append_attribute(std::string(name).c_str());
    if (!a) throw std::bad_alloc();
  }
  if (!a.set_value(std::string(value).c_str())) throw std::bad_alloc();
}

void Core::RemoveAttribute(pugi::xml_node element, pugi::xml_attribute attr) {
  // An attribute in use lives on as a copy in the holder, with its handle moved there before the
  // original is freed. Without a handle it is simply dropped.
  if (NodeHandle* h = Find(Ref(element, attr))) {
    pugi::xml_attribute copy = AttributeHolder().append_copy(attr);
    if (!copy) throw std::bad_alloc();
    MoveHandle(*this, h, Ref(attributeHolder_, copy));
  }
  element.remove_attribute(attr);
}

size_t Core::AttributeCount(pugi::xml_node element) const {
  size_t count = 0;
  for (pugi::xml_attribute a = element.first_attribute(); a; a = a.next_attribute()) ++count;
  return count;
}

pugi::xml_attribute Core::AttributeAt(pugi::xml_node element, size_t index) const {
  pugi::xml_attribute a = element.first_attribute();
  for (; a && index > 0; --index) a = a.next_attribute();
  return a;
}

// Moves a loose attribute onto element, replacing one of the same name. old receives the replaced
// attribute only if a handle was using it.
bool Core::AttachAttribute(NodeHandle* attr, pugi::xml_node element, Ref* old) {
  *old = Ref();
  Core& src = *attr->GetCore();
  const Ref from = attr->ref;
  if (!from.IsAttribute() || from.node != src.attributeHolder_) return false;  // in use elsewhere
  // Looked up before the new one is added, or the search could find the newcomer. Attaching x="9"
  // to x="1" y="2" gives x="1" x="9" y="2" for a moment, then x="9" y="2", so the position is
  // kept.
  pugi::xml_attribute existing = FindAttribute(element, from.attr.name());
  pugi::xml_attribute placed =
      existing ? element.insert_copy_after(from.attr, existing) : element.append_copy(from.attr);
  if (!placed) throw std::bad_alloc();
  if (existing) {
    if (NodeHandle* h = Find(Ref(element, existing))) {
      pugi::xml_attribute copy = AttributeHolder().append_copy(existing);
      if (!copy) throw std::bad_alloc();
      MoveHandle(*this, h, Ref(attributeHolder_, copy));
      *old = Ref(attributeHolder_, copy);
    }
    element.remove_attribute(existing);
  }
  // The handle leaves the loose attribute before that is freed; src may be a different core from
  // this one.
  MoveHandle(src, attr, Ref(element, placed));
  src.attributeHolder_.remove_attribute(from.attr);
  return true;
}

// ---------------------------------------------------------------- creating

Ref Core::CreateNode(DomType type, std::string_view name, std::string_view value) {
  pugi::xml_node_type pt = pugi::node_null;
  switch (type) {
    case kNodeElement:
      pt = pugi::node_element;
      break;
    case kNodeText:
      pt = pugi::node_pcdata;
      break;
    case kNodeCData:
      pt = pugi::node_cdata;
      break;
    case kNodeComment:
      pt = pugi::node_comment;
      break;
    case kNodePI:
      // An instruction named xml becomes a declaration, so its text has to parse as attributes.
      pt = name == "xml" ? pugi::node_declaration : pugi::node_pi;
      break;
    default:
      return Ref();
  }
  // New nodes start in the scratch without a parent, and Insert places them later. Collect frees
  // one that was never inserted when its last handle goes.
  pugi::xml_node n = Scratch().append_child(pt);
  if (!n) throw std::bad_alloc();
  const std::string nm(name), v(value);
  if (pt == pugi::node_declaration) {
    if (!SetDeclaration(n, value)) {
      scratch_->remove_child(n);
      return Ref();
    }
    return Ref(n);
  }
  // pugixml's setters also return false for a type that has no name or no value, which would look
  // like running out of memory, so each is called only where it applies.
  if (pt == pugi::node_element || pt == pugi::node_pi)
    if (!n.set_name(nm.c_str())) throw std::bad_alloc();
  if (pt != pugi::node_element)
    if (!n.set_value(v.c_str())) throw std::bad_alloc();
  return Ref(n);
}

Ref Core::CreateAttribute(std::string_view name, std::string_view value) {
  pugi::xml_attribute a = AttributeHolder().append_attribute(std::string(name).c_str());
  if (!a || !a.set_value(std::string(value).c_str())) throw std::bad_alloc();
  return Ref(attributeHolder_, a);
}

// The copy is detached and has no handles yet. r must not be a document, which pugixml cannot
// append; CopyDocumentInto serves those.
Ref Core::Clone(const Ref& r, bool deep) {
  if (r.IsAttribute()) {
    pugi::xml_attribute a = AttributeHolder().append_copy(r.attr);
    if (!a) throw std::bad_alloc();
    return Ref(attributeHolder_, a);
  }
  pugi::xml_node copy;
  if (deep || r.node.type() != pugi::node_element) {
    copy = Scratch().append_copy(r.node);
    if (!copy) throw std::bad_alloc();
    if (!deep) copy.remove_children();
  } else {
    // A shallow copy of an element keeps its attributes but not its children, so it is built by
    // hand rather than copying a large subtree to throw it away.
    copy = Scratch().append_child(pugi::node_element);
    if (!copy || !copy.set_name(r.node.name())) throw std::bad_alloc();
    for (pugi::xml_attribute a = r.node.first_attribute(); a; a = a.next_attribute())
      if (!copy.append_copy(a)) throw std::bad_alloc();
  }
  return Ref(copy);
}

// Appends to whatever target already holds. The settings are copied even when deep is false and
// the nodes are not.
void Core::CopyDocumentInto(Core& target, bool deep) const {
  if (deep)
    for (pugi::xml_node c = doc_.first_child(); c; c = c.next_sibling())
      if (!target.doc_.append_copy(c)) throw std::bad_alloc();
  target.preserveWhiteSpace = preserveWhiteSpace;
  target.async = async;
  target.validateOnParse = validateOnParse;
  target.resolveExternals = resolveExternals;
  target.url = url;
  target.selectionNamespaces = selectionNamespaces;
  target.selectionNamespacesText = selectionNamespacesText;
  target.properties = properties;
}

// ---------------------------------------------------------------- changing

HRESULT Core::Insert(const Ref& parent, NodeHandle* child, const Ref& before, std::string* why, const Ref& replacing) {
  // The checks come before the first change, so a refusal with a text in why leaves both trees as
  // they were.
  Core& src = *child->GetCore();
  const Ref moving = child->ref;
  const DomType parentType = TypeOf(parent);
  const DomType childType = TypeOf(moving);
  if (parentType != kNodeElement && parentType != kNodeDocument) {
    *why = "This node type cannot have children.";
    return E_FAIL;
  }
  if (childType == kNodeDocument || childType == kNodeAttribute || childType == kNodeInvalid) {
    *why = "This node type cannot be inserted as a child.";
    return E_FAIL;
  }
  if (!before.Empty() && (before.IsAttribute() || before.node.parent() != parent.node)) {
    *why = "The reference node is not a child of this node.";
    return E_INVALIDARG;
  }
  if (&src == this) {
    // Starts at parent itself, so inserting a node into itself is refused too. In different cores
    // the node cannot lie above parent.
    for (pugi::xml_node p = parent.node; p; p = p.parent())
      if (p == moving.node) {
        *why = "A node cannot be inserted below itself.";
        return E_FAIL;
      }
  }
  if (parentType == kNodeDocument) {
    if (childType == kNodeText || childType == kNodeCData) {
      *why = "Text cannot be inserted at the top level of a document.";
      return E_FAIL;
    }
    if (childType == kNodeElement) {
      const Ref root = DocumentElement();
      // The present root is no obstacle if it is the node being moved or the one about to be
      // replaced.
      if (!root.Empty() && root.node != moving.node && root.node != replacing.node) {
        *why = "Only one top level element is allowed in an XML document.";
        return E_FAIL;
      }
    }
    if (moving.node.type() == pugi::node_declaration) {
      const pugi::xml_node first = parent.node.first_child();
      // Without a reference node the child goes last, which is the start only when the document is
      // empty.
      const bool atStart = before.Empty() ? !first : before.node == first;
      if (!atStart && first != moving.node) {
        *why = "The xml declaration must be the first node of the document.";
        return E_FAIL;
      }
    }
  } else if (moving.node.type() == pugi::node_declaration) {
    *why = "The xml declaration can only be a child of the document.";
    return E_FAIL;
  }
  // The node is already in place, and pugixml refuses to move a node before itself.
  if (!before.Empty() && before.node == moving.node) return S_OK;

  pugi::xml_node placed, into = parent.node;
  // Both nodes are in the same pugixml document, either the main one or the scratch, so a move
  // works and handles keep their addresses.
  if (&src == this && (InDocument(moving.node) == InDocument(parent.node))) {
    placed = before.Empty() ? into.append_move(moving.node) : into.insert_move_before(moving.node, before.node);
    if (!placed) {
      *why = "The node cannot be inserted here.";
      return E_FAIL;
    }
    return S_OK;
  }
  placed = before.Empty() ? into.append_copy(moving.node) : into.insert_copy_before(moving.node, before.node);
  if (!placed) throw std::bad_alloc();
  // The handles, including child's own, now follow the copy and belong to this core; only then may
  // the original be freed.
  Retarget(src, moving.node, placed);
  moving.node.parent().remove_child(moving.node);
  return S_OK;
}

HRESULT Core::RemoveChild(const Ref& parent, NodeHandle* child, std::string* why) {
  const Ref r = child->ref;
  if (child->GetCore().get() != this || r.IsAttribute() || r.node.parent() != parent.node || parent.IsAttribute()) {
    *why = "The node is not a child of this node.";
    return E_INVALIDARG;
  }
  // The result is not needed: a registered child keeps its subtree alive, and its ref is updated
  // if the node was copied. r may refer to a freed node afterwards.
  Detach(r.node);
  return S_OK;
}

// Each Detach takes the first child out of n, which ends the loop. Children in use survive in the
// scratch as separate trees.
void Core::RemoveChildren(pugi::xml_node n) {
  while (pugi::xml_node c = n.first_child()) Detach(c);
}

void Core::Normalize(pugi::xml_node n) {
  // Collected first, because merging removes text nodes and the walk needs the links of the nodes
  // it visits. The listed nodes stay valid, as only text is detached.
  std::vector<pugi::xml_node> elements;
  ForEachInSubtree(n, [&](pugi::xml_node x) {
    if (x.type() == pugi::node_element || x.type() == pugi::node_document) elements.push_back(x);
  });
  for (pugi::xml_node e : elements) {
    pugi::xml_node c = e.first_child();
    while (c) {
      // Read before c can be detached, since c may then be freed or have other neighbours in the
      // scratch.
      pugi::xml_node next = c.next_sibling();
      if (c.type() != pugi::node_pcdata) {
        c = next;
        continue;
      }
      // Texts "a", "" and "b" become "a", then "ab", always in the first node, whose handle stays
      // valid. CDATA sections are not merged and separate the texts around them.
      if (next && next.type() == pugi::node_pcdata) {
        const std::string joined = std::string(c.value()) + next.value();
        if (!c.set_value(joined.c_str())) throw std::bad_alloc();
        Detach(next);
        continue;  // look at the new next sibling
      }
      if (!*c.value()) Detach(c);
      c = next;
    }
  }
}

// offset counts UTF-16 units, hence the widening. Splitting "hello" at 2 leaves "he" in the node
// and returns "llo"; an offset equal to the length returns an empty node, and a larger one an
// empty Ref.
Ref Core::SplitText(const Ref& r, size_t offset) {
  const std::u16string text = Widen(r.node.value());
  if (offset > text.size()) return Ref();
  pugi::xml_node node = r.node;
  pugi::xml_node parent = node.parent();
  // The tail takes the node's own type, so splitting a CDATA section gives two CDATA sections.
  pugi::xml_node tail = parent.insert_child_after(node.type(), node);
  if (!tail) throw std::bad_alloc();
  if (!tail.set_value(Narrow(std::u16string_view(text).substr(offset)).c_str()) ||
      !node.set_value(Narrow(std::u16string_view(text).substr(0, offset)).c_str()))
    throw std::bad_alloc();
  return Ref(tail);
}

// ---------------------------------------------------------------- searching

std::vector<Ref> Core::ElementsByTagName(const Ref& r, std::string_view name) const {
  // The result is a snapshot in document order that does not follow later changes. r itself is
  // left out, and name is compared with the full name, prefix included.
  std::vector<Ref> out;
  if (r.IsAttribute()) return out;
  const bool all = name == "*";
  ForEachInSubtree(r.node, [&](pugi::xml_node x) {
    if (x != r.node && x.type() == pugi::node_element && (all || name == x.name())) out.emplace_back(x);
  });
  return out;
}

}  // namespace platform::xml
