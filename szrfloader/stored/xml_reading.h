// Reading the XML documents of an SZRF file: child texts and numbers, node
// lists and parents, over the framework's typed child readers
// (model/xml_helpers.h). No state; any thread.
#pragma once

#include <vector>

#include "model/xml_helpers.h"
#include "platform/atl.h"
#include "platform/msxml.h"

namespace sorv::szrf {

// The text of the child `name` (the first node the name selects); null when
// there is no such child.
ATL::Bstr ChildText(IXMLDOMNode* node, const OLECHAR* name);
// Whether the child exists and converts; *value is left alone otherwise.
bool ChildInt(IXMLDOMNode* node, const OLECHAR* name, int* value);
bool ChildDouble(IXMLDOMNode* node, const OLECHAR* name, double* value);
// The nodes an XPath selects below node, in document order; empty when none
// (or the query fails).
std::vector<ATL::ComPtr<IXMLDOMNode>> SelectNodes(IXMLDOMNode* node, const OLECHAR* query);
ATL::ComPtr<IXMLDOMNode> SelectNode(IXMLDOMNode* node, const OLECHAR* query);
// The parent node when it is an element; null otherwise.
ATL::ComPtr<IXMLDOMNode> ParentElement(IXMLDOMNode* node);
// The document element as a node; null without a document or element.
ATL::ComPtr<IXMLDOMNode> DocumentElement(IXMLDOMDocument* document);
// Whether the host's command line holds the switch (any case).
bool HostSwitch(const OLECHAR* name);

}  // namespace sorv::szrf
