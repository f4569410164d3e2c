// Numbers as text for VariantChangeType: reading in the invariant form with
// exact decimal rounding, and writing in the platform's style.
#include <charconv>
#include <cmath>
#include <cstring>

#include "oleauto/oleauto_internal.h"

namespace platform::oleauto {

namespace {

// Reads text into a ParsedNumber, converts that to an integer or a double, and formats numbers as
// text. ParseNumber deals with spaces, signs and parentheses and leaves the middle to ReadRadix or
// ReadDecimal. These store either a 64-bit value with radix set, or the significant digits with a
// power of ten. Keeping the digits lets each conversion round once, from the number as written.
// Zero in decimal form is an empty digit string, which the later functions rely on.
constexpr long long kExponentCap = 100000000;  // far beyond any double or integer

bool IsSpace(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f' || c == 0xA0;
}
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// Value of c as a digit in base 16 or 8, or -1.
int RadixDigit(char16_t c, int base) {
  int v = -1;
  if (c >= u'0' && c <= u'9') v = c - u'0';
  if (c >= u'a' && c <= u'f') v = c - u'a' + 10;
  if (c >= u'A' && c <= u'F') v = c - u'A' + 10;
  // Digits too large for the base give -1, such as 8 or 'a' in base 8.
  return v < base ? v : -1;
}

// Reads "&H..." / "&O..." at text[i] (just past '&').
HRESULT ReadRadix(std::u16string_view text, size_t& i, ParsedNumber* out) {
  if (i >= text.size()) return DISP_E_TYPEMISMATCH;
  // Setting bit 0x20 folds ASCII capitals to lower case, so 'H' and 'h' are the same.
  const char16_t kind = text[i] | 0x20;
  const int base = kind == u'h' ? 16 : kind == u'o' ? 8 : 0;
  if (base == 0) return DISP_E_TYPEMISMATCH;
  ++i;
  const size_t start = i;
  unsigned long long value = 0;
  bool overflow = false;
  for (int d; i < text.size() && (d = RadixDigit(text[i], base)) >= 0; ++i) {
    // Tests before multiplying, as the product would wrap. Sixteen hex F digits still pass and a
    // seventeenth overflows. Scanning goes on so that the caller can still judge the rest of the
    // text.
    if (value > (~0ull - d) / base) overflow = true;
    value = value * base + d;
  }
  if (i == start) return DISP_E_TYPEMISMATCH;
  out->radix = true;
  out->value = value;
  return overflow ? DISP_E_OVERFLOW : S_OK;
}

// Reads digits with ',' between integer digits, '.', and an exponent.
HRESULT ReadDecimal(std::u16string_view text, size_t& i, ParsedNumber* out) {
  std::string digits;
  long long exponent = 0;
  bool any = false;
  for (; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (IsDigit(c)) {
      digits.push_back(static_cast<char>(c));
      any = true;
    } else if (c == u',' && any && i + 1 < text.size() && IsDigit(text[i + 1])) {
      // Group sizes are not checked: "1,2,34" reads as 1234. A comma without a digit after it ends
      // the number.
      continue;
    } else {
      break;
    }
  }
  if (i < text.size() && text[i] == u'.') {
    // Each fraction digit lowers the exponent by one: "12.50" gives 1250 with exponent -2,
    // normalized below to 125 and -1.
    for (++i; i < text.size() && IsDigit(text[i]); ++i) {
      digits.push_back(static_cast<char>(text[i]));
      --exponent;
      any = true;
    }
  }
  if (!any) return DISP_E_TYPEMISMATCH;
  if (i < text.size() && ((text[i] | 0x20) == u'e' || (text[i] | 0x20) == u'd')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
    if (i >= text.size() || !IsDigit(text[i])) return DISP_E_TYPEMISMATCH;
    long long e = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
      // Stops growing below 10^9, so a long exponent cannot overflow, while its remaining digits
      // are still consumed.
      if (e < kExponentCap) e = e * 10 + (text[i] - u'0');
    }
    exponent += negative ? -e : e;
  }
  // Normalize: no leading or trailing zeros.
  size_t first = digits.find_first_not_of('0');
  // Only zeros were read; the exponent is dropped, so "0e999" is plain zero.
  if (first == std::string::npos) {
    out->digits.clear();
    out->exponent = 0;
    return S_OK;
  }
  size_t last = digits.find_last_not_of('0');
  // Trailing zeros move into the exponent: "1200" becomes 12 with exponent 2.
  exponent += static_cast<long long>(digits.size() - 1 - last);
  out->digits = digits.substr(first, last - first + 1);
  out->exponent = exponent;
  return S_OK;
}

// Exact up to n = 38, the largest power of ten that __int128 holds.
__int128 Pow10(int n) {
  __int128 p = 1;
  while (n-- > 0) p *= 10;
  return p;
}

}  // namespace

