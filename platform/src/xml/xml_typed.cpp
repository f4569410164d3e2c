// Data types (dt:dt attributes in the datatypes namespace) and typed values.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>

#include "base/civil_date.h"
#include "xml/xml_core.h"

namespace platform::xml {

namespace {

// The result is a narrowed view into the caller's string, so it must not outlive that string. A
// blank value becomes an empty view, which the number, boolean and date readers below reject.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsXmlSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsXmlSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The dt:dt attribute of element e (any prefix bound to the datatypes namespace).
pugi::xml_attribute DataTypeAttribute(pugi::xml_node e) {
  for (pugi::xml_attribute a = e.first_attribute(); a; a = a.next_attribute()) {
    const std::string_view name = a.name();
    const size_t colon = name.find(':');
    // An attribute without a prefix is passed over, because a default namespace does not apply to
    // attributes.
    if (colon == std::string_view::npos || name.substr(colon + 1) != "dt") continue;
    const std::string prefix(name.substr(0, colon));
    // A declaration such as xmlns:dt also ends in ":dt", but it binds a prefix and gives no data
    // type.
    if (prefix == "xmlns") continue;
    const std::string decl = "xmlns:" + prefix;
    for (pugi::xml_node n = e; n && n.type() == pugi::node_element; n = n.parent()) {
      if (pugi::xml_attribute ns = n.attribute(decl.c_str())) {
        if (kDataTypesNamespace == ns.value()) return a;
        // The nearest declaration settles the prefix, even if an ancestor binds the same prefix to
        // the datatypes namespace. This leaves only the walk over the ancestors; later attributes
        // of e are still tried.
        break;
      }
    }
  }
  return pugi::xml_attribute();
}

// The number is read at 64 bits and held against lo and hi afterwards, so one function serves each
// signed width: "128" with the i1 limits parses as 128 and then fails v > hi. from_chars takes no
// leading '+', hence the strip, and the end comparison refuses leftovers as in "12a". *out is
// written only on success.
bool ParseSigned(std::string_view s, int64_t lo, int64_t hi, int64_t* out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Works like ParseSigned but needs no lower limit: from_chars accepts no minus sign for an
// unsigned type, so "-1" fails instead of wrapping round to a large number.
bool ParseUnsigned(std::string_view s, uint64_t hi, uint64_t* out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v > hi) return false;
  *out = v;
  return true;
}

// The three special spellings are case-sensitive and must be matched first, because the character
// check below turns away letters other than e and E. A number too large for a double, such as
// "1e999", fails through ec and does not become infinity.
bool ParseDouble(std::string_view s, double* out) {
  if (s == "INF") {
    *out = std::numeric_limits<double>::infinity();
    return true;
  }
  if (s == "-INF") {
    *out = -std::numeric_limits<double>::infinity();
    return true;
  }
  if (s == "NaN") {
    *out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // Only plain decimal numbers: from_chars also reads "inf" and "nan".
  for (char c : s)
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == 'e' || c == 'E' || c == '+')) return false;
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return false;
  *out = v;
  return true;
}

// Takes exactly count digits and moves *k, the cursor that the date and time readers share, past
// them. Too few digits fail, so "2024-1-05" is no date. *k may have moved by then, so callers give
// up rather than try another form.
bool ReadDigits(std::string_view s, size_t* k, size_t count, unsigned* value) {
  unsigned v = 0;
  for (size_t i = 0; i < count; ++i, ++*k) {
    if (*k >= s.size() || s[*k] < '0' || s[*k] > '9') return false;
    v = v * 10 + static_cast<unsigned>(s[*k] - '0');
  }
  *value = v;
  return true;
}

// Reads "YYYY-MM-DD"; days since 1899-12-30.
bool ReadDate(std::string_view s, size_t* k, int64_t* days) {
  unsigned y, m, d;
  if (!ReadDigits(s, k, 4, &y) || *k >= s.size() || s[(*k)++] != '-' || !ReadDigits(s, k, 2, &m) || *k >= s.size() ||
      s[(*k)++] != '-' || !ReadDigits(s, k, 2, &d))
    return false;
  // The month test comes first so that DaysInMonth is asked only about months 1 to 12. After the
  // subtraction 1899-12-30 is day 0 and 1900-01-01 is day 2.
  if (m < 1 || m > 12 || d < 1 || d > DaysInMonth(y, m)) return false;
  *days = DaysFromCivil(y, m, d) - DaysFromCivil(1899, 12, 30);
  return true;
}

// Reads "hh:mm:ss[.fff...]"; a fraction of a day.
bool ReadTime(std::string_view s, size_t* k, double* fraction) {
  unsigned h, mi, sec;
  if (!ReadDigits(s, k, 2, &h) || *k >= s.size() || s[(*k)++] != ':' || !ReadDigits(s, k, 2, &mi) || *k >= s.size() ||
      s[(*k)++] != ':' || !ReadDigits(s, k, 2, &sec))
    return false;
  // Neither "24:00:00" nor a leap second "23:59:60" is accepted.
  if (h > 23 || mi > 59 || sec > 59) return false;
  double frac = 0, scale = 0.1;
  if (*k < s.size() && s[*k] == '.') {
    ++*k;
    // A point needs at least one digit after it. Each digit then weighs a tenth of the one before:
    // ".25" adds 2 * 0.1 + 5 * 0.01 seconds.
    if (*k >= s.size() || s[*k] < '0' || s[*k] > '9') return false;
    for (; *k < s.size() && s[*k] >= '0' && s[*k] <= '9'; ++*k, scale /= 10) frac += (s[*k] - '0') * scale;
  }
  *fraction = (h * 3600.0 + mi * 60.0 + sec + frac) / 86400.0;
  return true;
}

// Skips a time zone ("Z" or "+hh:mm"/"-hh:mm"); the value stays as written.
bool SkipZone(std::string_view s, size_t* k) {
  // A missing zone is a success too, with *k unmoved; the caller's check for the end of the text
  // then judges whatever stands there.
  if (*k < s.size() && s[*k] == 'Z') {
    ++*k;
    return true;
  }
  if (*k < s.size() && (s[*k] == '+' || s[*k] == '-')) {
    ++*k;
    unsigned h, m;
    return ReadDigits(s, k, 2, &h) && *k < s.size() && s[(*k)++] == ':' && ReadDigits(s, k, 2, &m) && h <= 14 &&
           m <= 59;
  }
  return true;
}

// An OLE automation date: negative days count back, the time always forward.
double OleDate(int64_t days, double fraction) {
  // Day -1 at 06:00 is -1.25, not -0.75. FormatDate splits the number again by the same
  // convention.
  return days >= 0 ? static_cast<double>(days) + fraction : static_cast<double>(days) - fraction;
}

// The type decides which parts are read. A time alone keeps days at 0, so "06:00:00" gives 0.25,
// while the dateTime "1900-01-01T06:00:00" gives 2.25. The dateTime types may omit the 'T' part,
// which then means midnight.
bool ParseDateTime(std::string_view type, std::string_view s, double* out) {
  size_t k = 0;
  int64_t days = 0;
  double fraction = 0;
  const bool zone = type == "dateTime.tz" || type == "time.tz";
  if (type == "date") {
    if (!ReadDate(s, &k, &days)) return false;
  } else if (type == "time" || type == "time.tz") {
    if (!ReadTime(s, &k, &fraction)) return false;
  } else {
    if (!ReadDate(s, &k, &days)) return false;
    if (k < s.size() && s[k] == 'T') {
      ++k;
      if (!ReadTime(s, &k, &fraction)) return false;
    }
  }
  if (zone && !SkipZone(s, &k)) return false;
  // Leftover text makes the value invalid. This is what refuses a zone after a plain "dateTime" or
  // a time after a "date".
  if (k != s.size()) return false;
  *out = OleDate(days, fraction);
  return true;
}

// The match is exact and case-sensitive. SetDataType refuses a name that is not listed, whereas
// TypedValueOf reads such an element as a plain string.
bool IsKnownType(std::string_view t) {
  static const char* const kTypes[] = {
      "string",   "i1",          "i2",         "i4",       "int",     "i8",       "ui1",      "ui2",        "ui4",
      "ui8",      "r4",          "r8",         "float",    "number",  "boolean",  "date",     "time",       "time.tz",
      "dateTime", "dateTime.tz", "fixed.14.4", "char",     "uuid",    "uri",      "bin.hex",  "bin.base64", "id",
      "idref",    "idrefs",      "entity",     "entities", "nmtoken", "nmtokens", "notation", "enumeration"};
  for (const char* k : kTypes)
    if (t == k) return true;
  return false;
}

}  // namespace

