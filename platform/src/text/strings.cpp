// Code page conversion, lstr*/Str* helpers, case mapping and ordinal
// comparison.
#include "platform/strings.h"

#include <climits>
#include <cstring>

#include "platform/guard.h"
#include "platform/utf.h"

namespace {

// The process, OEM and thread code pages are all treated as UTF-8. Both conversion functions
// reject other code pages.
bool IsUtf8CodePage(UINT codePage) {
  return codePage == CP_ACP || codePage == CP_OEMCP || codePage == CP_THREAD_ACP || codePage == CP_UTF8;
}

bool IsContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// True when text is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool IsValidUtf8(std::string_view text) {
  const size_t n = text.size();
  size_t i = 0;
  // Goes through uint8_t because char may be signed, and bytes from 0x80 up would then compare as
  // negative.
  auto at = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  while (i < n) {
    const uint8_t b = at(i);
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t min, c;
    // The lead byte fixes the length and the smallest value that needs it. 0xC0 and 0xC1 could
    // only start overlong forms, 0xF5 and above would exceed U+10FFFF, and 0x80 to 0xBF cannot
    // start a sequence; all of these end in the last branch.
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2, min = 0x80, c = b & 0x1Fu;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3, min = 0x800, c = b & 0x0Fu;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4, min = 0x10000, c = b & 0x07u;
    } else {
      return false;
    }
    // Must precede the loop below, which reads len - 1 further bytes. A sequence cut off at the
    // end of the text is invalid.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if (!IsContinuation(at(i + k))) return false;
      c = (c << 6) | (at(i + k) & 0x3Fu);
    }
    // Catches what the lead byte alone does not show: E0 80 80 decodes to 0, below its minimum of
    // 0x800; ED A0 80 is the surrogate 0xD800; F4 90 80 80 is 0x110000.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

bool HasUnpairedSurrogate(std::u16string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      // A high surrogate followed by a low one is consumed as a pair, so a low surrogate that the
      // loop meets by itself has no partner.
      if (i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        ++i;
        continue;
      }
      return true;
    }
    if (c >= 0xDC00 && c <= 0xDFFF) return true;
  }
  return false;
}

// Sets the last error and yields the 0 that the conversion and comparison functions return on
// failure.
int Fail(DWORD error) {
  SetLastError(error);
  return 0;
}

// Code units of a string given with a count where negative means
// null-terminated.
size_t LengthOf(const char16_t* s, int count) { return count < 0 ? platform::StrLen(s) : static_cast<size_t>(count); }

// Callers add 2 to the result, which only works with exactly -1, 0 or 1; a library compare may
// return other magnitudes.
int Sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

// Compares code units without any locale rules. When one string is a prefix of the other, the
// shorter one sorts first.
int CompareOrdinal(std::u16string_view a, std::u16string_view b, bool ignoreCase) {
  if (ignoreCase) return Sign(platform::CompareIgnoreCase(a, b));
  return Sign(a.compare(b));
}

// Null sorts before everything, as lstrcmpW does on the platform.
int CompareNullable(const char16_t* a, const char16_t* b, bool ignoreCase, size_t limit = SIZE_MAX) {
  // Two null pointers are equal. This also settles null against an empty string, which would
  // otherwise compare as equal because both have length 0.
  if (a == nullptr || b == nullptr) return a == b ? 0 : (a == nullptr ? -1 : 1);
  return CompareOrdinal(std::u16string_view(a, platform::StrLenN(a, limit)),
                        std::u16string_view(b, platform::StrLenN(b, limit)), ignoreCase);
}

// Spaces and punctuation of ASCII and Latin-1, skipped by NORM_IGNORESYMBOLS.
bool IsSymbol(char16_t c) {
  // Within ASCII everything except letters and digits counts, control characters included.
  if (c < 0x80) {
    return !((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'));
  }
  // 0xD7 and 0xF7 are the multiplication and division signs, which sit among the accented letters
  // of Latin-1.
  return (c >= 0x80 && c <= 0xBF) || c == 0xD7 || c == 0xF7;
}

// Lets "co-op" and "coop" compare as equal.
std::u16string WithoutSymbols(std::u16string_view s) {
  std::u16string out;
  for (char16_t c : s)
    if (!IsSymbol(c)) out.push_back(c);
  return out;
}

// Works in place on a terminated, writable string. Each unit maps to one unit, so the length does
// not change.
LPWSTR ConvertCase(LPWSTR s, char16_t (*map)(char16_t)) {
  const uintptr_t bits = reinterpret_cast<uintptr_t>(s);
  // A value below 0x10000 is taken as a character and not as an address. It is mapped and returned
  // in the same form, and no memory is read.
  if ((bits >> 16) == 0) {
    // A single character in the low word, as the platform allows.
    return reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(map(static_cast<char16_t>(bits))));
  }
  for (char16_t* p = s; *p; ++p) *p = map(*p);
  return s;
}

}  // namespace

