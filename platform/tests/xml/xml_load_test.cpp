// Loading: parse error codes and positions, repairing invalid characters,
// byte-order marks, loading bytes and files, document properties.
#include <cctype>
#include <cstring>
#include <vector>

#include "testing/bytes.h"
#include "testing/temp_dir.h"
#include "xml_test_support.h"

namespace {

using namespace xml_test;

// The literal has its top bit set and so is unsigned; the cast gives the negative LONG that
// get_errorCode reports, so the two compare without a sign mismatch.
constexpr LONG kBadCharData = static_cast<LONG>(0xC00CE508);

// One malformed text and the parse error expected for it. filepos is a zero-based offset in UTF-16
// code units, while line and linepos start at 1. A leading byte-order mark counts as one unit and
// a surrogate pair as two. The text is a u16string rather than a pointer so that it can hold a
// NUL.
struct BadDocument {
  const char* what;
  std::u16string text;
  LONG code;
  LONG filepos;
  LONG line;
  LONG linepos;
};

class XmlLoadErrors : public ::testing::TestWithParam<BadDocument> {};

// Runs once per table row, each time on a new document, so no state passes from one row to the
// next. A parse failure comes back as S_FALSE, which SUCCEEDED accepts; callers have to look at
// the VARIANT_BOOL or the parse error to notice it.
TEST_P(XmlLoadErrors, GiveCodeAndPosition) {
  const BadDocument& c = GetParam();
  ComPtr<IXMLDOMDocument2> doc = NewDocument();
  const LoadResult r = Load(doc, c.text);
  EXPECT_EQ(S_FALSE, r.hr);
  EXPECT_EQ(VARIANT_FALSE, r.ok);
  EXPECT_EQ(c.code, r.code) << std::hex << r.code << " " << platform::ToUtf8(r.reason);
  EXPECT_EQ(c.filepos, r.filepos);
  EXPECT_EQ(c.line, r.line);
  EXPECT_EQ(c.linepos, r.linepos);
  EXPECT_FALSE(r.reason.empty());
  // A failed load leaves the document empty.
  ComPtr<IXMLDOMElement> root;
  EXPECT_EQ(S_FALSE, doc->get_documentElement(&root));
  EXPECT_EQ(nullptr, root.Get());
}

const BadDocument kBadDocuments[] = {
    {"control character", u"<a>\x01</a>", kBadCharData, 3, 1, 4},
    {"after a byte-order mark", u"\uFEFF<a>x\x02y</a>", kBadCharData, 5, 1, 6},
    {"after a surrogate pair", u"<a>\U0001F600\x0B</a>", kBadCharData, 5, 1, 6},
    {"on the second line", u"<a>\n  <b>\x1F</b>\n</a>", kBadCharData, 9, 2, 6},
    {"after CR LF", u"<a>\r\n<b>\uFFFE</b></a>", kBadCharData, 8, 2, 4},
    {"unpaired low surrogate", u"<a>x\xDC00</a>", kBadCharData, 4, 1, 5},
    {"unpaired high surrogate", u"<a>x\xD800y</a>", kBadCharData, 4, 1, 5},
    {"in an attribute value", u"<a v='\x07'/>", kBadCharData, 6, 1, 7},
    {"NUL", std::u16string(u"<a>\0</a>", 8), kBadCharData, 3, 1, 4},
    {"in a comment", u"<a><!--\x10--></a>", kBadCharData, 7, 1, 8},
    {"DOCTYPE", u"<!DOCTYPE a><a/>", static_cast<LONG>(0xC00CE584), 0, 1, 1},
    {"DOCTYPE with external entity",
     u"<?xml version=\"1.0\"?>\n<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><a>&e;</a>",
     static_cast<LONG>(0xC00CE584), 22, 2, 1},
    {"end tag mismatch", u"<a><b></a>", static_cast<LONG>(0xC00CE56D), 8, 1, 9},
    {"no document element", u"", static_cast<LONG>(0xC00CE558), 0, 1, 1},
    {"only whitespace", u"  \n ", static_cast<LONG>(0xC00CE558), 4, 2, 2},
    {"two document elements", u"<a/><b/>", static_cast<LONG>(0xC00CE556), 4, 1, 5},
    {"text after the element", u"<a/>x", static_cast<LONG>(0xC00CE556), 4, 1, 5},
    {"text before the element", u"x<a/>", static_cast<LONG>(0xC00CE556), 0, 1, 1},
    {"missing equals", u"<a b>", static_cast<LONG>(0xC00CE501), 4, 1, 5},
    {"missing quote", u"<a b=c/>", static_cast<LONG>(0xC00CE502), 5, 1, 6},
    {"'<' in an attribute value", u"<a b='<'/>", static_cast<LONG>(0xC00CE506), 6, 1, 7},
    {"undefined entity", u"<a>&nbsp;</a>", static_cast<LONG>(0xC00CE50E), 3, 1, 4},
    {"reference to an invalid character", u"<a>&#0;</a>", static_cast<LONG>(0xC00CE50E), 3, 1, 4},
    {"bare ampersand", u"<a>x & y</a>", static_cast<LONG>(0xC00CE504), 5, 1, 6},
    {"reference without semicolon", u"<a>&amp </a>", static_cast<LONG>(0xC00CE50D), 3, 1, 4},
    {"double hyphen in a comment", u"<a><!--x--y--></a>", static_cast<LONG>(0xC00CE503), 8, 1, 9},
    {"late xml declaration", u" <?xml version=\"1.0\"?><a/>", static_cast<LONG>(0xC00CE507), 1, 1, 2},
    {"unclosed element", u"<a><b/>", static_cast<LONG>(0xC00CE56D), 6, 1, 7},
    {"syntax before an invalid character", u"<a b>x\x01</a>", static_cast<LONG>(0xC00CE501), 5, 1, 6},
};

// The generator turns the description into the test name, so descriptions must stay distinct even
// after punctuation and spaces have become underscores; googletest rejects duplicate names.
INSTANTIATE_TEST_SUITE_P(Table, XmlLoadErrors, ::testing::ValuesIn(kBadDocuments),
                         [](const ::testing::TestParamInfo<BadDocument>& info) {
                           std::string name;
                           // googletest allows only letters, digits and underscores here: "on the
                           // second line" becomes on_the_second_line. The cast matters because
                           // isalnum is undefined for negative char values.
                           for (const char* p = info.param.what; *p; ++p)
                             name.push_back(std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
                           return name;
                         });

TEST(XmlLoad, ReportsTheLineOfTheError) {
  ComPtr<IXMLDOMDocument2> doc = NewDocument();
  const LoadResult r = Load(doc, u"<a>\r\n  <b>x\x01y</b>\r\n</a>");
  EXPECT_EQ(kBadCharData, r.code);
  // srcText is the whole offending line, with its indentation and the invalid character kept but
  // without the CR LF around it.
  EXPECT_EQ(u"  <b>x\x01y</b>", r.srcText);
}

TEST(XmlLoad, AcceptsUtf16WithAndWithoutByteOrderMark) {
  const std::u16string body = u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><Root a=\"\u00E9\">\u20AC\U0001F600</Root>";
  // Both variants must give the same tree and the same output: the mark is not part of the content
  // and does not reappear in the serialized text.
  for (const std::u16string& text : {body, u"\uFEFF" + body}) {
    ComPtr<IXMLDOMDocument2> doc = NewDocument();
    MustLoad(doc, text);
    ComPtr<IXMLDOMElement> root = Root(doc);
    EXPECT_EQ(u"\u20AC\U0001F600", Text(root));
    EXPECT_EQ(u"\u00E9", Attribute(root, u"a"));
    // The input has no line breaks; serializing adds CR LF after the declaration and after the
    // document element.
    EXPECT_EQ(u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<Root a=\"\u00E9\">\u20AC\U0001F600</Root>\r\n",
              Xml(doc));
  }
}

TEST(XmlLoad, SuccessfulLoadHasNoParseError) {
  ComPtr<IXMLDOMDocument2> doc = NewDocument();
  MustLoad(doc, u"<a/>");
  ComPtr<IXMLDOMParseError> error;
  ASSERT_EQ(S_OK, doc->get_parseError(&error));
  // Starts at a value no check expects, so the 0 below proves that get_errorCode writes its result
  // even when it returns S_FALSE for "no error".
  LONG code = -1;
  EXPECT_EQ(S_FALSE, error->get_errorCode(&code));
  EXPECT_EQ(0, code);
}

// The caller's repair loop: an invalid character is replaced by a space at
// the reported position and the text loaded again, until it loads.
TEST(XmlLoad, InvalidCharactersRepairedOneAfterTheOther) {
  // The literal is split after \x01 because a hex escape takes in as many hex digits as follow,
  // and the "b" would become part of it.
  std::u16string text =
      u"<Root>\r\n <Name>a\x01"
      u"b</Name>\r\n <Value v=\"\x02\">\U0001F600\xD800z</Value>\r\n</Root>";
  ComPtr<IXMLDOMDocument2> doc = NewDocument();
  std::vector<LONG> repaired;
  // Three repairs and a fourth, successful load are expected. The bound keeps a position that
  // never advances from looping forever.
  for (int attempt = 0; attempt < 10; ++attempt) {
    const LoadResult r = Load(doc, text);
    if (r.ok == VARIANT_TRUE) break;
    ASSERT_EQ(kBadCharData, r.code) << platform::ToUtf8(r.reason);
    // Checked before the write below, since a position outside the text would corrupt memory.
    ASSERT_GE(r.filepos, 0);
    ASSERT_LT(static_cast<size_t>(r.filepos), text.size());
    // One code unit replaces one code unit, so the text keeps its length and later positions do
    // not shift.
    text[static_cast<size_t>(r.filepos)] = u' ';
    repaired.push_back(r.filepos);
  }
  // The \x01 follows "<Root>", CR LF, a space, "<Name>" and "a": 6 + 2 + 1 + 6 + 1 = 16. The emoji
  // takes 41 and 42, which puts the lone surrogate at 43.
  EXPECT_EQ((std::vector<LONG>{16, 38, 43}), repaired);
  ComPtr<IXMLDOMElement> root = Root(doc);
  ASSERT_TRUE(root);
  EXPECT_EQ(u"a b", Text(SelectOne(root, u"Name")));
  ComPtr<IXMLDOMNode> value = SelectOne(root, u"Value");
  EXPECT_EQ(u" ", Attribute(value, u"v"));
  EXPECT_EQ(u"\U0001F600 z", Text(value));
}

// Loads bytes given as a SAFEARRAY of VT_UI1.
LoadResult LoadBytes(IXMLDOMDocument* doc, const std::string& bytes) {
  // Only hr, ok, code and filepos are filled in; the line, column and text fields keep their
  // defaults.
  LoadResult r;
  SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
  void* data = nullptr;
  EXPECT_EQ(S_OK, SafeArrayAccessData(array, &data));
  // An empty string leaves nothing to copy, and memcpy must not be given a null pointer even for
  // zero bytes.
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  // Ends the lock taken by SafeArrayAccessData; a locked array cannot be destroyed.
  SafeArrayUnaccessData(array);
  Var source;
  // From here source owns the array, and its destructor frees it through VariantClear.
  source.v.vt = VT_ARRAY | VT_UI1;
  source.v.parray = array;
  r.hr = doc->load(source.v, &r.ok);
  ComPtr<IXMLDOMParseError> error;
  EXPECT_EQ(S_OK, doc->get_parseError(&error));
  error->get_errorCode(&r.code);
  error->get_filepos(&r.filepos);
  return r;
}

TEST(XmlLoad, BytesInEachEncoding) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  // The UTF-16 literals contain zero bytes and so need explicit lengths: eight characters make 16
  // bytes, plus 2 for the mark. The big-endian case has neither mark nor declaration, so its
  // encoding must be found from the first bytes.
  const Case cases[] = {
      {"UTF-8", "<a>\xC3\xBC</a>"},
      {"UTF-8 with mark", "\xEF\xBB\xBF<a>\xC3\xBC</a>"},
      {"UTF-16LE with mark", std::string("\xFF\xFE<\0a\0>\0\xFC\0<\0/\0a\0>\0", 18)},
      {"UTF-16BE without mark", std::string("\0<\0a\0>\0\xFC\0<\0/\0a\0>", 16)},
  };
  for (const Case& c : cases) {
    ComPtr<IXMLDOMDocument2> doc = NewDocument();
    const LoadResult r = LoadBytes(doc, c.bytes);
    ASSERT_EQ(S_OK, r.hr) << c.what;
    EXPECT_EQ(u"\u00FC", Text(Root(doc))) << c.what;
  }
}

TEST(XmlLoad, InvalidUtf8IsAnInvalidCharacter) {
  ComPtr<IXMLDOMDocument2> doc = NewDocument();
  const LoadResult r = LoadBytes(doc, "<a>\xC3\xBC\xC3(</a>");
  EXPECT_EQ(S_FALSE, r.hr);
  EXPECT_EQ(kBadCharData, r.code);
  // The position counts decoded UTF-16 units, not bytes: the two-byte U+00FC is one unit at 3, so
  // the broken sequence is at 4 although its byte offset is 5.
  EXPECT_EQ(4, r.filepos);
}

TEST(XmlLoad, FilesSaveAndLoad) {
  sorv::testing::TempDir dir;
  ComPtr<IXMLDOMDocument2> doc = NewDocument();
  MustLoad(doc, u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><a x=\"1\">\u00E9</a>");
  const std::string path = dir.File("saved.xml");
  TextVar target(platform::ToUtf16(path));
  ASSERT_EQ(S_OK, doc->save(target.v));
  const std::string bytes = sorv::testing::FileText(path);
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ("\xFF\xFE", bytes.substr(0, 2));  // UTF-16 as its declaration says

  ComPtr<IXMLDOMDocument2> again = NewDocument();
  VARIANT_BOOL ok = VARIANT_FALSE;
  // A string variant names a file to load, where LoadBytes passes the content itself as an array.
  ASSERT_EQ(S_OK, again->load(target.v, &ok));
  EXPECT_EQ(VARIANT_TRUE, ok);
  EXPECT_EQ(Xml(doc), Xml(again));
  Bstr url;
  EXPECT_EQ(S_OK, again->get_url(&url));
  // The URL is the path exactly as it was given to load.
  EXPECT_EQ(platform::ToUtf16(path), std::u16string(url.View()));
}

TEST(XmlLoad, MissingFileIsAFailedLoad) {
  sorv::testing::TempDir dir;
  ComPtr<IXMLDOMDocument2> doc = NewDocument();
  // Gives the document a tree first, so the last check shows that a failed load discards the
  // earlier content.
  MustLoad(doc, u"<a/>");
  TextVar path(platform::ToUtf16(dir.File("missing.xml")));
  // Starts as true so that the check proves load overwrites it.
  VARIANT_BOOL ok = VARIANT_TRUE;
  EXPECT_EQ(S_FALSE, doc->load(path.v, &ok));
  EXPECT_EQ(VARIANT_FALSE, ok);
  ComPtr<IXMLDOMParseError> error;
  ASSERT_EQ(S_OK, doc->get_parseError(&error));
  LONG code = 0;
  EXPECT_EQ(S_OK, error->get_errorCode(&code));
  // A file error arrives through the same parse error object as a syntax error, as the Win32 code
  // wrapped in an HRESULT.
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), code);
  ComPtr<IXMLDOMElement> root;
  EXPECT_EQ(S_FALSE, doc->get_documentElement(&root));
}

