// Small helpers shared by the tests that call the platform's Win32 functions
// directly.
#pragma once

#include <string>

#include "platform/utf.h"
#include "platform/types.h"

namespace sorv::testing {

// A bound in milliseconds for waits that must succeed; never reached when all
// is well.
inline constexpr DWORD kLong = 20000;

// A UTF-8 path or name as the UTF-16 text the W functions take.
inline std::u16string W(const std::string& text) { return ::platform::ToUtf16(text); }

}  // namespace sorv::testing
