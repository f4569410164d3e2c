// UTF-16 strings of the platform: code page conversion, the lstr* and Str*
// helpers, case mapping, ordinal comparison, and the printf-like formatters
// (wsprintfW, swprintf_s, StringCchPrintfW, platform::Format) with a checked
// form for formats that come from translations.
//
// Code pages: this layer knows one multi-byte encoding, UTF-8. CP_ACP,
// CP_OEMCP and CP_THREAD_ACP all mean UTF-8 here, so text passed as "ANSI"
// (%S, %hs, MultiByteToWideChar(CP_ACP, ...)) is read as UTF-8.
//
// Comparison: every comparison here is ordinal, by UTF-16 code unit, and the
// case-insensitive forms compare platform::FoldUpper of each code unit (see
// platform/utf.h). The platform's lstrcmpW/StrCmpIW/CompareStringW sort
// linguistically; callers here get a stable, locale-independent order instead.
//
// All functions are thread-safe; none keeps state between calls.
#pragma once

#include <cstdarg>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hresult.h"

// ---------------------------------------------------------------------------
// Code page conversion

#define CP_ACP 0
#define CP_OEMCP 1
#define CP_MACCP 2
#define CP_THREAD_ACP 3
#define CP_UTF8 65001

#define MB_PRECOMPOSED 0x00000001
#define MB_ERR_INVALID_CHARS 0x00000008
#define WC_ERR_INVALID_CHARS 0x00000080

// Converts UTF-8 (every supported code page is UTF-8) to UTF-16.
// cbMultiByte is the byte count, or -1 for a null-terminated string, in which
// case the terminator is converted too and counted in the result.
// cchWideChar 0: nothing is written; returns the characters needed.
// Otherwise returns the characters written. Fails (returns 0) with
//   ERROR_INVALID_PARAMETER: null source, cbMultiByte 0 or < -1, cchWideChar < 0,
//     null destination with cchWideChar > 0, unknown code page;
//   ERROR_INVALID_FLAGS: flags other than 0, MB_PRECOMPOSED, MB_ERR_INVALID_CHARS;
//   ERROR_NO_UNICODE_TRANSLATION: MB_ERR_INVALID_CHARS and invalid UTF-8
//     (without the flag, each invalid sequence becomes U+FFFD);
//   ERROR_INSUFFICIENT_BUFFER: the result does not fit; the destination is
//     left untouched.
PLATFORM_API int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte, int cbMultiByte, LPWSTR wideChar,
                                     int cchWideChar);
// Converts UTF-16 to UTF-8 with the same size rules as MultiByteToWideChar
// (cchWideChar -1 = null-terminated, terminator included; cbMultiByte 0 =
// probe). Unpaired surrogates become U+FFFD (EF BF BD); with
// WC_ERR_INVALID_CHARS they fail with ERROR_NO_UNICODE_TRANSLATION.
// For CP_UTF8 defaultChar and usedDefaultChar must be null (as on the
// platform; else ERROR_INVALID_PARAMETER). For the other code pages they are
// accepted: an unpaired surrogate is then written as *defaultChar's first
// byte ('?' when defaultChar is null) and *usedDefaultChar is set to TRUE.
PLATFORM_API int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wideChar, int cchWideChar, LPSTR multiByte,
                                     int cbMultiByte, LPCSTR defaultChar, BOOL* usedDefaultChar);

// ---------------------------------------------------------------------------
// lstr* (null pointers are tolerated: lengths 0, copies return null)

// Characters before the terminator; 0 for null.
PLATFORM_API int lstrlenW(LPCWSTR s);
// Copies src with its terminator; returns dst, or null when either is null.
PLATFORM_API LPWSTR lstrcpyW(LPWSTR dst, LPCWSTR src);
// Copies at most maxLength - 1 characters and always terminates (when
// maxLength > 0); returns dst, or null when either pointer is null.
PLATFORM_API LPWSTR lstrcpynW(LPWSTR dst, LPCWSTR src, int maxLength);
// Appends src to dst; returns dst, or null when either is null.
PLATFORM_API LPWSTR lstrcatW(LPWSTR dst, LPCWSTR src);
// The shell helpers' name for the same: appends src to dst (which must have
// room) and returns dst; null when either is null.
PLATFORM_API LPWSTR StrCatW(LPWSTR dst, LPCWSTR src);
// Ordinal comparison: <0, 0, >0. Null sorts before every string, even "".
PLATFORM_API int lstrcmpW(LPCWSTR a, LPCWSTR b);
// As lstrcmpW, comparing platform::FoldUpper of each code unit.
PLATFORM_API int lstrcmpiW(LPCWSTR a, LPCWSTR b);

// ---------------------------------------------------------------------------
// Case mapping (platform::FoldUpper and its inverse platform::FoldLower)

