// UTF-8 <-> UTF-16 conversion and ordinal case folding for the layer's own
// use and for code above it that talks to POSIX (paths, environment, files).
#pragma once

#include <string>
#include <string_view>

#include "platform/types.h"

namespace platform {

// Converts UTF-16 to UTF-8. Unpaired surrogates become U+FFFD.
PLATFORM_EXPORT std::string ToUtf8(std::u16string_view text);
inline std::string ToUtf8(const OLECHAR* text) { return text ? ToUtf8(std::u16string_view(text)) : std::string(); }
// Converts UTF-8 to UTF-16. Invalid sequences become U+FFFD.
PLATFORM_EXPORT std::u16string ToUtf16(std::string_view text);

// Upper-case of one UTF-16 code unit by the ordinal rule the layer uses
// everywhere (registry keys, names, CompareStringW with NORM_IGNORECASE):
// ASCII, Latin-1, Latin Extended-A pairs, Greek and Cyrillic basic letters.
// ASCII is folded here, the rest by FoldUpperBeyondAscii.
PLATFORM_EXPORT char16_t FoldUpperBeyondAscii(char16_t c);
inline char16_t FoldUpper(char16_t c) {
  if (c >= 0x80) return FoldUpperBeyondAscii(c);
  return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
}
// Ordinal, case-insensitive comparison by FoldUpper: <0, 0, >0.
PLATFORM_EXPORT int CompareIgnoreCase(std::u16string_view a, std::u16string_view b);
inline bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b) { return CompareIgnoreCase(a, b) == 0; }

}  // namespace platform
