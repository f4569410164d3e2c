// The one printf-like engine behind wsprintfW, swprintf_s, StringCchPrintfW,
// platform::Format, platform::FormatChecked and the inserts of FormatMessageW.
// Private to the platform library.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/strings.h"

namespace platform::fmt {

enum class Length { kNone, kHH, kH, kL, kLL, kLongDouble, kW, kI32, kI64, kI, kJ, kZ, kT };

// One parsed conversion: flags, width, precision, length and the conversion character.
struct Field {
  bool left = false, plus = false, space = false, zero = false, alt = false;
  bool widthStar = false, precisionStar = false;
  int width = 0;       // 0 = none
  int precision = -1;  // -1 = none
  Length length = Length::kNone;
  char16_t conversion = 0;
};

// What a conversion reads.
enum class Want { kStar, kInt32, kInt64, kDouble, kLongDouble, kWideString, kNarrowString, kPointer };

// One argument as read from a source.
struct Value {
  FormatArg::Kind kind = FormatArg::Kind::kInteger;
  uint64_t bits = 0;
  double real = 0;
  long double longReal = 0;  // for Want::kLongDouble
  const char16_t* wide = nullptr;
  const char* narrow = nullptr;
  size_t length = SIZE_MAX;  // SIZE_MAX: null-terminated, length unknown
  const void* pointer = nullptr;
};

// Where arguments come from: a va_list, a FormatArg list, message inserts.
class ArgSource {
 public:
  virtual ~ArgSource() = default;
  // Reads the next argument for a conversion that wants `want`. Returns false
  // (and sets *error) when the argument is missing or of the wrong kind.
  virtual bool Next(Want want, Value* value, FormatError* error) = 0;
};

// Reads a va_list the way the C run time does; never refuses.
class VaArgSource final : public ArgSource {
 public:
  explicit VaArgSource(va_list args) { va_copy(args_, args); }
  ~VaArgSource() override { va_end(args_); }
  VaArgSource(const VaArgSource&) = delete;
  VaArgSource& operator=(const VaArgSource&) = delete;
  bool Next(Want want, Value* value, FormatError* error) override;

 private:
  va_list args_;
};

// Hands out FormatArgs in order, checking each one's kind.
class CheckedArgSource final : public ArgSource {
 public:
  CheckedArgSource(const FormatArg* args, size_t count) : args_(args), count_(count) {}
  bool Next(Want want, Value* value, FormatError* error) override;
  size_t used() const { return next_; }

 private:
  const FormatArg* args_;
  size_t count_;
  size_t next_ = 0;
};

// Output with an optional limit: text beyond the limit is dropped and
// truncated() becomes true, so no format makes us allocate more than that.
class Sink {
 public:
  explicit Sink(std::u16string* out, size_t limit = SIZE_MAX) : out_(out), limit_(limit) {}
  void Put(char16_t c) { Put(std::u16string_view(&c, 1)); }
  void Put(std::u16string_view s);
  void Repeat(char16_t c, size_t n);
  bool truncated() const { return truncated_; }
  size_t size() const { return out_->size(); }

 private:
  std::u16string* out_;
  size_t limit_;
  bool truncated_ = false;
};

// The kind of argument a conversion takes (for checking and describing).
bool IsKnownConversion(char16_t c);
Want WantOf(const Field& field);
FormatArg::Kind KindOf(Want want);

// Parses a conversion in text starting just after its '%'. On success
// returns true, *field and *end (index after the conversion character). On an
// unknown or missing conversion returns false and *end at the character that
// broke it (or text.size()).
bool ParseField(std::u16string_view text, size_t pos, Field* field, size_t* end);

// Formats one parsed conversion, fetching its * fields and value from src.
bool FormatField(Field field, ArgSource& src, Sink& sink, FormatError* error);

// Formats a whole printf format. strict: unknown conversions and widths above
// kMaxCheckedWidth are refused instead of being written literally.
bool FormatTo(std::u16string_view fmt, ArgSource& src, Sink& sink, bool strict, FormatProblem* problem);

}  // namespace platform::fmt
