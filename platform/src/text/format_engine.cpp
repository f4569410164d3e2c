// The printf-like engine: parsing of conversions, argument
// sources, and the conversions themselves.
#include <locale.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/utf.h"
#include "text/format_engine.h"

namespace platform::fmt {

namespace {

// Turns a printf format and a stream of arguments into UTF-16 text. FormatTo walks the format,
// copies plain text to the Sink and gives each conversion to ParseField, which fills a Field.
// FormatFieldLimited then pulls the * values and the main value from the ArgSource and picks the
// writer for integers, floats, strings, characters or pointers. WantOf decides which type the
// source is asked for, so it has to agree with what the writers read. The source advances with
// every read, so the order width, precision, value must be kept.
constexpr int kMaxFloatPrecision = 1100;
// Small enough that a saturated number still fits an int, large enough to stand for "no limit" in
// ReadStar.
constexpr int kMaxParsedNumber = 1 << 30;

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// Reads digits at text[*pos], saturating at kMaxParsedNumber.
int ReadNumber(std::u16string_view text, size_t* pos) {
  // 64 bits wide, because the saturated value times ten no longer fits an int. Without digits the
  // result is 0 and *pos stays put; after saturation the remaining digits are still consumed.
  int64_t v = 0;
  while (*pos < text.size() && IsDigit(text[*pos])) {
    v = v * 10 + (text[*pos] - u'0');
    if (v > kMaxParsedNumber) v = kMaxParsedNumber;
    ++*pos;
  }
  return static_cast<int>(v);
}

// WantOf uses this to choose how much to read from the source, and FormatInteger to cut the value
// to size, so both follow one table. A single l falls under the default of 32 bits, as long has on
// Windows.
int IntegerBits(Length length) {
  switch (length) {
    case Length::kHH: return 8;
    case Length::kH: return 16;
    case Length::kLL:
    case Length::kI64:
    case Length::kI:
    case Length::kJ:
    case Length::kZ:
    case Length::kT: return 64;
    default: return 32;
  }
}

bool IsWideLength(Length length) { return length == Length::kL || length == Length::kW; }

// Pads body to the field's width with spaces, or with zeros after the first
// `prefix` characters (sign, 0x) when zeroPad is set.
void PutPadded(const Field& field, std::u16string_view body, size_t prefix, bool zeroPad, Sink& sink) {
  // The width is a minimum: a longer body is written whole. A left-aligned field is filled with
  // spaces even when zeroPad is set.
  size_t width = field.width > 0 ? static_cast<size_t>(field.width) : 0;
  size_t fill = width > body.size() ? width - body.size() : 0;
  if (fill == 0) {
    sink.Put(body);
  } else if (field.left) {
    sink.Put(body);
    sink.Repeat(u' ', fill);
  } else if (zeroPad) {
    sink.Put(body.substr(0, prefix));
    sink.Repeat(u'0', fill);
    sink.Put(body.substr(prefix));
  } else {
    sink.Repeat(u' ', fill);
    sink.Put(body);
  }
}

// Reduces the value to a magnitude and a sign, builds the digits backwards, then writes spaces,
// prefix, zeros and digits in that order. It does its own padding instead of calling PutPadded,
// because the precision's zeros are not part of body.
void FormatInteger(const Field& field, uint64_t bits, Sink& sink) {
  const char16_t conv = field.conversion;
  const bool isSigned = conv == u'd' || conv == u'i';
  const int size = IntegerBits(field.length);
  uint64_t magnitude;
  bool negative = false;
  // Drops whatever the source left above the conversion's size, such as the sign extension of a
  // promoted int: %hx of -1 keeps 0xFFFF.
  if (size < 64) bits &= (uint64_t{1} << size) - 1;
  if (isSigned) {
    int64_t v;
    // Extends the sign by hand from the top bit of the reduced value. For %hhd with 0xFF, bit 7 is
    // set, the upper 56 bits are filled and v becomes -1.
    if (size < 64 && (bits >> (size - 1)) & 1)
      v = static_cast<int64_t>(bits | ~((uint64_t{1} << size) - 1));
    else
      v = static_cast<int64_t>(bits);
    negative = v < 0;
    // Negates in unsigned arithmetic, since the most negative int64_t has no positive counterpart
    // and -v would overflow.
    magnitude = negative ? (~static_cast<uint64_t>(v) + 1) : static_cast<uint64_t>(v);
  } else {
    magnitude = bits;
  }
  const unsigned base = conv == u'o' ? 8 : (conv == u'x' || conv == u'X') ? 16 : 10;
  const char* digitSet = conv == u'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  // Lowest digit first. Base 8 needs the most room, 22 digits for 64 bits.
  char16_t digits[64];
  size_t n = 0;
  for (uint64_t m = magnitude; m != 0; m /= base) digits[n++] = static_cast<char16_t>(digitSet[m % base]);
  // The loop yields nothing for zero, so its digit is added here. An explicit precision of 0
  // leaves the value zero without digits.
  if (magnitude == 0 && field.precision != 0) digits[n++] = u'0';

  std::u16string body;
  if (isSigned) {
    if (negative)
      body.push_back(u'-');
    else if (field.plus)
      body.push_back(u'+');
    else if (field.space)
      body.push_back(u' ');
  }
  if (field.alt && base == 16 && magnitude != 0) body.append(conv == u'X' ? u"0X" : u"0x");
  const size_t prefix = body.size();
  // The precision is a minimum digit count: %.5d of 42 has n = 2 and gets 3 zeros.
  size_t zeros = field.precision > 0 && static_cast<size_t>(field.precision) > n ? field.precision - n : 0;
  // The alternate octal form needs a leading 0 but adds none where one is already there: 8 becomes
  // 010, while %#.3o of 8 has its zero from the precision. With %#.0o a zero value still prints 0.
  if (field.alt && base == 8 && zeros == 0 && (n == 0 || digits[n - 1] != u'0')) zeros = 1;
  for (size_t i = n; i > 0; --i) body.push_back(digits[i - 1]);
  // The precision's zeros go straight to the sink, which bounds them: a
  // precision of 2^30 must not build a 2 GiB string first.
  const size_t length = body.size() + zeros;
  const size_t width = field.width > 0 ? static_cast<size_t>(field.width) : 0;
  const size_t fill = width > length ? width - length : 0;
  // An explicit precision switches the 0 flag off, and so does left alignment.
  const bool zeroPad = field.zero && !field.left && field.precision < 0;
  if (!field.left && !zeroPad) sink.Repeat(u' ', fill);
  sink.Put(std::u16string_view(body).substr(0, prefix));
  // Zeros from precision and width both go between prefix and digits: %05d of -42 has length 3 and
  // fill 2, giving -0042.
  sink.Repeat(u'0', zeros + (zeroPad ? fill : 0));
  sink.Put(std::u16string_view(body).substr(prefix));
  if (field.left) sink.Repeat(u' ', fill);
}

// The platform's run time texts for infinities and NaNs.
std::u16string NonFiniteText(double v, bool upper, const Field& field) {
  std::u16string text;
  uint64_t raw;
  // The sign is taken from the raw bits because a NaN does not compare as less than zero.
  std::memcpy(&raw, &v, sizeof raw);
  const bool negative = (raw >> 63) != 0;
  if (negative)
    text = u"-";
  else if (field.plus)
    text = u"+";
  else if (field.space)
    text = u" ";
  if (std::isinf(v)) {
    text += u"inf";
  } else {
    // The mantissa below the quiet bit, which is bit 51. A negative quiet NaN with nothing in it
    // is the one x86 produces for 0.0/0.0, and it gets the (ind) text.
    const uint64_t payload = raw & 0x0007FFFFFFFFFFFFull;
    const bool quiet = (raw >> 51) & 1;
    text += u"nan";
    if (!quiet)
      text += u"(snan)";
    else if (negative && payload == 0)
      text += u"(ind)";
  }
  if (upper)
    for (auto& c : text) c = FoldUpper(c);
  return text;
}

// Built on the first call and then shared by all threads; it is never freed.
locale_t CLocale() {
  static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c;
}

// Leaves the digits to snprintf by rebuilding a narrow format from the field. The width and the 0
// flag are left out of that format, and PutPadded applies them to the result.
void FormatFloat(const Field& field, const Value& value, bool isLong, Sink& sink) {
  const char16_t conv = field.conversion;
  const bool upper = conv == u'E' || conv == u'F' || conv == u'G' || conv == u'A';
  const double asDouble = isLong ? static_cast<double>(value.longReal) : value.real;
  // Tested in the argument's own type: a finite long double beyond the range of double would turn
  // into infinity in asDouble.
  const bool finite = isLong ? std::isfinite(value.longReal) : std::isfinite(value.real);
  if (!finite) {
    PutPadded(field, NonFiniteText(asDouble, upper, field), 0, false, sink);
    return;
  }
  char format[32];
  size_t f = 0;
  format[f++] = '%';
  if (field.plus) format[f++] = '+';
  if (field.space) format[f++] = ' ';
  if (field.alt) format[f++] = '#';
  if (field.precision >= 0) {
    // Caps the digits asked of snprintf, so %.2000f is written with 1100 decimals and no zeros are
    // added for the rest.
    int precision = field.precision > kMaxFloatPrecision ? kMaxFloatPrecision : field.precision;
    f += static_cast<size_t>(std::snprintf(format + f, sizeof format - f, ".%d", precision));
  }
  if (isLong) format[f++] = 'L';
  format[f++] = static_cast<char>(conv);
  format[f] = 0;

  // Makes the decimal point a '.' whatever locale the process has chosen. uselocale changes the
  // calling thread only, and the old locale has to be put back before returning.
  locale_t old = uselocale(CLocale());
  char small[64];
  std::vector<char> large;
  const char* text = small;
  int n = isLong ? std::snprintf(small, sizeof small, format, value.longReal)
                 : std::snprintf(small, sizeof small, format, value.real);
  // snprintf returns the full length without the terminator, so a result of 64 already does not
  // fit. %f of 1e300 needs 308 characters and takes the second pass with a buffer of exact size.
  if (n >= static_cast<int>(sizeof small)) {
    large.resize(static_cast<size_t>(n) + 1);
    n = isLong ? std::snprintf(large.data(), large.size(), format, value.longReal)
               : std::snprintf(large.data(), large.size(), format, value.real);
    text = large.data();
  }
  uselocale(old);
  if (n < 0) return;

  std::u16string body(text, text + n);
  // Zero padding has to go behind the sign: %08.2f of -3.14159 gives -3.14 and becomes -0003.14.
  // For %a the 0x belongs to the prefix too, so -0x1p+0 in a width of 12 becomes -0x000001p+0.
  size_t prefix = (!body.empty() && (body[0] == u'-' || body[0] == u'+' || body[0] == u' ')) ? 1 : 0;
  if ((conv == u'a' || conv == u'A') && body.size() >= prefix + 2 && body[prefix] == u'0') prefix += 2;
  PutPadded(field, body, prefix, field.zero && !field.left, sink);
}

// Bytes of a narrow string to convert so that the result has at most `units`
// UTF-16 code units; never looks past the terminator.
size_t NarrowPrefixForUnits(const char* s, size_t units) {
  size_t i = 0, produced = 0;
  while (produced < units && s[i] != 0) {
    const uint8_t lead = static_cast<uint8_t>(s[i++]);
    // The lead byte tells how many continuation bytes follow. A stray continuation byte counts as
    // a character of its own.
    size_t extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    // Stops at the first byte that is not a continuation byte. The terminator is one of those, so
    // a sequence cut short at the end does not lead past it.
    while (extra > 0 && (static_cast<uint8_t>(s[i]) & 0xC0) == 0x80) {
      ++i;
      --extra;
    }
    // Four-byte characters lie above U+FFFF and take a surrogate pair. For the bytes of "aé€" and
    // 3 units, the loop takes 1 + 2 + 3 = 6 bytes.
    produced += lead >= 0xF0 ? 2 : 1;
  }
  return i;
}

// Accepts wide or narrow text, whichever pointer the source has set, with wide first. The 0 flag
// has no effect here: padding is with spaces.
void FormatString(const Field& field, const Value& value, Sink& sink) {
  // SIZE_MAX stands for "no precision", so the comparison with the text's size below needs no
  // special case.
  const size_t precision = field.precision >= 0 ? static_cast<size_t>(field.precision) : SIZE_MAX;
  std::u16string_view text;
  std::u16string converted;
  if (value.wide == nullptr && value.narrow == nullptr) {
    text = u"(null)";
  } else if (value.wide != nullptr) {
    // The precision is passed as the bound, so a caller may give an unterminated array together
    // with a precision that covers it.
    size_t len = value.length != SIZE_MAX ? value.length : StrLenN(value.wide, precision);
    text = std::u16string_view(value.wide, len);
  } else {
    size_t bytes = value.length != SIZE_MAX ? value.length
                   : precision == SIZE_MAX  ? std::strlen(value.narrow)
                                            : NarrowPrefixForUnits(value.narrow, precision);
    // text is only a view, so converted has to live until PutPadded is done.
    converted = ToUtf16(std::string_view(value.narrow, bytes));
    text = converted;
  }
  // Needed for texts with a known length, which were taken whole above, and for narrow text that
  // converts to more units than the precision.
  if (text.size() > precision) text = text.substr(0, precision);
  PutPadded(field, text, 0, false, sink);
}

void FormatChar(const Field& field, const Value& value, bool narrow, Sink& sink) {
  char16_t c;
  if (narrow) {
    const uint8_t byte = static_cast<uint8_t>(value.bits);
    c = byte < 0x80 ? byte : 0xFFFD;  // a lone byte above 0x7F is not UTF-8
  } else {
    c = static_cast<char16_t>(value.bits);
  }
  // The view has an explicit length of 1, so a zero character is written like any other instead of
  // ending the text.
  PutPadded(field, std::u16string_view(&c, 1), 0, false, sink);
}

// Writes a fixed number of uppercase digits, highest first and without 0x: 16 for a 64-bit
// pointer, so 0x1A2B gives 0000000000001A2B. Precision and the 0 flag are ignored.
void FormatPointer(const Field& field, const void* p, Sink& sink) {
  static const char kHex[] = "0123456789ABCDEF";
  const uintptr_t v = reinterpret_cast<uintptr_t>(p);
  char16_t digits[sizeof(uintptr_t) * 2];
  for (size_t i = 0; i < sizeof(uintptr_t) * 2; ++i)
    digits[i] = static_cast<char16_t>(kHex[(v >> (4 * (sizeof(uintptr_t) * 2 - 1 - i))) & 0xF]);
  PutPadded(field, std::u16string_view(digits, sizeof(uintptr_t) * 2), 0, false, sink);
}

// Returns the absolute value and the sign separately, because a minus means left alignment for a
// width but "none" for a precision.
bool ReadStar(ArgSource& src, int maxWidth, int* out, bool* negative, FormatError* error) {
  Value v;
  if (!src.Next(Want::kStar, &v, error)) return false;
  // Only the low 32 bits count, as a * argument is an int. The 64-bit n lets the smallest int be
  // negated without overflow.
  int64_t n = static_cast<int32_t>(static_cast<uint32_t>(v.bits));
  *negative = n < 0;
  if (n < 0) n = -n;
  if (n > maxWidth) {
    // A limit below kMaxParsedNumber comes from strict formatting, where too much is an error.
    // Otherwise the value is clamped.
    if (maxWidth < kMaxParsedNumber) {
      *error = FormatError::kTooWide;
      return false;
    }
    n = maxWidth;
  }
  *out = static_cast<int>(n);
  return true;
}

// Takes the field by value, since the * results are written into it. The caller's parsed field
// keeps its stars and can be used again.
bool FormatFieldLimited(Field field, ArgSource& src, Sink& sink, int maxWidth, FormatError* error) {
  bool negative = false;
  if (field.widthStar) {
    if (!ReadStar(src, maxWidth, &field.width, &negative, error)) return false;
    if (negative) field.left = true;
  }
  if (field.precisionStar) {
    if (!ReadStar(src, maxWidth, &field.precision, &negative, error)) return false;
    if (negative) field.precision = -1;
  }
  // Computed by the same function that sources and checks rely on, and reused below to tell long
  // double from double.
  const Want want = WantOf(field);
  Value value;
  if (!src.Next(want, &value, error)) return false;
  switch (field.conversion) {
    case u'd':
    case u'i':
    case u'u':
    case u'o':
    case u'x':
    case u'X': FormatInteger(field, value.bits, sink); break;
    case u'c':
    case u'C': {
      // The two letters have opposite defaults: C is narrow unless l or w is given, c is wide
      // unless h is given.
      const bool narrow = field.conversion == u'C' ? !IsWideLength(field.length) : field.length == Length::kH;
      FormatChar(field, value, narrow, sink);
      break;
    }
    case u's':
    case u'S': FormatString(field, value, sink); break;
    case u'p': FormatPointer(field, value.pointer, sink); break;
    // All the remaining conversions ParseField lets through are floating point, so a new letter in
    // IsKnownConversion needs its own case here and in WantOf.
    default: FormatFloat(field, value, want == Want::kLongDouble, sink); break;
  }
  return true;
}

}  // namespace

void Sink::Put(std::u16string_view s) {
  // Text that was in the string before counts towards the limit too, and if it already exceeds the
  // limit the room is 0 rather than a wrapped-around number. With limit 10 and 8 characters
  // present, 5 more leave 2 and set truncated_.
  const size_t room = out_->size() < limit_ ? limit_ - out_->size() : 0;
  if (s.size() > room) {
    truncated_ = true;
    s = s.substr(0, room);
  }
  out_->append(s);
}

void Sink::Repeat(char16_t c, size_t n) {
  const size_t room = out_->size() < limit_ ? limit_ - out_->size() : 0;
  if (n > room) {
    truncated_ = true;
    // Clamped before the append, so a huge width costs no more memory than the limit allows.
    n = room;
  }
  out_->append(n, c);
}

// The gate for ParseField. There is no n here, so a format cannot make the engine write through an
// argument.
bool IsKnownConversion(char16_t c) {
  switch (c) {
    case u'd':
    case u'i':
    case u'u':
    case u'o':
    case u'x':
    case u'X':
    case u'c':
    case u'C':
    case u's':
    case u'S':
    case u'p':
    case u'e':
    case u'E':
    case u'f':
    case u'F':
    case u'g':
    case u'G':
    case u'a':
    case u'A': return true;
    default: return false;
  }
}

Want WantOf(const Field& field) {
  switch (field.conversion) {
    case u'd':
    case u'i':
    case u'u':
    case u'o':
    case u'x':
    // char and short arrive promoted to int, so the sizes below 64 bits share one read;
    // FormatInteger narrows the value later.
    case u'X': return IntegerBits(field.length) == 64 ? Want::kInt64 : Want::kInt32;
    case u'c':
    case u'C': return Want::kInt32;
    // As in the platform's wide printf family, s means wide and S means narrow unless a length
    // says otherwise.
    case u's': return field.length == Length::kH ? Want::kNarrowString : Want::kWideString;
    case u'S': return IsWideLength(field.length) ? Want::kWideString : Want::kNarrowString;
    case u'p': return Want::kPointer;
    default: return field.length == Length::kLongDouble ? Want::kLongDouble : Want::kDouble;
  }
}

FormatArg::Kind KindOf(Want want) {
  switch (want) {
    case Want::kStar:
    case Want::kInt32:
    case Want::kInt64: return FormatArg::Kind::kInteger;
    case Want::kDouble:
    case Want::kLongDouble: return FormatArg::Kind::kDouble;
    case Want::kWideString:
    // Wide and narrow strings share one kind, so a checked %s takes either, and FormatString goes
    // by the pointer that is set.
    case Want::kNarrowString: return FormatArg::Kind::kString;
    case Want::kPointer: return FormatArg::Kind::kPointer;
  }
  return FormatArg::Kind::kInteger;
}

bool ParseField(std::u16string_view text, size_t pos, Field* field, size_t* end) {
  // Filled locally and copied out only on success, so a failed parse leaves *field untouched.
  Field s;
  const size_t n = text.size();
  // Flags may come in any order and repeat. A leading 0 is taken here as a flag, so %08d has zero
  // set and a width of 8.
  for (; pos < n; ++pos) {
    const char16_t c = text[pos];
    if (c == u'-')
      s.left = true;
    else if (c == u'+')
      s.plus = true;
    else if (c == u' ')
      s.space = true;
    else if (c == u'0')
      s.zero = true;
    else if (c == u'#')
      s.alt = true;
    else
      break;
  }
  if (pos < n && text[pos] == u'*') {
    s.widthStar = true;
    ++pos;
  } else {
    s.width = ReadNumber(text, &pos);
  }
  if (pos < n && text[pos] == u'.') {
    ++pos;
    if (pos < n && text[pos] == u'*') {
      s.precisionStar = true;
      ++pos;
    } else {
      // A dot without digits gives precision 0, which differs from the -1 of no dot at all.
      s.precision = ReadNumber(text, &pos);
    }
  }
  if (pos < n) {
    const char16_t c = text[pos];
    if (c == u'h') {
      ++pos;
      s.length = Length::kH;
      if (pos < n && text[pos] == u'h') {
        ++pos;
        s.length = Length::kHH;
      }
    } else if (c == u'l') {
      ++pos;
      s.length = Length::kL;
      if (pos < n && text[pos] == u'l') {
        ++pos;
        s.length = Length::kLL;
      }
    } else if (c == u'L') {
      ++pos;
      s.length = Length::kLongDouble;
    } else if (c == u'w') {
      ++pos;
      s.length = Length::kW;
    } else if (c == u'j' || c == u'z' || c == u't') {
      ++pos;
      s.length = c == u'j' ? Length::kJ : c == u'z' ? Length::kZ : Length::kT;
    } else if (c == u'I') {
      ++pos;
      s.length = Length::kI;
      if (pos + 1 < n && text[pos] == u'3' && text[pos + 1] == u'2') {
        pos += 2;
        s.length = Length::kI32;
      } else if (pos + 1 < n && text[pos] == u'6' && text[pos + 1] == u'4') {
        pos += 2;
        s.length = Length::kI64;
      }
    }
  }
  if (pos >= n || !IsKnownConversion(text[pos])) {
    *end = pos;
    return false;
  }
  s.conversion = text[pos];
  *field = s;
  *end = pos + 1;
  return true;
}

// Uses the lenient limit, so an oversized * value is clamped and not refused.
bool FormatField(Field field, ArgSource& src, Sink& sink, FormatError* error) {
  return FormatFieldLimited(field, src, sink, kMaxParsedNumber, error);
}

// On failure the text written so far stays in the sink, and the problem carries the index of the
// '%' that failed.
bool FormatTo(std::u16string_view fmt, ArgSource& src, Sink& sink, bool strict, FormatProblem* problem) {
  const size_t n = fmt.size();
  size_t i = 0;
  while (i < n) {
    if (fmt[i] != u'%') {
      size_t next = fmt.find(u'%', i);
      if (next == std::u16string_view::npos) next = n;
      sink.Put(fmt.substr(i, next - i));
      i = next;
      continue;
    }
    if (i + 1 < n && fmt[i + 1] == u'%') {
      sink.Put(u'%');
      i += 2;
      continue;
    }
    Field field;
    size_t end;
    if (!ParseField(fmt, i + 1, &field, &end)) {
      if (strict) {
        if (problem) *problem = {FormatError::kBadConversion, i, 0};
        return false;
      }
      // The lenient path copies the broken conversion with the character that broke it: "%5y!"
      // writes "%5y" and goes on at "!". At the end of the format there is no such character to
      // include.
      const size_t stop = end < n ? end + 1 : n;
      sink.Put(fmt.substr(i, stop - i));
      i = stop;
      continue;
    }
    const int maxWidth = strict ? kMaxCheckedWidth : kMaxParsedNumber;
    // Catches numbers written in the format; those from * are checked in ReadStar. Without strict
    // this cannot trigger, as ReadNumber stops at the same limit.
    if (field.width > maxWidth || field.precision > maxWidth) {
      if (problem) *problem = {FormatError::kTooWide, i, 0};
      return false;
    }
    FormatError error = FormatError::kNone;
    if (!FormatFieldLimited(field, src, sink, maxWidth, &error)) {
      if (problem) *problem = {error, i, 0};
      return false;
    }
    i = end;
  }
  return true;
}

bool VaArgSource::Next(Want want, Value* value, FormatError*) {
  switch (want) {
    case Want::kStar:
    case Want::kInt32:
      value->kind = FormatArg::Kind::kInteger;
      // va_arg must name the promoted type the caller passed; a wrong one would also shift the
      // arguments after it. The int is sign-extended, and ReadStar and FormatInteger cut it back.
      value->bits = static_cast<uint64_t>(static_cast<int64_t>(va_arg(args_, int)));
      break;
    case Want::kInt64:
      value->kind = FormatArg::Kind::kInteger;
      value->bits = static_cast<uint64_t>(va_arg(args_, long long));
      break;
    case Want::kDouble:
      value->kind = FormatArg::Kind::kDouble;
      value->real = va_arg(args_, double);
      break;
    case Want::kLongDouble:
      value->kind = FormatArg::Kind::kDouble;
      value->longReal = va_arg(args_, long double);
      break;
    case Want::kWideString:
      value->kind = FormatArg::Kind::kString;
      value->wide = va_arg(args_, const char16_t*);
      break;
    case Want::kNarrowString:
      value->kind = FormatArg::Kind::kString;
      value->narrow = va_arg(args_, const char*);
      break;
    case Want::kPointer:
      value->kind = FormatArg::Kind::kPointer;
      value->pointer = va_arg(args_, const void*);
      break;
  }
  return true;
}

bool CheckedArgSource::Next(Want want, Value* value, FormatError* error) {
  if (next_ >= count_) {
    *error = FormatError::kMissingArgument;
    return false;
  }
  const FormatArg& arg = args_[next_];
  // A refused argument is not consumed: next_ moves only after a successful read.
  if (arg.kind() != KindOf(want)) {
    *error = FormatError::kWrongArgumentKind;
    return false;
  }
  value->kind = arg.kind();
  switch (arg.kind()) {
    case FormatArg::Kind::kInteger: value->bits = static_cast<uint64_t>(arg.integer()); break;
    case FormatArg::Kind::kDouble:
      // Both are set because FormatFloat reads longReal for an L conversion and real for the
      // others.
      value->real = arg.real();
      value->longReal = arg.real();
      break;
    case FormatArg::Kind::kString:
      value->wide = arg.wide();
      value->narrow = arg.narrow();
      value->length = arg.length();
      break;
    case FormatArg::Kind::kPointer: value->pointer = arg.pointer(); break;
  }
  ++next_;
  return true;
}

}  // namespace platform::fmt
