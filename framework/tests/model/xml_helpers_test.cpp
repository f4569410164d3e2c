// XML documents from text and ZSS streams, typed child reads, and the
// number parser.
#include "model/xml_helpers.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <bit>
#include <clocale>
#include <cmath>

#include "ErrorCodes.h"
#include "platform/oleauto.h"
#include "testing/zss_fixture.h"

using namespace sorv::testing;

namespace {

using namespace sorv::model;

// Compares bits because this value is itself a NaN: == would be false even against an identical
// value, and std::isnan would also accept a NaN with other bits.
bool IsUnset(double d) { return std::bit_cast<uint64_t>(d) == 0x7FFFFFFFFFFFFFFFull; }

// Each test runs between its own CoInitializeEx and CoUninitialize. Smart pointers local to a test
// body are released when the body ends, before TearDown runs; an interface pointer kept as a
// fixture member would outlive CoUninitialize.
class XmlTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
  void TearDown() override { CoUninitialize(); }
};

// Takes the length from SysStringLen rather than from a terminator, so a zero character left in
// the text would show up in a comparison instead of cutting it short.
std::u16string TextOf(IXMLDOMNode* node) {
  Bstr text;
  EXPECT_EQ(S_OK, node->get_text(&text));
  return std::u16string(text.m_str, SysStringLen(text));
}

// One bad character sits in an attribute and one in element text, so the load has to go on
// repairing after the first. Each becomes a single space, which keeps the length: x, U+001F, y
// reads back as "x y".
TEST_F(XmlTest, TwoInvalidCharactersAreRepairedInACopy) {
  const std::u16string original = u"<r a=\"1\x01\">x\x1Fy</r>";
  Bstr text{std::u16string_view(original)};
  ComPtr<IXMLDOMDocument> document;
  ASSERT_EQ(S_OK, LoadXmlFromString(text, &document));
  ASSERT_TRUE(document);
  ComPtr<IXMLDOMElement> root;
  ASSERT_EQ(S_OK, document->get_documentElement(&root));
  EXPECT_EQ(u"x y", TextOf(root));
  Variant attribute;
  ASSERT_EQ(S_OK, root->getAttribute(Bstr(u"a"), &attribute));
  EXPECT_EQ(u"1 ", std::u16string(attribute.bstrVal));
  EXPECT_EQ(original, std::u16string(text.m_str, SysStringLen(text)));  // the caller's text is untouched
}

TEST_F(XmlTest, EveryKindOfInvalidUnitIsRepairedAndValidPairsKept) {
  std::u16string text = u"<r>";
  // Starts at 1 because the zero is added separately below. Tab, line feed and carriage return are
  // left out since XML allows them, which leaves 31 - 3 = 28 characters.
  for (char16_t c = 1; c < 0x20; ++c)
    if (c != 9 && c != 10 && c != 13) text += c;
  text += u'\0';       // an embedded zero of a BSTR
  text += u'\xD800';   // a lone high surrogate
  text += u'\xDC00';   // ...which with this one is a valid pair
  text += u'\xDC01';   // a lone low surrogate
  text += u'\xFFFE';
  text += u'\xFFFF';
  text += u"</r>";
  // The view carries its length, so the embedded zero does not end the text; built from a plain
  // pointer, the string would stop there and lose its closing tag.
  Bstr bstr{std::u16string_view(text)};
  ComPtr<IXMLDOMDocument> document;
  ASSERT_EQ(S_OK, LoadXmlFromString(bstr, &document));
  ComPtr<IXMLDOMElement> root;
  ASSERT_EQ(S_OK, document->get_documentElement(&root));
  // 28 control characters plus the embedded zero give 29 spaces. The surrogate pair then comes
  // through unchanged, and the lone low surrogate, U+FFFE and U+FFFF give the last three spaces.
  std::u16string expected(29, u' ');
  expected += u"\xD800\xDC00   ";
  EXPECT_EQ(expected, TextOf(root));
}

