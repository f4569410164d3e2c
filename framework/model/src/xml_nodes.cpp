// Nodes, texts and numbers of XML documents.
#include "model/xml_nodes.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "model/xml_helpers.h"
#include "platform/xml_select.h"

namespace sorv::model {

using ATL::Bstr;
using ATL::ComPtr;
using ATL::Variant;

namespace {

// The four characters XML counts as white space; others, such as a no-break space, stay in the
// text and make the number parsers refuse it.
bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; }

// Narrows the view without copying, so the result lives only as long as the caller's characters. A
// text of nothing but white space comes back empty.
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
    // One foreign character fails the whole text instead of being dropped; otherwise "1", a
    // no-break space and "2" would read as 12.
    if (c == 0 || c > 0x7E) return std::string();
    ascii.push_back(static_cast<char>(c));
  }
  return ascii;
}

// Tests the signed range of the given width: for 16 bits the limit is 32768, so -32768 to 32767
// pass. The parsers cast the result to int32_t, so their callers must keep bits between 1 and 32.
bool FitsBits(int64_t value, int bits) {
  const int64_t limit = int64_t{1} << (bits - 1);
  return value >= -limit && value < limit;
}

}  // namespace

ComPtr<IXMLDOMNode> DocumentElement(IXMLDOMDocument* document) {
  ComPtr<IXMLDOMElement> element;
  // The call answers S_FALSE, a success code, for a document without a root, hence the comparison
  // with S_OK rather than a FAILED test.
  if (document == nullptr || document->get_documentElement(&element) != S_OK || !element) return nullptr;
  ComPtr<IXMLDOMNode> node;
  element->QueryInterface(IID_IXMLDOMNode, reinterpret_cast<void**>(&node));
  return node;
}

ComPtr<IXMLDOMNode> SelectNode(IXMLDOMNode* node, const OLECHAR* query) {
  ComPtr<IXMLDOMNode> found;
  // A null node, a query that fails and a query without a match all give null; callers cannot tell
  // them apart.
  if (node && FAILED(node->selectSingleNode(Bstr(query), &found))) found = nullptr;
  return found;
}

namespace {

// The nodes of a list, in its order.
std::vector<ComPtr<IXMLDOMNode>> NodesOf(IXMLDOMNodeList* list) {
  // The list must not be null, which both callers check. An item that cannot be fetched is
  // skipped, so the vector may be shorter than the list's length and indexes need not agree with
  // it.
  std::vector<ComPtr<IXMLDOMNode>> nodes;
  LONG length = 0;
  if (FAILED(list->get_length(&length)) || length <= 0) return nodes;
  nodes.reserve(static_cast<size_t>(length));
  for (LONG i = 0; i < length; ++i) {
    ComPtr<IXMLDOMNode> item;
    if (SUCCEEDED(list->get_item(i, &item)) && item) nodes.push_back(item);
  }
  return nodes;
}

// The names as queries of elements anywhere, for the platform's walks;
// their count.
size_t EverywhereQueries(std::initializer_list<const OLECHAR*> names, platform::ChildValueQuery* queries) {
  // The array must have room for every name; callers compare names.size() with kMaxCount before
  // they come here.
  size_t count = 0;
  for (const OLECHAR* name : names) queries[count++] = {name, true};
  return count;
}

// Takes over the walk's lists [from, count) as node vectors.
void TakeLists(IXMLDOMNodeList** lists, size_t from, size_t count,
               std::vector<std::vector<ComPtr<IXMLDOMNode>>>* found) {
  for (size_t i = from; i < count; ++i) {
    ComPtr<IXMLDOMNodeList> list;
    // Attach takes the reference the walk handed out without adding one, so the list is released
    // at the end of each turn. A null list leaves its vector empty.
    list.Attach(lists[i]);
    if (list) (*found)[i] = NodesOf(list);
  }
}

}  // namespace

std::vector<ComPtr<IXMLDOMNode>> SelectNodes(IXMLDOMNode* node, const OLECHAR* query) {
  if (node == nullptr) return {};
  ComPtr<IXMLDOMNodeList> list;
  if (FAILED(node->selectNodes(Bstr(query), &list)) || !list) return {};
  return NodesOf(list);
}

