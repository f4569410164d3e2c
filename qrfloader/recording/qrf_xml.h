// Reading the QRF description documents: child elements and descendants by
// name, and child texts as the typed values the documents use ("i2", "i4"
// and "int", "float"). Names are plain element names. Every function may be
// called from any thread (documents lock themselves).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/atl.h"
#include "platform/msxml.h"

namespace sorv::qrf {

// The document element; null for a null or empty document.
ATL::ComPtr<IXMLDOMNode> DocumentElement(IXMLDOMDocument* document);
// The first child element of node called name; null when none.
ATL::ComPtr<IXMLDOMNode> ChildElement(IXMLDOMNode* node, const OLECHAR* name);
// Every element called name below node (not node itself), in document order.
std::vector<ATL::ComPtr<IXMLDOMNode>> Descendants(IXMLDOMNode* node, const OLECHAR* name);
// The element's tag name.
std::u16string TagName(IXMLDOMNode* node);
// The text of node's first child called name; nothing when there is no
// such child.
std::optional<std::u16string> ChildText(IXMLDOMNode* node, const OLECHAR* name);
// The child's text as a signed integer of `bits` bits (16 for "i2", 32 for
// "i4" and "int"): optional sign and decimal digits, surrounding white space
// ignored; nothing when there is no child or its text is no such number.
std::optional<int32_t> ChildInteger(IXMLDOMNode* node, const OLECHAR* name, int bits);
// The child's text as a "float" (a double): a decimal number with optional
// exponent, or INF, -INF, NaN; nothing when there is no child or its text
// is no number.
std::optional<double> ChildFloat(IXMLDOMNode* node, const OLECHAR* name);

// The parsers behind the two above, for texts.
std::optional<int32_t> ParseInteger(std::u16string_view text, int bits);
std::optional<double> ParseFloat(std::u16string_view text);

}  // namespace sorv::qrf
