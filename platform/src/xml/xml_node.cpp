// IXMLDOMNode (and IXMLDOMCharacterData) for every kind of node object.
#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "oleauto/oleauto_internal.h"
#include "platform/xml_select.h"
#include "xml/xml_dom.h"

namespace platform::xml {

using ATL::ComGuard;
using ATL::ComPtr;

// ---------------------------------------------------------------- helpers

std::u16string_view View(BSTR b) { return b ? std::u16string_view(b, SysStringLen(b)) : std::u16string_view(); }

void PutBstr16(std::u16string_view text, BSTR* out) {
  // The length is passed along, so zeros inside the text survive. *out is written only after
  // success, and the caller then owns the string.
  BSTR b = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  if (b == nullptr) throw std::bad_alloc();
  *out = b;
}

void PutBstr(std::string_view utf8, BSTR* out) {
  // ASCII text (the common case) is widened straight into the string in
  // the pass that checks it; other text is converted first.
  BSTR b = oleauto::AllocBstrToFill(utf8.size());
  // A null here may still be followed by success on the slower path; if memory is really short,
  // PutBstr16 throws.
  if (b == nullptr) return PutBstr16(Widen(utf8), out);
  for (size_t i = 0; i < utf8.size(); ++i) {
    // The string was sized at one unit per byte, which holds only for ASCII: "é" is two bytes but
    // one unit. The partly filled string is therefore freed and the whole text converted anew.
    if (static_cast<unsigned char>(utf8[i]) >= 0x80) {
      SysFreeString(b);
      return PutBstr16(Widen(utf8), out);
    }
    b[i] = static_cast<OLECHAR>(utf8[i]);
  }
  *out = b;
}

[[noreturn]] void Throw(HRESULT hr, std::string_view why) { ATL::AtlThrow(hr, Widen(why)); }

std::string VariantText(const VARIANT& v) {
  const VARIANT* p = &v;
  // Looks through one level of reference, the form in which callers may pass a variable rather
  // than its value.
  if (p->vt == (VT_VARIANT | VT_BYREF) && p->pvarVal) p = p->pvarVal;
  if (p->vt == VT_BSTR) return Utf8(p->bstrVal);
  // Both become the empty string, so setting a value to null empties it instead of failing.
  if (p->vt == VT_EMPTY || p->vt == VT_NULL) return std::string();
  VARIANT text;
  VariantInit(&text);
  // Numbers, dates and other types take the general conversion. *p is left unchanged, as the
  // result goes into a variant of its own, freed below.
  const HRESULT hr = VariantChangeType(&text, p, 0, VT_BSTR);
  if (FAILED(hr)) Throw(hr, "The value cannot be converted to text.");
  std::string out = Utf8(text.bstrVal);
  VariantClear(&text);
  return out;
}

void Wrap(Core& core, const Ref& r, REFIID riid, void** out) {
  *out = nullptr;
  ComPtr<IXMLDOMNode> node;
  // The caller must hold core's lock. Looking in the registry first gives a node the same object
  // for as long as that object lives, so pointers to it can be compared.
  NodeHandle* existing = core.Find(r);
  // An object whose last reference is gone can still be found here until Unlink has taken it out
  // of the registry. TryAddRef refuses such an object, and a new one is made in its place.
  if (existing && existing->TryAddRef()) {
    node.Attach(static_cast<NodeBase*>(existing)->Node());
  } else {
    std::shared_ptr<Core> self = core.shared_from_this();
    NodeBase* object = nullptr;
    switch (Core::TypeOf(r)) {
      case kNodeElement:
        object = new ElementObject(self, r);
        break;
      case kNodeAttribute:
        object = new AttributeObject(self, r);
        break;
      case kNodeText:
        object = new TextObject(self, r);
        break;
      case kNodeCData:
        object = new CDataObject(self, r);
        break;
      case kNodeComment:
        object = new CommentObject(self, r);
        break;
      case kNodePI:
        object = new ProcessingInstructionObject(self, r);
        break;
      case kNodeDocument:
        object = new DocumentObject(self, r);
        break;
      default:
        Throw(E_UNEXPECTED, "The node has a type this DOM does not show.");
    }
    // Attach takes over the reference the object was created with, so the object is released again
    // if a later step throws.
    node.Attach(object->Node());
    core.Register(object);
  }
  // The caller's pointer gets its own reference from this query, and node drops the other one on
  // return.
  const HRESULT hr = node->QueryInterface(riid, out);
  if (FAILED(hr)) Throw(hr, "The node does not have this interface.");
}

HRESULT WrapOrNull(Core& core, const Ref& r, IXMLDOMNode** out) {
  *out = nullptr;
  // Having no node is an ordinary answer in the DOM: S_FALSE with a null pointer, not an error.
  if (r.Empty()) return S_FALSE;
  Wrap(core, r, IID_IXMLDOMNode, reinterpret_cast<void**>(out));
  return S_OK;
}

NodeBase* ImplOf(IUnknown* p, ComPtr<IXMLDOMNode>& keep) {
  if (p == nullptr) return nullptr;
  void* v = nullptr;
  // This IID yields the NodeBase pointer itself rather than an interface. Nodes of another DOM do
  // not know it, so they come back as null and callers can refuse them.
  if (FAILED(p->QueryInterface(IID_IXmlNodeObject, &v)) || v == nullptr) return nullptr;
  NodeBase* base = static_cast<NodeBase*>(v);
  // Takes over the reference the query added. The returned pointer is good only as long as keep
  // is.
  keep.Attach(base->Node());
  return base;
}

namespace {

const char* TypeString(DomType t) {
  switch (t) {
    case kNodeElement:
      return "element";
    case kNodeAttribute:
      return "attribute";
    case kNodeText:
      return "text";
    case kNodeCData:
      return "cdatasection";
    case kNodePI:
      return "processinginstruction";
    case kNodeComment:
      return "comment";
    case kNodeDocument:
      return "document";
    default:
      return "";
  }
}

bool IsCharacterData(const Ref& r) {
  const DomType t = Core::TypeOf(r);
  // Processing instructions count too, so EditData works on their data as well.
  return t == kNodeText || t == kNodeCData || t == kNodeComment || t == kNodePI;
}

// A UTF-16 range [offset, offset + count) of text, clamped as the DOM
// clamps counts; false when offset is outside the text.
bool Range(const std::u16string& text, LONG offset, LONG count, size_t* from, size_t* length) {
  // An offset equal to the length is allowed and gives an empty range. For a text of 5 units,
  // offset 3 with count 10 gives from 3 and length 2, while offset 6 is refused. Clamping to what
  // is left also avoids adding offset and count, which could overflow.
  if (offset < 0 || count < 0 || static_cast<size_t>(offset) > text.size()) return false;
  *from = static_cast<size_t>(offset);
  *length = std::min(static_cast<size_t>(count), text.size() - *from);
  return true;
}

}  // namespace

// ---------------------------------------------------------------- NodeBase

void NodeBase::Unlink() noexcept {
  try {
    // The registry is shared with Wrap on other threads, so the object is taken out under the
    // document's lock.
    CoreLock lock(this);
    lock.first().Unregister(this);
  } catch (...) {
    // Unregister only frees; locking a mutex does not fail in practice.
  }
}

HRESULT NodeBase::GetNodeName(BSTR* name) {
  if (name == nullptr) return E_POINTER;
  *name = nullptr;
  return ComGuard([&] {
    CoreLock lock(this);
    PutBstr(lock.first().NodeName(ref), name);
  });
}

HRESULT NodeBase::GetNodeValue(VARIANT* value) {
  if (value == nullptr) return E_POINTER;
  VariantInit(value);
  return ComGuard([&] {
    std::string text;
    CoreLock lock(this);
    // Node kinds without a value, as told by NodeValue, answer VT_NULL with S_FALSE, which differs
    // from an empty string.
    if (!lock.first().NodeValue(ref, &text)) {
      value->vt = VT_NULL;
      return S_FALSE;
    }
    // The type is set after the string exists. If PutBstr throws, the variant is still VT_EMPTY
    // and may be cleared.
    PutBstr(text, &value->bstrVal);
    value->vt = VT_BSTR;
    return S_OK;
  });
}

HRESULT NodeBase::PutNodeValue(VARIANT value) {
  return ComGuard([&] {
    // The conversion does not need the tree, so it is done before the lock, which is then held
    // just for the change.
    const std::string text = VariantText(value);
    CoreLock lock(this);
    if (!lock.first().SetNodeValue(ref, text)) Throw(E_FAIL, "This node type cannot have a value.");
  });
}

HRESULT NodeBase::GetNodeType(DOMNodeType* type) {
  if (type == nullptr) return E_POINTER;
  CoreLock lock(this);
  *type = static_cast<DOMNodeType>(Core::TypeOf(ref));
  return S_OK;
}

HRESULT NodeBase::GetRelative(IXMLDOMNode** out, Ref (Core::*step)(const Ref&) const) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  return ComGuard([&] {
    CoreLock lock(this);
    // step is a method of Core that leads from one Ref to another. Lookup and wrapping share one
    // lock, so the node found cannot disappear in between.
    return WrapOrNull(lock.first(), (lock.first().*step)(ref), out);
  });
}

