// Loads the input as UTF-16 XML text, repairing invalid characters the way the
// recording readers do, then walks and serialises what loaded.
#include <cstring>
#include <string>

#include "platform/atl.h"
#include "platform/msxml.h"
#include "platform/xml_select.h"

namespace {

// A reader's fields of every element: a text, an integer and a search below.
const platform::ChildValueQuery kFields[] = {{u"Name", true}, {u"Type", false, false, true}, {u"Property", true, true}};
const platform::ChildValueNames kFieldNames(kFields, 3);

void Walk(IXMLDOMDocument2* doc) {
  ComPtr<IXMLDOMNodeList> nodes;
  if (doc->selectNodes(Bstr(u"//*"), &nodes) != S_OK) return;
  LONG count = 0;
  nodes->get_length(&count);
  for (LONG i = 0; i < count && i < 200; ++i) {
    ComPtr<IXMLDOMNode> node;
    if (nodes->get_item(i, &node) != S_OK) continue;
    Bstr text;
    node->get_text(&text);
    Variant typed;
    node->get_nodeTypedValue(&typed);
    ComPtr<IXMLDOMNode> child;
    node->selectSingleNode(Bstr(u"Name"), &child);
    VARIANT fields[3];
    if (SUCCEEDED(platform::SelectChildValues(node, kFieldNames, fields)))
      for (VARIANT& field : fields) VariantClear(&field);
  }
  Bstr xml;
  doc->get_xml(&xml);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text(size / 2, u'\0');
  std::memcpy(text.data(), data, text.size() * 2);
  ComPtr<IXMLDOMDocument2> doc;
  if (FAILED(platform::CreateXmlDocument(IID_IXMLDOMDocument2, reinterpret_cast<void**>(&doc)))) return 0;
  doc->put_preserveWhiteSpace(VARIANT_TRUE);
  for (int attempt = 0; attempt < 16; ++attempt) {
    Bstr xml{std::u16string_view(text)};
    VARIANT_BOOL ok = VARIANT_FALSE;
    doc->loadXML(xml, &ok);
    if (ok == VARIANT_TRUE) {
      Walk(doc.Get());
      return 0;
    }
    ComPtr<IXMLDOMParseError> error;
    if (doc->get_parseError(&error) != S_OK) return 0;
    LONG code = 0, pos = -1;
    error->get_errorCode(&code);
    error->get_filepos(&pos);
    if (static_cast<ULONG>(code) != 0xC00CE508u || pos < 0 || static_cast<size_t>(pos) >= text.size() ||
        text[pos] == u' ')
      return 0;
    text[pos] = u' ';
  }
  return 0;
}
