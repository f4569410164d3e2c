// Reading the XML documents of an SZRF file.
#include "xml_reading.h"

#include "platform/module.h"
#include "platform/strings.h"

namespace sorv::szrf {

using ATL::Bstr;
using ATL::ComPtr;

// The reads in these helpers turn a failed COM call into a plain answer (null text, false, an
// empty list or a null pointer), so callers test the result and see no HRESULT.
Bstr ChildText(IXMLDOMNode* node, const OLECHAR* name) {
  Bstr text;
  BSTR value = nullptr;
  if (SUCCEEDED(model::GetXmlChildString(node, name, &value))) {
    text.Attach(value);
    // A successful read can still yield a null BSTR. Giving it a non-null text keeps null for
    // failed reads alone.
    if (text.m_str == nullptr) text = u"";
  }
  return text;
}

bool ChildInt(IXMLDOMNode* node, const OLECHAR* name, int* value) {
  return SUCCEEDED(model::GetXmlChildInt(node, name, value));
}

bool ChildDouble(IXMLDOMNode* node, const OLECHAR* name, double* value) {
  return SUCCEEDED(model::GetXmlChildDouble(node, name, value));
}

std::vector<ComPtr<IXMLDOMNode>> SelectNodes(IXMLDOMNode* node, const OLECHAR* query) {
  std::vector<ComPtr<IXMLDOMNode>> nodes;
  if (node == nullptr) return nodes;
  ComPtr<IXMLDOMNodeList> list;
  if (FAILED(node->selectNodes(Bstr(query), &list)) || !list) return nodes;
  LONG length = 0;
  if (FAILED(list->get_length(&length)) || length <= 0) return nodes;
  nodes.reserve(static_cast<size_t>(length));
  for (LONG i = 0; i < length; ++i) {
    ComPtr<IXMLDOMNode> item;
    // An item that cannot be fetched is skipped, so the result may be shorter than length and its
    // indexes need not match the list's.
    if (SUCCEEDED(list->get_item(i, &item)) && item) nodes.push_back(item);
  }
  return nodes;
}

ComPtr<IXMLDOMNode> SelectNode(IXMLDOMNode* node, const OLECHAR* query) {
  ComPtr<IXMLDOMNode> found;
  if (node) node->selectSingleNode(Bstr(query), &found);
  return found;
}

ComPtr<IXMLDOMNode> ParentElement(IXMLDOMNode* node) {
  ComPtr<IXMLDOMNode> parent;
  if (node == nullptr || node->get_parentNode(&parent) != S_OK || !parent) return nullptr;
  DOMNodeType type = NODE_INVALID;
  // The root element's parent is the document node, not an element, so a climb through the
  // ancestors ends here with null.
  if (FAILED(parent->get_nodeType(&type)) || type != NODE_ELEMENT) return nullptr;
  return parent;
}

ComPtr<IXMLDOMNode> DocumentElement(IXMLDOMDocument* document) {
  ComPtr<IXMLDOMElement> element;
  if (document == nullptr || document->get_documentElement(&element) != S_OK || !element) return nullptr;
  ComPtr<IXMLDOMNode> node;
  element->QueryInterface(IID_IXMLDOMNode, reinterpret_cast<void**>(&node));
  return node;
}

bool HostSwitch(const OLECHAR* name) {
  const OLECHAR* line = GetCommandLineW();
  // The match ignores case and may lie anywhere in the line, so a longer switch or a program path
  // containing the name counts too.
  return line && StrStrIW(line, name) != nullptr;
}

}  // namespace sorv::szrf
