// IXMLDOMElement, and the interfaces each kind of node object answers.
#include "xml/xml_dom.h"

namespace platform::xml {

using ATL::ComGuard;
using ATL::ComPtr;

// Answers for the interfaces this kind of node adds; null means the IID is not one of them. The
// cast comes before the conversion to void*, because with several base classes an interface
// pointer need not equal this.
void* TextObject::QueryMore(REFIID riid) {
  if (riid == IID_IXMLDOMCharacterData || riid == IID_IXMLDOMText) return static_cast<IXMLDOMText*>(this);
  return nullptr;
}

void* CDataObject::QueryMore(REFIID riid) {
  // IXMLDOMCDATASection derives from IXMLDOMText, which derives from IXMLDOMCharacterData, so one
  // pointer serves all three IIDs.
  if (riid == IID_IXMLDOMCharacterData || riid == IID_IXMLDOMText || riid == IID_IXMLDOMCDATASection)
    return static_cast<IXMLDOMCDATASection*>(this);
  return nullptr;
}

void* CommentObject::QueryMore(REFIID riid) {
  if (riid == IID_IXMLDOMCharacterData || riid == IID_IXMLDOMComment) return static_cast<IXMLDOMComment*>(this);
  return nullptr;
}

void* ProcessingInstructionObject::QueryMore(REFIID riid) {
  return riid == IID_IXMLDOMProcessingInstruction ? static_cast<IXMLDOMProcessingInstruction*>(this) : nullptr;
}

void* AttributeObject::QueryMore(REFIID riid) {
  return riid == IID_IXMLDOMAttribute ? static_cast<IXMLDOMAttribute*>(this) : nullptr;
}

void* ElementObject::QueryMore(REFIID riid) {
  return riid == IID_IXMLDOMElement ? static_cast<IXMLDOMElement*>(this) : nullptr;
}

STDMETHODIMP ElementObject::getAttribute(BSTR name, VARIANT* value) {
  if (value == nullptr) return E_POINTER;
  // Makes the result VT_EMPTY first, so the caller can clear the variant after a failure too.
  VariantInit(value);
  return ComGuard([&] {
    std::string text;
    {
      // The lock covers both the lookup and the copy into text: a refers into the tree, which
      // another thread may change once the lock is gone. The caller's string is then made outside
      // the lock.
      CoreLock lock(this);
      pugi::xml_attribute a = lock.first().FindAttribute(ref.node, Utf8(name));
      if (!a) {
        value->vt = VT_NULL;
        return S_FALSE;
      }
      text = a.value();
    }
    PutBstr(text, &value->bstrVal);
    value->vt = VT_BSTR;
    return S_OK;
  });
}

STDMETHODIMP ElementObject::setAttribute(BSTR name, VARIANT value) {
  return ComGuard([&] {
    // The name check and the conversion come before the lock, so a bad name or an unconvertible
    // value throws with the element untouched.
    if (!IsXmlName(View(name))) Throw(E_FAIL, "The attribute name is not a valid XML name.");
    const std::string text = VariantText(value);
    CoreLock lock(this);
    lock.first().SetAttribute(ref.node, Utf8(name), text);
  });
}

STDMETHODIMP ElementObject::removeAttribute(BSTR name) {
  return ComGuard([&] {
    CoreLock lock(this);
    Core& core = lock.first();
    pugi::xml_attribute a = core.FindAttribute(ref.node, Utf8(name));
    // A missing attribute is no error: the caller gets S_FALSE and the tree stays as it was.
    if (!a) return S_FALSE;
    core.RemoveAttribute(ref.node, a);
    return S_OK;
  });
}

STDMETHODIMP ElementObject::getAttributeNode(BSTR name, IXMLDOMAttribute** attributeNode) {
  if (attributeNode == nullptr) return E_POINTER;
  *attributeNode = nullptr;
  return ComGuard([&] {
    CoreLock lock(this);
    Core& core = lock.first();
    pugi::xml_attribute a = core.FindAttribute(ref.node, Utf8(name));
    if (!a) return S_FALSE;
    Wrap(core, Ref(ref.node, a), IID_IXMLDOMAttribute, reinterpret_cast<void**>(attributeNode));
    return S_OK;
  });
}

STDMETHODIMP ElementObject::setAttributeNode(IXMLDOMAttribute* attribute, IXMLDOMAttribute** old) {
  if (old) *old = nullptr;
  if (attribute == nullptr) return E_INVALIDARG;
  return ComGuard([&] {
    ComPtr<IXMLDOMNode> keep;
    NodeBase* attr = ImplOf(attribute, keep);
    if (attr == nullptr) Throw(E_INVALIDARG, "The attribute does not come from this DOM implementation.");
    // Locks this element's document and the attribute's together, as they may differ. The tests
    // below read attr->ref, so they must come after the lock.
    CoreLock lock(this, attr);
    Core& core = lock.first();
    if (!attr->ref.IsAttribute()) Throw(E_INVALIDARG, "The node is not an attribute.");
    // Stays empty when the new attribute displaced none, and then *old stays null.
    Ref replaced;
    if (!core.AttachAttribute(attr, ref.node, &replaced)) Throw(E_FAIL, "The attribute already belongs to an element.");
    if (old && !replaced.Empty()) Wrap(core, replaced, IID_IXMLDOMAttribute, reinterpret_cast<void**>(old));
  });
}

STDMETHODIMP ElementObject::removeAttributeNode(IXMLDOMAttribute* attribute, IXMLDOMAttribute** removed) {
  if (removed) *removed = nullptr;
  if (attribute == nullptr) return E_INVALIDARG;
  return ComGuard([&] {
    ComPtr<IXMLDOMNode> keep;
    NodeBase* attr = ImplOf(attribute, keep);
    if (attr == nullptr) Throw(E_INVALIDARG, "The attribute does not come from this DOM implementation.");
    CoreLock lock(this, attr);
    // For an attribute, ref.node is the element that owns it, so comparing it with this element's
    // node tells whose attribute it is. The core test comes first, so that nodes are compared
    // within one document.
    if (attr->GetCore().get() != &lock.first() || !attr->ref.IsAttribute() || attr->ref.node != ref.node)
      Throw(E_INVALIDARG, "The attribute does not belong to this element.");
    lock.first().RemoveAttribute(ref.node, attr->ref.attr);
    // The check above makes the downcast valid. The caller's pointer gets a reference of its own,
    // since keep drops its one on return.
    if (removed) {
      *removed = static_cast<AttributeObject*>(attr);
      (*removed)->AddRef();
    }
  });
}

STDMETHODIMP ElementObject::getElementsByTagName(BSTR tagName, IXMLDOMNodeList** list) {
  if (list == nullptr) return E_POINTER;
  *list = nullptr;
  return ComGuard([&] {
    CoreLock lock(this);
    *list = MakeSnapshotList(lock.first(), lock.first().ElementsByTagName(ref, Utf8(tagName))).Detach();
  });
}

STDMETHODIMP ElementObject::normalize() {
  return ComGuard([&] {
    CoreLock lock(this);
    lock.first().Normalize(ref.node);
  });
}

}  // namespace platform::xml
