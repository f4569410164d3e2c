// Reading the nodes of a recording's XML documents, for every format: the
// document element, nodes an XPath selects, parents and tag names, child
// texts, and child numbers by the format's number rules (XmlNumberRules).
// Documents are loaded from a stream's bytes by model/xml_helpers.h.
//
// No state is kept; every function may be called from any thread (documents
// lock themselves).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/atl.h"
#include "platform/msxml.h"
#include "platform/xml_select.h"

namespace sorv::model {

// How a format's documents write numbers: the one difference between the
// loaders' typed reads, named where each loader binds its reads
// (szrfloader/stored/xml_reading.h, qrfloader/recording/qrf_xml.h).
enum class XmlNumberRules {
  // The element's typed value converted as the platform converts VARIANTs
  // (an integer: VariantChangeType to VT_I4, white space around allowed, a
  // fraction rounded half to even); a double: the number at the start of the
  // text as scanf's "%lf" reads it in the C locale, the unset value
  // (UnsetDouble) for an empty text, "NaN" or a text without a number
  // (ParseDoubleOrNaN). The SZRF documents.
  kTypedValue,
  // The whole text, white space (space, tab, CR, LF) around it ignored, is
  // the number or there is none: an integer is an optional sign and decimal
  // digits inside the declared width ("i2": 16 bits; "i4", "int": 32); a
  // double is a decimal number with an optional exponent, or "INF", "-INF",
  // "NaN". Nothing else (no hexadecimal, no other spelling of infinity). The
  // QRF documents ("i2", "i4", "int" and "float" values).
  kExact,
};

// The document element; null for a null document or one without element.
ATL::ComPtr<IXMLDOMNode> DocumentElement(IXMLDOMDocument* document);
// The first node the XPath query selects below node (a plain name selects a
// child element); null when none, for a null node or a failing query.
ATL::ComPtr<IXMLDOMNode> SelectNode(IXMLDOMNode* node, const OLECHAR* query);
// Every node the query selects below node, in document order; empty when
// none, for a null node or a failing query.
std::vector<ATL::ComPtr<IXMLDOMNode>> SelectNodes(IXMLDOMNode* node, const OLECHAR* query);
// For each name (a plain element name), what SelectNodes(node, "//" + name)
// gives, found in one walk over node's document (the platform's DOM; one
// query per name otherwise, and for more than 12 names): result[i] for
// names[i].
std::vector<std::vector<ATL::ComPtr<IXMLDOMNode>>> SelectEverywhere(IXMLDOMNode* node,
                                                                     std::initializer_list<const OLECHAR*> names);
// True only when the query surely selects nothing below node (a null node
// included), found without making node objects (the platform's DOM); false
// when it selects something, for another DOM and for a failing query. Lets a reader skip a
// search that mostly finds nothing.
bool SelectsNothing(IXMLDOMNode* node, const OLECHAR* query);
// Every element called name below node (not node itself), in document order.
std::vector<ATL::ComPtr<IXMLDOMNode>> Descendants(IXMLDOMNode* node, const OLECHAR* name);
// The parent node when it is an element; null otherwise.
ATL::ComPtr<IXMLDOMNode> ParentElement(IXMLDOMNode* node);
// The node's tag name (empty for a null node).
std::u16string TagName(IXMLDOMNode* node);

// The text of node's first child called name; nothing when there is no such
// child.
std::optional<std::u16string> ChildText(IXMLDOMNode* node, const OLECHAR* name);
// The child's text as a signed integer of `bits` bits (16 or 32) by the
// rules; nothing when there is no such child or its text is no such number.
std::optional<int32_t> ChildInteger(IXMLDOMNode* node, const OLECHAR* name, XmlNumberRules rules, int bits = 32);
// The child's text as a double by the rules; nothing when there is no such
// child (kTypedValue: a text without a number gives the unset value) or
// (kExact) its text is no number.
std::optional<double> ChildDouble(IXMLDOMNode* node, const OLECHAR* name, XmlNumberRules rules);

// What a field of XmlChildFields is read as. kPresentBelow: whether an
// element so called lies anywhere below (as ".//name" selects it), found in
// the same walk; only Has answers it.
enum class XmlFieldKind { kString, kInteger, kDouble, kPresentBelow };
struct XmlField {
  const OLECHAR* name;  // a plain element name
  XmlFieldKind kind;
};

// A field table made ready once for reading many elements by
// XmlChildFields: the names checked and converted for the platform's DOM.
// Holds fields (which must outlive it); immutable, any thread.
class XmlFieldTable {
 public:
  static constexpr size_t kMaxFields = 12;
  // fields[0..n); fields past kMaxFields are not read.
  XmlFieldTable(const XmlField* fields, size_t n, XmlNumberRules rules);
  template <size_t N>
  XmlFieldTable(const XmlField (&fields)[N], XmlNumberRules rules) : XmlFieldTable(fields, N, rules) {}