TEST_F(XmlTest, OtherParseErrorsAreReturnedWithoutADocument) {
  struct Row {
    const char16_t* text;
    const char* what;
  };
  for (const Row& row : {Row{u"<a><b></a>", "mismatched tags"}, Row{u"<a>\x01</b>", "invalid character, then a bad tag"},
                         Row{u"<a", "unfinished"}}) {
    ComPtr<IXMLDOMDocument> document;
    const HRESULT hr = LoadXmlFromString(Bstr(row.text), &document);
    EXPECT_TRUE(FAILED(hr)) << row.what;
    // In the second row the invalid character is repaired first, so the error that comes back must
    // be the one from the bad tag and not the one that started the repair.
    EXPECT_NE(kXmlInvalidCharacter, hr) << row.what;
    EXPECT_FALSE(document) << row.what;
  }
}

// For LoadXmlFromString, null and empty text count as success without a document, so a caller must
// test the pointer as well as the result. LoadXmlDocument is stricter and refuses null text, but
// accepts a null output pointer.
TEST_F(XmlTest, EmptyTextsAndNullPointers) {
  ComPtr<IXMLDOMDocument> document;
  EXPECT_EQ(S_OK, LoadXmlFromString(nullptr, &document));
  EXPECT_FALSE(document);
  EXPECT_EQ(S_OK, LoadXmlFromString(Bstr(u""), &document));
  EXPECT_FALSE(document);
  EXPECT_EQ(S_OK, LoadXmlDocument(u"<a/>", nullptr));
  EXPECT_EQ(E_INVALIDARG, LoadXmlDocument(nullptr, &document));
  ComPtr<IXMLDOMElement> element;
  ASSERT_EQ(S_OK, LoadXmlDocumentElement(Bstr(u"<top><x/></top>"), &element));
  Bstr name;
  ASSERT_EQ(S_OK, element->get_tagName(&name));
  EXPECT_EQ(u"top", std::u16string(name));
}

TEST_F(XmlTest, TypedChildReads) {
  ComPtr<IXMLDOMElement> root;
  ASSERT_EQ(S_OK, LoadXmlDocumentElement(
                      Bstr(u"<r><i>42</i><s>some text</s><d>1.5e3</d><n>nan</n><w>word</w></r>"), &root));
  int number = -1;
  EXPECT_EQ(S_OK, GetXmlChildInt(root, u"i", &number));
  EXPECT_EQ(42, number);
  EXPECT_TRUE(FAILED(GetXmlChildInt(root, u"w", &number)));
  EXPECT_EQ(42, number);  // unchanged after a failed conversion
  EXPECT_EQ(E_FAIL, GetXmlChildInt(root, u"missing", &number));

  // Goes in holding a string so that both outcomes show: a successful read replaces it, a failed
  // one sets it to null. Since it ends as null, the test has nothing left to free.
  BSTR text = SysAllocString(u"old");
  EXPECT_EQ(S_OK, GetXmlChildString(root, u"s", &text));
  EXPECT_EQ(u"some text", std::u16string(text));
  EXPECT_EQ(E_FAIL, GetXmlChildString(root, u"missing", &text));
  EXPECT_EQ(nullptr, text);  // cleared first

  double value = 0;
  EXPECT_EQ(S_OK, GetXmlChildDouble(root, u"d", &value));
  EXPECT_EQ(1500.0, value);
  // The text "nan" is a successful read of the unset value, unlike a missing child, which fails
  // and leaves the caller's double as it was.
  EXPECT_EQ(S_OK, GetXmlChildDouble(root, u"n", &value));
  EXPECT_TRUE(IsUnset(value));
  value = 3;
  EXPECT_EQ(E_FAIL, GetXmlChildDouble(root, u"missing", &value));
  EXPECT_EQ(3, value);

  Variant typed;
  EXPECT_EQ(S_OK, GetXmlChildValue(root, u"s", &typed));
  EXPECT_EQ(VT_BSTR, typed.vt);
  EXPECT_EQ(E_FAIL, GetXmlChildValue(nullptr, u"s", &typed));

  ComPtr<IXMLDOMNode> child;
  ASSERT_EQ(S_OK, root->selectSingleNode(Bstr(u"i"), &child));
  number = 0;
  EXPECT_EQ(S_OK, GetNodeValueInt(child, &number));
  EXPECT_EQ(42, number);
  EXPECT_EQ(E_FAIL, GetNodeValueInt(nullptr, &number));

  EXPECT_EQ(0u, GetXmlByteLength(nullptr));
  ComPtr<IXMLDOMElement> small;
  ASSERT_EQ(S_OK, LoadXmlDocumentElement(Bstr(u"<a/>"), &small));
  // Four UTF-16 units of two bytes each, with no byte order mark counted.
  EXPECT_EQ(8u, GetXmlByteLength(small));
}