HRESULT NodeBase::GetChildNodes(IXMLDOMNodeList** list) {
  if (list == nullptr) return E_POINTER;
  *list = nullptr;
  // The list looks the children up when it is asked, so no lock is needed to make it.
  return ComGuard([&] { *list = MakeChildList(this).Detach(); });
}

HRESULT NodeBase::GetAttributes(IXMLDOMNamedNodeMap** map) {
  if (map == nullptr) return E_POINTER;
  *map = nullptr;
  return ComGuard([&] {
    {
      CoreLock lock(this);
      // Only elements have an attribute map; other kinds answer S_FALSE with null. The lock ends
      // before the map is made, since the map takes it again for each call.
      if (Core::TypeOf(ref) != kNodeElement) return S_FALSE;
    }
    *map = MakeAttributeMap(this).Detach();
    return S_OK;
  });
}

HRESULT NodeBase::Insert(IXMLDOMNode* newChild, IXMLDOMNode* before, IXMLDOMNode** out) {
  if (out) *out = nullptr;
  if (newChild == nullptr) return E_INVALIDARG;
  return ComGuard([&] {
    // These hold both nodes alive until the function ends, even if another thread drops the
    // caller's pointers meanwhile.
    ComPtr<IXMLDOMNode> keepChild, keepBefore;
    NodeBase* child = ImplOf(newChild, keepChild);
    NodeBase* anchor = before ? ImplOf(before, keepBefore) : nullptr;
    if (child == nullptr || (before && anchor == nullptr))
      Throw(E_INVALIDARG, "The node does not come from this DOM implementation.");
    // The new child may come from another document, so both documents are locked for the move.
    CoreLock lock(this, child);
    Core& core = lock.first();
    // Just two documents are locked, this node's and the child's. A reference node of a third one
    // must be refused before its ref is read.
    if (anchor && anchor->GetCore().get() != &core)
      Throw(E_INVALIDARG, "The reference node is not a child of this node.");
    std::string why;
    // An empty Ref as the reference node means at the end. Core fills in why on failure, and it
    // becomes the error's description.
    const HRESULT hr = core.Insert(ref, child, anchor ? anchor->ref : Ref(), &why);
    if (FAILED(hr)) Throw(hr, why);
    if (out) {
      *out = child->Node();
      (*out)->AddRef();
    }
  });
}

HRESULT NodeBase::InsertBefore(IXMLDOMNode* newChild, VARIANT refChild, IXMLDOMNode** out) {
  // The reference node may arrive in several variant shapes; one level of VARIANT reference is
  // removed before the type is looked at.
  const VARIANT* r = refChild.vt == (VT_VARIANT | VT_BYREF) && refChild.pvarVal ? refChild.pvarVal : &refChild;
  IUnknown* before = nullptr;
  switch (r->vt) {
    case VT_EMPTY:
    case VT_NULL:
      // No reference node, so the child goes to the end, the same as AppendChild. A null object
      // pointer in the cases below has that effect too.
      break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
      // IDispatch derives from IUnknown and both pointers share the variant's storage, so punkVal
      // reads either type.
      before = r->punkVal;
      break;
    case VT_UNKNOWN | VT_BYREF:
    case VT_DISPATCH | VT_BYREF:
      before = r->ppunkVal ? *r->ppunkVal : nullptr;
      break;
    default:
      if (out) *out = nullptr;
      return E_INVALIDARG;
  }
  // Holds a reference of its own until Insert returns. An object that is no DOM node is refused
  // before anything changes.
  ComPtr<IXMLDOMNode> beforeNode;
  if (before && FAILED(before->QueryInterface(IID_IXMLDOMNode, reinterpret_cast<void**>(&beforeNode)))) {
    if (out) *out = nullptr;
    return E_INVALIDARG;
  }
  return Insert(newChild, beforeNode, out);
}

