// Reading a document: navigation, XPath, element searches, text, typed
// values, attributes, names and namespaces, character data.
#include <cmath>
#include <vector>

#include "platform/xml_select.h"
#include "xml_test_support.h"

namespace {

using namespace xml_test;

// Loads small XML texts into DOM documents and checks what reading and editing them gives: the
// HRESULT, the value and, after a failure, the error description. For the platform select
// functions the yardstick is the DOM itself: the same query goes through selectNodes or
// selectSingleNode, and the node pointers or VARIANTs are compared. Comparing pointers needs the
// first result held while the second is fetched. The fixture tests read this recording, loaded
// afresh for each test; the others load texts of their own. Finding nothing is mostly S_FALSE with
// a null result, which is kept apart from the failure codes.
const char16_t kRecording[] =
    u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n"
    u"<Recording xmlns:dt=\"urn:schemas-microsoft-com:datatypes\">\r\n"
    u"  <Name>rec</Name>\r\n"
    u"  <Timebases>\r\n"
    u"    <Timebase id=\"t1\"><Name>x</Name><Rate dt:dt=\"r8\">1.5e3</Rate></Timebase>\r\n"
    u"    <Timebase id=\"t2\"><Name>y</Name><Rate dt:dt=\"r8\">25</Rate></Timebase>\r\n"
    u"  </Timebases>\r\n"
    u"  <Channel id=\"c1\"><Channel id=\"c2\"/></Channel>\r\n"
    u"  <Group><Channel id=\"c3\"/><!-- note --><Channel id=\"c4\"><Channel id=\"c5\"/></Channel></Group>\r\n"
    u"  <Channel id=\"c6\"/>\r\n"
    u"</Recording>\r\n";

// Gives each test its own parsed copy of the recording and its document element. Several tests
// count on exact details of that text, such as the ids in document order, 16 elements and the
// white space between tags, so a change to it changes their expected values.
class XmlRead : public ::testing::Test {
 protected:
  void SetUp() override {
    doc_ = NewDocument();
    MustLoad(doc_, kRecording);
    root_ = Root(doc_);
    // A fatal failure in SetUp makes the framework skip the test body, so the tests can use root_
    // without checking it again.
    ASSERT_TRUE(root_);
  }
  ComPtr<IXMLDOMDocument2> doc_;
  ComPtr<IXMLDOMElement> root_;
};

TEST_F(XmlRead, ChildLookupByXPath) {
  EXPECT_EQ(u"rec", Text(SelectOne(root_, u"Name")));
  ComPtr<IXMLDOMNodeList> list;
  Bstr query(u"Timebases/Timebase");
  // The query is relative to root_, so it starts at the children of Recording. The list keeps
  // document order, t1 before t2.
  ASSERT_EQ(S_OK, root_->selectNodes(query, &list));
  EXPECT_EQ(u"Timebase#t1 Timebase#t2", Describe(list));

  ComPtr<IXMLDOMNode> timebases = SelectOne(root_, u"Timebases");
  ASSERT_TRUE(timebases);
  // The predicate compares the text of the child element Name, so 'y' picks the second Timebase.
  // The next check asks the same with double quotes, the other way to write an XPath literal.
  EXPECT_EQ(u"t2", Attribute(SelectOne(timebases, u"Timebase[Name='y']"), u"id"));
  EXPECT_EQ(u"t1", Attribute(SelectOne(timebases, u"Timebase[Name=\"x\"]"), u"id"));
  // The leading slash starts at the document whatever the context. Channel[2] counts Channel
  // elements under Group and passes over the comment between them: c3 is the first and c4 the
  // second, whose child is c5.
  EXPECT_EQ(u"c5", Attribute(SelectOne(doc_, u"/Recording/Group/Channel[2]/Channel"), u"id"));
  // XPath positions start at 1, unlike get_item, which starts at 0.
  EXPECT_EQ(u"t1", Text(SelectOne(timebases, u"Timebase[1]/@id")));
}

TEST_F(XmlRead, NoMatchIsSFalseAndNull) {
  ComPtr<IXMLDOMNode> node;
  Bstr query(u"Timebases/Timebase[Name='none']");
  // Finding nothing is no failure, but S_FALSE passes the SUCCEEDED macro, so a caller has to look
  // at the pointer or compare with S_OK.
  EXPECT_EQ(S_FALSE, root_->selectSingleNode(query, &node));
  EXPECT_EQ(nullptr, node.Get());
  ComPtr<IXMLDOMNodeList> list;
  // Unlike selectSingleNode, selectNodes gives S_OK for no match, together with a real list of
  // length 0.
  ASSERT_EQ(S_OK, root_->selectNodes(query, &list));
  LONG length = -1;
  EXPECT_EQ(S_OK, list->get_length(&length));
  EXPECT_EQ(0, length);
}

TEST_F(XmlRead, BadExpressionsFailWithErrorInfo) {
  // Three of these are cut off in mid-expression. count(//Channel) is well-formed XPath but gives
  // a number, not nodes, and so has to fail as a selection too.
  for (const char16_t* text : {u"Timebase[", u"//", u"count(//Channel)", u"Name/"}) {
    // Clears the error object of the thread, so that a description left by the round before cannot
    // satisfy the check below.
    SetErrorInfo(0, nullptr);
    ComPtr<IXMLDOMNode> node;
    Bstr query(text);
    EXPECT_EQ(E_FAIL, root_->selectSingleNode(query, &node)) << platform::ToUtf8(text);
    EXPECT_EQ(nullptr, node.Get());
    EXPECT_FALSE(ErrorDescription().empty()) << platform::ToUtf8(text);
    ComPtr<IXMLDOMNodeList> list;
    EXPECT_EQ(E_FAIL, root_->selectNodes(query, &list));
    EXPECT_EQ(nullptr, list.Get());
  }
}

// A query that is one plain name (or ".//" or "//" and one) is answered without the
// XPath engine; it must select exactly what the engine selects for the same
// steps written out, from every kind of context.
TEST(XmlSelect, PlainNamesSelectWhatTheEngineSelects) {
  // Elements called a stand at the top, inside another a, and two levels below and. Around them
  // are lookalikes that a plain a must not match: a comment with that text, a processing
  // instruction of that name and the prefixed p:a.
  ComPtr<IXMLDOMDocument2> doc = NewDocument();
  MustLoad(doc, u"<?xml version=\"1.0\"?><r xmlns:p=\"urn:p\"><a id=\"1\">t<a id=\"2\"/></a><!--a--><p:a/>"
                u"<?a x?><b.c-d/><and><a id=\"4\"><x><a id=\"5\"/></x></a></and><a id=\"3\"/><xml/><_/></r>");
  ASSERT_EQ(S_OK, doc->setProperty(Bstr(u"SelectionNamespaces"), TextVar(u"xmlns:p='urn:p'").v));
  ComPtr<IXMLDOMElement> root = Root(doc);
  ASSERT_TRUE(root);
  // The first a child, the one with id 1. Its text node and its id attribute become contexts too:
  // they have no element children, yet a query with // from them still searches the whole
  // document.
  ComPtr<IXMLDOMNode> first = SelectOne(root, u"a");
  ComPtr<IXMLDOMNode> text = SelectOne(root, u"a/text()");
  ComPtr<IXMLDOMNode> attribute = SelectOne(root, u"a/@id");
  ComPtr<IXMLDOMElement> detached;
  ASSERT_EQ(S_OK, doc->createElement(Bstr(u"d"), &detached));
  ComPtr<IXMLDOMElement> inner;
  ASSERT_EQ(S_OK, doc->createElement(Bstr(u"a"), &inner));
  ComPtr<IXMLDOMNode> appended;
  // Builds d with a child a that is never put into the tree. Queries from the document must not
  // find this a, and queries from d or from the child must agree with the engine.
  ASSERT_EQ(S_OK, detached->appendChild(inner, &appended));
  ASSERT_TRUE(first && text && attribute);

  // The objects found (kept alive, so that equal nodes give equal objects).
  auto select = [](IXMLDOMNode* context, std::u16string_view query) {
    std::vector<ComPtr<IXMLDOMNode>> found;
    ComPtr<IXMLDOMNodeList> list;
    // An EXPECT and not an ASSERT, because the lambda returns a value and a fatal assertion can
    // only stand in a void function. After a failure the null list ends the loop and found stays
    // empty.
    EXPECT_EQ(S_OK, context->selectNodes(Bstr(query), &list)) << platform::ToUtf8(query);
    ComPtr<IXMLDOMNode> node;
    while (list && list->nextNode(&node) == S_OK) found.push_back(node);
    return found;
  };
  // Compares interface pointers position by position, so a different order counts as a difference
  // as much as a different node.
  auto same = [](const std::vector<ComPtr<IXMLDOMNode>>& a, const std::vector<ComPtr<IXMLDOMNode>>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (a[i].Get() != b[i].Get()) return false;
    return true;
  };
  // The order matters further down: the first five belong to the document tree, the last two to
  // the detached one, and the test c < 5 tells them apart.
  IXMLDOMNode* contexts[] = {doc, root, first, text, attribute, detached, inner};
  for (IXMLDOMNode* context : contexts) {
    // Names that could be mistaken for something else: and is an XPath operator, id an XPath
    // function and here also an attribute, b.c-d holds a dot and a dash. none matches nothing.
    for (const char16_t* name : {u"a", u"r", u"b.c-d", u"and", u"xml", u"_", u"id", u"none"}) {
      // written and plain run in parallel, so index k means the same query in both. For a these
      // are child::a and a, then the long form of .//a, then /descendant-or-self::node()/child::a
      // and //a.
      const std::u16string written[] = {std::u16string(u"child::") + name,
                                        std::u16string(u"self::node()/descendant-or-self::node()/child::") + name,
                                        std::u16string(u"/descendant-or-self::node()/child::") + name};
      const std::u16string plain[] = {name, std::u16string(u".//") + name, std::u16string(u"//") + name};
      for (int k = 0; k < 3; ++k) {
        // Stays alive until the end of the round, so that the plain query and selectSingleNode
        // meet the same node objects and pointers can be compared.
        const std::vector<ComPtr<IXMLDOMNode>> expected = select(context, written[k]);
        EXPECT_TRUE(same(expected, select(context, plain[k])))
            << platform::ToUtf8(plain[k]) << " at " << platform::ToUtf8(Name(context));
        ComPtr<IXMLDOMNode> single;
        // The single read has to agree with the list: S_FALSE and null where the list is empty,
        // otherwise S_OK and its first node.
        EXPECT_EQ(expected.empty() ? S_FALSE : S_OK, context->selectSingleNode(Bstr(plain[k]), &single));
        EXPECT_EQ(expected.empty() ? nullptr : expected.front().Get(), single.Get());
      }
    }
  }
  // Several names in one walk (one of them twice): what "//name" selects
  // for each, from every node of the document; a detached node's own
  // subtree is left to selectNodes.
  const platform::ChildValueQuery queries[] = {{u"a", true}, {u"r", false}, {u"b.c-d", true}, {u"id", true}, {u"a", true}};
  const platform::ChildValueNames names(queries, std::size(queries));
  for (size_t c = 0; c < std::size(contexts); ++c) {
    IXMLDOMNodeList* lists[std::size(queries)] = {};
    const bool inDocument = c < 5;
    // A detached context is refused with E_INVALIDARG for the whole call, and the check below
    // wants every slot still null then.
    ASSERT_EQ(inDocument ? S_OK : E_INVALIDARG, platform::SelectEverywhere(contexts[c], names, lists)) << c;
    for (size_t i = 0; i < std::size(queries); ++i) {
      ComPtr<IXMLDOMNodeList> list;
      // Attach takes over the reference that the call put in the raw array, so each list is
      // released at the end of its round.
      list.Attach(lists[i]);
      if (!inDocument) {
        EXPECT_FALSE(list);
        continue;
      }
      std::vector<ComPtr<IXMLDOMNode>> found;
      ComPtr<IXMLDOMNode> node;
      while (list && list->nextNode(&node) == S_OK) found.push_back(node);
      // A null list was read as an empty one, so id, which names no element here, passes with
      // either.
      EXPECT_TRUE(same(select(contexts[c], std::u16string(u"//") + queries[i].name), found)) << c << " " << i;
    }
  }
  EXPECT_EQ(5u, select(doc, u".//a").size());  // every a in the tree; neither p:a nor the detached one
  // The root has two such children, ids 1 and 3, and the first of them has one, id 2: 2 + 1 = 3.
  // Deeper ones must not count for a child query.
  EXPECT_EQ(3u, select(root, u"a").size() + select(first, u"a").size());
}

// Children of several types, names twice, deeper and prefixed ones.
const char16_t kTypedValues[] =
    u"<r xmlns:dt=\"urn:schemas-microsoft-com:datatypes\" id=\"7\"><a>x<b>y</b></a><a>second</a>"
    u"<n dt:dt=\"i4\"> -12 </n><d dt:dt=\"r8\">2.5</d><bad dt:dt=\"i4\">abc</bad><e/>"
    u"<deep><z><w dt:dt=\"boolean\">1</w></z><n>inner</n></deep><p:q xmlns:p=\"urn:p\">prefixed</p:q>"
    u"<s> spaced </s><c><![CDATA[ raw ]]></c></r>";

// A value as text for comparing, "(none)" for VT_EMPTY or no text.
std::u16string AsText(const VARIANT& v) {
  Var text;
  // VT_EMPTY is tested first because VariantChangeType turns it into an empty string, which would
  // look the same as the text of an empty element.
  if (v.vt == VT_EMPTY || FAILED(VariantChangeType(&text.v, &v, 0, VT_BSTR))) return std::u16string(u"(none)");
  return std::u16string(text.v.bstrVal);
}

// SelectTypedValue gives what selectSingleNode and get_nodeTypedValue give
// together: the same result, value and failure, and no value when the query
// selects nothing.
TEST(XmlSelect, TypedValueOfTheSelectedNodeAsTheNodeGivesIt) {
  ComPtr<IXMLDOMDocument2> doc = NewDocument();
  MustLoad(doc, kTypedValues);
  ComPtr<IXMLDOMElement> root = Root(doc);
  ASSERT_TRUE(root);
  // Covers plain names and, from a/b on, paths, an attribute, a position and a broken expression.
  // From the document most of the plain names find nothing, since its element child is r, while
  // .//w finds the same node from both contexts.
  const char16_t* queries[] = {u"a", u"n", u"d", u"e", u"bad", u"none", u"a/b", u".//w", u"@id", u"a[2]", u"a["};
  IXMLDOMNode* contexts[] = {doc, root};
  for (IXMLDOMNode* context : contexts) {
    for (const char16_t* query : queries) {
      SCOPED_TRACE(platform::ToUtf8(query));
      ComPtr<IXMLDOMNode> node;
      Var expected;
      // With no node the result of the selection stands: S_FALSE for no match, a failure code for
      // the broken query. With a node the result of the typed read replaces it.
      HRESULT expectedHr = context->selectSingleNode(Bstr(query), &node);
      if (node) expectedHr = node->get_nodeTypedValue(expected.out());
      // The description has to be taken before the next line clears it. The clearing in turn makes
      // sure that the text compared later was set by SelectTypedValue itself.
      const std::u16string expectedError = FAILED(expectedHr) ? ErrorDescription() : std::u16string();
      SetErrorInfo(0, nullptr);
      Var value;
      EXPECT_EQ(expectedHr, platform::SelectTypedValue(context, query, value.out()));
      // The type is compared on its own because AsText hides it: VT_I4 with -12 and VT_BSTR with
      // "-12" give the same text.
      ASSERT_EQ(expected.v.vt, value.v.vt);
      EXPECT_EQ(AsText(expected.v), AsText(value.v));
      if (FAILED(expectedHr)) {
        EXPECT_EQ(expectedError, ErrorDescription());
      }
    }
  }
  Var value;
  // Bad arguments have codes of their own: E_NOINTERFACE for a null context and E_POINTER for a
  // null place for the value.
  EXPECT_EQ(E_NOINTERFACE, platform::SelectTypedValue(nullptr, u"a", value.out()));
  EXPECT_EQ(E_POINTER, platform::SelectTypedValue(root, u"a", nullptr));
}

// That got is what selectSingleNode(query) on context and then get_text
// (when text) or get_nodeTypedValue give: VT_EMPTY for no node or a value
// that does not fit its type.
void ExpectWhatSelectSingleNodeGives(IXMLDOMNode* context, const std::u16string& query, bool text,
                                     const VARIANT& got) {
  ComPtr<IXMLDOMNode> node;
  Var expected;
  // The HRESULT can be left aside: when nothing is selected node stays null, and expected then
  // keeps its VT_EMPTY.
  context->selectSingleNode(Bstr(query.c_str()), &node);
  if (node && text) {
    Bstr value;
    ASSERT_EQ(S_OK, node->get_text(&value));
    expected.v.vt = VT_BSTR;
    // Detach hands the string over to expected, so that value no longer frees it when it goes out
    // of scope.
    expected.v.bstrVal = value.Detach();
  } else if (node && FAILED(node->get_nodeTypedValue(expected.out()))) {
    // A typed read that fails counts as no value here, whereas SelectTypedValue reports that
    // failure. This is how bad is expected to read when several values are asked at once.
    expected.v.vt = VT_EMPTY;
  }
  ASSERT_EQ(expected.v.vt, got.vt);
  EXPECT_EQ(AsText(expected.v), AsText(got));
}

// SelectChildValues gives, for each name at once, what selectSingleNode and
// then get_nodeTypedValue or get_text give: the first child of that name
// (also when a name is asked twice), nothing for a missing child or a value
// that does not fit its type; a name that is no plain name reads nothing.
// Names prepared once (ChildValueNames) read the same.
TEST(XmlSelect, ChildValuesAreWhatEachChildGives) {
  ComPtr<IXMLDOMDocument2> doc = NewDocument();
  MustLoad(doc, kTypedValues);
  ComPtr<IXMLDOMElement> root = Root(doc);
  ASSERT_TRUE(root);
  // b exists only inside a, and q only with a prefix, so both must read as missing. a is asked in
  // two slots, and both must get the first a child.
  const char16_t* names[] = {u"a", u"n", u"d", u"e", u"bad", u"none", u"b", u"a", u"q", u"s", u"c"};
  for (bool prepared : {false, true}) {
    for (bool text : {false, true}) {
      std::vector<platform::ChildValueQuery> queries;
      for (const char16_t* name : names) queries.push_back({name, text});
      std::vector<Var> values(queries.size());
      // The select calls fill a plain VARIANT array. Each entry is then copied bitwise into a Var
      // and not used again from raw, so one holder is left for every value.
      std::vector<VARIANT> raw(queries.size());
      const platform::ChildValueNames ready(queries.data(), queries.size());
      ASSERT_TRUE(ready.valid());
      // Both overloads get the same queries, once with the names prepared beforehand and once
      // straight from the array.
      ASSERT_EQ(S_OK, prepared ? platform::SelectChildValues(root, ready, raw.data())
                               : platform::SelectChildValues(root, queries.data(), queries.size(), raw.data()));
      for (size_t i = 0; i < queries.size(); ++i) {
        SCOPED_TRACE(platform::ToUtf8(names[i]) + (text ? " text" : " typed") + (prepared ? " prepared" : ""));
        values[i].v = raw[i];
        ExpectWhatSelectSingleNodeGives(root, names[i], text, values[i].v);
      }
    }
  }
  // One name that is no plain name makes the whole call fail, although the a before it could have
  // been read.
  const platform::ChildValueQuery notPlain[] = {{u"a", false}, {u"a/b", false}};
  VARIANT two[2];
  EXPECT_EQ(E_INVALIDARG, platform::SelectChildValues(root, notPlain, 2, two));
  // The array was not initialized, so finding VT_EMPTY shows that the failing call set its output
  // itself.
  EXPECT_EQ(VT_EMPTY, two[0].vt);
  const platform::ChildValueNames notReady(notPlain, 2);
  EXPECT_FALSE(notReady.valid());
  EXPECT_EQ(E_INVALIDARG, platform::SelectChildValues(root, notReady, two));
  // The count is 1, which leaves only the plain a. The failure therefore comes from the null
  // context here, and from the null output in the next check.
  EXPECT_EQ(E_NOINTERFACE, platform::SelectChildValues(nullptr, notPlain, 1, two));
  EXPECT_EQ(E_POINTER, platform::SelectChildValues(root, notPlain, 1, nullptr));
}

// SelectEverywhereValues gives for each element "//name" selects, in order,
// what SelectChildValues gives on it, and the very node object selectNodes
// gives where the reader wants it (asked with the row's values); the other
// names' lists as SelectEverywhere; nothing for a detached node or names
// that are not plain.
TEST(XmlSelect, ValuesOfElementsEverywhereAreWhatEachElementGives) {
  ComPtr<IXMLDOMDocument2> doc = NewDocument();
  // Four c elements in document order. Their k values are an untyped 1, a typed i4 2, none at all,
  // and 07, which does not convert back to itself. In the second c the v lies one level deeper.
  MustLoad(doc,
           u"<r xmlns:dt=\"urn:schemas-microsoft-com:datatypes\"><c><k>1</k><v>one</v></c><s/>"
           u"<g><c><k dt:dt=\"i4\">2</k><x><v>deep</v></x></c><s/></g><c/><c><k>07</k><v>a</v><v>b</v></c></r>");
  ComPtr<IXMLDOMElement> root = Root(doc);
  ASSERT_TRUE(root);
  const platform::ChildValueQuery elementQueries[] = {{u"c", true}, {u"s", true}};
  const platform::ChildValueNames elements(elementQueries, 2);
  // k is read as an integer where it can be. v is asked twice, first as a child and then at any
  // depth: the second c has nothing for the former and deep for the latter.
  const platform::ChildValueQuery childQueries[] = {{u"k", false, false, true}, {u"v", true}, {u"v", true, true}};
  const platform::ChildValueNames children(childQueries, 3);
  // Wants the elements whose k reads as a number.
  const platform::ElementNodeWanted wantsNumbered = [](const VARIANT* values, void* asked) {
    ++*static_cast<int*>(asked);
    return values[0].vt == VT_I4;
  };
  ComPtr<IXMLDOMNodeList> expected;
  ASSERT_EQ(S_OK, doc->selectNodes(Bstr(u"//c"), &expected));
  IXMLDOMNode* contexts[] = {doc, root};
  for (IXMLDOMNode* context : contexts) {
    platform::ElementValueRows rows;
    IXMLDOMNodeList* lists[2] = {};
    int asked = 0;
    ASSERT_EQ(S_OK, platform::SelectEverywhereValues(context, elements, children, wantsNumbered, &asked, &rows, lists));
    // The first element name is delivered as rows, so its list slot stays null. The remaining
    // name, s, comes as a list of two.
    EXPECT_FALSE(lists[0]);
    ComPtr<IXMLDOMNodeList> others;
    others.Attach(lists[1]);
    LONG length = 0;
    ASSERT_TRUE(others);
    others->get_length(&length);
    EXPECT_EQ(2, length);
    ASSERT_EQ(4u, rows.size());
    // Asked once for every row, also for the rows whose node is then declined.
    EXPECT_EQ(4, asked);
    for (size_t r = 0; r < rows.size(); ++r) {
      SCOPED_TRACE(r);
      ComPtr<IXMLDOMNode> element;
      ASSERT_EQ(S_OK, expected->get_item(static_cast<LONG>(r), &element));
      std::vector<VARIANT> raw(children.count());
      // The yardstick is the same child queries run on the element alone, as the test above checks
      // them.
      ASSERT_EQ(S_OK, platform::SelectChildValues(element, children, raw.data()));
      for (size_t i = 0; i < children.count(); ++i) {
        Var want;
        want.v = raw[i];
        EXPECT_EQ(want.v.vt, rows.values(r)[i].vt) << i;
        EXPECT_EQ(AsText(want.v), AsText(rows.values(r)[i])) << i;
      }
      // The node has to be the very object that selectNodes gave, which holds because element is
      // still alive. Rows that were declined carry null.
      EXPECT_EQ(rows.values(r)[0].vt == VT_I4 ? element.Get() : nullptr, rows.node(r));
    }
  }
  platform::ElementValueRows rows;
  IXMLDOMNodeList* lists[2] = {};
  ComPtr<IXMLDOMElement> detached;
  ASSERT_EQ(S_OK, doc->createElement(Bstr(u"c"), &detached));
  EXPECT_EQ(E_INVALIDARG, platform::SelectEverywhereValues(detached, elements, children, nullptr, nullptr, &rows, lists));
  EXPECT_EQ(0u, rows.size());
  // One element name needs no lists, also when the call fails.
  const platform::ChildValueNames onlyC(elementQueries, 1);
  // With a single element name no other lists exist, so a null lists argument is accepted; the
  // failure still comes from the detached context.
  EXPECT_EQ(E_INVALIDARG, platform::SelectEverywhereValues(detached, onlyC, children, nullptr, nullptr, &rows, nullptr));
  ASSERT_EQ(S_OK, platform::SelectEverywhereValues(root, onlyC, children, nullptr, nullptr, &rows, nullptr));
  EXPECT_EQ(4u, rows.size());
  const platform::ChildValueQuery notPlain[] = {{u"k/v", false}};
  const platform::ChildValueNames notReady(notPlain, 1);
  // A name that is not plain fails the call whichever side it is on: first among the child names,
  // then among the element names.
  EXPECT_EQ(E_INVALIDARG, platform::SelectEverywhereValues(root, elements, notReady, nullptr, nullptr, &rows, lists));
  EXPECT_EQ(E_INVALIDARG, platform::SelectEverywhereValues(root, notReady, children, nullptr, nullptr, &rows, lists));
  EXPECT_EQ(E_NOINTERFACE, platform::SelectEverywhereValues(nullptr, elements, children, nullptr, nullptr, &rows, lists));
  EXPECT_EQ(E_POINTER, platform::SelectEverywhereValues(root, elements, children, nullptr, nullptr, nullptr, lists));
  // None of the failing calls given this array left a list in it, so nothing is there to release.
  EXPECT_FALSE(lists[0] || lists[1]);
}

// An integer read gives VT_I4 for a text that converts back to itself, and
// otherwise what the typed read gives; either way the same text.
TEST(XmlSelect, IntegerReadsGiveWrittenBackIntegersAsNumbers) {
  for (bool preserve : {true, false}) {
    ComPtr<IXMLDOMDocument2> doc = NewDocument(preserve);
    MustLoad(doc,
             u"<r xmlns:dt=\"urn:schemas-microsoft-com:datatypes\"><a>42</a><b>-12</b><c>0</c><d>007</d>"
             u"<e>-0</e><f>+5</f><g>2147483648</g><h> 7 </h><i dt:dt=\"i2\">9</i><j>x</j><k>-2147483648</k>"
             u"<l>1<!-- x -->2</l></r>");
    ComPtr<IXMLDOMElement> root = Root(doc);
    ASSERT_TRUE(root);
    // The type expected for each element. 007, -0 and +5 would be written back as 7, 0 and 5, so
    // they stay strings; 2147483648 is one above the largest VT_I4, while -2147483648 still fits.
    // i keeps its declared i2. l reads as 12, but a comment splits it into two text nodes, and it
    // is expected as a string. h depends on whether its blanks are kept.
    const struct {
      const char16_t* name;
      VARTYPE vt;
    } rows[] = {
        {u"a", VT_I4},   {u"b", VT_I4},   {u"c", VT_I4},   {u"d", VT_BSTR},
        {u"e", VT_BSTR}, {u"f", VT_BSTR}, {u"g", VT_BSTR}, {u"h", static_cast<VARTYPE>(preserve ? VT_BSTR : VT_I4)},
        {u"i", VT_I2},   {u"j", VT_BSTR}, {u"k", VT_I4},   {u"l", VT_BSTR}};
    std::vector<platform::ChildValueQuery> queries;
    for (const auto& row : rows) queries.push_back({row.name, false, false, true});
    const platform::ChildValueNames ready(queries.data(), queries.size());
    for (bool prepared : {false, true}) {
      std::vector<VARIANT> raw(queries.size());
      ASSERT_EQ(S_OK, prepared ? platform::SelectChildValues(root, ready, raw.data())
                               : platform::SelectChildValues(root, queries.data(), queries.size(), raw.data()));
      for (size_t i = 0; i < queries.size(); ++i) {
        SCOPED_TRACE(platform::ToUtf8(rows[i].name) + (prepared ? " prepared" : "") + (preserve ? " preserved" : ""));
        Var value;
        value.v = raw[i];
        EXPECT_EQ(rows[i].vt, value.v.vt);
        Var typed;
        ASSERT_EQ(S_OK, platform::SelectTypedValue(root, rows[i].name, typed.out()));
        // Whatever the type, the text must match that of the typed read: the number 42 here
        // against the string "42" there.
        EXPECT_EQ(AsText(typed.v), AsText(value.v));
      }
    }
  }
}

// A query of any depth gives what selectSingleNode(".//name") gives (the
// first element so called below, in document order), beside child queries
// in the same call, and finds nothing outside the element asked.
TEST(XmlSelect, AnyDepthValuesAreWhatTheDescendantQueryGives) {
  ComPtr<IXMLDOMDocument2> doc = NewDocument();
  MustLoad(doc, kTypedValues);
  ComPtr<IXMLDOMElement> root = Root(doc);
  ASSERT_TRUE(root);
  ComPtr<IXMLDOMNode> inner;
  // deep serves as the second context. The b, a and bad of the document lie outside it and must
  // not be found from there, and it must not find itself when deep is asked.
  ASSERT_EQ(S_OK, root->selectSingleNode(Bstr(u"deep"), &inner));
  struct Case {
    const char16_t* name;
    bool anyDepth;
  };
  // n is asked both as a child and at any depth in one call, so a match for one slot must not use
  // up the other. w as a child is missing from both contexts, since it lies under z.
  const Case cases[] = {{u"n", false}, {u"b", true},    {u"w", true}, {u"n", true},   {u"none", true},
                        {u"w", false}, {u"deep", true}, {u"z", true}, {u"bad", true}, {u"a", true}};
  // The cast gives both entries the same pointer type, which a braced list needs before a loop can
  // run over it.
  for (IXMLDOMNode* context : {static_cast<IXMLDOMNode*>(root.p), inner.p}) {
    for (bool text : {false, true}) {
      std::vector<platform::ChildValueQuery> queries;
      for (const Case& c : cases) queries.push_back({c.name, text, c.anyDepth});
      std::vector<Var> values(queries.size());
      std::vector<VARIANT> raw(queries.size());
      ASSERT_EQ(S_OK, platform::SelectChildValues(context, queries.data(), queries.size(), raw.data()));
      for (size_t i = 0; i < queries.size(); ++i) {
        const std::u16string query = (cases[i].anyDepth ? u".//" : u"") + std::u16string(cases[i].name);
        SCOPED_TRACE(platform::ToUtf8(query) + (text ? " text" : " typed") + (context == inner.p ? " inner" : ""));
        values[i].v = raw[i];
        ExpectWhatSelectSingleNodeGives(context, query, text, values[i].v);
      }
    }
  }
}

// Beside a query of any depth, whose walk looks below each child, every
// kind of child text reads as the child's own query gives it, white space
// kept or not.
TEST(XmlSelect, ChildTextsBesideAnyDepthQueriesAreWhatEachChildGives) {
  for (bool preserve : {false, true}) {
    ComPtr<IXMLDOMDocument2> doc = NewDocument(preserve);
    // One child for each kind of text: with blanks, CDATA, empty, split by a comment, typed, and
    // with line breaks and a tab. p lies below g and is the one found at depth.
    MustLoad(doc,
             u"<r xmlns:dt=\"urn:schemas-microsoft-com:datatypes\"><a> x </a><b><![CDATA[ y ]]></b><c/>"
             u"<d> 1<!-- z -->2 </d><e dt:dt=\"i4\"> 5 </e><f>\n 7\t\n</f><g><p>deep</p></g></r>");
    ComPtr<IXMLDOMElement> root = Root(doc);
    ASSERT_TRUE(root);
    const char16_t* names[] = {u"a", u"b", u"c", u"d", u"e", u"f", u"p"};
    for (bool text : {false, true}) {
      std::vector<platform::ChildValueQuery> queries;
      // Compares pointers, not characters, which works because name was taken from this very
      // array. Only p becomes a query of any depth.
      for (const char16_t* name : names) queries.push_back({name, text, name == names[6]});
      std::vector<Var> values(queries.size());
      std::vector<VARIANT> raw(queries.size());
      ASSERT_EQ(S_OK, platform::SelectChildValues(root, queries.data(), queries.size(), raw.data()));
      for (size_t i = 0; i < queries.size(); ++i) {
        const std::u16string query = (queries[i].anyDepth ? u".//" : u"") + std::u16string(names[i]);
        SCOPED_TRACE(platform::ToUtf8(query) + (text ? " text" : " typed") + (preserve ? " preserved" : ""));
        values[i].v = raw[i];
        ExpectWhatSelectSingleNodeGives(root, query, text, values[i].v);
      }
    }
  }
}

// Long names and more names than the usual few (past 64 too) are read all
// the same; a name beyond ASCII is no plain name.
TEST(XmlSelect, ChildValuesOfLongAndManyNames) {
  ComPtr<IXMLDOMDocument2> doc = NewDocument();
  // The queries take the name through c_str(), so this string has to outlive the calls that use
  // them.
  const std::u16string longName(40, u'L');
  MustLoad(doc, u"<r><a>1</a><b>2</b><" + longName + u">3</" + longName + u"></r>");
  ComPtr<IXMLDOMElement> root = Root(doc);
  ASSERT_TRUE(root);
  std::vector<platform::ChildValueQuery> queries;
  std::vector<std::u16string> expected;
  // 23 rounds of three names make 69 queries, past 64. They are asked in the order b, long name,
  // a, while the document has a first, so a value put in document order would land in the wrong
  // slot.
  for (int round = 0; round < 23; ++round) {
    queries.push_back({u"b", true});
    expected.push_back(u"2");
    queries.push_back({longName.c_str(), true});
    expected.push_back(u"3");
    queries.push_back({u"a", true});
    expected.push_back(u"1");
  }
  std::vector<VARIANT> raw(queries.size());
  ASSERT_EQ(S_OK, platform::SelectChildValues(root, queries.data(), queries.size(), raw.data()));
  for (size_t i = 0; i < queries.size(); ++i) {
    Var value;
    value.v = raw[i];
    EXPECT_EQ(expected[i], AsText(value.v)) << i;
  }
  const platform::ChildValueQuery wide[] = {{u"a", true}, {u"\u00E9t\u00E9", true}};
  VARIANT two[2];
  EXPECT_EQ(E_INVALIDARG, platform::SelectChildValues(root, wide, 2, two));
  // As with other names that are not plain, the valid a beside it reads nothing either.
  EXPECT_EQ(VT_EMPTY, two[0].vt);
}

TEST_F(XmlRead, SearchesGiveDocumentOrder) {
  const std::u16string all = u"Channel#c1 Channel#c2 Channel#c3 Channel#c4 Channel#c5 Channel#c6";
  ComPtr<IXMLDOMNodeList> list;
  Bstr channel(u"Channel"), anyChannel(u"//Channel"), star(u"*");
  ASSERT_EQ(S_OK, doc_->getElementsByTagName(channel, &list));
  EXPECT_EQ(all, Describe(list));
  ASSERT_EQ(S_OK, doc_->selectNodes(anyChannel, &list));
  EXPECT_EQ(all, Describe(list));
  // The union is written with Group first, yet the result has to follow the document.
  // Group//Channel gives c3, c4 and c5, Channel gives c1 and c6, and Channel/Channel gives c2.
  ASSERT_EQ(S_OK, root_->selectNodes(Bstr(u"Group//Channel | Channel | Channel/Channel"), &list));
  EXPECT_EQ(all, Describe(list));

  // Below an element: its descendants, not itself.
  ComPtr<IXMLDOMElement> c1;
  // The first Channel child is c1. It is asked for its element interface because
  // getElementsByTagName is not part of IXMLDOMNode.
  ASSERT_EQ(S_OK, SelectOne(root_, u"Channel")->QueryInterface(IID_IXMLDOMElement, reinterpret_cast<void**>(&c1)));
  ASSERT_EQ(S_OK, c1->getElementsByTagName(channel, &list));
  EXPECT_EQ(u"Channel#c2", Describe(list));

  ASSERT_EQ(S_OK, doc_->getElementsByTagName(star, &list));
  LONG length = 0;
  list->get_length(&length);
  // One Recording, Timebases and Group, two Timebase, three Name, two Rate and six Channel make
  // 16.
  EXPECT_EQ(16, length);  // every element, the document element first
  ComPtr<IXMLDOMNode> first;
  ASSERT_EQ(S_OK, list->get_item(0, &first));
  EXPECT_EQ(u"Recording", Name(first));
  // With 16 entries the last index is 15. Past the end and below zero both give S_FALSE rather
  // than an error.
  EXPECT_EQ(S_FALSE, list->get_item(16, &first));
  EXPECT_EQ(S_FALSE, list->get_item(-1, &first));
}

TEST_F(XmlRead, ListIteration) {
  ComPtr<IXMLDOMNodeList> list;
  ASSERT_EQ(S_OK, doc_->selectNodes(Bstr(u"//Timebase"), &list));
  // The second round shows that reset puts the list back before its first node; without it
  // nextNode would stay at the end.
  for (int round = 0; round < 2; ++round) {
    std::u16string seen;
    ComPtr<IXMLDOMNode> node;
    while (list->nextNode(&node) == S_OK) seen += Attribute(node, u"id");
    EXPECT_EQ(u"t1t2", seen);
    // The call that ends the loop also sets the pointer to null, so node does not keep the last
    // Timebase.
    EXPECT_EQ(nullptr, node.Get());
    EXPECT_EQ(S_OK, list->reset());
  }
}

TEST_F(XmlRead, Navigation) {
  ComPtr<IXMLDOMNode> name = SelectOne(root_, u"Name");
  ComPtr<IXMLDOMNode> next, previous, before, parent, grandParent, none, first, last, text;
  ASSERT_EQ(S_OK, name->get_nextSibling(&next));
  EXPECT_EQ(u"#text", Name(next));  // whitespace is preserved
  ASSERT_EQ(S_OK, name->get_previousSibling(&previous));
  // The sibling before Name is the white space after the start tag of Recording. It is the first
  // child, so nothing comes before it.
  EXPECT_EQ(S_FALSE, previous->get_previousSibling(&before));
  EXPECT_EQ(nullptr, before.Get());
  ASSERT_EQ(S_OK, name->get_parentNode(&parent));
  EXPECT_EQ(u"Recording", Name(parent));
  ASSERT_EQ(S_OK, parent->get_parentNode(&grandParent));
  EXPECT_EQ(u"#document", Name(grandParent));
  EXPECT_EQ(S_FALSE, grandParent->get_parentNode(&none));
  ASSERT_EQ(S_OK, name->get_firstChild(&first));
  ASSERT_EQ(S_OK, name->get_lastChild(&last));
  // Name holds a single text node, so both ends give the same object, and that text node has no
  // children of its own.
  EXPECT_EQ(first.Get(), last.Get());
  EXPECT_EQ(S_FALSE, first->get_firstChild(&text));

  DOMNodeType type = NODE_INVALID;
  EXPECT_EQ(S_OK, first->get_nodeType(&type));
  EXPECT_EQ(NODE_TEXT, type);
  EXPECT_EQ(S_OK, doc_->get_nodeType(&type));
  EXPECT_EQ(NODE_DOCUMENT, type);
  ComPtr<IXMLDOMNode> declaration;
  ASSERT_EQ(S_OK, doc_->get_firstChild(&declaration));
  EXPECT_EQ(S_OK, declaration->get_nodeType(&type));
  // The XML declaration shows up as a processing instruction called xml, whose value is the text
  // between the name and the closing mark.
  EXPECT_EQ(NODE_PROCESSING_INSTRUCTION, type);
  EXPECT_EQ(u"xml", Name(declaration));
  Var value;
  ASSERT_EQ(S_OK, declaration->get_nodeValue(value.out()));
  EXPECT_EQ(u"version=\"1.0\" encoding=\"UTF-16\"", std::u16string(value.v.bstrVal));

  ComPtr<IXMLDOMNodeList> children;
  ASSERT_EQ(S_OK, doc_->get_childNodes(&children));
  // The line breaks around the document element do not become nodes, although white space inside
  // it does.
  EXPECT_EQ(u"xml Recording", Describe(children));

  ComPtr<IXMLDOMDocument> owner;
  ASSERT_EQ(S_OK, name->get_ownerDocument(&owner));
  // The two pointers have different interface types, so they are compared as COM objects and not
  // by address.
  EXPECT_TRUE(ComPtr<IUnknown>(owner).IsEqualObject(doc_));
  EXPECT_EQ(S_FALSE, doc_->get_ownerDocument(&owner));
}

TEST_F(XmlRead, SameNodeSameObject) {
  ComPtr<IXMLDOMNode> a = SelectOne(root_, u"Timebases/Timebase[2]");
  ComPtr<IXMLDOMNode> b;
  ComPtr<IXMLDOMNodeList> list;
  ASSERT_EQ(S_OK, doc_->getElementsByTagName(Bstr(u"Timebase"), &list));
  // Index 1 of the list and position 2 in the XPath above are the same Timebase, reached by two
  // kinds of search.
  ASSERT_EQ(S_OK, list->get_item(1, &b));
  EXPECT_EQ(a.Get(), b.Get());
  ComPtr<IXMLDOMElement> root2 = Root(doc_);
  EXPECT_EQ(root_.Get(), root2.Get());
}

// Many objects made and let go in a scattered order: every node kept keeps
// its object, and every node again asked for is the node it stands for.
TEST(XmlObjects, ManyNodesKeepTheirObjectsAsOthersGo) {
  // Large enough to have many node objects come and go in one document.
  constexpr int kCount = 600;
  std::u16string text = u"<r>";
  for (int i = 0; i < kCount; ++i) text += u"<e n=\"" + platform::ToUtf16(std::to_string(i)) + u"\"/>";
  text += u"</r>";
  ComPtr<IXMLDOMDocument2> doc = NewDocument();
  MustLoad(doc, text);
  // Fetches every e again and returns the references in document order. The nodes stay valid after
  // the list is gone, as the vector holds them itself.
  auto all = [&] {
    std::vector<ComPtr<IXMLDOMNode>> nodes(kCount);
    ComPtr<IXMLDOMNodeList> list;
    EXPECT_EQ(S_OK, doc->selectNodes(Bstr(u"//e"), &list));
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(S_OK, list->get_item(i, &nodes[i]));
    return nodes;
  };
  std::vector<ComPtr<IXMLDOMNode>> held = all();
  for (int round = 0; round < 3; ++round) {
    // Each round walks every third index and lets go of those not divisible by 5: in round 0 it
    // keeps 0, releases 3, 6, 9 and 12, and keeps 15. After three rounds 120 of the 600 are left.
    for (int i = round; i < kCount; i += 3)
      if ((i * 7) % 5 != 0) held[i] = nullptr;
    // Released at the end of the round, so the nodes no longer held get objects anew in the next
    // one. The n attribute below proves that such an object stands for the right node.
    const std::vector<ComPtr<IXMLDOMNode>> again = all();
    for (int i = 0; i < kCount; ++i) {
      if (held[i]) EXPECT_EQ(held[i].Get(), again[i].Get()) << i;
      EXPECT_EQ(platform::ToUtf16(std::to_string(i)), Attribute(again[i], u"n"));
    }
  }
}

TEST_F(XmlRead, NamesAndTypeStrings) {
  ComPtr<IXMLDOMNode> rate = SelectOne(root_, u"Timebases/Timebase/Rate");
  ComPtr<IXMLDOMNamedNodeMap> attributes;
  ASSERT_EQ(S_OK, rate->get_attributes(&attributes));
  ComPtr<IXMLDOMNode> dt;
  // The declaration xmlns:dt stands on Recording, so dt:dt is the one attribute of Rate.
  ASSERT_EQ(S_OK, attributes->get_item(0, &dt));
  struct Expect {
    IXMLDOMNode* node;
    const char16_t *name, *base, *prefix, *uri, *type;
  };
  const Expect expects[] = {
      {rate, u"Rate", u"Rate", u"", u"", u"element"},
      {dt, u"dt:dt", u"dt", u"dt", u"urn:schemas-microsoft-com:datatypes", u"attribute"},
      {doc_, u"#document", u"", u"", u"", u"document"},
  };
  for (const Expect& e : expects) {
    Bstr base, prefix, uri, type;
    EXPECT_EQ(e.name, Name(e.node));
    // Missing parts are no special case here: the document has no base name, prefix or namespace,
    // and the calls still give S_OK with a string that reads as empty.
    ASSERT_EQ(S_OK, e.node->get_baseName(&base));
    EXPECT_EQ(e.base, std::u16string(base.View()));
    ASSERT_EQ(S_OK, e.node->get_prefix(&prefix));
    EXPECT_EQ(e.prefix, std::u16string(prefix.View()));
    ASSERT_EQ(S_OK, e.node->get_namespaceURI(&uri));
    EXPECT_EQ(e.uri, std::u16string(uri.View()));
    ASSERT_EQ(S_OK, e.node->get_nodeTypeString(&type));
    EXPECT_EQ(e.type, std::u16string(type.View()));
  }
}

TEST(XmlText, MixedContent) {
  const char16_t* text = u"<a> one <b>two</b><!--c--><?pi x?> three <![CDATA[ <four> ]]></a>";
  struct Case {
    bool preserve;
    const char16_t* expected;
  };
  // The text joins " one ", "two", " three " and " <four> " and passes over the comment and the
  // processing instruction. Without preserving, the blanks at both ends go, but the two before
  // <four> stay, one from each neighbouring node.
  for (const Case& c : {Case{true, u" one two three  <four> "}, Case{false, u"one two three  <four>"}}) {
    ComPtr<IXMLDOMDocument2> doc = NewDocument(c.preserve);
    MustLoad(doc, text);
    EXPECT_EQ(c.expected, Text(Root(doc)));
    EXPECT_EQ(c.expected, Text(doc));
  }
  ComPtr<IXMLDOMDocument2> doc = NewDocument();
  MustLoad(doc, text);
  ComPtr<IXMLDOMNode> comment = SelectOne(Root(doc), u"comment()");
  EXPECT_EQ(u"c", Text(comment));
  ComPtr<IXMLDOMNode> pi = SelectOne(Root(doc), u"processing-instruction()");
  EXPECT_EQ(u"x", Text(pi));
  Var value;
  // An element has no value of its own: the result is S_FALSE and VT_NULL, and its text is read
  // through get_text instead.
  EXPECT_EQ(S_FALSE, Root(doc)->get_nodeValue(value.out()));
  EXPECT_EQ(VT_NULL, value.v.vt);
}

TEST(XmlText, EntitiesAndReferencesAreExpanded) {
  ComPtr<IXMLDOMDocument2> doc = NewDocument();
  MustLoad(doc, u"<a v=\"&lt;&#x41;&#10;x\ty\">&amp;&gt;&apos;&quot;&#65;&#x1F600;</a>");
  EXPECT_EQ(u"&>'\"A\U0001F600", Text(Root(doc)));
  // A tab written literally in an attribute is normalized to a space, while the line feed written
  // as &#10; is kept.
  EXPECT_EQ(u"<A\nx y", Attribute(Root(doc), u"v"));
}

struct TypedCase {
  const char16_t* type;  // nullptr: no dt:dt attribute
  const char16_t* text;
  VARTYPE vt;
  double number;  // the expected value as a double (or the VT_BOOL value)
};

// The test framework finds this overload by the type of its argument and uses it to show a failing
// case; without it the struct would be printed as raw bytes.
void PrintTo(const TypedCase& c, std::ostream* out) {
  *out << "type " << (c.type ? platform::ToUtf8(c.type) : std::string("none")) << ", text \""
       << platform::ToUtf8(c.text) << "\"";
}

class XmlTypedValues : public ::testing::TestWithParam<TypedCase> {};

TEST_P(XmlTypedValues, ConvertByDataType) {
  const TypedCase& c = GetParam();
  // Bound to q and not to the usual dt, so a case passes only when the type is recognized by its
  // namespace and not by its prefix.
  std::u16string xml = u"<v xmlns:q=\"urn:schemas-microsoft-com:datatypes\"";
  if (c.type) xml += u" q:dt=\"" + std::u16string(c.type) + u"\"";
  xml += u">" + std::u16string(c.text) + u"</v>";
  ComPtr<IXMLDOMDocument2> doc = NewDocument();
  MustLoad(doc, xml);
  ComPtr<IXMLDOMElement> v = Root(doc);
  Var value;
  ASSERT_EQ(S_OK, v->get_nodeTypedValue(value.out())) << platform::ToUtf8(ErrorDescription());
  // Has to stop the test on a mismatch, because the switch reads the union member that belongs to
  // the expected type.
  ASSERT_EQ(c.vt, value.v.vt);
  switch (c.vt) {
    case VT_BSTR:
      // For strings the table text is itself the expected value, blanks included, and number is
      // not looked at.
      EXPECT_EQ(c.text, std::u16string(value.v.bstrVal));
      break;
    case VT_I1:
      EXPECT_EQ(c.number, value.v.cVal);
      break;
    case VT_I2:
      EXPECT_EQ(c.number, value.v.iVal);
      break;
    case VT_I4:
      EXPECT_EQ(c.number, value.v.lVal);
      break;
    case VT_I8:
      EXPECT_EQ(static_cast<LONGLONG>(c.number), value.v.llVal);
      break;
    case VT_UI1:
      EXPECT_EQ(c.number, value.v.bVal);
      break;
    case VT_UI4:
      EXPECT_EQ(c.number, value.v.ulVal);
      break;
    case VT_R4:
      EXPECT_FLOAT_EQ(static_cast<float>(c.number), value.v.fltVal);
      break;
    case VT_R8:
      EXPECT_DOUBLE_EQ(c.number, value.v.dblVal);
      break;
    case VT_BOOL:
      EXPECT_EQ(c.number != 0 ? VARIANT_TRUE : VARIANT_FALSE, value.v.boolVal);
      break;
    case VT_DATE:
      // A date is a count of days, so the tolerance of 1e-9 is about a tenth of a millisecond.
      EXPECT_NEAR(c.number, value.v.date, 1e-9);
      break;
    default:
      FAIL() << "unexpected type " << c.vt;
  }
  Var type;
  if (c.type) {
    ASSERT_EQ(S_OK, v->get_dataType(type.out()));
    EXPECT_EQ(c.type, std::u16string(type.v.bstrVal));
  } else {
    // Without a dt:dt attribute the value is still readable as a string, but the type is reported
    // as absent: S_FALSE and VT_NULL.
    EXPECT_EQ(S_FALSE, v->get_dataType(type.out()));
    EXPECT_EQ(VT_NULL, type.v.vt);
  }
}

// Integer cases sit mostly at the edges of their types. float gives VT_R8, and r4 gives VT_R4. Day
// 0 of a VT_DATE is 1899-12-30, so 1900-01-01 is 2. Before that day the fraction still counts
// forward in time: 1899-12-29 at 06:00 is day -1 with a quarter, written -1.25 and not -0.75.
const TypedCase kTypedCases[] = {
    {nullptr, u" 42 ", VT_BSTR, 0},
    {u"string", u"42", VT_BSTR, 0},
    {u"i4", u"42", VT_I4, 42},
    {u"i4", u" -2147483648 ", VT_I4, -2147483648.0},
    {u"int", u"+7", VT_I4, 7},
    {u"i1", u"-128", VT_I1, -128},
    {u"i2", u"32767", VT_I2, 32767},
    {u"i8", u"4294967296", VT_I8, 4294967296.0},
    {u"ui1", u"255", VT_UI1, 255},
    {u"ui4", u"4294967295", VT_UI4, 4294967295.0},
    {u"r8", u"1.5e3", VT_R8, 1500},
    {u"r8", u"-0.25", VT_R8, -0.25},
    {u"float", u"3.75", VT_R8, 3.75},
    {u"number", u"12", VT_R8, 12},
    {u"r4", u"0.5", VT_R4, 0.5},
    {u"boolean", u"1", VT_BOOL, 1},
    {u"boolean", u"0", VT_BOOL, 0},
    {u"boolean", u"true", VT_BOOL, 1},
    {u"date", u"1900-01-01", VT_DATE, 2},
    {u"dateTime", u"2000-01-01T06:00:00", VT_DATE, 36526.25},
    {u"dateTime", u"1899-12-29T06:00:00", VT_DATE, -1.25},
};

INSTANTIATE_TEST_SUITE_P(Table, XmlTypedValues, ::testing::ValuesIn(kTypedCases));

TEST(XmlTypedValue, TextThatIsNoValueOfTheTypeFails) {
  // Values just out of range (2147483648 for i4, 128 for i1, -1 for ui1), text in the wrong form,
  // a day that 2001 did not have, and an empty text, which is no integer.
  const std::pair<const char16_t*, const char16_t*> cases[] = {
      {u"i4", u"abc"}, {u"i4", u"2147483648"}, {u"i1", u"128"},      {u"ui1", u"-1"},          {u"i4", u"1.5"},
      {u"r8", u"1,5"}, {u"r8", u"inf"},        {u"boolean", u"yes"}, {u"date", u"2001-02-29"}, {u"i4", u""},
  };
  for (const auto& [type, text] : cases) {
    ComPtr<IXMLDOMDocument2> doc = NewDocument();
    MustLoad(doc, u"<v xmlns:dt=\"urn:schemas-microsoft-com:datatypes\" dt:dt=\"" + std::u16string(type) + u"\">" +
                      text + u"</v>");
    Var value;
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(E_FAIL, Root(doc)->get_nodeTypedValue(value.out())) << platform::ToUtf8(text);
    // A failed read leaves no half-converted value behind.
    EXPECT_EQ(VT_EMPTY, value.v.vt);
    EXPECT_FALSE(ErrorDescription().empty());
  }
}

TEST(XmlTypedValue, DataTypeOnlyFromTheDatatypesNamespace) {
  ComPtr<IXMLDOMDocument2> doc = NewDocument();
  MustLoad(doc, u"<v xmlns:dt=\"urn:other\" dt:dt=\"i4\">7</v>");
  Var value;
  ASSERT_EQ(S_OK, Root(doc)->get_nodeTypedValue(value.out()));
  // The prefix is dt but is bound to another namespace, so the attribute means nothing for the
  // type and 7 stays a string.
  EXPECT_EQ(VT_BSTR, value.v.vt);
}

TEST(XmlTypedValue, PutTypedValueWritesTextOfTheType) {
  ComPtr<IXMLDOMDocument2> doc = NewDocument();
  MustLoad(doc, u"<r><a/><b/><c/></r>");
  ComPtr<IXMLDOMNode> a = SelectOne(Root(doc), u"a"), b = SelectOne(Root(doc), u"b"), c = SelectOne(Root(doc), u"c");
  ASSERT_EQ(S_OK, a->put_dataType(Bstr(u"r8")));
  ASSERT_EQ(S_OK, b->put_dataType(Bstr(u"boolean")));
  ASSERT_EQ(S_OK, c->put_dataType(Bstr(u"dateTime")));
  // An unknown type name is refused. The date written to c further down still comes out as a
  // dateTime, so the type set before has to survive this failure.
  EXPECT_EQ(E_FAIL, c->put_dataType(Bstr(u"no-such-type")));
  Var number, flag, date;
  number.v.vt = VT_R8;
  number.v.dblVal = 0.1;
  flag.v.vt = VT_BOOL;
  flag.v.boolVal = VARIANT_TRUE;
  date.v.vt = VT_DATE;
  date.v.date = 36526.75;
  ASSERT_EQ(S_OK, a->put_nodeTypedValue(number.v));
  ASSERT_EQ(S_OK, b->put_nodeTypedValue(flag.v));
  ASSERT_EQ(S_OK, c->put_nodeTypedValue(date.v));
  // The number is written in a short form that reads back as the same double, which the exact
  // comparison below depends on.
  EXPECT_EQ(u"0.1", Text(a));
  EXPECT_EQ(u"1", Text(b));
  // The fraction .75 of a day is 18 hours, and day 36526 is 2000-01-01.
  EXPECT_EQ(u"2000-01-01T18:00:00", Text(c));
  Var back;
  ASSERT_EQ(S_OK, a->get_nodeTypedValue(back.out()));
  EXPECT_EQ(VT_R8, back.v.vt);
  EXPECT_EQ(0.1, back.v.dblVal);
  // put_dataType added the dt:dt attribute. The document did not declare that prefix, so the
  // written element has to carry the declaration itself.
  EXPECT_EQ(u"<a xmlns:dt=\"urn:schemas-microsoft-com:datatypes\" dt:dt=\"r8\">0.1</a>", Xml(a));
}

TEST(XmlAttributes, ReadChangeRemove) {
  ComPtr<IXMLDOMDocument2> doc = NewDocument();
  MustLoad(doc, u"<a x=\"1\" y=\"2\"/>");
  ComPtr<IXMLDOMElement> a = Root(doc);
  Var value;
  EXPECT_EQ(S_FALSE, a->getAttribute(Bstr(u"z"), value.out()));
  EXPECT_EQ(VT_NULL, value.v.vt);

  Var number;
  number.v.vt = VT_I4;
  number.v.lVal = 42;
  // A number is accepted and stored as its text, 42. The attribute did not exist, so it is added
  // at the end, while changing x below leaves x in its place.
  ASSERT_EQ(S_OK, a->setAttribute(Bstr(u"z"), number.v));
  ASSERT_EQ(S_OK, a->setAttribute(Bstr(u"x"), TextVar(u"one").v));
  // A name with a blank is refused, and the XML compared next shows that nothing was added.
  EXPECT_EQ(E_FAIL, a->setAttribute(Bstr(u"bad name"), TextVar(u"v").v));
  EXPECT_EQ(u"<a x=\"one\" y=\"2\" z=\"42\"/>", Xml(a));

  ComPtr<IXMLDOMNamedNodeMap> map;
  ASSERT_EQ(S_OK, a->get_attributes(&map));
  LONG length = 0;
  ASSERT_EQ(S_OK, map->get_length(&length));
  EXPECT_EQ(3, length);
  ComPtr<IXMLDOMNode> y;
  ASSERT_EQ(S_OK, map->getNamedItem(Bstr(u"y"), &y));
  EXPECT_EQ(u"2", Text(y));
  EXPECT_EQ(u"y=\"2\"", Xml(y));
  DOMNodeType type = NODE_INVALID;
  y->get_nodeType(&type);
  EXPECT_EQ(NODE_ATTRIBUTE, type);
  ComPtr<IXMLDOMNode> parent;
  // An attribute belongs to its element without being a child of it, so it has no parent node.
  EXPECT_EQ(S_FALSE, y->get_parentNode(&parent));

  ASSERT_EQ(S_OK, a->removeAttribute(Bstr(u"y")));
  // Removing what is not there gives S_FALSE, so a caller can repeat the call without handling an
  // error.
  EXPECT_EQ(S_FALSE, a->removeAttribute(Bstr(u"y")));
  ASSERT_EQ(S_OK, map->get_length(&length));  // the map is live
  EXPECT_EQ(2, length);
  // The removed attribute's object still works.
  EXPECT_EQ(u"2", Text(y));
  ASSERT_EQ(S_OK, y->put_text(Bstr(u"3")));
  ComPtr<IXMLDOMAttribute> yAttribute, old;
  ASSERT_EQ(S_OK, y->QueryInterface(IID_IXMLDOMAttribute, reinterpret_cast<void**>(&yAttribute)));
  ASSERT_EQ(S_OK, a->setAttributeNode(yAttribute, &old));
  // y had been removed before, so no attribute was replaced and there is no old one to hand back.
  EXPECT_EQ(nullptr, old.Get());
  EXPECT_EQ(u"3", Attribute(a, u"y"));
  // The attribute now belongs to an element again, and it has to be removed before it can be set
  // once more.
  EXPECT_EQ(E_FAIL, a->setAttributeNode(yAttribute, &old));  // already in use
}

TEST(XmlCharacterData, EditInUtf16Units) {
  ComPtr<IXMLDOMDocument2> doc = NewDocument();
  MustLoad(doc, u"<a>h\U0001F600llo</a>");
  ComPtr<IXMLDOMNode> first;
  ASSERT_EQ(S_OK, Root(doc)->get_firstChild(&first));
  ComPtr<IXMLDOMText> text;
  ASSERT_EQ(S_OK, first->QueryInterface(IID_IXMLDOMText, reinterpret_cast<void**>(&text)));
  LONG length = 0;
  ASSERT_EQ(S_OK, text->get_length(&length));
  // The emoji takes two UTF-16 units, so h, the pair and llo make 6. Offset 1 with count 2 in the
  // next read is exactly that pair.
  EXPECT_EQ(6, length);
  Bstr part;
  ASSERT_EQ(S_OK, text->substringData(1, 2, &part));
  EXPECT_EQ(u"\U0001F600", std::u16string(part.View()));
  ASSERT_EQ(S_OK, text->appendData(Bstr(u"!")));
  ASSERT_EQ(S_OK, text->insertData(0, Bstr(u">")));
  // The text is now the > sign, h, the pair and llo!, so offset 2 with count 2 removes the pair
  // whole; a count of 1 would leave half a character.
  ASSERT_EQ(S_OK, text->deleteData(2, 2));
  // The count of 100 runs past the end and is cut there: llo! is replaced by ey. An offset past
  // the end, as in the deleteData call below, is an error instead.
  ASSERT_EQ(S_OK, text->replaceData(2, 100, Bstr(u"ey")));
  EXPECT_EQ(u">hey", Text(text));
  EXPECT_EQ(E_INVALIDARG, text->deleteData(9, 1));
  ComPtr<IXMLDOMText> right;
  // text keeps the part before offset 1, and the rest becomes a new node right after it, so the
  // XML of the element is unchanged.
  ASSERT_EQ(S_OK, text->splitText(1, &right));
  EXPECT_EQ(u">", Text(text));
  EXPECT_EQ(u"hey", Text(right));
  EXPECT_EQ(u"<a>&gt;hey</a>", Xml(Root(doc)));
  // Joins the two neighbours again. The first node survives with the whole text, so the object
  // held in text still works.
  ASSERT_EQ(S_OK, Root(doc)->normalize());
  ComPtr<IXMLDOMNodeList> children;
  ASSERT_EQ(S_OK, Root(doc)->get_childNodes(&children));
  ASSERT_EQ(S_OK, children->get_length(&length));
  EXPECT_EQ(1, length);
  EXPECT_EQ(u">hey", Text(text));
}

TEST(XmlNamespaces, SelectionNamespacesBindQueryPrefixes) {
  ComPtr<IXMLDOMDocument2> doc = NewDocument();
  MustLoad(doc, u"<r xmlns=\"urn:main\" xmlns:o=\"urn:other\"><item id=\"1\"/><o:item id=\"2\" o:k=\"v\"/></r>");
  // XPath 1.0 takes a name without prefix as being in no namespace, so even elements under the
  // default xmlns need one in a query. The prefixes are those given here, not the ones in the
  // document: x stands for what the document calls o.
  ASSERT_EQ(S_OK,
            doc->setProperty(Bstr(u"SelectionNamespaces"), TextVar(u"xmlns:m='urn:main' xmlns:x='urn:other'").v));
  ComPtr<IXMLDOMNodeList> list;
  ASSERT_EQ(S_OK, doc->selectNodes(Bstr(u"/m:r/m:item"), &list));
  EXPECT_EQ(u"item#1", Describe(list));
  ASSERT_EQ(S_OK, doc->selectNodes(Bstr(u"//x:*"), &list));
  EXPECT_EQ(u"o:item#2", Describe(list));
  EXPECT_EQ(u"v", Text(SelectOne(doc, u"//x:item/@x:k")));
  // local-name() ignores the namespace, so both items match at first. The comparison with 1 turns
  // the id into a number, which leaves the one with id 2.
  EXPECT_EQ(u"2", Text(SelectOne(doc, u"//*[local-name()='item' and @id > 1]/@id")));
  // Just one item is in urn:main, so there is no second; o:item does not count although it has the
  // same local name.
  EXPECT_EQ(nullptr, SelectOne(doc, u"//m:item[2]").Get());
}

}  // namespace
