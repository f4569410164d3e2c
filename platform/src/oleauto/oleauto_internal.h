// Helpers shared by the OLE Automation sources; not exported.
#pragma once

#include <string>
#include <string_view>

#include "platform/oleauto.h"

namespace platform::oleauto {

// A new BSTR holding text; null when memory runs out.
BSTR AllocBstr(std::u16string_view text);
// A new BSTR of length characters, only its terminator set, for a caller
// that fills the characters at once; null when too long or memory runs out.
BSTR AllocBstrToFill(size_t length);
// A copy of bstr with its exact byte length; null stays null. Sets *ok to
// false when memory runs out.
BSTR CopyBstr(BSTR bstr, bool* ok);
// The characters of a BSTR (empty for null).
inline std::u16string_view BstrView(BSTR bstr) { return std::u16string_view(bstr ? bstr : u"", SysStringLen(bstr)); }

// Names the class whose registered ProgID is the source of an error object
// CreateErrorInfo made: the registry is read when the source is first asked
// for (most errors are reported and dropped unread), and a SetSource call
// wins. False, changing nothing, for any other object.
bool SetErrorSourceClass(ICreateErrorInfo* info, const CLSID& clsid);

// Size of one value of base type vt in an array or behind a VT_BYREF pointer
// (VT_I1 .. VT_DISPATCH, VT_VARIANT); 0 for types this layer does not store.
UINT ElementSize(VARTYPE vt);

// S_OK when vt may appear in a VARIANT (VT_RECORD included), DISP_E_BADVARTYPE otherwise.
HRESULT ValidateVariantType(VARTYPE vt);

// DATE range of the platform: 0100-01-01 00:00 .. 9999-12-31 23:59:59.999.
// The first day is -657434.0 .. -657434.999 (negative dates count the time
// forward), so both ends are exclusive.
inline constexpr double kMinDateExclusive = -657435.0;
inline constexpr double kMaxDateExclusive = 2958466.0;
inline bool IsValidDate(double date) { return date > kMinDateExclusive && date < kMaxDateExclusive; }

// "M/D/YYYY h:mm:ss AM" text of a DATE, rounded to the second (see
// VariantChangeType). DISP_E_OVERFLOW outside the valid range.
HRESULT FormatDate(double date, std::u16string* text);
// Reads a date and/or time in the forms FormatDate writes and a few more.
// DISP_E_TYPEMISMATCH for anything else.
HRESULT ParseDate(std::u16string_view text, double* date);

// A number read from text: either an integer bit pattern from "&H"/"&O", or a
// decimal value digits * 10^exponent with the given sign.
struct ParsedNumber {
  bool negative = false;
  bool radix = false;  // "&H" or "&O": value holds the magnitude
  unsigned long long value = 0;
  std::string digits;  // decimal digits without leading zeros ("" = 0)
  long long exponent = 0;
};
// Reads a number in the invariant form (see VariantChangeType).
// DISP_E_TYPEMISMATCH when text is not a number, DISP_E_OVERFLOW for a hex or
// octal value beyond 64 bits.
HRESULT ParseNumber(std::u16string_view text, ParsedNumber* out);
// The number rounded half to even to an integer, scaled first by 10^scale
// (scale 4 gives currency units). For a radix number and signed width bits,
// a value that fits in the width unsigned is taken as its bit pattern.
// DISP_E_OVERFLOW when the result leaves the 128-bit range.
HRESULT NumberToInteger(const ParsedNumber& number, int scale, int signedBits, __int128* out);
// The number as the nearest double. DISP_E_OVERFLOW beyond the double range.
HRESULT NumberToDouble(const ParsedNumber& number, double* out);
// True when the number is zero.
bool NumberIsZero(const ParsedNumber& number);

// Text of a double with `precision` significant digits in the platform's style
// ("1.5", "1E+20", "-2.5E-05").
std::u16string FormatReal(double value, int precision);
// Text of a currency value (int64 in units of 1/10000), up to 4 decimals.
std::u16string FormatCurrency(long long units);
// Text of an integer.
std::u16string FormatInteger(__int128 value);

}  // namespace platform::oleauto
