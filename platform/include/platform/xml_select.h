// A shortcut of the platform's DOM for readers of many small values: the
// typed value of the node a query selects, and the values of several
// children at once, without node objects.
#pragma once

#include <cstddef>

#include "platform/msxml.h"

#ifndef _WIN32
namespace platform {
// What selectSingleNode(query) on node and get_nodeTypedValue on its result
// give, without making the node object in between: S_OK and the value;
// S_FALSE and VT_EMPTY when the query selects nothing; a node not of the
// platform's DOM: E_NOINTERFACE (ask selectSingleNode instead); E_POINTER
// for a null value; a bad query or a value that does not fit its data type:
// E_FAIL with error info, as those two members report it. Any thread; takes
// the node's document lock for the call.
PLATFORM_EXPORT HRESULT SelectTypedValue(IXMLDOMNode* node, const OLECHAR* query, VARIANT* value);

// One read of SelectChildValues: the first child element called `name` (an
// unprefixed name, as the plain-name query selects it), as its typed value
// (get_nodeTypedValue) or, when `text`, its text (get_text, VT_BSTR). When
// `anyDepth`, the first element so called anywhere below instead (as
// ".//name" selects it), found in the same walk.
struct ChildValueQuery {
  const OLECHAR* name;
  bool text;
  bool anyDepth = false;
};
// The children of an element read in one walk under one lock: values[i]
// (VariantInit first) gets what queries[i] reads, or stays VT_EMPTY when
// node has no such child or its value does not fit its data type. S_OK;
// E_NOINTERFACE for a node not of the platform's DOM (ask for each child
// instead); E_INVALIDARG, nothing read, when a name is no plain name;
// E_POINTER for null arrays; E_OUTOFMEMORY. Any thread.
PLATFORM_EXPORT HRESULT SelectChildValues(IXMLDOMNode* node, const ChildValueQuery* queries, size_t count,
                                          VARIANT* values);
}  // namespace platform
#endif
