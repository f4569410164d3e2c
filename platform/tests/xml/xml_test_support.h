// Helpers shared by the XML DOM tests: owned VARIANTs (BSTRs are the class
// library's Bstr), new documents, and short forms of the calls the tests
// make again and again.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/atl/bstr.h"
#include "platform/atl/comptr.h"
#include "platform/msxml.h"
#include "platform/oleauto.h"
#include "platform/utf.h"
#include "testing/error_info.h"

namespace xml_test {

using ATL::Bstr;
using ATL::ComPtr;

// A VARIANT cleared on destruction.
struct Var {
  Var() { VariantInit(&v); }
  ~Var() { VariantClear(&v); }
  Var(const Var&) = delete;
  Var& operator=(const Var&) = delete;
  VARIANT* out() {
    VariantClear(&v);
    return &v;
  }
  VARIANT v;
};

// A VT_BSTR variant holding text.
struct TextVar : Var {
  explicit TextVar(std::u16string_view text) {
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  }
};

inline ComPtr<IXMLDOMDocument2> NewDocument(bool preserveWhiteSpace = true) {
  ComPtr<IXMLDOMDocument2> doc;
  EXPECT_EQ(S_OK, platform::CreateXmlDocument(IID_IXMLDOMDocument2, reinterpret_cast<void**>(&doc)));
  if (doc) {
    EXPECT_EQ(S_OK, doc->put_preserveWhiteSpace(preserveWhiteSpace ? VARIANT_TRUE : VARIANT_FALSE));
  }
  return doc;
}

// The parse error of the last load.
struct LoadResult {
  HRESULT hr = E_FAIL;
  VARIANT_BOOL ok = VARIANT_FALSE;
  LONG code = 0, filepos = 0, line = 0, linepos = 0;
  std::u16string reason, srcText;
};

inline LoadResult Load(IXMLDOMDocument* doc, std::u16string_view text) {
  LoadResult r;
  Bstr xml(text);
  r.hr = doc->loadXML(xml, &r.ok);
  ComPtr<IXMLDOMParseError> error;
  EXPECT_EQ(S_OK, doc->get_parseError(&error));
  if (!error) return r;
  error->get_errorCode(&r.code);
  error->get_filepos(&r.filepos);
  error->get_line(&r.line);
  error->get_linepos(&r.linepos);
  Bstr reason, src;
  error->get_reason(&reason);
  error->get_srcText(&src);
  r.reason = std::u16string(reason.View());
  r.srcText = std::u16string(src.View());
  return r;
}

// Loads text that must be well formed.
inline void MustLoad(IXMLDOMDocument* doc, std::u16string_view text) {
  const LoadResult r = Load(doc, text);
  ASSERT_EQ(S_OK, r.hr) << platform::ToUtf8(r.reason);
  ASSERT_EQ(VARIANT_TRUE, r.ok);
}

inline std::u16string Xml(IXMLDOMNode* node) {
  Bstr xml;
  EXPECT_EQ(S_OK, node->get_xml(&xml));
  return std::u16string(xml.View());
}

inline std::u16string Text(IXMLDOMNode* node) {
  Bstr text;
  EXPECT_EQ(S_OK, node->get_text(&text));
  return std::u16string(text.View());
}

inline std::u16string Name(IXMLDOMNode* node) {
  Bstr name;
  EXPECT_EQ(S_OK, node->get_nodeName(&name));
  return std::u16string(name.View());
}

inline ComPtr<IXMLDOMNode> SelectOne(IXMLDOMNode* context, std::u16string_view xpath) {
  ComPtr<IXMLDOMNode> node;
  Bstr query(xpath);
  EXPECT_TRUE(SUCCEEDED(context->selectSingleNode(query, &node)));
  return node;
}

inline ComPtr<IXMLDOMElement> Root(IXMLDOMDocument* doc) {
  ComPtr<IXMLDOMElement> root;
  EXPECT_EQ(S_OK, doc->get_documentElement(&root));
  return root;
}

// The value of an attribute, or "<null>" when it is missing.
inline std::u16string Attribute(IXMLDOMNode* node, std::u16string_view name) {
  ComPtr<IXMLDOMElement> element;
  if (FAILED(node->QueryInterface(IID_IXMLDOMElement, reinterpret_cast<void**>(&element)))) return u"<not an element>";
  Var value;
  Bstr n(name);
  element->getAttribute(n, value.out());
  return value.v.vt == VT_BSTR ? std::u16string(value.v.bstrVal, SysStringLen(value.v.bstrVal)) : u"<null>";
}

// Every node of a list, by name (and the id attribute when there is one).
inline std::u16string Describe(IXMLDOMNodeList* list) {
  std::u16string out;
  LONG length = 0;
  EXPECT_EQ(S_OK, list->get_length(&length));
  for (LONG i = 0; i < length; ++i) {
    ComPtr<IXMLDOMNode> node;
    EXPECT_EQ(S_OK, list->get_item(i, &node));
    if (!out.empty()) out += u" ";
    out += Name(node);
    const std::u16string id = Attribute(node, u"id");
    if (id != u"<null>" && id != u"<not an element>") out += u"#" + id;
  }
  return out;
}

// The description of the calling thread's error info, or "" without one.
inline std::u16string ErrorDescription() { return sorv::testing::TakeErrorInfo().description; }

}  // namespace xml_test