// Gives one vector per name, in the order of the names, and an empty one where nothing matched. A
// single walk answers all names when it can; when it fails, or there are more than kMaxCount
// names, each name gets its own query.
std::vector<std::vector<ComPtr<IXMLDOMNode>>> SelectEverywhere(IXMLDOMNode* node,
                                                               std::initializer_list<const OLECHAR*> names) {
  std::vector<std::vector<ComPtr<IXMLDOMNode>>> found(names.size());
  if (node == nullptr) return found;
  if (names.size() <= platform::ChildValueNames::kMaxCount) {
    platform::ChildValueQuery queries[platform::ChildValueNames::kMaxCount];
    const size_t count = EverywhereQueries(names, queries);
    const platform::ChildValueNames prepared(queries, count);
    IXMLDOMNodeList* lists[platform::ChildValueNames::kMaxCount] = {};
    if (SUCCEEDED(platform::SelectEverywhere(node, prepared, lists))) {
      TakeLists(lists, 0, count, &found);
      return found;
    }
  }
  // Another DOM, a detached node or a name no walk answers: one query each.
  size_t i = 0;
  // "Item" becomes "//Item", which searches the whole document and not just what lies below node;
  // compare Descendants.
  for (const OLECHAR* name : names) found[i++] = SelectNodes(node, (u"//" + std::u16string(name ? name : u"")).c_str());
  return found;
}

bool SelectsNothing(IXMLDOMNode* node, const OLECHAR* query) {
  if (node == nullptr) return true;
  Variant first;
  // Only S_FALSE counts as no match. A failing query returns false, so false does not prove that
  // something was found.
  return platform::SelectTypedValue(node, query, &first) == S_FALSE;
}

// The leading dot keeps the search below node: "Item" becomes ".//Item".
std::vector<ComPtr<IXMLDOMNode>> Descendants(IXMLDOMNode* node, const OLECHAR* name) {
  return SelectNodes(node, (u".//" + std::u16string(name ? name : u"")).c_str());
}

ComPtr<IXMLDOMNode> ParentElement(IXMLDOMNode* node) {
  ComPtr<IXMLDOMNode> parent;
  if (node == nullptr || node->get_parentNode(&parent) != S_OK || !parent) return nullptr;
  DOMNodeType type = NODE_INVALID;
  // The root element's parent is the document node, which is no element, so walking upwards with
  // this method ends there with null.
  if (FAILED(parent->get_nodeType(&type)) || type != NODE_ELEMENT) return nullptr;
  return parent;
}

std::u16string TagName(IXMLDOMNode* node) {
  Bstr name;
  if (node) node->get_nodeName(&name);
  return std::u16string(name.View());
}

// A missing child gives nothing, while a child without text gives an empty string, so callers can
// tell the two apart.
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
  // from_chars accepts a leading minus but no plus, so the plus is stepped over first.
  if (*begin == '+') ++begin;
  int64_t value = 0;
  // Reading into 64 bits lets a value such as 3000000000 parse and then fail FitsBits, instead of
  // being cut. The end pointer must reach the end of the text: "12.5" stops at the point and is
  // refused.
  const auto [end, error] = std::from_chars(begin, ascii.data() + ascii.size(), value);
  if (error != std::errc() || end != ascii.data() + ascii.size()) return std::nullopt;
  if (!FitsBits(value, bits)) return std::nullopt;
  return static_cast<int32_t>(value);
}

std::optional<double> ParseExactDouble(std::u16string_view text) {
  const std::string ascii = Ascii(Trimmed(text));
  if (ascii.empty()) return std::nullopt;
  // These three spellings are matched exactly, case included; "inf" or "+INF" falls through to the
  // character check below and is refused.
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
  // from_chars ignores the locale, so the decimal separator is a point on every machine. A number
  // beyond the range of double, such as "1e999", reports an error and gives nothing.
  const auto [end, error] = std::from_chars(begin, ascii.data() + ascii.size(), value);
  if (error != std::errc() || end != ascii.data() + ascii.size()) return std::nullopt;
  return value;
}

std::optional<int32_t> ChildInteger(IXMLDOMNode* node, const OLECHAR* name, XmlNumberRules rules, int bits) {
  // A table of one field sends the single read through XmlChildFields, so it follows the same
  // number rules as a read of many fields.
  const XmlField field[] = {{name, XmlFieldKind::kInteger}};
  return XmlChildFields(node, field, rules).Integer(0, bits);
}

