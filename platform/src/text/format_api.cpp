// The formatting functions of strings.h over the one engine.
#include <cerrno>
#include <cstring>
#include <new>

#include "text/format_engine.h"

namespace {

using platform::fmt::Sink;
using platform::fmt::VaArgSource;

// Since wsprintfW is given no buffer size, this fixed limit is what bounds its output: at most
// 1023 characters and the terminator.
constexpr size_t kWsprintfLimit = 1024;  // characters, terminator included

// Formats into text with at most `limit` characters; returns false when the
// output was cut. Out of memory leaves text as far as it got.
bool FormatVa(const char16_t* fmt, va_list args, size_t limit, std::u16string* text) {
  // The sink enforces the limit while the engine writes, so text never grows past what the
  // caller's buffer can take. The limit leaves out the terminator.
  Sink sink(text, limit);
  try {
    VaArgSource src(args);
    platform::fmt::FormatTo(fmt, src, sink, false, nullptr);
  } catch (const std::bad_alloc&) {
    return false;  // cut short, as when the limit is reached: the callers report truncation
  }
  return !sink.truncated();
}

// Needs room for text.size() + 1 characters. The callers ensure this by formatting with a limit
// one below their buffer size.
void CopyOut(const std::u16string& text, char16_t* out) {
  std::memcpy(out, text.data(), text.size() * sizeof(char16_t));
  out[text.size()] = 0;
}

}  // namespace