std::optional<std::string> Core::DataType(const Ref& r) const {
  if (r.IsAttribute() || r.node.type() != pugi::node_element) return std::nullopt;
  if (pugi::xml_attribute a = DataTypeAttribute(r.node)) return std::string(a.value());
  return std::nullopt;
}

bool Core::HasDataType(pugi::xml_node element) {
  // Most elements (a catalogue's fields) have no attribute at all.
  return element.first_attribute() && DataTypeAttribute(element);
}

bool Core::SetDataType(const Ref& r, std::string_view type) {
  if (r.IsAttribute() || r.node.type() != pugi::node_element) return false;
  // Tested before the element is touched, so a refused type leaves it as it was.
  if (!type.empty() && !IsKnownType(type)) return false;
  pugi::xml_attribute existing = DataTypeAttribute(r.node);
  // An empty type removes the attribute, and succeeds as well when there was none.
  if (type.empty()) {
    if (existing) RemoveAttribute(r.node, existing);
    return true;
  }
  if (existing) {
    // set_value needs a terminated string, which a view does not guarantee, hence the copy.
    if (!existing.set_value(std::string(type).c_str())) throw std::bad_alloc();
    return true;
  }
  // Bind "dt" here unless it is already bound to the datatypes namespace.
  std::string bound;
  // The search ends at the nearest xmlns:dt whatever its value, because a nearer binding hides the
  // outer ones. If that one names another namespace, "dt" is declared on this element before dt:dt
  // is written.
  for (pugi::xml_node n = r.node; n && n.type() == pugi::node_element; n = n.parent())
    if (pugi::xml_attribute ns = n.attribute("xmlns:dt")) {
      bound = ns.value();
      break;
    }
  if (bound != kDataTypesNamespace) SetAttribute(r.node, "xmlns:dt", kDataTypesNamespace);
  SetAttribute(r.node, "dt:dt", type);
  return true;
}