// With a pointer whose high bits (above the low 16) are zero, converts the
// single character in the low word and returns it in the low word, as the
// platform does. Otherwise converts the string in place and returns it.
PLATFORM_API LPWSTR CharUpperW(LPWSTR s);
PLATFORM_API LPWSTR CharLowerW(LPWSTR s);
// Converts length characters in place; returns the count converted (0 for null).
PLATFORM_API DWORD CharUpperBuffW(LPWSTR s, DWORD length);
PLATFORM_API DWORD CharLowerBuffW(LPWSTR s, DWORD length);

// ---------------------------------------------------------------------------
// Comparison

#define CSTR_LESS_THAN 1
#define CSTR_EQUAL 2
#define CSTR_GREATER_THAN 3

#define NORM_IGNORECASE 0x00000001
#define NORM_IGNORENONSPACE 0x00000002
#define NORM_IGNORESYMBOLS 0x00000004
#define SORT_DIGITSASNUMBERS 0x00000008
#define LINGUISTIC_IGNORECASE 0x00000010
#define LINGUISTIC_IGNOREDIACRITIC 0x00000020
#define SORT_STRINGSORT 0x00001000
#define NORM_IGNOREKANATYPE 0x00010000
#define NORM_IGNOREWIDTH 0x00020000
#define NORM_LINGUISTIC_CASING 0x08000000

// Compares two strings by the ordinal rule and returns CSTR_LESS_THAN,
// CSTR_EQUAL or CSTR_GREATER_THAN. A negative count means null-terminated.
// The locale is accepted but does not change the order.
// Flags honoured: NORM_IGNORECASE and LINGUISTIC_IGNORECASE (FoldUpper),
// NORM_IGNORESYMBOLS (skips ASCII and Latin-1 spaces and punctuation).
// Accepted without effect (the ordinal rule has nothing to fold):
// NORM_IGNORENONSPACE, NORM_IGNOREKANATYPE, NORM_IGNOREWIDTH,
// LINGUISTIC_IGNOREDIACRITIC, NORM_LINGUISTIC_CASING, SORT_STRINGSORT.
// Returns 0 with ERROR_INVALID_PARAMETER for a null string,
// ERROR_INVALID_FLAGS for any other flag (SORT_DIGITSASNUMBERS included).
PLATFORM_API int CompareStringW(LCID locale, DWORD flags, LPCWSTR s1, int cch1, LPCWSTR s2, int cch2);
// Ordinal comparison; counts of -1 mean null-terminated. ignoreCase compares
// FoldUpper of each code unit. Returns CSTR_*; 0 with ERROR_INVALID_PARAMETER
// for a null string or a count below -1.
PLATFORM_API int CompareStringOrdinal(LPCWSTR s1, int cch1, LPCWSTR s2, int cch2, BOOL ignoreCase);

// Case-insensitive ordinal comparison: <0, 0, >0 (null sorts first).
PLATFORM_API int StrCmpIW(LPCWSTR a, LPCWSTR b);
PLATFORM_API int StrCmpW(LPCWSTR a, LPCWSTR b);
// As StrCmpIW / StrCmpW over at most n characters.
PLATFORM_API int StrCmpNIW(LPCWSTR a, LPCWSTR b, int n);
PLATFORM_API int StrCmpNW(LPCWSTR a, LPCWSTR b, int n);
// First occurrence of needle in haystack, case-insensitive (StrStrIW) or
// exact (StrStrW). Null when not found, when either is null, or when needle
// is empty.
PLATFORM_API LPWSTR StrStrIW(LPCWSTR haystack, LPCWSTR needle);
PLATFORM_API LPWSTR StrStrW(LPCWSTR haystack, LPCWSTR needle);
// The C run time's names for the case-insensitive ordinal comparisons.
PLATFORM_API int _wcsicmp(const char16_t* a, const char16_t* b);
PLATFORM_API int _wcsnicmp(const char16_t* a, const char16_t* b, size_t n);

namespace platform {

// Length of a null-terminated UTF-16 string; 0 for null.
PLATFORM_EXPORT size_t StrLen(const char16_t* s);
// Length, looking at no more than maxLength characters.
PLATFORM_EXPORT size_t StrLenN(const char16_t* s, size_t maxLength);
// Lower-case of one code unit: the inverse of FoldUpper (a character is
// changed only when FoldUpper maps the result back to it).
PLATFORM_EXPORT char16_t FoldLower(char16_t c);
// Copies with every code unit mapped by FoldUpper / FoldLower.
PLATFORM_EXPORT std::u16string ToUpper(std::u16string_view text);
PLATFORM_EXPORT std::u16string ToLower(std::u16string_view text);

}  // namespace platform