HRESULT NodeBase::AppendChild(IXMLDOMNode* newChild, IXMLDOMNode** out) { return Insert(newChild, nullptr, out); }

HRESULT NodeBase::ReplaceChild(IXMLDOMNode* newChild, IXMLDOMNode* oldChild, IXMLDOMNode** out) {
  if (out) *out = nullptr;
  if (newChild == nullptr || oldChild == nullptr) return E_INVALIDARG;
  return ComGuard([&] {
    ComPtr<IXMLDOMNode> keepNew, keepOld;
    NodeBase* fresh = ImplOf(newChild, keepNew);
    NodeBase* old = ImplOf(oldChild, keepOld);
    if (fresh == nullptr || old == nullptr) Throw(E_INVALIDARG, "The node does not come from this DOM implementation.");
    CoreLock lock(this, fresh);
    Core& core = lock.first();
    // The attribute test is needed because an attribute's ref.node is its owner element: if that
    // element were a child of this node, the attribute would pass the parent test.
    if (old->GetCore().get() != &core || old->ref.IsAttribute() || old->ref.node.parent() != ref.node)
      Throw(E_INVALIDARG, "The node to replace is not a child of this node.");
    // Replacing a node by itself changes nothing, but the node is still returned as the old one.
    if (fresh != old) {
      std::string why;
      // The new node goes in just before the old one, which is then removed, so it ends up in the
      // same place: with children a, b, c, replacing b by x gives a, x, b, c and then a, x, c. The
      // last argument tells Insert which node is about to leave.
      HRESULT hr = core.Insert(ref, fresh, old->ref, &why, old->ref);
      if (SUCCEEDED(hr)) hr = core.RemoveChild(ref, old, &why);
      if (FAILED(hr)) Throw(hr, why);
    }
    if (out) {
      *out = old->Node();
      (*out)->AddRef();
    }
  });
}

HRESULT NodeBase::RemoveChild(IXMLDOMNode* child, IXMLDOMNode** out) {
  if (out) *out = nullptr;
  if (child == nullptr) return E_INVALIDARG;
  return ComGuard([&] {
    ComPtr<IXMLDOMNode> keep;
    NodeBase* node = ImplOf(child, keep);
    if (node == nullptr) Throw(E_INVALIDARG, "The node does not come from this DOM implementation.");
    CoreLock lock(this, node);
    std::string why;
    // Core checks that node is a child of this one and explains a refusal in why.
    const HRESULT hr = lock.first().RemoveChild(ref, node, &why);
    if (FAILED(hr)) Throw(hr, why);
    if (out) {
      *out = node->Node();
      (*out)->AddRef();
    }
  });
}

HRESULT NodeBase::HasChildNodes(VARIANT_BOOL* has) {
  if (has == nullptr) return E_POINTER;
  CoreLock lock(this);
  const bool any = !lock.first().FirstChild(ref).Empty();
  *has = any ? VARIANT_TRUE : VARIANT_FALSE;
  // The return code repeats the answer: S_FALSE goes with VARIANT_FALSE, so a caller testing with
  // SUCCEEDED must read *has.
  return any ? S_OK : S_FALSE;
}

HRESULT NodeBase::GetOwnerDocument(IXMLDOMDocument** doc) {
  if (doc == nullptr) return E_POINTER;
  *doc = nullptr;
  return ComGuard([&] {
    CoreLock lock(this);
    // A document has no owner. For other nodes, Wrap returns the document's present object or, if
    // that is gone, makes a new one over the same Core.
    if (Core::TypeOf(ref) == kNodeDocument) return S_FALSE;
    Wrap(lock.first(), Ref(lock.first().DocumentNode()), IID_IXMLDOMDocument, reinterpret_cast<void**>(doc));
    return S_OK;
  });
}

HRESULT NodeBase::CloneNode(VARIANT_BOOL deep, IXMLDOMNode** clone) {
  if (clone == nullptr) return E_POINTER;
  *clone = nullptr;
  return ComGuard([&] {
    ComPtr<DocumentObject> copy;
    {
      CoreLock lock(this);
      Core& core = lock.first();
      if (Core::TypeOf(ref) != kNodeDocument) {
        // The copy belongs to the same document but is not returned in any place of the tree; the
        // caller inserts it where it is wanted.
        Wrap(core, core.Clone(ref, deep != VARIANT_FALSE), IID_IXMLDOMNode, reinterpret_cast<void**>(clone));
        return;
      }
      // A copied document gets a Core with its own tree and lock, so later changes to one do not
      // touch the other.
      std::shared_ptr<Core> target = Core::Create();
      {
        // Taken while the source is locked. This cannot deadlock, as the new Core is not yet known
        // to another thread.
        std::lock_guard<std::recursive_mutex> targetLock(target->mutex);
        core.CopyDocumentInto(*target, deep != VARIANT_FALSE);
      }
      copy = DocumentObject::Create(target);
    }
    *clone = copy.Detach();
  });
}

HRESULT NodeBase::GetNodeTypeString(BSTR* text) {
  if (text == nullptr) return E_POINTER;
  *text = nullptr;
  return ComGuard([&] {
    CoreLock lock(this);
    PutBstr(TypeString(Core::TypeOf(ref)), text);
  });
}

HRESULT NodeBase::GetText(BSTR* text) {
  if (text == nullptr) return E_POINTER;
  *text = nullptr;
  return ComGuard([&] {
    CoreLock lock(this);
    PutBstr(lock.first().Text(ref), text);
  });
}

HRESULT NodeBase::PutText(BSTR text) {
  return ComGuard([&] {
    CoreLock lock(this);
    if (!lock.first().SetText(ref, Utf8(text))) Throw(E_FAIL, "The text of this node cannot be set.");
  });
}