std::optional<double> ChildDouble(IXMLDOMNode* node, const OLECHAR* name, XmlNumberRules rules) {
  const XmlField field[] = {{name, XmlFieldKind::kDouble}};
  return XmlChildFields(node, field, rules).Double(0);
}

namespace {

// Whether the field is read as its text (else as its typed value).
bool ReadsText(XmlFieldKind kind, XmlNumberRules rules) {
  // Doubles are asked as text under both rules because Double accepts nothing but a VT_BSTR.
  return rules == XmlNumberRules::kExact || kind == XmlFieldKind::kDouble;
}

// The text as an integer when it is an optional "-" and one to nine
// decimal digits, nothing else (no white space, no sign "+"); nothing
// otherwise.
std::optional<int32_t> PlainDecimal(std::u16string_view text) {
  const bool negative = !text.empty() && text.front() == u'-';
  if (negative) text.remove_prefix(1);
  // Nine digits reach at most 999999999, which fits int32_t, so the loop cannot overflow. "-42"
  // loses its sign, builds 4 and then 42, and returns -42; a lone "-" is empty by now and gives
  // nothing.
  if (text.empty() || text.size() > 9) return std::nullopt;
  int32_t value = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return std::nullopt;
    value = value * 10 + (c - u'0');
  }
  return negative ? -value : value;
}

// The whole text a VT_BSTR holds, embedded zeros included.
std::u16string_view TextOf(const VARIANT& text) {
  // The caller must have checked for VT_BSTR, since the union member is read unconditionally. A
  // null string gives an empty view.
  const BSTR b = V_BSTR(&text);
  return b ? std::u16string_view(b, SysStringLen(b)) : std::u16string_view();
}

}  // namespace

// The initializer of names_ reads count_ and fills queries_, so both must be declared before
// names_ in the class. The table keeps the pointer to the fields, so that array must outlive it.
XmlFieldTable::XmlFieldTable(const XmlField* fields, size_t n, XmlNumberRules rules)
    : fields_(fields), count_(Count(n)), rules_(rules), names_([&] {
        for (size_t i = 0; i < count_; ++i) {
          const bool below = fields[i].kind == XmlFieldKind::kPresentBelow;
          // Presence is asked as a text, which every element has.
          // An integer may come as VT_I4 (a text that converts back to itself).
          const bool integer = fields[i].kind == XmlFieldKind::kInteger && rules == XmlNumberRules::kTypedValue;
          // An integer field gives {name, false, false, true} under kTypedValue and {name, true,
          // false, false} under kExact; a kPresentBelow field gives {name, true, true, false}.
          queries_[i] = {fields[i].name, below || ReadsText(fields[i].kind, rules), below, integer};
        }
        return platform::ChildValueNames(queries_, count_);
      }()) {}

// The temporary table may die after this call because the object copies only its rules and count
// from it.
XmlChildFields::XmlChildFields(IXMLDOMNode* element, const XmlField* fields, size_t n, XmlNumberRules rules)
    : XmlChildFields(element, XmlFieldTable(fields, n, rules)) {}

XmlChildFields::XmlChildFields(IXMLDOMNode* element, const XmlFieldTable& table)
    : rules_(table.rules_), count_(table.count_) {
  // Slots must be valid before anything can return early or fail, because the destructor looks at
  // the type of each one.
  for (size_t i = 0; i < count_; ++i) V_VT(&values_[i]) = VT_EMPTY;
  if (element == nullptr) return;
  // Prepared names are used when the table could build them; otherwise the raw queries are passed.
  // Only when that call fails does the slower loop below run.
  const HRESULT hr = table.names_.valid() ? platform::SelectChildValues(element, table.names_, values_)
                                          : platform::SelectChildValues(element, table.queries_, count_, values_);
  if (SUCCEEDED(hr)) return;
  // Another DOM, or a name no walk can answer: one query per field.
  for (size_t i = 0; i < count_; ++i) {
    const XmlField& field = table.fields_[i];
    const platform::ChildValueQuery& query = table.queries_[i];
    Variant value;
    if (query.anyDepth) {
      const std::u16string below = u".//" + std::u16string(field.name ? field.name : u"");
      if (!SelectsNothing(element, below.c_str())) value = true;
    } else if (!query.text) {
      if (FAILED(GetXmlChildValue(element, field.name, &value))) value.Clear();
    } else if (const std::optional<std::u16string> text = ChildText(element, field.name)) {
      value = text->c_str();
    }
    // Moves the value into the slot without a copy; from here on the destructor frees it. A field
    // that was not found stays VT_EMPTY.
    value.Detach(&values_[i]);
  }
}