HRESULT ParseNumber(std::u16string_view text, ParsedNumber* out) {
  *out = ParsedNumber();
  size_t i = 0;
  const size_t n = text.size();
  auto skip = [&] {
    while (i < n && IsSpace(text[i])) ++i;
  };
  skip();
  const bool parens = i < n && text[i] == u'(';
  if (parens) {
    ++i;
    skip();
  }
  // Allows one sign, before or after the number. In "-5-" the second stays unread and fails the
  // end check.
  bool signSeen = false;
  if (i < n && (text[i] == u'+' || text[i] == u'-')) {
    signSeen = true;
    out->negative = text[i++] == u'-';
    skip();
  }
  HRESULT hr;
  if (i < n && text[i] == u'&') {
    ++i;
    hr = ReadRadix(text, i, out);
  } else {
    hr = ReadDecimal(text, i, out);
  }
  // A mismatch ends the parse, but an overflow is held back until the rest is checked, so
  // malformed text is reported as a mismatch first.
  if (hr == DISP_E_TYPEMISMATCH) return hr;
  const HRESULT valueResult = hr;
  skip();
  if (!signSeen && i < n && (text[i] == u'+' || text[i] == u'-')) {
    signSeen = true;
    out->negative = text[i++] == u'-';
    skip();
  }
  if (parens) {
    // Parentheses mean negative and exclude a sign: "(5)" is -5 and "(-5)" is rejected.
    if (signSeen || i >= n || text[i] != u')') return DISP_E_TYPEMISMATCH;
    out->negative = true;
    ++i;
    skip();
  }
  if (i != n) return DISP_E_TYPEMISMATCH;
  return valueResult;
}

bool NumberIsZero(const ParsedNumber& number) { return number.radix ? number.value == 0 : number.digits.empty(); }

// Yields the number times 10^scale, rounded half to even. A signedBits of 0 reads radix values as
// unsigned.
HRESULT NumberToInteger(const ParsedNumber& number, int scale, int signedBits, __int128* out) {
  __int128 result;
  if (number.radix) {
    result = number.value;
    if (signedBits > 0 && signedBits <= 64) {
      const unsigned __int128 full = static_cast<unsigned __int128>(1) << signedBits;
      // Reads the upper half of the width as negative: with 16 bits, &H8000 becomes 32768 - 65536
      // = -32768, while &H10000 stays 65536 for the caller's range check.
      if (number.value >= (full >> 1) && number.value < full) result -= static_cast<__int128>(full);
    }
    result *= Pow10(scale);
  } else if (number.digits.empty()) {
    result = 0;
  } else {
    const long long count = static_cast<long long>(number.digits.size());
    const long long e = number.exponent + scale;
    const long long whole = count + e;  // digits before the decimal point
    // Any 38-digit integer fits in __int128. The limit also keeps e small enough for the cast to
    // int below.
    if (whole > 38) return DISP_E_OVERFLOW;
    result = 0;
    for (long long k = 0; k < whole && k < count; ++k) result = result * 10 + (number.digits[k] - '0');
    if (e > 0) result *= Pow10(static_cast<int>(e));
    // A negative whole means a value below 0.1, which rounds to 0.
    if (whole >= 0 && whole < count) {
      const int next = number.digits[whole] - '0';
      const bool more = whole + 1 < count;  // the digits end in a non-zero digit
      // "2.5" leaves result 2 with next 5 and nothing after it, so it stays 2; "2.51" has more
      // digits and becomes 3.
      if (next > 5 || (next == 5 && (more || (result & 1)))) ++result;
    }
  }
  *out = number.negative ? -result : result;
  return S_OK;
}