namespace {

// Puts typed into *value (VT_EMPTY on entry); throws std::bad_alloc.
void PutTypedValue(const TypedValue& typed, VARIANT* value) {
  // In each case the payload is written before vt, so the variant never claims a value it does not
  // hold; this matters for the string, whose allocation can throw. The narrowing casts rely on
  // typed holding a number that fits its kind.
  switch (typed.kind) {
    case TypedValue::kString:
      PutBstr(typed.s, &value->bstrVal);
      value->vt = VT_BSTR;
      break;
    case TypedValue::kI1:
      value->cVal = static_cast<CHAR>(typed.i);
      value->vt = VT_I1;
      break;
    case TypedValue::kI2:
      value->iVal = static_cast<SHORT>(typed.i);
      value->vt = VT_I2;
      break;
    case TypedValue::kI4:
      value->lVal = static_cast<LONG>(typed.i);
      value->vt = VT_I4;
      break;
    case TypedValue::kI8:
      value->llVal = typed.i;
      value->vt = VT_I8;
      break;
    case TypedValue::kUI1:
      value->bVal = static_cast<BYTE>(typed.u);
      value->vt = VT_UI1;
      break;
    case TypedValue::kUI2:
      value->uiVal = static_cast<USHORT>(typed.u);
      value->vt = VT_UI2;
      break;
    case TypedValue::kUI4:
      value->ulVal = static_cast<ULONG>(typed.u);
      value->vt = VT_UI4;
      break;
    case TypedValue::kUI8:
      value->ullVal = typed.u;
      value->vt = VT_UI8;
      break;
    case TypedValue::kR4:
      value->fltVal = static_cast<FLOAT>(typed.d);
      value->vt = VT_R4;
      break;
    case TypedValue::kR8:
      value->dblVal = typed.d;
      value->vt = VT_R8;
      break;
    case TypedValue::kBool:
      // VARIANT_TRUE is -1, so a C++ true, which is 1, cannot be stored directly.
      value->boolVal = typed.b ? VARIANT_TRUE : VARIANT_FALSE;
      value->vt = VT_BOOL;
      break;
    case TypedValue::kDate:
      value->date = typed.d;
      value->vt = VT_DATE;
      break;
  }
}

}  // namespace

HRESULT NodeBase::GetNodeTypedValue(VARIANT* value) {
  if (value == nullptr) return E_POINTER;
  VariantInit(value);
  return ComGuard([&] {
    TypedValue typed;
    std::string error;
    {
      CoreLock lock(this);
      // typed has its own copy of the value, so the variant can be filled after the lock is gone.
      if (!lock.first().TypedValueOf(ref, &typed, &error)) Throw(E_FAIL, error);
    }
    PutTypedValue(typed, value);
  });
}

HRESULT NodeBase::SelectTypedValue(std::u16string_view query, const ChildValueNames* plain, VARIANT* value) {
  VariantInit(value);
  return ComGuard([&]() -> HRESULT {
    TypedValue typed;
    std::string error;
    // Takes the short way for exactly one plain name. A path or other expression is not valid as a
    // plain name and goes to Select below.
    if (plain && plain->valid() && plain->count() == 1) {
      // One child by name: found by one look over the children, and the
      // text of one without a data type read where the tree holds it.
      CoreLock lock(this);
      const Core& core = lock.first();
      const std::string_view name(plain->name(0), plain->size(0));
      pugi::xml_node_struct* found = nullptr;
      // The null list of depth flags asks for direct children only, which is what a bare name
      // means in a query.
      core.FirstChildrenNamed(ref, &name, nullptr, 1, &found);
      if (found == nullptr) return S_FALSE;
      const pugi::xml_node element(found);
      std::string_view text;
      // text is a view into the tree, so the string must be made while the lock is still held.
      if (!Core::HasDataType(element) && core.TextInPlace(element, &text)) {
        PutBstr(text, &value->bstrVal);
        value->vt = VT_BSTR;
        return S_OK;
      }
      // Reached when the element has a data type or its text cannot be read in place. A value that
      // does not fit its type is an error here, whereas ReadValuesOf leaves such a value empty.
      if (!core.TypedValueOf(Ref(element), &typed, &error)) Throw(E_FAIL, error);
    } else {
      CoreLock lock(this);
      std::vector<Ref> nodes;
      // The flag asks for the first match alone, the one node read below.
      if (!lock.first().Select(ref, Narrow(query), true, &nodes, &error)) Throw(E_FAIL, error);
      if (nodes.empty()) return S_FALSE;
      if (!lock.first().TypedValueOf(nodes.front(), &typed, &error)) Throw(E_FAIL, error);
    }
    PutTypedValue(typed, value);
    return S_OK;
  });
}

HRESULT NodeBase::SelectChildValues(const ChildValueQuery* queries, size_t count, VARIANT* values) {
  // A few short ASCII names (the usual case) need no allocation.
  const ChildValueNames prepared(queries, count);
  // The prepared form is refused for too many or too long names, so failing here says nothing yet
  // about whether the names are acceptable.
  if (prepared.valid()) return SelectChildValues(prepared, values);
  // More or longer names, or one that is no plain name: each converted to a
  // UTF-8 string and checked.
  return ComGuard([&]() -> HRESULT {
    // Sized once and not grown, because names holds views into these strings and a short string
    // that moved would take its characters along.
    std::vector<std::string> converted(count);
    std::vector<std::string_view> names(count);
    // Plain arrays, as ChildReads takes pointers to bool and std::vector<bool> packs its elements
    // into bits.
    std::unique_ptr<bool[]> text(new bool[count]);
    std::unique_ptr<bool[]> deep(new bool[count]);
    std::unique_ptr<bool[]> integer(new bool[count]);
    for (size_t i = 0; i < count; ++i) {
      converted[i] = Narrow(queries[i].name ? queries[i].name : u"");
      // One bad name fails the whole call before a value has been read. A null name was turned
      // into an empty one above and is judged here too.
      if (!IsPlainChildName(converted[i])) return E_INVALIDARG;
      names[i] = converted[i];
      text[i] = queries[i].text;
      deep[i] = queries[i].anyDepth;
      integer[i] = queries[i].integer;
    }
    // The index member is left out and so is null, which sends ReadValuesOf to the search without
    // an index.
    return ReadChildValues({names.data(), text.get(), deep.get(), integer.get(), count}, values);
  });
}

namespace {

// The names of prepared as views.
std::array<std::string_view, ChildValueNames::kMaxCount> NamesOf(const ChildValueNames& prepared) {
  // The views point into prepared, which must outlive them. Entries past count() stay empty.
  std::array<std::string_view, ChildValueNames::kMaxCount> names;
  for (size_t i = 0; i < prepared.count(); ++i) names[i] = std::string_view(prepared.name(i), prepared.size(i));
  return names;
}

}  // namespace