bool Core::TypedValueOf(const Ref& r, TypedValue* value, std::string* error) const {
  *value = TypedValue();
  const std::optional<std::string> type = DataType(r);
  std::string text = Text(r);
  // Untyped, "string" and unknown types take the text without trimming, and cannot fail.
  if (!type || *type == "string" || !IsKnownType(*type)) {
    value->kind = TypedValue::kString;
    value->s = std::move(text);
    return true;
  }
  const std::string_view t = *type;
  // s points into text, which therefore has to stay unchanged until the error message has been
  // built.
  const std::string_view s = Trim(text);
  struct SignedType {
    const char* name;
    TypedValue::Kind kind;
    int64_t lo, hi;
  };
  static const SignedType kSigned[] = {
      {"i1", TypedValue::kI1, -128, 127},
      {"i2", TypedValue::kI2, -32768, 32767},
      {"i4", TypedValue::kI4, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()},
      {"int", TypedValue::kI4, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()},
      {"i8", TypedValue::kI8, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()},
  };
  struct UnsignedType {
    const char* name;
    TypedValue::Kind kind;
    uint64_t hi;
  };
  static const UnsignedType kUnsigned[] = {
      {"ui1", TypedValue::kUI1, 255},
      {"ui2", TypedValue::kUI2, 65535},
      {"ui4", TypedValue::kUI4, 4294967295u},
      {"ui8", TypedValue::kUI8, std::numeric_limits<uint64_t>::max()},
  };
  // The branches set kind before they parse, so after a failure *value may carry a kind without a
  // valid value. Callers have to go by the returned flag.
  auto parse = [&]() -> bool {
    for (const SignedType& st : kSigned)
      if (t == st.name) {
        value->kind = st.kind;
        return ParseSigned(s, st.lo, st.hi, &value->i);
      }
    for (const UnsignedType& ut : kUnsigned)
      if (t == ut.name) {
        value->kind = ut.kind;
        return ParseUnsigned(s, ut.hi, &value->u);
      }
    if (t == "r4" || t == "r8" || t == "float" || t == "number") {
      value->kind = t == "r4" ? TypedValue::kR4 : TypedValue::kR8;
      if (!ParseDouble(s, &value->d)) return false;
      // An r4 is parsed as a double and needs its own range test: "1e39" fits a double but exceeds
      // the float maximum of about 3.4e38. The isfinite test lets INF and NaN through.
      return !(t == "r4" && std::isfinite(value->d) && std::fabs(value->d) > std::numeric_limits<float>::max());
    }
    if (t == "boolean") {
      value->kind = TypedValue::kBool;
      value->b = s == "1" || s == "true";
      // A false b could mean either "0" or bad text, so the two false spellings are tested
      // separately.
      return value->b || s == "0" || s == "false";
    }
    if (t == "date" || t == "time" || t == "time.tz" || t == "dateTime" || t == "dateTime.tz") {
      value->kind = TypedValue::kDate;
      return ParseDateTime(t, s, &value->d);
    }
    // Other types keep their text.
    value->kind = TypedValue::kString;
    value->s = text;
    return true;
  };
  const bool ok = parse();
  if (!ok) *error = "The value '" + std::string(s) + "' is not valid for the data type '" + *type + "'.";
  return ok;
}