TEST(XmlLoad, Properties) {
  ComPtr<IXMLDOMDocument2> doc = NewDocument();
  Var value;
  Bstr prohibit(u"ProhibitDTD"), language(u"SelectionLanguage"), namespaces(u"SelectionNamespaces"),
      unknown(u"NoSuchProperty");
  // out() clears the variant before handing it over, so value can be reused below without leaking
  // the previous BSTR.
  ASSERT_EQ(S_OK, doc->getProperty(prohibit, value.out()));
  EXPECT_EQ(VT_BOOL, value.v.vt);
  EXPECT_EQ(VARIANT_TRUE, value.v.boolVal);
  ASSERT_EQ(S_OK, doc->getProperty(language, value.out()));
  EXPECT_EQ(u"XPath", std::u16string(value.v.bstrVal));

  EXPECT_EQ(S_OK, doc->setProperty(language, TextVar(u"XPath").v));
  // A known property refusing a value gives E_FAIL; an unknown name gives E_INVALIDARG.
  EXPECT_EQ(E_FAIL, doc->setProperty(language, TextVar(u"XSLPattern").v));
  EXPECT_EQ(E_INVALIDARG, doc->setProperty(unknown, TextVar(u"x").v));
  EXPECT_EQ(E_INVALIDARG, doc->getProperty(unknown, value.out()));

  // Uses both quote styles, because the property must come back character for character.
  const std::u16string ns = u"xmlns:a='urn:one' xmlns:b=\"urn:two\"";
  EXPECT_EQ(S_OK, doc->setProperty(namespaces, TextVar(ns).v));
  ASSERT_EQ(S_OK, doc->getProperty(namespaces, value.out()));
  EXPECT_EQ(ns, std::u16string(value.v.bstrVal));
  EXPECT_EQ(E_FAIL, doc->setProperty(namespaces, TextVar(u"xmlns:a=unquoted").v));

  // ProhibitDTD can be switched off, but DOCTYPEs stay refused.
  Var no;
  no.v.vt = VT_BOOL;
  no.v.boolVal = VARIANT_FALSE;
  EXPECT_EQ(S_OK, doc->setProperty(prohibit, no.v));
  EXPECT_EQ(static_cast<LONG>(0xC00CE584), Load(doc, u"<!DOCTYPE a><a/>").code);
}

