// The channel lists that the group's data methods and the exports take
// (SAFEARRAY(IDispatch*)*): checked before any element is used, since a
// list is the caller's and may hold anything.
#pragma once

#include <vector>

#include "model/uri_base.h"

namespace sorv::legacy {

// The elements of list in list order, each queried for IChannelInfo (a null
// element stays null). E_INVALIDARG for a null list, a list with other than
// one index range, elements that are not interface pointers (VT_DISPATCH or
// VT_UNKNOWN), or an element that does not answer IChannelInfo.
HRESULT ChannelListItems(SAFEARRAY* list, std::vector<ComPtr<IChannelInfo>>* items);

// A one-element list (VT_UNKNOWN, lower bound 0) holding channel.
HRESULT MakeChannelList(IChannelInfo* channel, SAFEARRAY** list) noexcept;

}  // namespace sorv::legacy