std::string FormatDate(double oleDate, std::string_view type) {
  // NaN, the infinities and dates more than about 8200 years from the base day give an empty
  // string. The limit also keeps the cast to int64_t below well defined.
  if (!std::isfinite(oleDate) || std::fabs(oleDate) > 3e6) return std::string();
  // Negative dates count days back but the time of day forward.
  int64_t days = static_cast<int64_t>(oleDate);
  // The cast cut towards zero, so the absolute remainder is the time of day: -1.25 splits into day
  // -1 and 21600000 ms, which is 1899-12-29T06:00:00. Rounding absorbs the small binary error of
  // most fractions.
  int64_t ms = std::llround(std::fabs(oleDate - static_cast<double>(days)) * 86400000.0);
  if (ms >= 86400000) {
    ms -= 86400000;
    days += oleDate < 0 ? -1 : 1;
  }
  int64_t y;
  unsigned m, d;
  CivilFromDays(days + DaysFromCivil(1899, 12, 30), &y, &m, &d);
  char buffer[64];
  const unsigned h = static_cast<unsigned>(ms / 3600000), mi = static_cast<unsigned>(ms / 60000 % 60),
                 s = static_cast<unsigned>(ms / 1000 % 60), frac = static_cast<unsigned>(ms % 1000);
  std::string time;
  std::snprintf(buffer, sizeof buffer, "%02u:%02u:%02u", h, mi, s);
  time = buffer;
  // Milliseconds appear only when they are not zero, padded to three digits because ReadTime
  // weighs digits by position: 5 ms must be ".005", not ".5".
  if (frac) {
    std::snprintf(buffer, sizeof buffer, ".%03u", frac);
    time += buffer;
  }
  std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
  const std::string date = buffer;
  if (type == "date") return date;
  if (type == "time" || type == "time.tz") return time;
  return date + "T" + time;
}

std::string FormatDouble(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
  char buffer[64];
  // Without a precision, to_chars writes the shortest text that reads back as the same double, and
  // ignores the locale.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, ec == std::errc() ? end : buffer);
}

}  // namespace platform::xml