// reads points into this object's own arrays, so the object must stay in place for as long as
// reads is used. The depth flags are filled inside the initializer of index because the index is
// built from them before the constructor's body runs.
NodeBase::PreparedReads::PreparedReads(const ChildValueNames& prepared)
    : names(NamesOf(prepared)), index([&] {
        for (size_t i = 0; i < prepared.count(); ++i) deep[i] = prepared.anyDepth(i);
        return Core::ChildNameIndex(names.data(), deep.data(), prepared.count());
      }()) {
  // An index with less room than ChildValueNames could not take a full set of names.
  static_assert(ChildValueNames::kMaxCount <= Core::ChildNameIndex::kMaxNames);
  for (size_t i = 0; i < prepared.count(); ++i) {
    text[i] = prepared.text(i);
    integer[i] = prepared.integer(i);
  }
  reads = {names.data(), text.data(), deep.data(), integer.data(), prepared.count(), &index};
}

HRESULT NodeBase::SelectChildValues(const ChildValueNames& prepared, VARIANT* values) {
  if (!prepared.valid()) return E_INVALIDARG;
  // Lives on the stack for the whole call, as the arrays behind prepare.reads are inside it.
  const PreparedReads prepare(prepared);
  return ReadChildValues(prepare.reads, values);
}

namespace {

// The text as a VT_I4 that converts back to the same text: "0", or an
// optional "-" and digits without a leading zero, within 32 bits.
bool CanonicalInteger(std::string_view text, LONG* value) {
  // Turns away what would not come back unchanged: "007", "-0", "+5" and " 5" stay text, while
  // "-12" becomes -12.
  const bool negative = !text.empty() && text.front() == '-';
  const std::string_view digits = negative ? text.substr(1) : text;
  // The largest 32-bit numbers have 10 digits. With no more than that, magnitude stays at or below
  // 9999999999, which int64_t holds easily.
  if (digits.empty() || digits.size() > 10 || (digits.front() == '0' && (digits.size() > 1 || negative))) return false;
  int64_t magnitude = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    magnitude = magnitude * 10 + (c - '0');
  }
  const int64_t number = negative ? -magnitude : magnitude;
  // Ten digits can still be too large: "-2147483648" is accepted, "2147483648" is not.
  if (number < INT32_MIN || number > INT32_MAX) return false;
  *value = static_cast<LONG>(number);
  return true;
}

}  // namespace

// Reads one child value per name for one element. The caller holds the lock and passes values that
// are VT_EMPTY, since entries without a result are left as they are.
void NodeBase::ReadValuesOf(const Core& core, const Ref& element, const ChildReads& reads, VARIANT* values) {
  const size_t count = reads.count;
  std::array<pugi::xml_node_struct*, ChildValueNames::kMaxCount> fewFound;
  // Allocates only when there are more names than the fixed array holds, so the usual call needs
  // no memory here.
  std::unique_ptr<pugi::xml_node_struct*[]> manyFound(count > fewFound.size() ? new pugi::xml_node_struct*[count]
                                                                              : nullptr);
  pugi::xml_node_struct** found = manyFound ? manyFound.get() : fewFound.data();
  // The lone texts the walk saw below the children it found (with the
  // names' index made once).
  std::array<pugi::xml_node_struct*, ChildValueNames::kMaxCount> texts{};
  // With an index, the search also notes each found child's single text node, which saves looking
  // for it again below.
  if (reads.index && count <= texts.size())
    core.FirstChildrenNamed(element, reads.names, *reads.index, count, found, texts.data());
  else
    core.FirstChildrenNamed(element, reads.names, reads.anyDepth, count, found);
  // Declared outside the loop so that their storage is reused from one name to the next.
  TypedValue typed;
  std::string error;
  for (size_t i = 0; i < count; ++i) {
    // No such child: the entry stays VT_EMPTY, which tells it apart from an empty element, whose
    // value is an empty string.
    if (found[i] == nullptr) continue;
    const pugi::xml_node child(found[i]);
    // A text, and the typed value of an element without a data type, is
    // the element's text, mostly read where the tree holds it.
    if (reads.text[i] || !Core::HasDataType(child)) {
      std::string_view inPlace;
      // False means that the text does not lie in one piece in the tree; it is then put together
      // by core.Text below.
      bool held = true;
      if (i < texts.size() && texts[i])
        inPlace = core.InPlaceValue(pugi::xml_node(texts[i]).value());
      else
        held = core.TextInPlace(child, &inPlace);
      // A request for text wins over one for an integer. CanonicalInteger writes lVal only when it
      // succeeds, so after "007" the entry is still untouched and is filled with the string.
      if (held && !reads.text[i] && reads.integer[i] && CanonicalInteger(inPlace, &values[i].lVal)) {
        values[i].vt = VT_I4;
        continue;
      }
      if (held)
        PutBstr(inPlace, &values[i].bstrVal);
      else
        PutBstr(core.Text(Ref(child)), &values[i].bstrVal);
      values[i].vt = VT_BSTR;
    } else if (core.TypedValueOf(Ref(child), &typed, &error)) {
      // A value that does not fit its data type is no value here.
      PutTypedValue(typed, &values[i]);
    }
  }
}

HRESULT NodeBase::ReadChildValues(const ChildReads& reads, VARIANT* values) {
  const size_t count = reads.count;
  const HRESULT hr = ComGuard([&]() -> HRESULT {
    CoreLock lock(this);
    // The whole set is read under one lock, so the values belong to the same state of the
    // document.
    ReadValuesOf(lock.first(), ref, reads, values);
    return S_OK;
  });
  // All or nothing: strings made before a failure are freed, and the caller finds each entry
  // VT_EMPTY. This needs entries that were initialized before the call.
  if (FAILED(hr))
    for (size_t i = 0; i < count; ++i) VariantClear(&values[i]);
  return hr;
}

