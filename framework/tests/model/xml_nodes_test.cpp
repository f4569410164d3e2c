// The node reads of XML documents, the two formats' number rules on the same
// texts, and the two formats' load rules on the same bytes.
#include "model/xml_nodes.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "model/xml_helpers.h"
#include "platform/com.h"
#include "platform/utf.h"

namespace {

using namespace sorv::model;
using ATL::Bstr;
using ATL::ComPtr;

constexpr double kInf = std::numeric_limits<double>::infinity();
// Stands for the unset value (all bits but the sign) in expected doubles.
constexpr double kUnsetMark = -1e300;
// Stands for a quiet NaN in expected doubles.
constexpr double kNaNMark = -2e300;

class XmlNodesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
  void TearDown() override { CoUninitialize(); }

  // The element <r> of a document with one child <v> holding text.
  static ComPtr<IXMLDOMNode> Holding(const std::u16string& text) {
    ComPtr<IXMLDOMDocument> document;
    const std::u16string xml = u"<r><v>" + text + u"</v></r>";
    EXPECT_EQ(S_OK, LoadXmlDocument(xml.c_str(), &document));
    return DocumentElement(document);
  }
};

void ExpectDouble(std::optional<double> expected, std::optional<double> found, const std::string& where) {
  ASSERT_EQ(expected.has_value(), found.has_value()) << where;
  if (!expected) return;
  if (*expected == kUnsetMark)
    EXPECT_EQ(0x7FFFFFFFFFFFFFFFull, std::bit_cast<uint64_t>(*found)) << where;
  else if (*expected == kNaNMark)
    EXPECT_TRUE(std::isnan(*found) && std::bit_cast<uint64_t>(*found) != 0x7FFFFFFFFFFFFFFFull) << where;
  else
    EXPECT_EQ(*expected, *found) << where;
}

// One text, read by both formats' rules: SZRF documents (typed values, read
// leniently) and QRF documents (the whole text is the number).
TEST_F(XmlNodesTest, EachFormatKeepsItsNumberRules) {
  const std::nullopt_t none = std::nullopt;
  const struct {
    const char16_t* text;
    std::optional<int32_t> typedInt, exactInt, exactInt16;
    std::optional<double> typedDouble, exactDouble;
  } rows[] = {
      {u"42", 42, 42, 42, 42.0, 42.0},
      {u" 42 ", 42, 42, 42, 42.0, 42.0},
      {u"+7", 7, 7, 7, 7.0, 7.0},
      {u"-0", 0, 0, 0, 0.0, 0.0},
      {u"007", 7, 7, 7, 7.0, 7.0},
      {u"123456789", 123456789, 123456789, none, 123456789.0, 123456789.0},
      {u"-32768", -32768, -32768, -32768, -32768.0, -32768.0},
      {u"32768", 32768, 32768, none, 32768.0, 32768.0},
      {u"2147483648", none, none, none, 2147483648.0, 2147483648.0},
      {u"1.5", 2, none, none, 1.5, 1.5},
      {u"2.5", 2, none, none, 2.5, 2.5},
      {u"1e-2", 0, none, none, 0.01, 0.01},
      {u"-0.25x", none, none, none, -0.25, none},
      {u"1,5", 15, none, none, 1.0, none},  // the group separator, as VARIANTs read it
      {u"0x10", none, none, none, 16.0, none},
      {u"NaN", none, none, none, kUnsetMark, kNaNMark},
      {u"INF", none, none, none, kInf, kInf},
      {u"-INF", none, none, none, -kInf, -kInf},
      {u"inf", none, none, none, kInf, none},
      {u"", none, none, none, kUnsetMark, none},
      {u"word", none, none, none, kUnsetMark, none},
  };
  for (const auto& row : rows) {
    const std::string where = "\"" + platform::ToUtf8(row.text) + "\"";
    SCOPED_TRACE(where);
    ComPtr<IXMLDOMNode> r = Holding(row.text);
    ASSERT_TRUE(r);
    EXPECT_EQ(row.typedInt, ChildInteger(r, u"v", XmlNumberRules::kTypedValue));
    EXPECT_EQ(row.exactInt, ChildInteger(r, u"v", XmlNumberRules::kExact));
    EXPECT_EQ(row.exactInt16, ChildInteger(r, u"v", XmlNumberRules::kExact, 16));
    ExpectDouble(row.typedDouble, ChildDouble(r, u"v", XmlNumberRules::kTypedValue), where + " typed");
    ExpectDouble(row.exactDouble, ChildDouble(r, u"v", XmlNumberRules::kExact), where + " exact");
  }
  // No child: nothing, whatever the rules.
  ComPtr<IXMLDOMNode> r = Holding(u"1");
  for (XmlNumberRules rules : {XmlNumberRules::kTypedValue, XmlNumberRules::kExact}) {
    EXPECT_EQ(std::nullopt, ChildInteger(r, u"missing", rules));
    EXPECT_EQ(std::nullopt, ChildDouble(r, u"missing", rules));
    EXPECT_EQ(std::nullopt, ChildInteger(nullptr, u"v", rules));
  }
}