 private:
  friend class XmlChildFields;
  friend std::vector<std::vector<ATL::ComPtr<IXMLDOMNode>>> SelectEverywhereWithFields(
      IXMLDOMNode* node, std::initializer_list<const OLECHAR*> names, const XmlFieldTable& table,
      bool (*wantsElement)(const class XmlChildFields& fields),
      const std::function<void(size_t row, size_t rows, class XmlChildFields& fields, IXMLDOMNode* element)>& each);
  static size_t Count(size_t n) { return n < kMaxFields ? n : kMaxFields; }
  const XmlField* fields_;
  size_t count_;
  XmlNumberRules rules_;
  platform::ChildValueQuery queries_[kMaxFields];
  platform::ChildValueNames names_;
};

// Several children of one element read in one walk over its children (the
// platform's DOM; a node of another DOM, one query per field), each field
// exactly as the single-child reads by the same rules give it. Built and
// read on one thread; holds no reference to the element.
class XmlChildFields {
 public:
  static constexpr size_t kMaxFields = XmlFieldTable::kMaxFields;
  // Reads fields[0..n) of element (null: none found); fields past
  // kMaxFields are not read.
  XmlChildFields(IXMLDOMNode* element, const XmlField* fields, size_t n, XmlNumberRules rules);
  // Reads the table's fields of element (null: none found).
  XmlChildFields(IXMLDOMNode* element, const XmlFieldTable& table);
  template <size_t N>
  XmlChildFields(IXMLDOMNode* element, const XmlField (&fields)[N], XmlNumberRules rules)
      : XmlChildFields(element, fields, N, rules) {}
  // The table's fields as values[0..) already read (as the platform's
  // SelectChildValues reads the table's names), read where they are (no
  // copy): values must outlive this and change only through it. When
  // takeOver, this frees them as it ends (leaving them VT_EMPTY); else it
  // only looks at them.
  XmlChildFields(const XmlFieldTable& table, VARIANT* values, bool takeOver);
  // Takes other's fields (other reads none after); fields read where they
  // were made over stay there, which must outlive this too.
  XmlChildFields(XmlChildFields&& other) noexcept;
  ~XmlChildFields();
  XmlChildFields(const XmlChildFields&) = delete;
  XmlChildFields& operator=(const XmlChildFields&) = delete;

  // Whether field i's child exists.
  bool Has(size_t i) const { return i < count_ && V_VT(&values_[i]) != VT_EMPTY; }
  // Field i's text: kTypedValue, the typed value converted to a string
  // (GetXmlChildString), kExact, the text (ChildText); null when there is no
  // such child or no conversion, never null (maybe empty) otherwise.
  ATL::Bstr String(size_t i) const;
  // String(i), handing over the field's own text where it holds one and
  // owns it (no copy); the field reads as missing afterwards.
  ATL::Bstr TakeString(size_t i);
  // String(i) without a copy where the field holds its text: that string
  // (valid while this lives), else String(i) kept in converted.
  const OLECHAR* StringOf(size_t i, ATL::Bstr& converted) const;
  // StringOf(i) as the whole string (embedded zeros included); nothing where
  // String(i) is null.
  std::optional<std::u16string_view> StringView(size_t i, ATL::Bstr& converted) const;
  // Field i (of kind kInteger / kDouble) as ChildInteger / ChildDouble read it.
  std::optional<int32_t> Integer(size_t i, int bits = 32) const;
  std::optional<double> Double(size_t i) const;

 private:
  XmlNumberRules rules_;
  size_t count_ = 0;
  bool owns_ = true;  // false: values_ are values another owns
  // Each field's typed value or text (VT_BSTR), VT_EMPTY for none; only
  // the first count_ are set (and cleared). values_ is own_, or the values
  // this was made over.
  VARIANT own_[kMaxFields];
  VARIANT* values_ = own_;
};

// For every element called names[0] anywhere in node's document, in
// document order, each(row, rows, fields, element) (row i of rows): its fields as
// XmlChildFields(element, table) reads them, element null unless
// wantsElement(fields) asked for it. The platform's DOM finds them in one
// walk under one lock, making no node object for the others (wantsElement
// runs under that lock: it only reads fields); another DOM, or names no
// walk answers, give every element. Returns for names[1..] what
// SelectEverywhere gives (result[0] empty); each runs after the walk.
// fields (and any XmlChildFields moved from it) live no longer than the
// call of each: they read the walk's values in place.
std::vector<std::vector<ATL::ComPtr<IXMLDOMNode>>> SelectEverywhereWithFields(
    IXMLDOMNode* node, std::initializer_list<const OLECHAR*> names, const XmlFieldTable& table,
    bool (*wantsElement)(const XmlChildFields& fields),
    const std::function<void(size_t row, size_t rows, XmlChildFields& fields, IXMLDOMNode* element)>& each);

// The kExact parsers behind the two above, for texts.
std::optional<int32_t> ParseExactInteger(std::u16string_view text, int bits);
std::optional<double> ParseExactDouble(std::u16string_view text);

}  // namespace sorv::model