// A storage whose only stream is a MemoryStream, handed out by OpenStream.
class OneStreamStorage final : public FakeDispatch<IZSSStorage> {
 public:
  // Keeps a plain pointer without a reference of its own, so the stream must outlive the storage;
  // the tests declare the stream first for that reason.
  explicit OneStreamStorage(MemoryStream* stream) : stream_(stream) {}
  STDMETHODIMP CreateStream(BSTR, zssFlags, IZSSStream** s) override { return Fail(s); }
  STDMETHODIMP OpenStream(BSTR, zssFlags, IZSSStream** s) override {
    // The caller gets a reference of its own and will release it. Without this call that release
    // would take away a count the caller never added.
    stream_->AddRef();
    *s = stream_;
    return S_OK;
  }
  STDMETHODIMP CreateStorage(BSTR, zssFlags, IZSSStorage** s) override { return Fail(s); }
  STDMETHODIMP OpenStorage(BSTR, zssFlags, IZSSStorage** s) override { return Fail(s); }
  STDMETHODIMP DestroyElement(BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP RenameElement(BSTR, BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP GetElementCount(INT*) override { return E_NOTIMPL; }
  STDMETHODIMP GetElementInfo(INT, BSTR*, zssFlags*, LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }
  STDMETHODIMP GetInfo(BSTR*, zssFlags*) override { return E_NOTIMPL; }
  STDMETHODIMP GetElementProperties(INT, INT*, UCHAR*) override { return E_NOTIMPL; }
  STDMETHODIMP SetElementProperties(INT, INT, UCHAR*) override { return E_NOTIMPL; }
  STDMETHODIMP GetProperties(INT*, UCHAR*) override { return E_NOTIMPL; }
  STDMETHODIMP SetProperties(INT, UCHAR*) override { return E_NOTIMPL; }
  STDMETHODIMP Flush() override { return E_NOTIMPL; }

 private:
  // Clears the output before failing, as COM expects, so a caller's smart pointer never picks up
  // an indeterminate address.
  template <class T>
  static HRESULT Fail(T** out) {
    *out = nullptr;
    return E_NOTIMPL;
  }
  MemoryStream* stream_;
};

// Writes each unit low byte first: '<' becomes 3C 00, and the mark U+FEFF becomes FF FE.
// Surrogates are written as the separate units they are.
std::vector<UCHAR> Utf16Bytes(std::u16string_view text) {
  std::vector<UCHAR> bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<UCHAR>(c));
    bytes.push_back(static_cast<UCHAR>(c >> 8));
  }
  return bytes;
}

