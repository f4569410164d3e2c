// The one way failures cross an interface boundary: code inside a method may
// throw (ComException, std::bad_alloc, anything), and ComGuard at the
// boundary turns that into the HRESULT the caller sees, with error info.
// The exception type and the guard are the layer's own (platform/guard.h);
// here they get the class library's names.
#pragma once

#include <string_view>

#include "platform/atl/base.h"
#include "platform/guard.h"

namespace ATL {

// A failure HRESULT, optionally with a text for the caller's error info.
// Thrown by AtlThrow; caught by ComGuard.
using platform::ComException;
typedef ComException CAtlException;

[[noreturn]] inline void AtlThrow(HRESULT hr) { throw ComException(hr); }
[[noreturn]] inline void AtlThrow(HRESULT hr, std::u16string_view description) { throw ComException(hr, description); }

using platform::ComGuard;
using platform::HResultFromCurrentException;
using platform::ThrowIfFailed;

}  // namespace ATL