// ---------------------------------------------------------------------------
// Formatting
//
// One formatter serves every function below. Its conversions follow
// the platform's C run time (all text UTF-16):
//   %[flags][width][.precision][length]conversion
//   flags      - left-justify, + sign, space sign, 0 pad, # alternate form
//   width      digits or * (an int argument; negative means '-' and its magnitude)
//   precision  digits or * (an int argument; negative means none)
//   length     hh h l ll L w I I32 I64 j z t
//              l is 32 bits as on the platform (LONG, DWORD); 64-bit values
//              need ll, I64, I (pointer-sized), z, j or t.
//   d i        signed integer;  u o x X  unsigned integer
//   c          UTF-16 character (int argument); C, hc: one narrow byte
//   s          UTF-16 string (const char16_t*); S, hs: narrow UTF-8 string;
//              ls, ws: UTF-16. A null string prints "(null)".
//   e E f F g G a A  double (L: long double). Infinity and NaN print as the
//              platform's run time prints them: "inf", "-inf", "nan",
//              "-nan(ind)" for the indefinite NaN, "nan(snan)" for a
//              signalling NaN; upper case for E F G A. The decimal point is
//              always '.', whatever the C locale. Precisions above 1100 are
//              treated as 1100.
//   p          pointer as 16 upper-case hex digits
//   %%         a percent sign
// An unknown or incomplete conversion (including %n, which is never
// supported) is written to the output literally and takes no argument.

#define STRSAFE_MAX_CCH 2147483647
#define STRSAFE_E_INSUFFICIENT_BUFFER _HRESULT_TYPEDEF_(0x8007007AL)
#define STRSAFE_E_INVALID_PARAMETER _HRESULT_TYPEDEF_(0x80070057L)
#define STRSAFE_E_END_OF_FILE _HRESULT_TYPEDEF_(0x80070026L)

// Formats into out, which must hold 1024 characters: at most 1023 are written,
// then a terminator (longer output is cut). Returns the characters written
// without the terminator; 0 with ERROR_INVALID_PARAMETER when out or fmt is
// null.
PLATFORM_API int wsprintfW(LPWSTR out, LPCWSTR fmt, ...);
PLATFORM_API int wvsprintfW(LPWSTR out, LPCWSTR fmt, va_list args);

// Formats into buffer (count characters with the terminator). Returns the
// characters written without the terminator. When the output does not fit,
// buffer becomes "" and the result is -1 (errno ERANGE); a null buffer or
// format or a zero count gives -1 (errno EINVAL). Unlike the platform's run
// time, no invalid-parameter handler ever ends the process.
PLATFORM_API int swprintf_s(char16_t* buffer, size_t count, const char16_t* fmt, ...);
PLATFORM_API int vswprintf_s(char16_t* buffer, size_t count, const char16_t* fmt, va_list args);

// Formats into dest (cchDest characters with the terminator); the result is
// always terminated. Returns S_OK; STRSAFE_E_INSUFFICIENT_BUFFER when the
// output was cut to fit; STRSAFE_E_INVALID_PARAMETER when cchDest is 0 or
// above STRSAFE_MAX_CCH or dest or fmt is null (dest is then "" when it can be).
PLATFORM_API HRESULT StringCchPrintfW(LPWSTR dest, size_t cchDest, LPCWSTR fmt, ...);
PLATFORM_API HRESULT StringCchVPrintfW(LPWSTR dest, size_t cchDest, LPCWSTR fmt, va_list args);
// Copies / appends with the same result rules.
PLATFORM_API HRESULT StringCchCopyW(LPWSTR dest, size_t cchDest, LPCWSTR src);
PLATFORM_API HRESULT StringCchCatW(LPWSTR dest, size_t cchDest, LPCWSTR src);
// Length of s when it is terminated within cchMax characters: S_OK and
// *length; else STRSAFE_E_INVALID_PARAMETER and *length 0.
PLATFORM_API HRESULT StringCchLengthW(LPCWSTR s, size_t cchMax, size_t* length);

#if defined(__cplusplus)
// Array forms of swprintf_s, taking the count from the array.
template <size_t N>
inline int swprintf_s(char16_t (&buffer)[N], const char16_t* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = vswprintf_s(buffer, N, fmt, args);
  va_end(args);
  return n;
}
#endif

namespace platform {

// Formats without a length limit. fmt must not be null. Throws std::bad_alloc
// when memory runs out.
PLATFORM_EXPORT std::u16string Format(const char16_t* fmt, ...);
PLATFORM_EXPORT std::u16string VFormat(const char16_t* fmt, va_list args);

// One argument for the checked formatter, holding the value together with
// its kind so that the formatter can refuse what a format would misread.
// Strings are held by pointer/view: keep them alive until the call returns.
class FormatArg {
 public:
  enum class Kind { kInteger, kDouble, kString, kPointer };