TEST_F(XmlTest, AStreamClaimingMoreThanItHoldsLoadsWhatItHolds) {
  MemoryStream stream(Utf16Bytes(u"\xFEFF<a>ok</a>"));
  stream.claimedSize = 0x30000000;  // 768 MiB claimed, 22 bytes there
  OneStreamStorage storage(&stream);
  ComPtr<IXMLDOMDocument> document;
  ASSERT_EQ(S_OK, LoadXmlFromStorageStream(&storage, u"s", &document));
  ComPtr<IXMLDOMElement> root;
  ASSERT_EQ(S_OK, document->get_documentElement(&root));
  EXPECT_EQ(u"ok", TextOf(root));

  MemoryStream huge(Utf16Bytes(u"<a/>"));
  // The content is valid XML, so only the claimed size, just under 128 TiB, can make this load
  // fail. The document from the load before must be gone afterwards.
  huge.claimedSize = 0x7FFFFFFFFFFFLL;
  OneStreamStorage hugeStorage(&huge);
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_DATA), LoadXmlFromStorageStream(&hugeStorage, u"s", &document));
  EXPECT_FALSE(document);

  MemoryStream failing(Utf16Bytes(u"<a/>"));
  // A read error has to reach the caller as it is, not turned into a parse error or a missing
  // stream.
  failing.failReads = E_ACCESSDENIED;
  OneStreamStorage failingStorage(&failing);
  EXPECT_EQ(E_ACCESSDENIED, LoadXmlFromStorageStream(&failingStorage, u"s", &document));
}

// The number at the start of the text counts and the rest is ignored: "-0.25x" gives -0.25, and
// "1,5" stops at the comma and gives 1. Text with no leading number gives the unset value.
TEST(ParseDoubleOrNaNTest, Table) {
  struct Row {
    const char16_t* text;
    double expected;  // NAN: the unset value
  };
  const Row rows[] = {
      {nullptr, NAN}, {u"", NAN},      {u"NaN", NAN},      {u"nan", NAN},    {u"NAN", NAN},
      {u"letters", NAN}, {u"   ", NAN},  {u"1.5e3", 1500},   {u" 2.5", 2.5},   {u"-0.25x", -0.25},
      {u"+4", 4},        {u"1,5", 1},    {u"7", 7},          {u"1e-2", 0.01},
  };
  for (const Row& row : rows) {
    const double result = ParseDoubleOrNaN(row.text);
    // NAN in the table only selects this branch, as it equals nothing; the result must then have
    // the exact unset bits.
    if (std::isnan(row.expected))
      EXPECT_TRUE(IsUnset(result)) << (row.text ? platform::ToUtf8(row.text) : "null");
    else
      EXPECT_EQ(row.expected, result) << platform::ToUtf8(row.text);
  }
}

// With German rules the comma is the decimal point, so a parser that followed the locale would
// read "1,5" as 1.5 and stop "1.5" at the dot. uselocale affects the calling thread alone.
TEST(ParseDoubleOrNaNTest, ThreadLocaleDoesNotChangeTheDecimalPoint) {
  locale_t german = newlocale(LC_ALL_MASK, "de_DE.UTF-8", static_cast<locale_t>(nullptr));
  if (!german) GTEST_SKIP() << "no German locale installed";
  const locale_t previous = uselocale(german);
  EXPECT_EQ(1.5, ParseDoubleOrNaN(u"1.5"));
  EXPECT_EQ(1.0, ParseDoubleOrNaN(u"1,5"));
  // The old locale goes back before the German one is freed, because a locale still in use by a
  // thread must not be freed. The checks above are EXPECTs, so a failure still reaches this line.
  uselocale(previous);
  freelocale(german);
}

class XmlStreamTest : public ZssTest {};

