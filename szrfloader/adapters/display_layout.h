// The display layout writer: turns the display pages a legacy recording
// keeps (two byte streams per page: page setup records and trace
// assignment records) into the element text of a wrapped recording's
// preferred display layout. One call, no state kept; any thread (it calls
// only the legacy objects it is given).
#pragma once

#include <functional>
#include <string>

#include "LegacyRecording.h"
#include "platform/types.h"

namespace sorv::szrf {

// The name of the wrapping model's channel for a legacy channel info and a
// bit number (0: the channel itself, 1..16: an event bit): the name after
// the wrapper made names unique. Empty when the wrapping model has no such
// channel.
using WrappedChannelName = std::function<std::u16string(LegacyRecording::IChannelInfo* channel, LONG bit)>;

// Writes into *text the "TimeDisplay" element of recording's display pages
// (docs/display-layout.md): S_OK with the text; E_POINTER for a null text;
// E_NOINTERFACE (text empty) when recording is null or gives no display
// pages or no physical channels. A page whose streams are missing or broken
// adds what it had composed (or nothing) and the layout goes on. Every
// field is read only from within the bytes of its record; texts are escaped
// for XML; numbers are written with a decimal point whatever the locale.
// Trace sources name channels by wrappedName, or by their legacy names when
// it is empty (null); a trace whose channel has no name is dropped.
HRESULT WriteDisplayLayout(LegacyRecording::IRecording* recording, const WrappedChannelName& wrappedName,
                           std::u16string* text);

}  // namespace sorv::szrf