// The buffer should have room for 1024 characters, as no size is passed. Longer output is cut
// without an error, and the return value counts the characters stored, without the terminator.
int wvsprintfW(LPWSTR out, LPCWSTR fmt, va_list args) {
  if (out == nullptr || fmt == nullptr) {
    if (out) out[0] = 0;
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string text;
  FormatVa(fmt, args, kWsprintfLimit - 1, &text);
  CopyOut(text, out);
  return static_cast<int>(text.size());
}

int wsprintfW(LPWSTR out, LPCWSTR fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = wvsprintfW(out, fmt, args);
  va_end(args);
  return n;
}

// Output that does not fit is an error here, not a shorter text: the buffer is emptied, errno
// becomes ERANGE and -1 is returned. With count 4, "abc" fits and "abcd" fails.
int vswprintf_s(char16_t* buffer, size_t count, const char16_t* fmt, va_list args) {
  if (buffer == nullptr || count == 0 || fmt == nullptr) {
    // The buffer is emptied only when it exists and has room for a terminator, since either may be
    // the invalid argument.
    if (buffer && count) buffer[0] = 0;
    errno = EINVAL;
    return -1;
  }
  std::u16string text;
  if (!FormatVa(fmt, args, count - 1, &text)) {
    buffer[0] = 0;
    errno = ERANGE;
    return -1;
  }
  CopyOut(text, buffer);
  return static_cast<int>(text.size());
}

int swprintf_s(char16_t* buffer, size_t count, const char16_t* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = vswprintf_s(buffer, count, fmt, args);
  va_end(args);
  return n;
}

// Unlike vswprintf_s, this keeps what fits: with cchDest 4, "abcd" leaves "abc" and returns
// STRSAFE_E_INSUFFICIENT_BUFFER.
HRESULT StringCchVPrintfW(LPWSTR dest, size_t cchDest, LPCWSTR fmt, va_list args) {
  // A bad size leaves dest untouched, because with such a size not even a terminator may be
  // written.
  if (dest == nullptr || cchDest == 0 || cchDest > STRSAFE_MAX_CCH) return STRSAFE_E_INVALID_PARAMETER;
  if (fmt == nullptr) {
    dest[0] = 0;
    return STRSAFE_E_INVALID_PARAMETER;
  }
  std::u16string text;
  const bool complete = FormatVa(fmt, args, cchDest - 1, &text);
  CopyOut(text, dest);
  return complete ? S_OK : STRSAFE_E_INSUFFICIENT_BUFFER;
}

HRESULT StringCchPrintfW(LPWSTR dest, size_t cchDest, LPCWSTR fmt, ...) {
  va_list args;
  va_start(args, fmt);
  HRESULT hr = StringCchVPrintfW(dest, cchDest, fmt, args);
  va_end(args);
  return hr;
}

HRESULT StringCchCopyW(LPWSTR dest, size_t cchDest, LPCWSTR src) {
  if (dest == nullptr || cchDest == 0 || cchDest > STRSAFE_MAX_CCH) return STRSAFE_E_INVALID_PARAMETER;
  if (src == nullptr) {
    dest[0] = 0;
    return STRSAFE_E_INVALID_PARAMETER;
  }
  size_t i = 0;
  // Stops one short of cchDest to keep room for the terminator. With cchDest 3 and "abc", it stops
  // at i = 2, where src[2] is 'c', so the copy is "ab" and counts as incomplete.
  for (; i + 1 < cchDest && src[i] != 0; ++i) dest[i] = src[i];
  const bool complete = src[i] == 0;
  dest[i] = 0;
  return complete ? S_OK : STRSAFE_E_INSUFFICIENT_BUFFER;
}

// A null src leaves dest as it was, whereas StringCchCopyW would empty it, so it is refused before
// that call.
HRESULT StringCchCatW(LPWSTR dest, size_t cchDest, LPCWSTR src) {
  if (dest == nullptr || cchDest == 0 || cchDest > STRSAFE_MAX_CCH || src == nullptr)
    return STRSAFE_E_INVALID_PARAMETER;
  const size_t used = platform::StrLenN(dest, cchDest);
  if (used == cchDest) return STRSAFE_E_INVALID_PARAMETER;  // dest is not terminated within cchDest
  // The remaining size still includes the terminator: "ab" in a buffer of 5 leaves 3, enough for
  // two more characters. Longer text is cut and reported by StringCchCopyW.
  return StringCchCopyW(dest + used, cchDest - used, src);
}

HRESULT StringCchLengthW(LPCWSTR s, size_t cchMax, size_t* length) {
  if (length) *length = 0;
  if (s == nullptr || cchMax > STRSAFE_MAX_CCH) return STRSAFE_E_INVALID_PARAMETER;
  const size_t n = platform::StrLenN(s, cchMax);
  // Reaching cchMax means no terminator was found in range, so "abc" needs a cchMax of at least 4.
  // A cchMax of 0 fails here too.
  if (n == cchMax) return STRSAFE_E_INVALID_PARAMETER;
  if (length) *length = n;
  return S_OK;
}

namespace platform {

// Has no length limit, and lets std::bad_alloc reach the caller, where FormatVa would report a cut
// text.
std::u16string VFormat(const char16_t* fmt, va_list args) {
  std::u16string text;
  Sink sink(&text);
  fmt::VaArgSource src(args);
  fmt::FormatTo(fmt, src, sink, false, nullptr);
  return text;
}

std::u16string Format(const char16_t* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  struct End {  // va_end on every way out, exceptions included
    va_list& args;
    ~End() { va_end(args); }
  } end{args};
  return VFormat(fmt, args);
}

bool FormatChecked(std::u16string_view format, std::span<const FormatArg> args, std::u16string* out,
                   FormatProblem* problem, FormatCheck check) {
  FormatProblem local;
  // Gives the code below a place to write even when the caller wants no details.
  FormatProblem* p = problem ? problem : &local;
  *p = FormatProblem{};
  // The result is built apart from out, so a failure never leaves partial text there, and format
  // may even be a view of *out.
  std::u16string text;
  Sink sink(&text);
  fmt::CheckedArgSource src(args.data(), args.size());
  bool ok = fmt::FormatTo(format, src, sink, true, p);
  if (!ok) {
    // The number of arguments taken so far tells the caller which one the failure concerns.
    p->argument = src.used();
  } else if (check == FormatCheck::kAllArgumentsUsed && src.used() < args.size()) {
    *p = {FormatError::kUnusedArgument, format.size(), src.used()};
    ok = false;
  }
  if (out) {
    if (ok)
      out->swap(text);
    else
      out->clear();
  }
  return ok;
}

namespace {

// Records what each conversion asks for and hands back harmless values.
class RecordingArgSource final : public fmt::ArgSource {
 public:
  // The vector is borrowed and must outlive this object.
  explicit RecordingArgSource(std::vector<FormatArg::Kind>* kinds) : kinds_(kinds) {}
  bool Next(fmt::Want want, fmt::Value* value, FormatError*) override {
    kinds_->push_back(fmt::KindOf(want));
    *value = fmt::Value{};
    // The kind matches what was asked for, and an empty string stands behind wide, so a text
    // conversion has a valid pointer to read from. Returning true keeps the engine going to the
    // end of the format.
    value->kind = fmt::KindOf(want);
    value->wide = u"";
    value->length = 0;
    return true;
  }

 private:
  std::vector<FormatArg::Kind>* kinds_;
};

}  // namespace

// Runs the real engine over the format without any arguments, so the kinds come in the order in
// which formatting would ask for them. On failure kinds is emptied.
bool FormatArgumentKinds(std::u16string_view format, std::vector<FormatArg::Kind>* kinds) {
  std::vector<FormatArg::Kind> found;
  std::u16string nothing;
  // A limit of 0 throws the output away; only the requests made to the argument source matter
  // here, so truncation is not checked.
  Sink sink(&nothing, 0);
  RecordingArgSource src(&found);
  const bool ok = fmt::FormatTo(format, src, sink, true, nullptr);
  if (kinds) {
    if (ok)
      kinds->swap(found);
    else
      kinds->clear();
  }
  return ok;
}

}  // namespace platform
