// Reading the QRF description documents: the framework's node reads
// (model/xml_nodes.h) bound to the QRF number rules, by the names the QRF
// reader uses. Names are plain element names. Any thread (documents lock
// themselves).
#pragma once

#include <cstdint>
#include <optional>

#include "model/xml_nodes.h"

namespace sorv::qrf {

// QRF documents write "i2", "i4", "int" and "float" values exactly.
inline constexpr model::XmlNumberRules kQrfNumbers = model::XmlNumberRules::kExact;

using model::ChildText;
using model::Descendants;
using model::DocumentElement;
using model::TagName;

// The first child element of node called name; null when none.
inline ATL::ComPtr<IXMLDOMNode> ChildElement(IXMLDOMNode* node, const OLECHAR* name) {
  return model::SelectNode(node, name);
}
// The child's text as a signed integer of `bits` bits (16 for "i2", 32 for
// "i4" and "int"); nothing when there is no child or its text is no such
// number.
inline std::optional<int32_t> ChildInteger(IXMLDOMNode* node, const OLECHAR* name, int bits) {
  return model::ChildInteger(node, name, kQrfNumbers, bits);
}
// The child's text as a "float" (a double); nothing when there is no child
// or its text is no number.
inline std::optional<double> ChildFloat(IXMLDOMNode* node, const OLECHAR* name) {
  return model::ChildDouble(node, name, kQrfNumbers);
}
// The text as a QRF integer of `bits` bits.
inline std::optional<int32_t> ParseInteger(std::u16string_view text, int bits) {
  return model::ParseExactInteger(text, bits);
}

}  // namespace sorv::qrf