  FormatArg(int v) : kind_(Kind::kInteger), int_(static_cast<int64_t>(v)) {}
  FormatArg(unsigned v) : kind_(Kind::kInteger), int_(static_cast<int64_t>(v)) {}
  FormatArg(long v) : kind_(Kind::kInteger), int_(static_cast<int64_t>(v)) {}
  FormatArg(unsigned long v) : kind_(Kind::kInteger), int_(static_cast<int64_t>(v)) {}
  FormatArg(long long v) : kind_(Kind::kInteger), int_(static_cast<int64_t>(v)) {}
  FormatArg(unsigned long long v) : kind_(Kind::kInteger), int_(static_cast<int64_t>(v)) {}
  FormatArg(double v) : kind_(Kind::kDouble), double_(v) {}
  // A null pointer prints "(null)", as with the unchecked formatter.
  FormatArg(const char16_t* s) : kind_(Kind::kString), wide_(s), length_(s ? StrLen(s) : 0) {}
  FormatArg(std::u16string_view s) : kind_(Kind::kString), wide_(s.data()), length_(s.size()) {}
  FormatArg(const std::u16string& s) : FormatArg(std::u16string_view(s)) {}
  // Narrow strings are UTF-8.
  FormatArg(const char* s) : kind_(Kind::kString), narrow_(s), length_(s ? std::char_traits<char>::length(s) : 0) {}
  FormatArg(std::string_view s) : kind_(Kind::kString), narrow_(s.data()), length_(s.size()) {}
  FormatArg(const std::string& s) : FormatArg(std::string_view(s)) {}
  FormatArg(const void* p) : kind_(Kind::kPointer), pointer_(p) {}
  FormatArg(std::nullptr_t) : kind_(Kind::kPointer), pointer_(nullptr) {}

  Kind kind() const { return kind_; }
  // Integer value as a 64-bit two's complement pattern (unsigned values above
  // INT64_MAX keep their bits).
  int64_t integer() const { return int_; }
  double real() const { return double_; }
  // For kString exactly one of wide()/narrow() is set, or neither for a null string.
  const char16_t* wide() const { return wide_; }
  const char* narrow() const { return narrow_; }
  size_t length() const { return length_; }
  const void* pointer() const { return pointer_; }

 private:
  Kind kind_;
  int64_t int_ = 0;
  double double_ = 0;
  const char16_t* wide_ = nullptr;
  const char* narrow_ = nullptr;
  size_t length_ = 0;
  const void* pointer_ = nullptr;
};

// Why a checked format was refused.
enum class FormatError {
  kNone,
  kBadConversion,      // unknown, incomplete or unsupported (%n) conversion
  kMissingArgument,    // more conversions (or * fields) than arguments
  kWrongArgumentKind,  // e.g. %d given a string, %s given an integer
  kTooWide,            // width or precision above kMaxCheckedWidth
  kUnusedArgument,     // only with FormatCheck::kAllArgumentsUsed
};

struct FormatProblem {
  FormatError error = FormatError::kNone;
  size_t offset = 0;    // of the offending '%' in the format
  size_t argument = 0;  // index of the offending argument (0-based)
};

enum class FormatCheck {
  kAllowUnusedArguments,  // a translation may leave out an argument
  kAllArgumentsUsed,      // every argument must be consumed
};

// Widths and precisions above this are refused by the checked formatter.
inline constexpr int kMaxCheckedWidth = 4096;

// Formats fmt with args, checking every conversion against the argument it
// consumes: integer conversions (d i u o x X c C, and * fields) take kInteger;
// e f g a take kDouble; s S take kString (wide or narrow, whichever the
// argument holds, whatever the length modifier says); p takes kPointer.
// Integers are cut to the conversion's size as printf would read them (%d:
// 32 bits, %hd: 16, %lld: 64). Returns true and *out on success; on refusal
// returns false, leaves *out empty and describes the problem in *problem.
// Never reads past args, never misreads one.
PLATFORM_EXPORT bool FormatChecked(std::u16string_view fmt, std::span<const FormatArg> args, std::u16string* out,
                                   FormatProblem* problem = nullptr,
                                   FormatCheck check = FormatCheck::kAllowUnusedArguments);
inline bool FormatChecked(std::u16string_view fmt, std::initializer_list<FormatArg> args, std::u16string* out,
                          FormatProblem* problem = nullptr, FormatCheck check = FormatCheck::kAllowUnusedArguments) {
  return FormatChecked(fmt, std::span<const FormatArg>(args.begin(), args.size()), out, problem, check);
}

// The argument kinds fmt consumes, in order (a * field adds a kInteger).
// Returns false (and *kinds empty) when fmt has a bad conversion. Use it to
// check that a translated format takes the same arguments as the original.
PLATFORM_EXPORT bool FormatArgumentKinds(std::u16string_view fmt, std::vector<FormatArg::Kind>* kinds);

}  // namespace platform