TEST_F(XmlStreamTest, SavedTextHasAByteOrderMarkAndLoadsBack) {
  auto root = NewContainer("xml.zss");
  ASSERT_EQ(S_OK, SaveXmlTextToStream(Bstr(u"<doc><v>1</v></doc>"), root, u"Info.xml"));
  auto bytes = ReadAll(OpenStream(root, u"Info.xml"));
  // An ASSERT, because the lines below index into the bytes.
  ASSERT_GE(bytes.size(), 4u);
  EXPECT_EQ(0xFF, bytes[0]);
  EXPECT_EQ(0xFE, bytes[1]);
  EXPECT_EQ('<', bytes[2]);
  // Two bytes of mark plus 19 characters of two bytes: 40 in all, so no terminator is stored.
  EXPECT_EQ(2u + 2u * 19u, bytes.size());

  // Saving again over a longer text leaves no tail of the old one.
  ASSERT_EQ(S_OK, SaveXmlTextToStream(Bstr(u"<d/>"), root, u"Info.xml"));
  // Ten bytes where 40 were before; a stream that was overwritten but not shortened would still
  // report 40.
  EXPECT_EQ(2u + 8u, ReadAll(OpenStream(root, u"Info.xml")).size());

  ComPtr<IXMLDOMDocument> document;
  ASSERT_EQ(S_OK, LoadXmlFromStorageStream(root, u"Info.xml", &document));
  Bstr xml;
  ASSERT_EQ(S_OK, document->get_xml(&xml));
  // Searches instead of comparing, so whatever the document's text has around the element does not
  // matter.
  EXPECT_NE(std::u16string::npos, std::u16string(xml).find(u"<d/>"));

  // A node saved through its XML text.
  ComPtr<IXMLDOMElement> element;
  ASSERT_EQ(S_OK, LoadXmlDocumentElement(Bstr(u"<n a=\"1\"/>"), &element));
  ASSERT_EQ(S_OK, SaveXmlNodeToStream(element, root, u"Node.xml"));
  // GetXmlByteLength leaves out the byte order mark, so the stream is two bytes longer than it
  // says.
  EXPECT_EQ(2u + GetXmlByteLength(element), ReadAll(OpenStream(root, u"Node.xml")).size());
}

// The bytes are written straight to the stream, since SaveXmlTextToStream would put a mark in
// front. Loading must take the text as UTF-16 without one and still repair U+0002 to a space.
TEST_F(XmlStreamTest, TextWithoutByteOrderMarkAndWithInvalidCharactersLoads) {
  auto root = NewContainer("raw.zss");
  const std::u16string text = u"<a>\x02</a>";
  std::vector<UCHAR> bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<UCHAR>(c));
    bytes.push_back(static_cast<UCHAR>(c >> 8));
  }
  WriteBytes(NewStream(root, u"raw"), bytes);
  ComPtr<IXMLDOMDocument> document;
  ASSERT_EQ(S_OK, LoadXmlFromStorageStream(root, u"raw", &document));
  ComPtr<IXMLDOMElement> element;
  ASSERT_EQ(S_OK, document->get_documentElement(&element));
  EXPECT_EQ(u" ", TextOf(element));
}

// Loading treats a null storage like an absent stream. Saving differs by function: text into a
// null storage is an invalid argument, a node into one reports a missing stream, and a null node
// counts as success.
TEST_F(XmlStreamTest, MissingStreamsAndStorages) {
  auto root = NewContainer("missing.zss");
  ComPtr<IXMLDOMDocument> document;
  EXPECT_EQ(RecordingError_StreamMissing, LoadXmlFromStorageStream(root, u"absent", &document));
  EXPECT_EQ(RecordingError_StreamMissing, LoadXmlFromStorageStream(nullptr, u"absent", &document));
  EXPECT_FALSE(document);
  EXPECT_EQ(E_INVALIDARG, SaveXmlTextToStream(Bstr(u"<a/>"), nullptr, u"x"));
  ComPtr<IXMLDOMElement> element;
  ASSERT_EQ(S_OK, LoadXmlDocumentElement(Bstr(u"<n/>"), &element));
  EXPECT_EQ(S_OK, SaveXmlNodeToStream(nullptr, root, u"x"));
  EXPECT_EQ(RecordingError_StreamMissing, SaveXmlNodeToStream(element, nullptr, u"x"));
}

}  // namespace