HRESULT NumberToDouble(const ParsedNumber& number, double* out) {
  double value = 0;
  if (number.radix) {
    value = static_cast<double>(number.value);
  } else if (!number.digits.empty()) {
    // The value lies between 10^(magnitude-1) and 10^magnitude, so beyond 400 either way it is
    // certainly outside the range of a double.
    const long long magnitude = static_cast<long long>(number.digits.size()) + number.exponent;
    if (magnitude > 400) return DISP_E_OVERFLOW;
    if (magnitude < -400) {
      value = 0;
    } else {
      std::string text = number.digits;
      text += 'e';
      text += std::to_string(number.exponent);
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      // from_chars reports too large and too small alike; the magnitude tells them apart: "1e309"
      // overflows and "1e-350" becomes 0.
      if (ec == std::errc::result_out_of_range) {
        if (magnitude > 0) return DISP_E_OVERFLOW;
        value = 0;
      } else if (ec != std::errc() || end != text.data() + text.size()) {
        return DISP_E_TYPEMISMATCH;
      }
      if (std::isinf(value)) return DISP_E_OVERFLOW;
    }
  }
  *out = number.negative ? -value : value;
  return S_OK;
}

std::u16string FormatReal(double value, int precision) {
  if (std::isnan(value)) return u"NaN";
  if (std::isinf(value)) return value < 0 ? u"-Infinity" : u"Infinity";
  // Also catches negative zero, which prints without a sign.
  if (value == 0) return u"0";
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, precision);
  std::u16string text;
  for (const char* p = buffer; p < end; ++p) text.push_back(*p == 'e' ? u'E' : static_cast<char16_t>(*p));
  return text;
}

std::u16string FormatInteger(__int128 value) {
  const bool negative = value < 0;
  // Negating as unsigned stays defined even for the lowest value.
  unsigned __int128 magnitude =
      negative ? -static_cast<unsigned __int128>(value) : static_cast<unsigned __int128>(value);
  char16_t buffer[48];
  int n = 0;
  // Runs at least once so that 0 prints a digit. Digits come out lowest first and are reversed
  // below.
  do {
    buffer[n++] = static_cast<char16_t>(u'0' + static_cast<int>(magnitude % 10));
    magnitude /= 10;
  } while (magnitude > 0);
  std::u16string text;
  if (negative) text.push_back(u'-');
  while (n > 0) text.push_back(buffer[--n]);
  return text;
}

std::u16string FormatCurrency(long long units) {
  const bool negative = units < 0;
  const unsigned long long magnitude =
      negative ? 0ull - static_cast<unsigned long long>(units) : static_cast<unsigned long long>(units);
  std::u16string text = FormatInteger(static_cast<__int128>(magnitude / 10000));
  // The sign is added here because the whole part can be 0: -5000 units print as "-0.5".
  if (negative) text.insert(text.begin(), u'-');
  unsigned fraction = static_cast<unsigned>(magnitude % 10000);
  if (fraction) {
    int digits = 4;
    while (fraction % 10 == 0) {
      fraction /= 10;
      --digits;
    }
    std::u16string part = FormatInteger(fraction);
    text.push_back(u'.');
    // Restores the zeros lost in front of the fraction: 10050 units leave fraction 5 with three
    // places, so two zeros are added, giving "1.005".
    text.append(static_cast<size_t>(digits) - part.size(), u'0');
    text += part;
  }
  return text;
}

}  // namespace platform::oleauto