// Works on an array that belongs to the caller and must outlive this object. With takeOver the
// contents are freed here, though not the array itself; without it the object is a mere view.
XmlChildFields::XmlChildFields(const XmlFieldTable& table, VARIANT* values, bool takeOver)
    : rules_(table.rules_), count_(table.count_), owns_(takeOver), values_(values) {}

XmlChildFields::XmlChildFields(XmlChildFields&& other) noexcept
    : rules_(other.rules_), count_(other.count_), owns_(other.owns_) {
  // Values held inside the other object must be copied across, since a pointer to them would
  // dangle once it dies. An outside array is simply pointed to.
  if (other.values_ == other.own_) {
    for (size_t i = 0; i < count_; ++i) own_[i] = other.own_[i];
  } else {
    values_ = other.values_;
  }
  // Both objects now hold the same strings; a count of zero keeps the other's destructor from
  // freeing them a second time.
  other.count_ = 0;
}

XmlChildFields::~XmlChildFields() {
  if (!owns_) return;
  for (size_t i = 0; i < count_; ++i) {
    // A text (the usual value) is freed as the string it is; a number
    // holds nothing to free.
    const VARTYPE vt = V_VT(&values_[i]);
    if (vt == VT_BSTR)
      SysFreeString(V_BSTR(&values_[i]));
    else if (vt != VT_EMPTY && vt != VT_I4)
      VariantClear(&values_[i]);
    // An outside array may live on after this object, so no slot may keep a pointer to a freed
    // string.
    V_VT(&values_[i]) = VT_EMPTY;
  }
}

ATL::Bstr XmlChildFields::String(size_t i) const {
  if (!Has(i)) return Bstr();
  Bstr result;
  if (V_VT(&values_[i]) == VT_BSTR) {
    // A text is its own string: one copy, embedded zeros kept.
    const std::u16string_view text = TextOf(values_[i]);
    // A field that is present but holds a null string has size 0 here and yields an allocated
    // empty string, not null, so it still differs from a missing field.
    result.Attach(SysAllocStringLen(text.data(), static_cast<UINT>(text.size())));
    return result;
  }
  Variant text;
  if (FAILED(VariantChangeType(&text, &values_[i], 0, VT_BSTR))) return Bstr();
  result.Attach(text.bstrVal);
  // The string now belongs to result; without this reset the Variant's destructor would free it
  // too.
  text.vt = VT_EMPTY;
  if (result.m_str == nullptr) result = u"";
  return result;
}

// Hands over the string without a copy and leaves the slot VT_EMPTY, so take a field once, after
// its other reads. A view, or a value that is not a text, falls back to the copy of String and
// keeps its slot.
ATL::Bstr XmlChildFields::TakeString(size_t i) {
  if (!owns_ || !Has(i) || V_VT(&values_[i]) != VT_BSTR || V_BSTR(&values_[i]) == nullptr) return String(i);
  Bstr taken;
  taken.Attach(V_BSTR(&values_[i]));
  V_VT(&values_[i]) = VT_EMPTY;
  return taken;
}

// The pointer leads either into the slot, where it ends when the field is taken or this object
// dies, or into converted, which the caller must keep alive. Null means the field is missing or
// could not be converted.
const OLECHAR* XmlChildFields::StringOf(size_t i, ATL::Bstr& converted) const {
  if (Has(i) && V_VT(&values_[i]) == VT_BSTR && V_BSTR(&values_[i]) != nullptr) return V_BSTR(&values_[i]);
  converted = String(i);
  return converted.m_str;
}

std::optional<std::u16string_view> XmlChildFields::StringView(size_t i, ATL::Bstr& converted) const {
  const OLECHAR* text = StringOf(i, converted);
  if (text == nullptr) return std::nullopt;
  // Both sources are BSTRs, so the stored length can be read and embedded zeros stay in the view.
  return std::u16string_view(text, SysStringLen(const_cast<BSTR>(text)));
}

