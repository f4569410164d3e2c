// Element reads of the QRF description documents.
#include "qrf_xml.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace sorv::qrf {

using ATL::Bstr;
using ATL::ComPtr;

namespace {

// Reads elements and numbers out of an XML DOM document and answers an empty result, not an error,
// for what is absent or malformed. A caller gets the root from DocumentElement and goes down with
// ChildElement or Descendants. ChildInteger and ChildFloat pass the result of ChildText to
// ParseInteger and ParseFloat, which trim the text, narrow it to ASCII and accept it when the
// whole of it is one number. No state is kept between calls.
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
    // Narrowing keeps the low byte alone, so U+0131 would turn into '1' and pass as a digit. The
    // empty result makes both parsers answer no number.
    if (c == 0 || c > 0x7E) return std::string();
    ascii.push_back(static_cast<char>(c));
  }
  return ascii;
}

}  // namespace

ComPtr<IXMLDOMNode> DocumentElement(IXMLDOMDocument* document) {
  ComPtr<IXMLDOMNode> node;
  if (document == nullptr) return node;
  ComPtr<IXMLDOMElement> element;
  // A document without a root answers S_FALSE, which counts as success, so the pointer is tested
  // as well.
  if (SUCCEEDED(document->get_documentElement(&element)) && element)
    element->QueryInterface(IID_IXMLDOMNode, reinterpret_cast<void**>(&node));
  return node;
}

ComPtr<IXMLDOMNode> ChildElement(IXMLDOMNode* node, const OLECHAR* name) {
  ComPtr<IXMLDOMNode> child;
  if (node == nullptr) return child;
  Bstr query(name);
  if (FAILED(node->selectSingleNode(query, &child))) child = nullptr;
  return child;
}

std::vector<ComPtr<IXMLDOMNode>> Descendants(IXMLDOMNode* node, const OLECHAR* name) {
  std::vector<ComPtr<IXMLDOMNode>> found;
  if (node == nullptr) return found;
  // The leading dot keeps the search below node; a bare "//" would start at the document's root.
  Bstr query(u".//");
  query += name;
  ComPtr<IXMLDOMNodeList> list;
  if (FAILED(node->selectNodes(query, &list)) || !list) return found;
  LONG length = 0;
  list->get_length(&length);
  for (LONG i = 0; i < length; ++i) {
    ComPtr<IXMLDOMNode> item;
    if (SUCCEEDED(list->get_item(i, &item)) && item) found.push_back(item);
  }
  return found;
}

std::u16string TagName(IXMLDOMNode* node) {
  Bstr name;
  if (node) node->get_nodeName(&name);
  return std::u16string(name.View());
}

std::optional<std::u16string> ChildText(IXMLDOMNode* node, const OLECHAR* name) {
  ComPtr<IXMLDOMNode> child = ChildElement(node, name);
  if (!child) return std::nullopt;
  Bstr text;
  if (FAILED(child->get_text(&text))) return std::nullopt;
  return std::u16string(text.View());
}

std::optional<int32_t> ParseInteger(std::u16string_view text, int bits) {
  const std::string ascii = Ascii(Trimmed(text));
  if (ascii.empty()) return std::nullopt;
  const char* begin = ascii.data();
  // from_chars takes a minus sign but no plus, so a plus is stepped over. A lone "+" leaves an
  // empty range and fails below.
  if (*begin == '+') ++begin;
  int64_t value = 0;
  const auto [end, error] = std::from_chars(begin, ascii.data() + ascii.size(), value);
  if (error != std::errc() || end != ascii.data() + ascii.size()) return std::nullopt;
  // For 16 bits the limit is 32768: -32768 passes and 32768 does not. Parsing in 64 bits first
  // lets the range be tested before the cast.
  const int64_t limit = int64_t{1} << (bits - 1);
  if (value < -limit || value >= limit) return std::nullopt;
  return static_cast<int32_t>(value);
}

std::optional<double> ParseFloat(std::u16string_view text) {
  const std::string ascii = Ascii(Trimmed(text));
  if (ascii.empty()) return std::nullopt;
  // These three spellings are matched exactly and before the character check, which would refuse
  // their letters.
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
  // Parsing "1.5.2" stops at the second point and "1e999" is out of range; both give nothing.
  if (error != std::errc() || end != ascii.data() + ascii.size()) return std::nullopt;
  return value;
}

std::optional<int32_t> ChildInteger(IXMLDOMNode* node, const OLECHAR* name, int bits) {
  const std::optional<std::u16string> text = ChildText(node, name);
  return text ? ParseInteger(*text, bits) : std::nullopt;
}

std::optional<double> ChildFloat(IXMLDOMNode* node, const OLECHAR* name) {
  const std::optional<std::u16string> text = ChildText(node, name);
  return text ? ParseFloat(*text) : std::nullopt;
}

}  // namespace sorv::qrf