namespace {

using EverywhereFound = std::array<std::vector<Ref>, ChildValueNames::kMaxCount>;

// The elements of each of the names anywhere in the document of `at`, with
// the document's lock held; false for a node detached from its document's
// tree (its "//" stays in its own subtree: selectNodes answers that).
bool FindEverywhere(Core& core, const Ref& at, const ChildValueNames& names, EverywhereFound* found) {
  std::array<std::string_view, ChildValueNames::kMaxCount> plain;
  for (size_t i = 0; i < names.count(); ++i) plain[i] = std::string_view(names.name(i), names.size(i));
  // Tested before the search, so found is still empty when the answer is false.
  if (!core.InDocument(at.node)) return false;
  core.ElementsEverywhere(plain.data(), names.count(), found->data());
  return true;
}

// Lets go of the lists a failed call made (lists may be null).
void DropLists(IXMLDOMNodeList** lists, size_t count) {
  if (lists == nullptr) return;
  for (size_t i = 0; i < count; ++i)
    if (lists[i]) {
      lists[i]->Release();
      // Set to null so that the caller does not release the same list again.
      lists[i] = nullptr;
    }
}

}  // namespace

HRESULT NodeBase::SelectEverywhere(const ChildValueNames& names, IXMLDOMNodeList** lists) {
  const size_t count = names.count();
  const HRESULT hr = ComGuard([&]() -> HRESULT {
    EverywhereFound found;
    CoreLock lock(this);
    Core& core = lock.first();
    // A node outside the document's tree is refused, and the caller can turn to selectNodes
    // instead.
    if (!FindEverywhere(core, ref, names, &found)) return E_INVALIDARG;
    // Each list is handed over as soon as it is made. If the third one throws, the first two are
    // already in lists and DropLists releases them. The entries must therefore be null on entry.
    for (size_t i = 0; i < count; ++i) lists[i] = MakeSnapshotList(core, found[i]).Detach();
    return S_OK;
  });
  if (FAILED(hr)) DropLists(lists, count);
  return hr;
}

}  // namespace platform::xml

namespace platform {

// Fills and empties ElementValueRows for the DOM (under its lock).
struct ElementValueRowsFiller {
  // Lays the values out row by row: with 3 children per element, row 2 starts at index 6. rows
  // must be empty on entry, because resize keeps old entries as they are.
  static void Fill(xml::Core& core, const std::vector<xml::Ref>& found, const xml::NodeBase::ChildReads& reads,
                   ElementNodeWanted wanted, void* context, ElementValueRows* rows) {
    const size_t width = reads.count;
    rows->width_ = width;
    // Made zero, which is VT_EMPTY.
    rows->values_.resize(found.size() * width);
    // Room for all pointers is made in advance, so push_back cannot throw after Wrap has handed
    // over a reference, which would then be lost.
    rows->nodes_.reserve(found.size());
    for (size_t r = 0; r < found.size(); ++r) {
      VARIANT* values = rows->values_.data() + r * width;
      xml::NodeBase::ReadValuesOf(core, found[r], reads, values);
      IXMLDOMNode* node = nullptr;
      // The callback sees the row's finished values and decides whether a node object is worth
      // making. It runs under the document's lock, so it should be quick and must not wait for
      // another thread that needs this document.
      if (wanted && wanted(values, context)) xml::Wrap(core, found[r], IID_IXMLDOMNode, reinterpret_cast<void**>(&node));
      // A null is stored for a row whose node was not wanted, so that row numbers match in both
      // vectors.
      rows->nodes_.push_back(node);
    }
  }
  // Frees what the rows own but keeps the vectors' memory, so rows filled again and again settle
  // at one size.
  static void Clear(ElementValueRows* rows, size_t width = 0) {
    rows->width_ = width;
    // Most values were taken over by the reader (VT_EMPTY).
    for (VARIANT& v : rows->values_)
      if (V_VT(&v) != VT_EMPTY) VariantClear(&v);
    for (IXMLDOMNode* node : rows->nodes_)
      if (node) node->Release();
    rows->values_.clear();
    rows->nodes_.clear();
  }
};

}  // namespace platform

