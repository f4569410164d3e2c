// Reading the writer's channel descriptions.
#include "szrfloader/live/channel_description.h"

#include "model/xml_helpers.h"
#include "platform/oleauto.h"

namespace sorv::szrf {

namespace {

// The attribute converted to vt in *out, or, without the attribute, the
// text of the first child element of that name (writers put a description's
// values in either place); false when absent or not convertible.
bool AttributeAs(IXMLDOMElement* element, const OLECHAR* name, VARTYPE vt, ATL::Variant* out) {
  if (element == nullptr || name == nullptr) return false;
  ATL::Variant value;
  if (element->getAttribute(ATL::Bstr(name), &value) != S_OK || value.vt == VT_NULL || value.vt == VT_EMPTY) {
    value.Clear();
    BSTR text = nullptr;
    if (FAILED(model::GetXmlChildString(element, name, &text))) return false;
    value.vt = VT_BSTR;
    value.bstrVal = text ? text : SysAllocString(u"");
    if (value.bstrVal == nullptr) return false;
  }
  return SUCCEEDED(VariantChangeType(out, &value, 0, vt));
}

}  // namespace

HRESULT LoadChannelDescription(IRWChannelBase* channel, ATL::ComPtr<IXMLDOMElement>& root) {
  root = nullptr;
  if (channel == nullptr) return E_POINTER;
  ATL::Bstr text;
  channel->GetChannelDescription(&text);
  return model::LoadXmlDocumentElement(text, &root);
}

bool AttributeInt(IXMLDOMElement* element, const OLECHAR* name, int* value) {
  ATL::Variant v;
  if (!AttributeAs(element, name, VT_I4, &v)) return false;
  *value = v.lVal;
  return true;
}

bool AttributeDouble(IXMLDOMElement* element, const OLECHAR* name, double* value) {
  ATL::Variant v;
  if (!AttributeAs(element, name, VT_R8, &v)) return false;
  *value = v.dblVal;
  return true;
}

ATL::Bstr AttributeText(IXMLDOMElement* element, const OLECHAR* name) {
  ATL::Variant v;
  if (!AttributeAs(element, name, VT_BSTR, &v)) return ATL::Bstr();
  ATL::Bstr text;
  text.Attach(v.bstrVal);
  v.vt = VT_EMPTY;
  return text;
}

int ReadWriterChannelType(IRWChannelBase* channel) {
  ATL::ComPtr<IXMLDOMElement> root;
  if (FAILED(LoadChannelDescription(channel, root)) || !root) return 1;
  int type = 0;
  AttributeInt(root.Get(), u"ChannelType", &type);
  return type;
}

}  // namespace sorv::szrf