TEST_F(XmlNodesTest, NodesTextsAndParents) {
  ComPtr<IXMLDOMDocument> document;
  ASSERT_EQ(S_OK, LoadXmlDocument(u"<a><b><c>1</c><c>2</c></b><c>3</c><d/></a>", &document));
  ComPtr<IXMLDOMNode> a = DocumentElement(document);
  ASSERT_TRUE(a);
  EXPECT_EQ(u"a", TagName(a));
  EXPECT_EQ(3u, Descendants(a, u"c").size());
  EXPECT_EQ(1u, SelectNodes(a, u"c").size());
  ComPtr<IXMLDOMNode> b = SelectNode(a, u"b");
  ASSERT_TRUE(b);
  EXPECT_EQ(u"12", ChildText(a, u"b"));
  EXPECT_EQ(u"", ChildText(a, u"d"));
  EXPECT_EQ(std::nullopt, ChildText(a, u"e"));
  EXPECT_EQ(u"a", TagName(ParentElement(b)));
  EXPECT_FALSE(ParentElement(a));  // the document is no element
  EXPECT_FALSE(SelectNode(nullptr, u"b"));
  EXPECT_TRUE(SelectNodes(a, u"[").empty());  // a query that fails
  struct Case {
    IXMLDOMNode* node;
    const char16_t* query;
    bool nothing;
  } cases[] = {
      {a, u".//c", false}, {a, u".//b", false}, {b, u".//e", true},
      {a, u"[", false},  // a failing query is no proof of nothing
      {nullptr, u".//c", true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.nothing, SelectsNothing(c.node, c.query)) << "case " << &c - cases;
  EXPECT_FALSE(DocumentElement(nullptr));
  EXPECT_EQ(u"", TagName(nullptr));
}

// The fields of every element found everywhere are what XmlChildFields
// reads on each, under both number rules; the element comes where the
// reader wants it (and always when a field's name no walk answers); the
// other names' elements as SelectEverywhere finds them.
TEST_F(XmlNodesTest, FieldsFoundEverywhereAreWhatEachElementReads) {
  ComPtr<IXMLDOMDocument> document;
  ASSERT_EQ(S_OK, LoadXmlDocument(u"<a><c><n>x</n><i>5</i><p/></c><b><c><i> 07 </i><d>2.5</d></c><s/></b>"
                                  u"<c><i>x</i><q><p/></q></c><s/></a>",
                                  &document));
  const XmlField plain[] = {{u"n", XmlFieldKind::kString},
                            {u"i", XmlFieldKind::kInteger},
                            {u"d", XmlFieldKind::kDouble},
                            {u"p", XmlFieldKind::kPresentBelow}};
  const XmlField unwalkable[] = {{u"n", XmlFieldKind::kString},
                                 {u"a-name-longer-than-any-walk-answers", XmlFieldKind::kString}};
  const auto withP = [](const XmlChildFields& fields) { return fields.Has(3); };
  const ComPtr<IXMLDOMNode> root = DocumentElement(document);
  const std::vector<ComPtr<IXMLDOMNode>> elements = Descendants(root, u"c");
  ASSERT_EQ(3u, elements.size());
  for (XmlNumberRules rules : {XmlNumberRules::kTypedValue, XmlNumberRules::kExact}) {
    for (bool walkable : {true, false}) {
      const XmlFieldTable table = walkable ? XmlFieldTable(plain, rules) : XmlFieldTable(unwalkable, rules);
      const size_t count = walkable ? std::size(plain) : std::size(unwalkable);
      size_t seen = 0;
      const auto others = SelectEverywhereWithFields(
          document, {u"c", u"s"}, table, walkable ? +withP : nullptr,
          [&](size_t row, size_t rows, XmlChildFields& fields, IXMLDOMNode* element) {
            SCOPED_TRACE(row);
            EXPECT_EQ(seen++, row);
            EXPECT_EQ(3u, rows);
            const XmlChildFields expected(elements[row].Get(), table);
            for (size_t i = 0; i < count; ++i) {
              EXPECT_EQ(expected.Has(i), fields.Has(i)) << i;
              EXPECT_EQ(std::u16string(expected.String(i).View()), std::u16string(fields.String(i).View())) << i;
              EXPECT_EQ(expected.Integer(i), fields.Integer(i)) << i;
              EXPECT_EQ(expected.Double(i).has_value(), fields.Double(i).has_value()) << i;
            }
            const bool wanted = !walkable || expected.Has(3);
            EXPECT_EQ(wanted ? elements[row].Get() : nullptr, element);
          });
      EXPECT_EQ(3u, seen);
      ASSERT_EQ(2u, others.size());
      EXPECT_TRUE(others[0].empty());
      EXPECT_EQ(2u, others[1].size());
    }
  }
}

// The same bytes under both formats' load rules: the SZRF rules repair a
// character XML forbids, the QRF rules refuse the text and say where.
TEST_F(XmlNodesTest, EachFormatKeepsItsLoadRules) {
  const std::u16string text = u"\xFEFF<a>\n<b>x\x01</b></a>";
  std::vector<uint8_t> bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  bytes.push_back(0x41);  // an odd last byte is dropped
  EXPECT_EQ(text.substr(1), TextFromUtf16Bytes(bytes));

  ComPtr<IXMLDOMDocument> repaired;
  ASSERT_EQ(S_OK, LoadXmlFromBytes(bytes, XmlLoadRules(), &repaired));
  EXPECT_EQ(u"x ", ChildText(DocumentElement(repaired), u"b"));

  const XmlLoadRules exact{.preserveWhiteSpace = false, .repairInvalidCharacters = false};
  ComPtr<IXMLDOMDocument> refused;
  XmlParseFailure failure;
  EXPECT_EQ(kXmlInvalidCharacter, LoadXmlFromBytes(bytes, exact, &refused, &failure));
  EXPECT_FALSE(refused);
  EXPECT_EQ(kXmlInvalidCharacter, failure.code);
  EXPECT_EQ(2, failure.line);
  EXPECT_GT(failure.column, 0);
  EXPECT_FALSE(failure.reason.empty());
}

// An empty stream, a lone odd byte or a byte order mark alone hold no text:
// no document, a parse failure.
TEST_F(XmlNodesTest, BytesWithoutTextLoadNoDocument) {
  const std::vector<std::vector<uint8_t>> cases = {{}, {0x3C}, {0xFF, 0xFE}};
  for (const std::vector<uint8_t>& bytes : cases) {
    SCOPED_TRACE(bytes.size());
    EXPECT_EQ(u"", TextFromUtf16Bytes(bytes));
    ComPtr<IXMLDOMDocument> document;
    EXPECT_TRUE(FAILED(LoadXmlFromBytes(bytes, XmlLoadRules(), &document)));
    EXPECT_FALSE(document);
  }
}

}  // namespace