namespace platform::xml {

HRESULT NodeBase::SelectEverywhereValues(const ChildValueNames& elements, const ChildValueNames& children,
                                         ElementNodeWanted wanted, void* context, ElementValueRows* rows,
                                         IXMLDOMNodeList** lists) {
  const size_t count = elements.count();
  const HRESULT hr = ComGuard([&]() -> HRESULT {
    // Built once, before the lock, and used for each element found, so the index of child names is
    // not rebuilt per row.
    const PreparedReads prepare(children);
    EverywhereFound found;
    CoreLock lock(this);
    Core& core = lock.first();
    if (!FindEverywhere(core, ref, elements, &found)) return E_INVALIDARG;
    // The first name's elements become rows. The other names get lists at their own index, so
    // lists[0] stays null even when lists is given.
    ElementValueRowsFiller::Fill(core, found[0], prepare.reads, wanted, context, rows);
    for (size_t i = 1; i < count; ++i) lists[i] = MakeSnapshotList(core, found[i]).Detach();
    return S_OK;
  });
  // By now the lock is released. The rows are emptied as well, so no half-filled result reaches
  // the caller.
  if (FAILED(hr)) {
    ElementValueRowsFiller::Clear(rows, children.count());
    // One element name needs no lists: the caller may pass none.
    DropLists(lists, count);
  }
  return hr;
}

HRESULT NodeBase::PutNodeTypedValue(VARIANT value) {
  return ComGuard([&] {
    const VARIANT* v = value.vt == (VT_VARIANT | VT_BYREF) && value.pvarVal ? value.pvarVal : &value;
    CoreLock lock(this);
    Core& core = lock.first();
    // Read under the same lock as the change below, since the node's data type decides how a date
    // is written. A node without one counts as a string.
    const std::string type = core.DataType(ref).value_or("string");
    std::string text;
    // Booleans, dates and floating-point numbers get their own spelling here instead of the
    // general conversion in VariantText: a true value becomes "1". A date keeps the form of a
    // date, time or time.tz node and is written as dateTime for the rest.
    if (v->vt == VT_BOOL)
      text.assign(1, v->boolVal ? '1' : '0');
    else if (v->vt == VT_DATE)
      text = FormatDate(v->date, type == "date" || type == "time" || type == "time.tz" ? type : "dateTime");
    else if (v->vt == VT_R8)
      text = FormatDouble(v->dblVal);
    else if (v->vt == VT_R4)
      text = FormatDouble(v->fltVal);
    else
      text = VariantText(*v);
    if (!core.SetText(ref, text)) Throw(E_FAIL, "The value of this node cannot be set.");
  });
}

HRESULT NodeBase::GetDataType(VARIANT* type) {
  if (type == nullptr) return E_POINTER;
  VariantInit(type);
  return ComGuard([&] {
    std::optional<std::string> name;
    {
      CoreLock lock(this);
      name = lock.first().DataType(ref);
    }
    // No data type is reported as VT_NULL with S_FALSE, not as an empty string.
    if (!name) {
      type->vt = VT_NULL;
      return S_FALSE;
    }
    PutBstr(*name, &type->bstrVal);
    type->vt = VT_BSTR;
    return S_OK;
  });
}

HRESULT NodeBase::PutDataType(BSTR type) {
  return ComGuard([&] {
    CoreLock lock(this);
    // One refusal covers both an unknown type name and a node that cannot carry a type.
    if (!lock.first().SetDataType(ref, Utf8(type)))
      Throw(E_FAIL, "The data type is unknown or this node cannot have one.");
  });
}

HRESULT NodeBase::GetXml(BSTR* xml) {
  if (xml == nullptr) return E_POINTER;
  *xml = nullptr;
  return ComGuard([&] {
    CoreLock lock(this);
    PutBstr(lock.first().Xml(ref), xml);
  });
}

HRESULT NodeBase::SelectNodes(BSTR query, IXMLDOMNodeList** list) {
  if (list == nullptr) return E_POINTER;
  *list = nullptr;
  return ComGuard([&] {
    CoreLock lock(this);
    std::vector<Ref> nodes;
    std::string error;
    // Asks for all matches. The list made from them is fixed, so later changes to the tree do not
    // alter it, unlike the list from GetChildNodes.
    if (!lock.first().Select(ref, Utf8(query), false, &nodes, &error)) Throw(E_FAIL, error);
    *list = MakeSnapshotList(lock.first(), nodes).Detach();
  });
}

HRESULT NodeBase::SelectSingleNode(BSTR query, IXMLDOMNode** node) {
  if (node == nullptr) return E_POINTER;
  *node = nullptr;
  return ComGuard([&] {
    CoreLock lock(this);
    std::vector<Ref> nodes;
    std::string error;
    if (!lock.first().Select(ref, Utf8(query), true, &nodes, &error)) Throw(E_FAIL, error);
    // No match gives S_FALSE and null; a query that cannot be run was already thrown as an error
    // above.
    return WrapOrNull(lock.first(), nodes.empty() ? Ref() : nodes.front(), node);
  });
}

HRESULT NodeBase::GetNamespaceUri(BSTR* uri) {
  if (uri == nullptr) return E_POINTER;
  *uri = nullptr;
  return ComGuard([&] {
    CoreLock lock(this);
    PutBstr(lock.first().NamespaceUri(ref), uri);
  });
}

HRESULT NodeBase::GetPrefix(BSTR* prefix) {
  if (prefix == nullptr) return E_POINTER;
  *prefix = nullptr;
  return ComGuard([&] {
    CoreLock lock(this);
    const DomType t = Core::TypeOf(ref);
    // Kinds whose names have no prefix get an empty string with S_OK. Names are read as written,
    // so p:item has the prefix p.
    PutBstr(t == kNodeElement || t == kNodeAttribute ? Core::Prefix(lock.first().NodeName(ref)) : std::string(),
            prefix);
  });
}

HRESULT NodeBase::GetBaseName(BSTR* name) {
  if (name == nullptr) return E_POINTER;
  *name = nullptr;
  return ComGuard([&] {
    CoreLock lock(this);
    const DomType t = Core::TypeOf(ref);
    // Stays empty for text, comments and the document. A processing instruction's name is taken
    // whole, without splitting at a colon.
    std::string base;
    if (t == kNodeElement || t == kNodeAttribute)
      base = Core::BaseName(lock.first().NodeName(ref));
    else if (t == kNodePI)
      base = lock.first().NodeName(ref);
    PutBstr(base, name);
  });
}

// ---------------------------------------------------------------- character data

HRESULT NodeBase::GetData(BSTR* data) {
  if (data == nullptr) return E_POINTER;
  *data = nullptr;
  return ComGuard([&] {
    CoreLock lock(this);
    std::string value;
    // The result is not tested: without a value the string stays empty, and so does the returned
    // data.
    lock.first().NodeValue(ref, &value);
    PutBstr(value, data);
  });
}

HRESULT NodeBase::PutData(BSTR data) {
  return ComGuard([&] {
    CoreLock lock(this);
    if (!lock.first().SetNodeValue(ref, Utf8(data))) Throw(E_FAIL, "The data is not valid for this node.");
  });
}

HRESULT NodeBase::GetLength(LONG* length) {
  if (length == nullptr) return E_POINTER;
  *length = 0;
  return ComGuard([&] {
    CoreLock lock(this);
    std::string value;
    // The length counts UTF-16 units, as DOM offsets do, so the value is widened first: "é" counts
    // 1 although it is stored in two bytes, and a character outside the basic plane counts 2.
    lock.first().NodeValue(ref, &value);
    *length = static_cast<LONG>(Widen(value).size());
  });
}

HRESULT NodeBase::SubstringData(LONG offset, LONG count, BSTR* data) {
  if (data == nullptr) return E_POINTER;
  *data = nullptr;
  return ComGuard([&] {
    CoreLock lock(this);
    std::string value;
    lock.first().NodeValue(ref, &value);
    // Offsets count UTF-16 units, so the range is cut from the widened text; cutting the UTF-8
    // form could split a character.
    const std::u16string text = Widen(value);
    size_t from, length;
    if (!Range(text, offset, count, &from, &length)) Throw(E_INVALIDARG, "The offset is outside the data.");
    PutBstr16(std::u16string_view(text).substr(from, length), data);
  });
}

HRESULT NodeBase::EditData(LONG offset, LONG count, BSTR data) {
  return ComGuard([&] {
    CoreLock lock(this);
    Core& core = lock.first();
    // Keeps elements, attributes and documents out before their value is read.
    if (!IsCharacterData(ref)) Throw(E_FAIL, "This node has no character data.");
    std::string value;
    core.NodeValue(ref, &value);
    std::u16string text = Widen(value);
    // Must come before Range, which refuses negative offsets.
    if (offset < 0) offset = static_cast<LONG>(text.size());  // appendData
    size_t from, length;
    if (!Range(text, offset, count, &from, &length)) Throw(E_INVALIDARG, "The offset is outside the data.");
    // One replacement serves all the edits: count 0 inserts, and null data, seen as empty text,
    // deletes. Offset 1, count 3 and "ipp" turn "hello" into "hippo".
    text.replace(from, length, View(data));
    if (!core.SetNodeValue(ref, Narrow(text))) Throw(E_FAIL, "The data is not valid for this node.");
  });
}

HRESULT NodeBase::SplitText(LONG offset, IXMLDOMText** right) {
  if (right) *right = nullptr;
  return ComGuard([&] {
    CoreLock lock(this);
    Core& core = lock.first();
    // Tested before the cast, which would turn a negative offset into a very large one.
    if (offset < 0) Throw(E_INVALIDARG, "The offset is outside the text.");
    const Ref tail = core.SplitText(ref, static_cast<size_t>(offset));
    if (tail.Empty()) Throw(E_INVALIDARG, "The offset is outside the text.");
    // The split takes place even when the caller does not ask for the new right-hand node.
    if (right) Wrap(core, tail, IID_IXMLDOMText, reinterpret_cast<void**>(right));
  });
}

}  // namespace platform::xml

