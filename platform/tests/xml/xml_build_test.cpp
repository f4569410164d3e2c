// Building and changing documents: create*, insert/append/replace/remove,
// serialising and parsing back, clones, and node objects that outlive their
// place in the tree or the document's last client reference.
#include "xml_test_support.h"

namespace {

using namespace xml_test;

// Turns a typed DOM pointer into the node interface that the tree calls take. QueryInterface adds
// a reference, which the returned ComPtr owns; a temporary used as an argument lives until that
// call is over.
template <class T>
ComPtr<IXMLDOMNode> AsNode(T* p) {
  ComPtr<IXMLDOMNode> node;
  EXPECT_EQ(S_OK, p->QueryInterface(IID_IXMLDOMNode, reinterpret_cast<void**>(&node)));
  return node;
}

// The new element belongs to the document but has no place in it. It shows up in the serialised
// text only after it is inserted.
ComPtr<IXMLDOMElement> NewElement(IXMLDOMDocument* doc, const char16_t* name) {
  ComPtr<IXMLDOMElement> element;
  EXPECT_EQ(S_OK, doc->createElement(Bstr(name), &element));
  return element;
}

// The pointer handed back must be the very object passed in, not a second wrapper for the same
// node. A failed ASSERT leaves only this helper, and the calling test goes on.
void Append(IXMLDOMNode* parent, IXMLDOMNode* child) {
  ComPtr<IXMLDOMNode> out;
  ASSERT_EQ(S_OK, parent->appendChild(child, &out));
  EXPECT_EQ(child, out.Get());
}

// A CDATA section cannot contain "]]>", so "a]]>b" is written as two sections, "a]]" and ">b". Tab
// and newline in the attribute become character references, because a parser would turn the raw
// characters into blanks. Line ends follow the declaration and the root; nothing is indented.
const char16_t kBuilt[] =
    u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n"
    u"<Recording name=\"a &amp; b &lt; &quot;c&quot;&#9;&#10;\"><!-- built -->"
    u"<Channel><![CDATA[a]]]]><![CDATA[>b]]></Channel>"
    u"<Channel id=\"1\">x &lt; y &amp; z &gt; w</Channel><Empty/></Recording>\r\n";

TEST(XmlBuild, BuildSerialiseAndParseBack) {
  ComPtr<IXMLDOMDocument2> doc = NewDocument();
  ComPtr<IXMLDOMProcessingInstruction> declaration;
  ASSERT_EQ(S_OK, doc->createProcessingInstruction(Bstr(u"xml"),
                                                   Bstr(u"version=\"1.0\" encoding=\"UTF-16\""), &declaration));
  // The declaration must be the first child of the document, so it is appended before the root.
  Append(doc, AsNode(declaration.Get()));
  ComPtr<IXMLDOMElement> root = NewElement(doc, u"Recording");
  Append(doc, AsNode(root.Get()));
  const std::u16string tricky = u"a & b < \"c\"\t\n";
  ASSERT_EQ(S_OK, root->setAttribute(Bstr(u"name"), TextVar(tricky).v));
  ComPtr<IXMLDOMComment> comment;
  ASSERT_EQ(S_OK, doc->createComment(Bstr(u" built "), &comment));
  Append(root, AsNode(comment.Get()));
  ComPtr<IXMLDOMElement> second = NewElement(doc, u"Channel");
  ASSERT_EQ(S_OK, second->setAttribute(Bstr(u"id"), TextVar(u"1").v));
  ComPtr<IXMLDOMText> text;
  ASSERT_EQ(S_OK, doc->createTextNode(Bstr(u"x < y & z > w"), &text));
  Append(second, AsNode(text.Get()));
  Append(root, AsNode(second.Get()));
  ComPtr<IXMLDOMElement> first = NewElement(doc, u"Channel");
  // insertBefore takes its reference node as a variant. Storing a raw pointer in it counts no
  // reference, so the AddRef below gives the variant one of its own beside the one held by second.
  Var before;
  before.v.vt = VT_DISPATCH;
  before.v.pdispVal = second.Get();
  second->AddRef();
  ComPtr<IXMLDOMNode> inserted;
  // The element created later lands in front of the one with the id, which makes it Channel[1] in
  // the query below.
  ASSERT_EQ(S_OK, root->insertBefore(AsNode(first.Get()), before.v, &inserted));
  ComPtr<IXMLDOMCDATASection> cdata;
  ASSERT_EQ(S_OK, doc->createCDATASection(Bstr(u"a]]>b"), &cdata));
  Append(first, AsNode(cdata.Get()));
  Append(root, AsNode(NewElement(doc, u"Empty").Get()));

  EXPECT_EQ(kBuilt, Xml(doc));

  ComPtr<IXMLDOMDocument2> back = NewDocument();
  MustLoad(back, Xml(doc));
  // Writing, parsing and writing again must give the same text, so neither step may add or lose
  // blanks, sections or escapes.
  EXPECT_EQ(kBuilt, Xml(back));
  EXPECT_EQ(tricky, Attribute(Root(back), u"name"));
  // The two CDATA sections read as one text again, so the split is not visible to a reader.
  // Positions in the query count from 1.
  EXPECT_EQ(u"a]]>b", Text(SelectOne(Root(back), u"Channel[1]")));
}

// Misplaced nodes and bad names give E_FAIL, while a null node or one that is not a child gives
// E_INVALIDARG. The last check shows that the refused calls left the tree as it was.
TEST(XmlBuild, TheDomRefusesWhatCannotBeWritten) {
  ComPtr<IXMLDOMDocument2> doc = NewDocument();
  MustLoad(doc, u"<a><b/></a>");
  ComPtr<IXMLDOMElement> a = Root(doc);
  ComPtr<IXMLDOMNode> b = SelectOne(a, u"b"), out;
  // The document already has its one root element, so a second is refused, as is text beside it.
  EXPECT_EQ(E_FAIL, doc->appendChild(AsNode(NewElement(doc, u"second").Get()), &out));
  ComPtr<IXMLDOMText> text;
  ASSERT_EQ(S_OK, doc->createTextNode(Bstr(u"x"), &text));
  EXPECT_EQ(E_FAIL, doc->appendChild(AsNode(text.Get()), &out));
  // Accepting this would make a its own descendant and close the tree into a ring.
  EXPECT_EQ(E_FAIL, b->appendChild(AsNode(a.Get()), &out));  // below itself
  EXPECT_EQ(E_FAIL, AsNode(text.Get())->appendChild(b, &out));
  EXPECT_EQ(E_INVALIDARG, a->appendChild(nullptr, &out));
  ComPtr<IXMLDOMElement> element;
  EXPECT_EQ(E_FAIL, doc->createElement(Bstr(u"1bad"), &element));
  EXPECT_EQ(E_FAIL, doc->createElement(Bstr(u""), &element));
  ComPtr<IXMLDOMProcessingInstruction> pi;
  // The content of an XML declaration is checked when it is created. A well-formed one can be
  // created at any time, but is refused below where it would not stand first in the document.
  EXPECT_EQ(E_FAIL, doc->createProcessingInstruction(Bstr(u"xml"), Bstr(u"bogus"), &pi));
  ASSERT_EQ(S_OK, doc->createProcessingInstruction(Bstr(u"xml"), Bstr(u"version=\"1.0\""), &pi));
  EXPECT_EQ(E_FAIL, doc->appendChild(AsNode(pi.Get()), &out));  // not first
  EXPECT_EQ(E_FAIL, a->appendChild(AsNode(pi.Get()), &out));
  // This finds the node b again. Its parent is the element a, so the document cannot remove it,
  // although the node lies inside that document.
  ComPtr<IXMLDOMNode> c = SelectOne(a, u"b"), removed;
  EXPECT_EQ(E_INVALIDARG, doc->removeChild(c, &removed));  // not its child
  EXPECT_EQ(E_FAIL, doc->put_text(Bstr(u"x")));
  EXPECT_EQ(u"<a><b/></a>", Xml(a));
}

TEST(XmlBuild, ReplaceAndPutText) {
  ComPtr<IXMLDOMDocument2> doc = NewDocument();
  MustLoad(doc, u"<old><x>1</x><y>2</y></old>");
  ComPtr<IXMLDOMElement> old = Root(doc);
  ComPtr<IXMLDOMNode> x = SelectOne(old, u"x"), y = SelectOne(old, u"y"), out;
  // The new child comes first, the one to replace second. Since y is already in the tree, it is
  // moved rather than copied and appears once in the result.
  ASSERT_EQ(S_OK, old->replaceChild(y, x, &out));
  EXPECT_EQ(x.Get(), out.Get());
  EXPECT_EQ(u"<old><y>2</y></old>", Xml(old));

  ComPtr<IXMLDOMElement> fresh = NewElement(doc, u"new");
  // The root is exchanged in one step; appending the new one while the old is still there would be
  // refused. The old root keeps its subtree, so it can be put back below.
  ASSERT_EQ(S_OK, doc->replaceChild(AsNode(fresh.Get()), AsNode(old.Get()), &out));
  EXPECT_EQ(u"<new/>\r\n", Xml(doc));
  ASSERT_EQ(S_OK, doc->putref_documentElement(old));
  EXPECT_EQ(u"<old><y>2</y></old>\r\n", Xml(doc));

  // Setting the text drops the children of the element and puts one text in their place. The
  // argument is plain text, so "<" is escaped and never read as markup.
  ASSERT_EQ(S_OK, old->put_text(Bstr(u"a<b")));
  EXPECT_EQ(u"<old>a&lt;b</old>\r\n", Xml(doc));
  EXPECT_EQ(u"<y>2</y>", Xml(y));  // replaced children stay usable
  EXPECT_EQ(u"<x>1</x>", Xml(x));
}

TEST(XmlBuild, Clones) {
  ComPtr<IXMLDOMDocument2> doc = NewDocument();
  MustLoad(doc, u"<r><c id=\"1\"><d>t</d></c></r>");
  ComPtr<IXMLDOMNode> c = SelectOne(Root(doc), u"c"), shallow, deep, parent;
  // A shallow clone keeps the attributes and leaves out the children; the deep one takes the whole
  // subtree.
  ASSERT_EQ(S_OK, c->cloneNode(VARIANT_FALSE, &shallow));
  ASSERT_EQ(S_OK, c->cloneNode(VARIANT_TRUE, &deep));
  EXPECT_EQ(u"<c id=\"1\"/>", Xml(shallow));
  EXPECT_EQ(u"<c id=\"1\"><d>t</d></c>", Xml(deep));
  // S_FALSE is a success code that stands for "there is none". SUCCEEDED would accept it, so
  // callers must compare the value or test the pointer.
  EXPECT_EQ(S_FALSE, deep->get_parentNode(&parent));
  ComPtr<IXMLDOMDocument> owner;
  ASSERT_EQ(S_OK, deep->get_ownerDocument(&owner));
  // COM guarantees a stable identity only for IUnknown, so the two interface pointers are compared
  // through it and not directly.
  EXPECT_TRUE(ComPtr<IUnknown>(owner).IsEqualObject(doc));
  Append(Root(doc), deep);
  EXPECT_EQ(u"<r><c id=\"1\"><d>t</d></c><c id=\"1\"><d>t</d></c></r>\r\n", Xml(doc));

  ComPtr<IXMLDOMNode> copy;
  // Cloning the document gives a second document, not a node of the first. The change to its root
  // below must not reach the original, while the whitespace setting is carried over.
  ASSERT_EQ(S_OK, doc->cloneNode(VARIANT_TRUE, &copy));
  ComPtr<IXMLDOMDocument2> copyDoc;
  ASSERT_EQ(S_OK, copy->QueryInterface(IID_IXMLDOMDocument2, reinterpret_cast<void**>(&copyDoc)));
  EXPECT_EQ(Xml(doc), Xml(copyDoc));
  ASSERT_EQ(S_OK, Root(copyDoc)->put_text(Bstr(u"changed")));
  EXPECT_NE(Xml(doc), Xml(copyDoc));
  VARIANT_BOOL preserve = VARIANT_FALSE;
  EXPECT_EQ(S_OK, copyDoc->get_preserveWhiteSpace(&preserve));
  EXPECT_EQ(VARIANT_TRUE, preserve);
}

TEST(XmlBuild, NodesOutliveTheirDocumentsLastClientReference) {
  // Declared outside the block, so after it this element is the only thing the test still holds.
  ComPtr<IXMLDOMNode> channel;
  {
    ComPtr<IXMLDOMDocument2> doc = NewDocument();
    MustLoad(doc, u"<Recording><Channel id=\"c\"><Name>n</Name></Channel></Recording>");
    channel = SelectOne(Root(doc), u"Channel");
  }
  EXPECT_EQ(u"<Channel id=\"c\"><Name>n</Name></Channel>", Xml(channel));
  ComPtr<IXMLDOMNode> parent;
  // Holding one inner node keeps the whole tree: the parent, and through the owner the complete
  // document, can still be reached from it.
  ASSERT_EQ(S_OK, channel->get_parentNode(&parent));
  EXPECT_EQ(u"Recording", Name(parent));
  ComPtr<IXMLDOMDocument> owner;
  ASSERT_EQ(S_OK, channel->get_ownerDocument(&owner));
  EXPECT_EQ(u"<Recording><Channel id=\"c\"><Name>n</Name></Channel></Recording>\r\n", Xml(owner));
  ComPtr<IXMLDOMDocument2> owner2;
  ASSERT_EQ(S_OK, owner->QueryInterface(IID_IXMLDOMDocument2, reinterpret_cast<void**>(&owner2)));
  VARIANT_BOOL preserve = VARIANT_FALSE;
  EXPECT_EQ(S_OK, owner2->get_preserveWhiteSpace(&preserve));
  EXPECT_EQ(VARIANT_TRUE, preserve);  // the settings live with the document, not its object
}

TEST(XmlBuild, RemovedNodesStayUsable) {
  ComPtr<IXMLDOMDocument2> doc = NewDocument();
  MustLoad(doc, u"<r><a><b>1</b><c/></a><z/></r>");
  ComPtr<IXMLDOMElement> r = Root(doc);
  ComPtr<IXMLDOMNode> a = SelectOne(r, u"a"), b = SelectOne(r, u"a/b"), removed, parent;
  // The removed element takes its subtree along. Its links to parent and sibling are cut, while b
  // keeps a as its parent, and the same object is returned for it.
  ASSERT_EQ(S_OK, r->removeChild(a, &removed));
  EXPECT_EQ(a.Get(), removed.Get());
  EXPECT_EQ(u"<r><z/></r>", Xml(r));
  EXPECT_EQ(S_FALSE, a->get_parentNode(&parent));
  ASSERT_EQ(S_OK, b->get_parentNode(&parent));
  EXPECT_EQ(a.Get(), parent.Get());
  EXPECT_EQ(u"<a><b>1</b><c/></a>", Xml(a));
  EXPECT_EQ(u"1", Text(SelectOne(a, u"b")));
  ComPtr<IXMLDOMNode> sibling;
  EXPECT_EQ(S_FALSE, a->get_nextSibling(&sibling));

  // Back into the tree, below z.
  Append(SelectOne(r, u"z"), a);
  EXPECT_EQ(u"<r><z><a><b>1</b><c/></a></z></r>", Xml(r));
  // b was fetched before the removal and still stands for the live node, so the change made
  // through it shows in the tree.
  ASSERT_EQ(S_OK, b->put_text(Bstr(u"2")));
  EXPECT_EQ(u"<r><z><a><b>2</b><c/></a></z></r>", Xml(r));

  // A new load replaces the content; nodes held from the old content stay usable.
  MustLoad(doc, u"<fresh/>");
  EXPECT_EQ(u"<a><b>2</b><c/></a>", Xml(a));
  EXPECT_EQ(u"<fresh/>\r\n", Xml(doc));
  // The element still sits in the replaced content. Appending it moves it from there into the new
  // root without an explicit removal.
  Append(Root(doc), a);
  EXPECT_EQ(u"<fresh><a><b>2</b><c/></a></fresh>\r\n", Xml(doc));
}

TEST(XmlBuild, NodesMoveBetweenDocuments) {
  ComPtr<IXMLDOMDocument2> one = NewDocument(), two = NewDocument();
  MustLoad(one, u"<one><item id=\"i\"><sub/></item></one>");
  MustLoad(two, u"<two/>");
  ComPtr<IXMLDOMNode> item = SelectOne(Root(one), u"item"), sub = SelectOne(item, u"sub");
  // This element has an owner but never gets a place in the first document, so the move below
  // covers a node without a parent too.
  ComPtr<IXMLDOMElement> created = NewElement(one, u"created");
  // Appending to another document is accepted as it is: the item leaves its old tree, and the
  // first document is left with an empty root.
  Append(Root(two), item);
  Append(Root(two), AsNode(created.Get()));
  EXPECT_EQ(u"<one/>\r\n", Xml(one));
  EXPECT_EQ(u"<two><item id=\"i\"><sub/></item><created/></two>\r\n", Xml(two));
  ComPtr<IXMLDOMDocument> owner;
  // The owner changes for the whole subtree, not just for the node that was passed to appendChild.
  ASSERT_EQ(S_OK, sub->get_ownerDocument(&owner));
  EXPECT_TRUE(ComPtr<IUnknown>(owner).IsEqualObject(two));
  ASSERT_EQ(S_OK, created->setAttribute(Bstr(u"k"), TextVar(u"v").v));
  EXPECT_EQ(u"<two><item id=\"i\"><sub/></item><created k=\"v\"/></two>\r\n", Xml(two));
  // The query must return the same object that the test has held since before the move.
  EXPECT_EQ(item.Get(), SelectOne(two, u"//item").Get());

  // Attributes too.
  ComPtr<IXMLDOMAttribute> attribute, old;
  ASSERT_EQ(S_OK, one->createAttribute(Bstr(u"from"), &attribute));
  ASSERT_EQ(S_OK, attribute->put_value(TextVar(u"one").v));
  // The attribute was created by the first document and the element now belongs to the second, yet
  // the call accepts it without a separate import step.
  ASSERT_EQ(S_OK, created->setAttributeNode(attribute, &old));
  EXPECT_EQ(u"<created k=\"v\" from=\"one\"/>", Xml(AsNode(created.Get())));
}

TEST(XmlBuild, CreateNodeAndNamespaces) {
  ComPtr<IXMLDOMDocument2> doc = NewDocument();
  // The node type can be given as a number, as here, or by name, as for the comment below.
  Var type;
  type.v.vt = VT_I4;
  type.v.lVal = NODE_ELEMENT;
  ComPtr<IXMLDOMNode> element, comment;
  ASSERT_EQ(S_OK, doc->createNode(type.v, Bstr(u"p:root"), Bstr(u"urn:p"), &element));
  Append(doc, element);
  ASSERT_EQ(S_OK, doc->createNode(TextVar(u"comment").v, Bstr(u""), Bstr(u""), &comment));
  Append(element, comment);
  // The serialiser writes the declaration for the prefix p, although no attribute was set for it.
  // The unnamed comment has no content and comes out as "<!---->".
  EXPECT_EQ(u"<p:root xmlns:p=\"urn:p\"><!----></p:root>\r\n", Xml(doc));
  Bstr uri;
  ASSERT_EQ(S_OK, element->get_namespaceURI(&uri));
  EXPECT_EQ(u"urn:p", std::u16string(uri.View()));
}

}  // namespace