TEST(XmlLoad, WhitespaceOnlyTextFollowsPreserveWhiteSpace) {
  const std::u16string text = u"<a>\n  <b> x </b>\n  <c xml:space=\"preserve\"> <d/> </c>\n</a>";
  struct Case {
    bool preserve;
    LONG aChildren;
    LONG cChildren;
    const char16_t* bText;
  };
  // With whitespace kept, <a> has text, b, text, c, text: 5 children. Without it only b and c
  // remain, and the text of b is trimmed. <c> has 3 children either way, since its
  // xml:space="preserve" overrides the document setting.
  for (const Case& c : {Case{true, 5, 3, u" x "}, Case{false, 2, 3, u"x"}}) {
    ComPtr<IXMLDOMDocument2> doc = NewDocument(c.preserve);
    MustLoad(doc, text);
    ComPtr<IXMLDOMNodeList> children;
    ASSERT_EQ(S_OK, Root(doc)->get_childNodes(&children));
    LONG length = 0;
    children->get_length(&length);
    EXPECT_EQ(c.aChildren, length);
    ASSERT_EQ(S_OK, SelectOne(Root(doc), u"c")->get_childNodes(&children));
    children->get_length(&length);
    EXPECT_EQ(c.cChildren, length);
    EXPECT_EQ(c.bText, Text(SelectOne(Root(doc), u"b")));
  }
}