std::optional<int32_t> XmlChildFields::Integer(size_t i, int bits) const {
  if (!Has(i)) return std::nullopt;
  // Exact rules accept only a text that parses completely. Typed rules take a VT_I4 as it is, then
  // try plain digits, and leave the rest to VariantChangeType. For 16 bits, "70000" is read as
  // plain digits and refused.
  if (rules_ == XmlNumberRules::kExact)
    return V_VT(&values_[i]) == VT_BSTR ? ParseExactInteger(TextOf(values_[i]), bits) : std::nullopt;
  if (V_VT(&values_[i]) == VT_I4)
    return FitsBits(values_[i].lVal, bits) ? std::optional<int32_t>(values_[i].lVal) : std::nullopt;
  if (V_VT(&values_[i]) == VT_BSTR) {
    // Plain decimal digits (the usual text) convert as VariantChangeType
    // converts them, read here without it.
    if (const std::optional<int32_t> plain = PlainDecimal(TextOf(values_[i])))
      return FitsBits(*plain, bits) ? plain : std::nullopt;
  }
  // Reached by texts PlainDecimal declines, such as ten digits or a leading space, and by values
  // of other types.
  Variant number;
  if (FAILED(VariantChangeType(&number, &values_[i], 0, VT_I4)) || !FitsBits(number.lVal, bits)) return std::nullopt;
  return number.lVal;
}

std::optional<double> XmlChildFields::Double(size_t i) const {
  if (!Has(i) || V_VT(&values_[i]) != VT_BSTR) return std::nullopt;
  const BSTR text = V_BSTR(&values_[i]);
  if (rules_ == XmlNumberRules::kExact) return ParseExactDouble(TextOf(values_[i]));
  return ParseDoubleOrNaN(text);
}

// Elements of the first name go to each, one by one with their fields; those of the other names
// are returned as nodes. The first vector of the result is therefore empty on both paths.
std::vector<std::vector<ComPtr<IXMLDOMNode>>> SelectEverywhereWithFields(
    IXMLDOMNode* node, std::initializer_list<const OLECHAR*> names, const XmlFieldTable& table,
    bool (*wantsElement)(const XmlChildFields& fields),
    const std::function<void(size_t row, size_t rows, XmlChildFields& fields, IXMLDOMNode* element)>& each) {
  std::vector<std::vector<ComPtr<IXMLDOMNode>>> found(names.size());
  // The fallback below reads found[0], which needs at least one name.
  if (node == nullptr || names.size() == 0) return found;
  if (names.size() <= platform::ChildValueNames::kMaxCount && table.names_.valid()) {
    platform::ChildValueQuery queries[platform::ChildValueNames::kMaxCount];
    const size_t count = EverywhereQueries(names, queries);
    const platform::ChildValueNames prepared(queries, count);
    struct Asking {
      const XmlFieldTable& table;
      bool (*wants)(const XmlChildFields&);
    } asking{table, wantsElement};
    // The lambda captures nothing, so that it converts to a plain function pointer; the table and
    // the caller's test reach it through context. asking lives on this stack frame and serves only
    // during the walk.
    const auto ask = [](const VARIANT* values, void* context) {
      const Asking& a = *static_cast<const Asking*>(context);
      // A look at the values the walk keeps.
      const XmlChildFields view(a.table, const_cast<VARIANT*>(values), false);
      return a.wants(view);
    };
    platform::ElementValueRows rows;
    IXMLDOMNodeList* lists[platform::ChildValueNames::kMaxCount] = {};
    if (SUCCEEDED(platform::SelectEverywhereValues(node, prepared, table.names_, wantsElement ? +ask : nullptr,
                                                   &asking, &rows, lists))) {
      // Starts at 1 because the first name's elements arrive as rows, not as a list.
      TakeLists(lists, 1, count, &found);
      for (size_t r = 0; r < rows.size(); ++r) {
        // Takes over the row's values and frees them at the end of the turn, so each may call
        // TakeString but must not keep views or pointers into the fields.
        XmlChildFields fields(table, rows.values(r), true);
        each(r, rows.size(), fields, rows.node(r));
      }
      return found;
    }
  }
  // Another DOM, a detached node or a name no walk answers: every element
  // with its node.
  found = SelectEverywhere(node, names);
  // wantsElement is not consulted on this path; each gets its node for every element.
  for (size_t r = 0; r < found[0].size(); ++r) {
    XmlChildFields fields(found[0][r].Get(), table);
    each(r, found[0].size(), fields, found[0][r].Get());
  }
  // The nodes have been handed to each already; clearing them gives the same result as the walk.
  found[0].clear();
  return found;
}

}  // namespace sorv::model
