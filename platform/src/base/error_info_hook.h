// How the guards of platform/guard.h hand the text of a failure to the
// thread's error info, which belongs to a higher area: the error info
// functions install the hook from a static initialiser. Until then (and
// without them) texts are dropped; the HRESULT is returned all the same.
#pragma once

#include "platform/types.h"

namespace platform::detail {

// Sets the calling thread's error info: description, the ProgID of clsid as
// source, iid as the interface. Never throws.
using ErrorInfoHook = void (*)(const CLSID& clsid, const IID& iid, LPCOLESTR description, HRESULT hr) noexcept;

// Installs the hook. Any thread.
void SetErrorInfoHook(ErrorInfoHook hook) noexcept;

}  // namespace platform::detail