namespace {

using namespace xml_test;

TEST(XmlClass, ClassObjectCreatesDocuments) {
  for (const CLSID& clsid : {CLSID_FreeThreadedDOMDocument60, CLSID_DOMDocument60}) {
    EXPECT_TRUE(platform::IsXmlDocumentClass(clsid));
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(S_OK, platform::GetXmlDocumentClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)));
    ComPtr<IXMLDOMDocument> doc;
    ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IXMLDOMDocument, reinterpret_cast<void**>(&doc)));
    MustLoad(doc, u"<a/>");
    ComPtr<IUnknown> unknown;
    // Any outer object is refused, and the document serves merely as one that is not null. The
    // next call asks a document for an interface it does not have. Both must leave the output
    // null.
    EXPECT_EQ(CLASS_E_NOAGGREGATION, factory->CreateInstance(doc, IID_IUnknown, reinterpret_cast<void**>(&unknown)));
    EXPECT_EQ(E_NOINTERFACE, factory->CreateInstance(nullptr, IID_IClassFactory, reinterpret_cast<void**>(&unknown)));
    EXPECT_EQ(nullptr, unknown.Get());
  }
  ComPtr<IClassFactory> none;
  // An interface id has the right type but names no class, so it is turned down by both functions.
  EXPECT_FALSE(platform::IsXmlDocumentClass(IID_IXMLDOMNode));
  EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE,
            platform::GetXmlDocumentClassObject(IID_IXMLDOMNode, IID_IClassFactory, reinterpret_cast<void**>(&none)));
  EXPECT_EQ(nullptr, none.Get());
}

}  // namespace