// Documents are outside input and may nest as deeply as their size allows:
// failing, replacing and removing such a tree must not exhaust the stack.
TEST(XmlLoad, DeeplyNestedDocuments) {
  // A million levels make about seven million characters; code that recursed once per level would
  // overflow an ordinary stack.
  constexpr size_t kDepth = 1000000;
  std::u16string open, close;
  open.reserve(3 * kDepth);
  close.reserve(4 * kDepth);
  for (size_t i = 0; i < kDepth; ++i) {
    open += u"<a>";
    close += u"</a>";
  }
  ComPtr<IXMLDOMDocument2> doc = NewDocument();
  // The parse fails with a million elements still open, so the partly built tree has to be taken
  // down as well.
  EXPECT_EQ(S_FALSE, Load(doc, open).hr);  // never closed
  MustLoad(doc, open + close);
  MustLoad(doc, open + close);  // the first tree is replaced
  ComPtr<IXMLDOMNode> removed;
  EXPECT_EQ(S_OK, doc->removeChild(Root(doc), &removed));
  // Drops the test's reference to the detached tree, which the document no longer holds.
  removed.Release();
  // Shows that the document is still usable after its tree was removed.
  MustLoad(doc, u"<b/>");
  EXPECT_EQ(u"b", Name(Root(doc)));
}

}  // namespace
