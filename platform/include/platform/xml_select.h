// A shortcut of the platform's DOM for readers of many small values: the
// typed value of the node a query selects, without a node object.
#pragma once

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
}  // namespace platform
#endif