namespace {

// Callers create documents by class id, as on the platform; no server is
// registered or loaded for them.
TEST(XmlBuild, DocumentsAreCreatedByClassId) {
  // COM must be set up on the thread before objects are created by class id. SUCCEEDED also
  // accepts S_FALSE, which is returned when the thread was initialised before; that too needs its
  // CoUninitialize.
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  for (const CLSID* clsid : {&CLSID_FreeThreadedDOMDocument60, &CLSID_DOMDocument60}) {
    // Declared inside the loop, so the document is released before CoUninitialize is called at the
    // end.
    ComPtr<IXMLDOMDocument> doc;
    ASSERT_EQ(S_OK, CoCreateInstance(*clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMDocument,
                                     reinterpret_cast<void**>(&doc)));
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(S_OK, doc->loadXML(Bstr(u"<a><b>1</b></a>"), &ok));
    EXPECT_EQ(VARIANT_TRUE, ok);
  }
  ComPtr<IUnknown> aggregated;
  // The outer pointer 1 is merely something other than null. The call must refuse it without ever
  // using it, since a dereference would crash.
  EXPECT_EQ(CLASS_E_NOAGGREGATION, CoCreateInstance(CLSID_FreeThreadedDOMDocument60, reinterpret_cast<IUnknown*>(1),
                                                    CLSCTX_INPROC_SERVER, IID_IUnknown,
                                                    reinterpret_cast<void**>(&aggregated)));
  CoUninitialize();
}

}  // namespace