// Returns the number of units, or 0 with the last error set. The arguments are checked before
// anything is converted or written.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte, int cbMultiByte, LPWSTR wideChar,
                        int cchWideChar) {
  if (!IsUtf8CodePage(codePage)) return Fail(ERROR_INVALID_PARAMETER);
  if ((flags & ~static_cast<DWORD>(MB_PRECOMPOSED | MB_ERR_INVALID_CHARS)) != 0) return Fail(ERROR_INVALID_FLAGS);
  if (multiByte == nullptr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
      (wideChar == nullptr && cchWideChar > 0) ||
      (wideChar != nullptr && static_cast<const void*>(wideChar) == static_cast<const void*>(multiByte)))
    return Fail(ERROR_INVALID_PARAMETER);
  // With -1 the terminator is part of the input and is counted in the result: "Grü" is 5 bytes
  // with its terminator and gives 4 units. With an explicit count the output has a terminator only
  // if the input contained one.
  const size_t bytes = cbMultiByte == -1 ? std::strlen(multiByte) + 1 : static_cast<size_t>(cbMultiByte);
  const std::string_view in(multiByte, bytes);
  if ((flags & MB_ERR_INVALID_CHARS) && !IsValidUtf8(in)) return Fail(ERROR_NO_UNICODE_TRANSLATION);
  return platform::LastErrorGuard(0, [&] {
    const std::u16string out = platform::ToUtf16(in);
    if (out.size() > static_cast<size_t>(INT_MAX)) return Fail(ERROR_INVALID_PARAMETER);
    // A size of 0 asks for the required length. Below, a buffer that is too small fails before the
    // copy, so no partial text is written.
    if (cchWideChar == 0) return static_cast<int>(out.size());
    if (out.size() > static_cast<size_t>(cchWideChar)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(wideChar, out.data(), out.size() * sizeof(char16_t));
    return static_cast<int>(out.size());
  });
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wideChar, int cchWideChar, LPSTR multiByte, int cbMultiByte,
                        LPCSTR defaultChar, BOOL* usedDefaultChar) {
  if (!IsUtf8CodePage(codePage)) return Fail(ERROR_INVALID_PARAMETER);
  if ((flags & ~static_cast<DWORD>(WC_ERR_INVALID_CHARS)) != 0) return Fail(ERROR_INVALID_FLAGS);
  // With CP_UTF8 even a non-null pointer for either default-character parameter is an error.
  if (codePage == CP_UTF8 && (defaultChar != nullptr || usedDefaultChar != nullptr))
    return Fail(ERROR_INVALID_PARAMETER);
  if (wideChar == nullptr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
      (multiByte == nullptr && cbMultiByte > 0) ||
      (multiByte != nullptr && static_cast<const void*>(wideChar) == static_cast<const void*>(multiByte)))
    return Fail(ERROR_INVALID_PARAMETER);
  // Cleared before the conversion, so it reads FALSE unless a character is really replaced below.
  if (usedDefaultChar) *usedDefaultChar = FALSE;
  const size_t units = cchWideChar == -1 ? platform::StrLen(wideChar) + 1 : static_cast<size_t>(cchWideChar);
  const std::u16string_view in(wideChar, units);
  // Found once and used twice: to refuse the input under WC_ERR_INVALID_CHARS, and to choose the
  // replacement path below.
  const bool unpaired = HasUnpairedSurrogate(in);
  if ((flags & WC_ERR_INVALID_CHARS) && unpaired) return Fail(ERROR_NO_UNICODE_TRANSLATION);
  return platform::LastErrorGuard(0, [&] {
    std::string out;
    if (unpaired && codePage != CP_UTF8) {
      // The "ANSI" code pages write the default character for what they cannot show.
      const char replacement = defaultChar && defaultChar[0] ? defaultChar[0] : '?';
      // The replacement needs a copy, since the caller's text is const.
      std::u16string cleaned(in);
      for (size_t i = 0; i < cleaned.size(); ++i) {
        const char16_t c = cleaned[i];
        // Steps over a valid pair, so only lone surrogates reach the replacement.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < cleaned.size() && cleaned[i + 1] >= 0xDC00 &&
            cleaned[i + 1] <= 0xDFFF) {
          ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
          // Only an ASCII byte can stand as a character by itself in UTF-8, so a default character
          // from 0x80 up gives way to '?'. The cast keeps a signed char such as 0xE4 from passing
          // the test as a negative number.
          cleaned[i] = static_cast<char16_t>(static_cast<uint8_t>(replacement) < 0x80 ? replacement : '?');
        }
      }
      if (usedDefaultChar) *usedDefaultChar = TRUE;
      out = platform::ToUtf8(cleaned);
    } else {
      out = platform::ToUtf8(in);
    }
    if (out.size() > static_cast<size_t>(INT_MAX)) return Fail(ERROR_INVALID_PARAMETER);
    if (cbMultiByte == 0) return static_cast<int>(out.size());
    if (out.size() > static_cast<size_t>(cbMultiByte)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(multiByte, out.data(), out.size());
    return static_cast<int>(out.size());
  });
}

// Null counts as length 0, and a length beyond the range of int is reported as INT_MAX.
int lstrlenW(LPCWSTR s) {
  const size_t n = platform::StrLen(s);
  return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
}

// The +1 takes the terminator along. memmove allows source and destination to overlap. The size of
// dst is not known here, so the caller must provide room for the whole string.
LPWSTR lstrcpyW(LPWSTR dst, LPCWSTR src) {
  if (dst == nullptr || src == nullptr) return nullptr;
  std::memmove(dst, src, (platform::StrLen(src) + 1) * sizeof(char16_t));
  return dst;
}

LPWSTR lstrcpynW(LPWSTR dst, LPCWSTR src, int maxLength) {
  if (dst == nullptr || src == nullptr) return nullptr;
  // There is no room even for a terminator, so dst stays untouched.
  if (maxLength <= 0) return dst;
  // maxLength includes the terminator: with 4, "Hello" is copied as "Hel". No more than maxLength
  // - 1 units of src are read, so src need not be terminated within that range.
  const size_t n = platform::StrLenN(src, static_cast<size_t>(maxLength - 1));
  std::memmove(dst, src, n * sizeof(char16_t));
  dst[n] = 0;
  return dst;
}

LPWSTR lstrcatW(LPWSTR dst, LPCWSTR src) {
  if (dst == nullptr || src == nullptr) return nullptr;
  // Copying starts on the old terminator of dst, so dst must already be a terminated string with
  // room for both texts.
  lstrcpyW(dst + platform::StrLen(dst), src);
  return dst;
}

LPWSTR StrCatW(LPWSTR dst, LPCWSTR src) { return lstrcatW(dst, src); }

int lstrcmpW(LPCWSTR a, LPCWSTR b) { return CompareNullable(a, b, false); }
int lstrcmpiW(LPCWSTR a, LPCWSTR b) { return CompareNullable(a, b, true); }

LPWSTR CharUpperW(LPWSTR s) { return ConvertCase(s, platform::FoldUpper); }
LPWSTR CharLowerW(LPWSTR s) { return ConvertCase(s, platform::FoldLower); }

// Runs by length alone; a zero unit inside the buffer does not stop it.
DWORD CharUpperBuffW(LPWSTR s, DWORD length) {
  if (s == nullptr) return 0;
  for (DWORD i = 0; i < length; ++i) s[i] = platform::FoldUpper(s[i]);
  return length;
}

DWORD CharLowerBuffW(LPWSTR s, DWORD length) {
  if (s == nullptr) return 0;
  for (DWORD i = 0; i < length; ++i) s[i] = platform::FoldLower(s[i]);
  return length;
}

// The locale parameter is unnamed and unused, so the order is the same for every locale. The
// result is 1, 2 or 3 for less, equal and greater, which leaves 0 free to signal failure.
int CompareStringW(LCID, DWORD flags, LPCWSTR s1, int cch1, LPCWSTR s2, int cch2) {
  constexpr DWORD kHonoured = NORM_IGNORECASE | LINGUISTIC_IGNORECASE | NORM_IGNORESYMBOLS;
  // Accepted so that callers passing them do not fail, but they do not change the comparison.
  constexpr DWORD kWithoutEffect = NORM_IGNORENONSPACE | NORM_IGNOREKANATYPE | NORM_IGNOREWIDTH |
                                   LINGUISTIC_IGNOREDIACRITIC | NORM_LINGUISTIC_CASING | SORT_STRINGSORT;
  if (s1 == nullptr || s2 == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if ((flags & ~(kHonoured | kWithoutEffect)) != 0) return Fail(ERROR_INVALID_FLAGS);
  // Any negative count means a terminated string here, whereas CompareStringOrdinal rejects counts
  // below -1.
  std::u16string_view a(s1, LengthOf(s1, cch1)), b(s2, LengthOf(s2, cch2));
  const bool ignoreCase = (flags & (NORM_IGNORECASE | LINGUISTIC_IGNORECASE)) != 0;
  return platform::LastErrorGuard(0, [&] {
    const int order = (flags & NORM_IGNORESYMBOLS) ? CompareOrdinal(WithoutSymbols(a), WithoutSymbols(b), ignoreCase)
                                                   : CompareOrdinal(a, b, ignoreCase);
    // Moves -1, 0 and 1 to 1, 2 and 3.
    return order + 2;
  });
}

int CompareStringOrdinal(LPCWSTR s1, int cch1, LPCWSTR s2, int cch2, BOOL ignoreCase) {
  if (s1 == nullptr || s2 == nullptr || cch1 < -1 || cch2 < -1) return Fail(ERROR_INVALID_PARAMETER);
  return CompareOrdinal(std::u16string_view(s1, LengthOf(s1, cch1)), std::u16string_view(s2, LengthOf(s2, cch2)),
                        ignoreCase != FALSE) +
         2;
}

int StrCmpIW(LPCWSTR a, LPCWSTR b) { return CompareNullable(a, b, true); }
int StrCmpW(LPCWSTR a, LPCWSTR b) { return CompareNullable(a, b, false); }

int StrCmpNIW(LPCWSTR a, LPCWSTR b, int n) {
  // Nothing to compare counts as equal, even for null pointers. The test also keeps a negative n
  // from turning into a huge limit in the cast.
  if (n <= 0) return 0;
  return CompareNullable(a, b, true, static_cast<size_t>(n));
}

int StrCmpNW(LPCWSTR a, LPCWSTR b, int n) {
  if (n <= 0) return 0;
  return CompareNullable(a, b, false, static_cast<size_t>(n));
}

namespace {

// Returns a pointer into the haystack itself, or null if there is no match. An empty needle finds
// nothing.
LPWSTR Find(LPCWSTR haystack, LPCWSTR needle, bool ignoreCase) {
  if (haystack == nullptr || needle == nullptr || needle[0] == 0) return nullptr;
  const size_t n = platform::StrLen(needle);
  for (const char16_t* p = haystack; *p; ++p) {
    size_t i = 0;
    // The test for 0 keeps the scan from reading past the end of the haystack. After a mismatch
    // the search resumes one unit further on: "aab" in "aaab" fails at offset 0 and matches at
    // offset 1.
    while (i < n && p[i] != 0 &&
           (ignoreCase ? platform::FoldUpper(p[i]) == platform::FoldUpper(needle[i]) : p[i] == needle[i]))
      ++i;
    if (i == n) return const_cast<LPWSTR>(p);
    if (p[i] == 0) break;  // the rest of the haystack is shorter than the needle
  }
  return nullptr;
}

}  // namespace

LPWSTR StrStrIW(LPCWSTR haystack, LPCWSTR needle) { return Find(haystack, needle, true); }
LPWSTR StrStrW(LPCWSTR haystack, LPCWSTR needle) { return Find(haystack, needle, false); }

int _wcsicmp(const char16_t* a, const char16_t* b) { return CompareNullable(a, b, true); }

int _wcsnicmp(const char16_t* a, const char16_t* b, size_t n) {
  // Decides the case of null against a string, which would otherwise be unequal even with nothing
  // to compare.
  if (n == 0) return 0;
  return CompareNullable(a, b, true, n);
}

namespace platform {

size_t StrLen(const char16_t* s) {
  if (s == nullptr) return 0;
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

// Tests the limit before reading, so a buffer without a terminator is fine as long as it holds
// maxLength units.
size_t StrLenN(const char16_t* s, size_t maxLength) {
  if (s == nullptr) return 0;
  size_t n = 0;
  while (n < maxLength && s[n] != 0) ++n;
  return n;
}

// Derives a candidate from the distance between the cases in each block: 0x41 + 32 is 0x61, 0x401
// + 80 is 0x451, 0x100 + 1 is 0x101. The candidate counts only if FoldUpper maps it back.
char16_t FoldLower(char16_t c) {
  char16_t candidate = c;
  // Has to be tested first, because 0x178 also lies in the 0x100 to 0x17E range, where it would
  // get the candidate 0x179.
  if (c == 0x178)
    candidate = 0xFF;
  else if ((c >= u'A' && c <= u'Z') || (c >= 0xC0 && c <= 0xDE) || (c >= 0x391 && c <= 0x3AB) ||
           (c >= 0x410 && c <= 0x42F))
    candidate = static_cast<char16_t>(c + 32);
  else if (c >= 0x400 && c <= 0x40F)
    candidate = static_cast<char16_t>(c + 80);
  else if (c >= 0x100 && c <= 0x17E)
    candidate = static_cast<char16_t>(c + 1);
  // The ranges also cover units that are not upper case: 0x101 gets the candidate 0x102. Requiring
  // the way back through FoldUpper keeps such units unchanged and the two functions consistent
  // with each other.
  return candidate != c && FoldUpper(candidate) == c ? candidate : c;
}

// Maps unit by unit, so the result has the same length as the input.
std::u16string ToUpper(std::u16string_view text) {
  std::u16string out(text);
  for (auto& c : out) c = FoldUpper(c);
  return out;
}

std::u16string ToLower(std::u16string_view text) {
  std::u16string out(text);
  for (auto& c : out) c = FoldLower(c);
  return out;
}

}  // namespace platform