namespace platform {

// Releases the node references and the values still held, including those the reader did not take
// over.
ElementValueRows::~ElementValueRows() { ElementValueRowsFiller::Clear(this); }

HRESULT SelectEverywhereValues(IXMLDOMNode* node, const ChildValueNames& elements, const ChildValueNames& children,
                               ElementNodeWanted wanted, void* context, ElementValueRows* rows,
                               IXMLDOMNodeList** lists) {
  // A null lists is fine for a single element name, whose matches all go into rows.
  if (rows == nullptr || (lists == nullptr && elements.count() > 1)) return E_POINTER;
  // Results of an earlier call are dropped before the arguments are checked, so on failure the
  // caller finds empty rows and null lists rather than old ones.
  ElementValueRowsFiller::Clear(rows, children.count());
  const size_t count = elements.count();
  for (size_t i = 0; i < count && lists; ++i) lists[i] = nullptr;
  if (!elements.valid() || count == 0 || !children.valid()) return E_INVALIDARG;
  ATL::ComPtr<IXMLDOMNode> keep;
  xml::NodeBase* base = xml::ImplOf(node, keep);
  if (base == nullptr) return E_NOINTERFACE;
  return base->SelectEverywhereValues(elements, children, wanted, context, rows, lists);
}


HRESULT SelectTypedValue(IXMLDOMNode* node, const OLECHAR* query, VARIANT* value) {
  if (value == nullptr) return E_POINTER;
  VariantInit(value);
  ATL::ComPtr<IXMLDOMNode> keep;
  xml::NodeBase* base = xml::ImplOf(node, keep);
  if (base == nullptr) return E_NOINTERFACE;
  // A plain child name (the commonest query) prepared without allocating.
  const ChildValueQuery one{query, false};
  // A null query is prepared as no names at all, so the count is 0 and the general path handles it
  // as an empty expression.
  const ChildValueNames plain(&one, query ? 1 : 0);
  return base->SelectTypedValue(query ? std::u16string_view(query) : std::u16string_view(), &plain, value);
}

ChildValueNames::ChildValueNames(const ChildValueQuery* queries, size_t count) {
  // An early return here or below leaves valid_ unset; it is set at the very end, so a half-read
  // set of names cannot pass as usable.
  if (count > kMaxCount || (count > 0 && queries == nullptr)) return;
  for (size_t i = 0; i < count; ++i) {
    const OLECHAR* name = queries[i].name ? queries[i].name : u"";
    size_t k = 0;
    for (; name[k] != 0; ++k) {
      // The room is checked before the character is stored: a name of exactly kMaxName characters
      // fits, one more is refused. Bit 1 marks characters that may start a name and bit 2 those
      // that may follow, so the first position has a stricter test of its own.
      if (k == kMaxName || !(xml::PlainNameCharacter(name[k]) & (k == 0 ? 1 : 2))) return;
      names_[i][k] = static_cast<char>(name[k]);
    }
    // An empty or null name selects nothing and makes the whole set invalid.
    if (k == 0) return;
    sizes_[i] = static_cast<unsigned char>(k);
    text_[i] = queries[i].text;
    anyDepth_[i] = queries[i].anyDepth;
    integer_[i] = queries[i].integer;
  }
  count_ = count;
  valid_ = true;
}

HRESULT SelectChildValues(IXMLDOMNode* node, const ChildValueNames& names, VARIANT* values) {
  const size_t count = names.count();
  if (values == nullptr) return E_POINTER;
  if (!names.valid()) return E_INVALIDARG;
  // VariantInit overwrites without freeing, so the caller must pass variants that own nothing.
  // Done before the node is examined, it lets the caller clear them even when E_NOINTERFACE is
  // returned.
  for (size_t i = 0; i < count; ++i) VariantInit(&values[i]);
  ATL::ComPtr<IXMLDOMNode> keep;
  xml::NodeBase* base = xml::ImplOf(node, keep);
  if (base == nullptr) return E_NOINTERFACE;
  return base->SelectChildValues(names, values);
}

HRESULT SelectEverywhere(IXMLDOMNode* node, const ChildValueNames& names, IXMLDOMNodeList** lists) {
  if (lists == nullptr) return E_POINTER;
  const size_t count = names.count();
  // Old pointers are overwritten, not released. The nulls are also what SelectEverywhere needs to
  // clean up after a failure.
  for (size_t i = 0; i < count; ++i) lists[i] = nullptr;
  if (!names.valid()) return E_INVALIDARG;
  ATL::ComPtr<IXMLDOMNode> keep;
  xml::NodeBase* base = xml::ImplOf(node, keep);
  if (base == nullptr) return E_NOINTERFACE;
  return base->SelectEverywhere(names, lists);
}

HRESULT SelectChildValues(IXMLDOMNode* node, const ChildValueQuery* queries, size_t count, VARIANT* values) {
  // With a count of 0, null arrays are accepted, as neither is read.
  if (count > 0 && (queries == nullptr || values == nullptr)) return E_POINTER;
  for (size_t i = 0; i < count; ++i) VariantInit(&values[i]);
  ATL::ComPtr<IXMLDOMNode> keep;
  xml::NodeBase* base = xml::ImplOf(node, keep);
  if (base == nullptr) return E_NOINTERFACE;
  // This overload takes names of unlimited number and length; the method decides whether they fit
  // the prepared form.
  return base->SelectChildValues(queries, count, values);
}

}  // namespace platform
