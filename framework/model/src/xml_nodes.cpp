// Nodes, texts and numbers of XML documents.
#include "model/xml_nodes.h"

#include <charconv>
#include <limits>

#include "model/xml_helpers.h"

namespace sorv::model {

using ATL::Bstr;
using ATL::ComPtr;

namespace {

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; }

std::u16string_view Trimmed(std::u16string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

// The text as ASCII, or empty when it holds anything else.
std::string Ascii(std::u16string_view text) {
  std::string ascii;
  ascii.reserve(text.size());
  for (char16_t c : text) {
    if (c == 0 || c > 0x7E) return std::string();
    ascii.push_back(static_cast<char>(c));
  }
  return ascii;
}

bool FitsBits(int64_t value, int bits) {
  const int64_t limit = int64_t{1} << (bits - 1);
  return value >= -limit && value < limit;
}

}  // namespace

ComPtr<IXMLDOMNode> DocumentElement(IXMLDOMDocument* document) {
  ComPtr<IXMLDOMElement> element;
  if (document == nullptr || document->get_documentElement(&element) != S_OK || !element) return nullptr;
  ComPtr<IXMLDOMNode> node;
  element->QueryInterface(IID_IXMLDOMNode, reinterpret_cast<void**>(&node));
  return node;
}

ComPtr<IXMLDOMNode> SelectNode(IXMLDOMNode* node, const OLECHAR* query) {
  ComPtr<IXMLDOMNode> found;
  if (node && FAILED(node->selectSingleNode(Bstr(query), &found))) found = nullptr;
  return found;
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
    if (SUCCEEDED(list->get_item(i, &item)) && item) nodes.push_back(item);
  }
  return nodes;
}

std::vector<ComPtr<IXMLDOMNode>> Descendants(IXMLDOMNode* node, const OLECHAR* name) {
  return SelectNodes(node, (u".//" + std::u16string(name ? name : u"")).c_str());
}

ComPtr<IXMLDOMNode> ParentElement(IXMLDOMNode* node) {
  ComPtr<IXMLDOMNode> parent;
  if (node == nullptr || node->get_parentNode(&parent) != S_OK || !parent) return nullptr;
  DOMNodeType type = NODE_INVALID;
  if (FAILED(parent->get_nodeType(&type)) || type != NODE_ELEMENT) return nullptr;
  return parent;
}

std::u16string TagName(IXMLDOMNode* node) {
  Bstr name;
  if (node) node->get_nodeName(&name);
  return std::u16string(name.View());
}

std::optional<std::u16string> ChildText(IXMLDOMNode* node, const OLECHAR* name) {
  ComPtr<IXMLDOMNode> child = SelectNode(node, name);
  if (!child) return std::nullopt;
  Bstr text;
  if (FAILED(child->get_text(&text))) return std::nullopt;
  return std::u16string(text.View());
}

std::optional<int32_t> ParseExactInteger(std::u16string_view text, int bits) {
  const std::string ascii = Ascii(Trimmed(text));
  if (ascii.empty()) return std::nullopt;
  const char* begin = ascii.data();
  if (*begin == '+') ++begin;
  int64_t value = 0;
  const auto [end, error] = std::from_chars(begin, ascii.data() + ascii.size(), value);
  if (error != std::errc() || end != ascii.data() + ascii.size()) return std::nullopt;
  if (!FitsBits(value, bits)) return std::nullopt;
  return static_cast<int32_t>(value);
}

std::optional<double> ParseExactDouble(std::u16string_view text) {
  const std::string ascii = Ascii(Trimmed(text));
  if (ascii.empty()) return std::nullopt;
  if (ascii == "INF") return std::numeric_limits<double>::infinity();
  if (ascii == "-INF") return -std::numeric_limits<double>::infinity();
  if (ascii == "NaN") return std::numeric_limits<double>::quiet_NaN();
  const char* begin = ascii.data();
  if (*begin == '+') ++begin;
  // Decimal notation only: from_chars takes no hexadecimal or "inf" here.
  for (const char* c = begin; c != ascii.data() + ascii.size(); ++c)
    if (!((*c >= '0' && *c <= '9') || *c == '.' || *c == 'e' || *c == 'E' || *c == '-' || *c == '+'))
      return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(begin, ascii.data() + ascii.size(), value);
  if (error != std::errc() || end != ascii.data() + ascii.size()) return std::nullopt;
  return value;
}

std::optional<int32_t> ChildInteger(IXMLDOMNode* node, const OLECHAR* name, XmlNumberRules rules, int bits) {
  if (rules == XmlNumberRules::kExact) {
    const std::optional<std::u16string> text = ChildText(node, name);
    return text ? ParseExactInteger(*text, bits) : std::nullopt;
  }
  int value = 0;
  if (FAILED(GetXmlChildInt(node, name, &value)) || !FitsBits(value, bits)) return std::nullopt;
  return value;
}

std::optional<double> ChildDouble(IXMLDOMNode* node, const OLECHAR* name, XmlNumberRules rules) {
  if (rules == XmlNumberRules::kExact) {
    const std::optional<std::u16string> text = ChildText(node, name);
    return text ? ParseExactDouble(*text) : std::nullopt;
  }
  double value = 0;
  if (FAILED(GetXmlChildDouble(node, name, &value))) return std::nullopt;
  return value;
}

}  // namespace sorv::model
