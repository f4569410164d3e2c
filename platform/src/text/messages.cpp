// FormatMessageW and platform::FormatMessageArgs: message lookup, the
// message escapes and inserts, line widths; LocalAlloc for the buffers.
#include "platform/messages.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "platform/guard.h"
#include "platform/resources.h"
#include "text/format_engine.h"

namespace {

using platform::FormatArg;
using platform::FormatError;
using platform::fmt::ArgSource;
using platform::fmt::Field;
using platform::fmt::Sink;
using platform::fmt::Value;
using platform::fmt::Want;

// Longest formatted message, in characters (128K bytes with the terminator).
constexpr size_t kMaxMessageChars = 65535;
// FindMessage refuses a call with a bit outside this set. The width mask belongs to it because the
// low bits of the flags carry the line width.
constexpr DWORD kKnownFlags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                              FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
                              FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_MAX_WIDTH_MASK;

// One piece of a message; type decides which of the other members mean something. raw points into
// the message text, so that text has to outlive the tokens.
struct Token {
  enum Type { kText, kInsert, kChar, kHardBreak, kEnd } type = kText;
  std::u16string_view raw;     // the token as written in the message
  char16_t ch = 0;             // kChar: the character written
  bool literalEscape = false;  // kChar from '%' + character: kept as written when ignoring inserts
  int number = 0;              // kInsert: 1..99
  Field field;                 // kInsert: the !format! (default s)
  int stars = 0;               // kInsert: * fields in the format
};

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// These are the conversions RefuseFloats rejects for unchecked arguments.
bool IsFloatConversion(char16_t c) {
  return c == u'e' || c == u'E' || c == u'f' || c == u'F' || c == u'g' || c == u'G' || c == u'a' || c == u'A';
}

// Splits a message into tokens. A malformed insert (an unterminated or
// invalid !format!) fails, or with `tolerant` becomes text.
bool Tokenize(std::u16string_view text, bool tolerant, std::vector<Token>* tokens) {
  const size_t n = text.size();
  // literal is where the plain text not yet put into a token begins, i the scan position. After
  // each token both are set to the same place.
  size_t i = 0, literal = 0;
  auto flush = [&](size_t end) {
    // Two escapes in a row have no text between them, and then no token is made.
    if (end <= literal) return;
    Token t;
    t.raw = text.substr(literal, end - literal);
    tokens->push_back(t);
  };
  while (i < n) {
    if (text[i] != u'%') {
      ++i;
      continue;
    }
    flush(i);
    if (i + 1 >= n) {  // a lone '%' at the end stands for itself
      Token t;
      t.type = Token::kChar;
      t.raw = text.substr(i, 1);
      t.ch = u'%';
      tokens->push_back(t);
      literal = i = n;
      break;
    }
    const char16_t d = text[i + 1];
    Token t;
    if (d >= u'1' && d <= u'9') {
      size_t j = i + 2;
      int number = d - u'0';
      // At most two digits belong to the number: "%123" is insert 12 followed by the text "3".
      if (j < n && IsDigit(text[j])) number = number * 10 + (text[j++] - u'0');
      Field field;
      field.conversion = u's';
      if (j < n && text[j] == u'!') {
        const size_t close = text.find(u'!', j + 1);
        size_t end = 0;
        // The conversion must fill the space between the exclamation marks exactly. In "%1!08X!"
        // ParseField gets "08X" and ends at 3, the full length; "!dx!" stops early at 1 and is
        // malformed.
        const bool ok = close != std::u16string_view::npos &&
                        platform::fmt::ParseField(text.substr(j + 1, close - j - 1), 0, &field, &end) &&
                        end == close - j - 1;
        if (!ok) {
          if (!tolerant) return false;
          // Tolerant mode is for callers that write raw back, so the format no longer matters.
          // With a closing mark the whole insert stays in raw; without one, raw is only the number
          // and the rest is scanned as text.
          field = Field{};
          field.conversion = u's';
          if (close != std::u16string_view::npos) j = close + 1;
        } else {
          j = close + 1;
        }
      }
      t.type = Token::kInsert;
      t.number = number;
      t.field = field;
      // Kept apart because each * takes an argument of its own ahead of the value.
      t.stars = (field.widthStar ? 1 : 0) + (field.precisionStar ? 1 : 0);
      t.raw = text.substr(i, j - i);
      tokens->push_back(t);
      literal = i = j;
      continue;
    }
    t.raw = text.substr(i, 2);
    switch (d) {
      // %0 ends the message: the text behind it is neither written nor checked for malformed
      // inserts.
      case u'0': t.type = Token::kEnd; break;
      case u'n': t.type = Token::kHardBreak; break;
      case u'r':
        t.type = Token::kChar;
        t.ch = u'\r';
        break;
      case u't':
        t.type = Token::kChar;
        t.ch = u'\t';
        break;
      // Any other character stands for itself, so %% gives a percent sign and %! an exclamation
      // mark that cannot be taken for a format.
      default:
        t.type = Token::kChar;
        t.ch = d;
        t.literalEscape = true;
        break;
    }
    tokens->push_back(t);
    literal = i = i + 2;
    if (t.type == Token::kEnd) return true;
  }
  flush(n);
  return true;
}

// Where the values of inserts come from.
class InsertArgs {
 public:
  virtual ~InsertArgs() = default;
  // Sees every insert before any is formatted.
  virtual DWORD Prepare(const std::vector<Token>& tokens) { return ERROR_SUCCESS; }
  // Called once for each insert in message order, so the same number may come more than once.
  // Expand calls Prepare before the first of these.
  virtual DWORD Format(const Token& insert, Sink& sink) = 0;
};

// Array and va_list inserts do not take floating point, so this runs in Prepare, before anything
// is written.
DWORD RefuseFloats(const std::vector<Token>& tokens) {
  for (const Token& t : tokens)
    if (t.type == Token::kInsert && IsFloatConversion(t.field.conversion)) return ERROR_INVALID_PARAMETER;
  return ERROR_SUCCESS;
}

// FORMAT_MESSAGE_ARGUMENT_ARRAY: a DWORD_PTR per argument.
class ArrayInsertArgs final : public InsertArgs {
 public:
  explicit ArrayInsertArgs(const DWORD_PTR* values) : values_(values) {}
  DWORD Prepare(const std::vector<Token>& tokens) override { return RefuseFloats(tokens); }
  DWORD Format(const Token& insert, Sink& sink) override {
    // Insert numbers start at 1. A * takes the slots from that position on: "%1!*.*s!" reads
    // values 1, 2 and 3, and the next unused value is %4.
    Source src(values_ + insert.number - 1);
    // Filled in only on failure and then dropped, as the caller gets a single error code.
    FormatError error;
    return platform::fmt::FormatField(insert.field, src, sink, &error) ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
  }

 private:
  class Source final : public ArgSource {
   public:
    explicit Source(const DWORD_PTR* next) : next_(next) {}
    bool Next(Want want, Value* value, FormatError* error) override {
      // The array has no length, so the caller must supply a value for each number and * the
      // message uses.
      const DWORD_PTR v = *next_++;
      switch (want) {
        case Want::kWideString:
          value->kind = FormatArg::Kind::kString;
          value->wide = reinterpret_cast<const char16_t*>(v);
          break;
        case Want::kNarrowString:
          value->kind = FormatArg::Kind::kString;
          value->narrow = reinterpret_cast<const char*>(v);
          break;
        case Want::kPointer:
          value->kind = FormatArg::Kind::kPointer;
          value->pointer = reinterpret_cast<const void*>(v);
          break;
        case Want::kDouble:
        case Want::kLongDouble: *error = FormatError::kWrongArgumentKind; return false;
        // Integers and * values take the whole slot; the engine reduces them to the conversion's
        // size later.
        default: value->bits = v; break;
      }
      return true;
    }

   private:
    const DWORD_PTR* next_;
  };
  const DWORD_PTR* values_;
};

// A va_list: read once, in insert-number order, with the inserts' types.
class VaInsertArgs final : public InsertArgs {
 public:
  // VaArgSource makes its own copy with va_copy, and all reading is done on that copy.
  explicit VaInsertArgs(va_list args) : source_(args) {}

  // A va_list can only be read forwards, and each read needs the right type, while a message may
  // name its inserts in any order or repeat them. So all values are read here in number order and
  // kept in slots_ for Format.
  DWORD Prepare(const std::vector<Token>& tokens) override {
    if (DWORD e = RefuseFloats(tokens); e != ERROR_SUCCESS) return e;
    // Maps each number to its first insert. The pointers lead into tokens, which must not change
    // during this call.
    std::map<int, const Token*> first;
    int highest = 0;
    for (const Token& t : tokens) {
      if (t.type != Token::kInsert) continue;
      auto [it, added] = first.emplace(t.number, &t);
      // The same number read two ways would misread one of them.
      if (!added &&
          (platform::fmt::WantOf(it->second->field) != platform::fmt::WantOf(t.field) || it->second->stars != t.stars))
        return ERROR_INVALID_PARAMETER;
      if (t.number > highest) highest = t.number;
    }
    FormatError unused;
    for (int number = 1; number <= highest;) {
      // Creates the entry even for a number no insert uses; present stays false there, and Format
      // checks for it.
      Slot& slot = slots_[number];
      auto it = first.find(number);
      if (it == first.end()) {
        // A number no insert uses: skip one pointer-sized argument.
        Value skipped;
        // The gap still has to be stepped over to reach later arguments: for "%2 %4", numbers 1
        // and 3 are skipped.
        source_.Next(Want::kInt64, &skipped, &unused);
        ++number;
        continue;
      }
      const Token& t = *it->second;
      // The order is that of the engine's reads, width before precision before value, since Replay
      // hands them back by position alone.
      for (int s = 0; s < t.stars; ++s) {
        slot.values.emplace_back();
        source_.Next(Want::kStar, &slot.values.back(), &unused);
      }
      slot.values.emplace_back();
      source_.Next(platform::fmt::WantOf(t.field), &slot.values.back(), &unused);
      slot.present = true;
      // The platform's rule: each * uses up an insert number.
      number += t.stars > 1 ? t.stars : 1;
    }
    return ERROR_SUCCESS;
  }

  DWORD Format(const Token& insert, Sink& sink) override {
    auto it = slots_.find(insert.number);
    if (it == slots_.end() || !it->second.present) return ERROR_INVALID_PARAMETER;
    // Each call starts a fresh Replay at the first value, so a repeated insert sees the same
    // arguments again.
    Replay src(it->second.values);
    FormatError error;
    return platform::fmt::FormatField(insert.field, src, sink, &error) ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
  }

 private:
  struct Slot {
    bool present = false;
    std::vector<Value> values;  // * fields, then the value
  };
  class Replay final : public ArgSource {
   public:
    explicit Replay(const std::vector<Value>& values) : values_(values) {}
    // The wanted type is not looked at, because Prepare has made sure that inserts with the same
    // number read the same types.
    bool Next(Want, Value* value, FormatError* error) override {
      if (next_ >= values_.size()) {
        *error = FormatError::kMissingArgument;
        return false;
      }
      *value = values_[next_++];
      return true;
    }

   private:
    // Refers to the slot's vector without copying, so a Replay must not outlive slots_.
    const std::vector<Value>& values_;
    size_t next_ = 0;
  };

  platform::fmt::VaArgSource source_;
  std::map<int, Slot> slots_;
};

// platform::FormatMessageArgs: checked FormatArgs.
class CheckedInsertArgs final : public InsertArgs {
 public:
  // Does not override Prepare: each argument carries its kind, so floating-point inserts are
  // allowed here.
  explicit CheckedInsertArgs(std::span<const FormatArg> args) : args_(args) {}
  DWORD Format(const Token& insert, Sink& sink) override {
    const size_t first = static_cast<size_t>(insert.number - 1);
    // Only the first argument is checked here. If a * pushes the value past the end,
    // CheckedArgSource reports it as missing.
    if (first >= args_.size()) return ERROR_INVALID_PARAMETER;
    platform::fmt::CheckedArgSource src(args_.data() + first, args_.size() - first);
    FormatError error;
    return platform::fmt::FormatField(insert.field, src, sink, &error) ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
  }

 private:
  std::span<const FormatArg> args_;
};

// With a line width set, the breaks in the message text are only spaces. Expand uses this for
// plain text alone, so breaks from %n and from inserted values survive.
void PutText(std::u16string_view text, bool softBreaksAsSpaces, Sink& sink) {
  if (!softBreaksAsSpaces) {
    sink.Put(text);
    return;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    // The pair becomes one space, a lone CR or LF one space each.
    if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') {
      sink.Put(u' ');
      ++i;
    } else {
      sink.Put(c == u'\r' || c == u'\n' ? u' ' : c);
    }
  }
}

// Breaks each line longer than width at spaces; a word longer than the width
// stays whole on its own line.
std::u16string Wrap(const std::u16string& text, size_t width) {
  std::u16string out;
  size_t start = 0;
  // The <= lets a text ending in a break go through one last empty line.
  while (start <= text.size()) {
    size_t lineEnd = text.find(u"\r\n", start);
    if (lineEnd == std::u16string::npos) lineEnd = text.size();
    std::u16string_view line(text.data() + start, lineEnd - start);
    while (line.size() > width) {
      // Searching back from width itself allows a line of exactly that length: "aaa bbb ccc" at 7
      // has a space at index 7 and splits into "aaa bbb" and "ccc".
      size_t cut = line.rfind(u' ', width);
      // With no usable space within the width, or only a leading one, the cut moves to the first
      // space after it: "abcdefg hi" at 4 splits at index 7.
      if (cut == std::u16string_view::npos || cut == 0) cut = line.find(u' ', width);
      if (cut == std::u16string_view::npos) break;
      out.append(line.substr(0, cut));
      out.append(u"\r\n");
      // The space at the cut is dropped, as the break takes its place.
      line = line.substr(cut + 1);
    }
    out.append(line);
    if (lineEnd == text.size()) break;
    out.append(u"\r\n");
    start = lineEnd + 2;
  }
  return out;
}

// Tokenizes the message, lets args see all inserts, then writes the tokens in order and wraps the
// lines last. A null args is accepted as long as no insert has to be formatted.
DWORD Expand(std::u16string_view message, DWORD flags, InsertArgs* args, std::u16string* out) {
  const bool ignoreInserts = (flags & FORMAT_MESSAGE_IGNORE_INSERTS) != 0;
  // 0 keeps the message's own breaks. The full mask turns them into spaces without wrapping, and
  // values in between also wrap at that many characters.
  const DWORD width = flags & FORMAT_MESSAGE_MAX_WIDTH_MASK;
  std::vector<Token> tokens;
  if (!Tokenize(message, ignoreInserts, &tokens)) return ERROR_INVALID_PARAMETER;
  if (!ignoreInserts && args != nullptr) {
    if (DWORD e = args->Prepare(tokens); e != ERROR_SUCCESS) return e;
  }
  out->clear();
  Sink sink(out, kMaxMessageChars);
  for (const Token& t : tokens) {
    switch (t.type) {
      case Token::kText: PutText(t.raw, width != 0, sink); break;
      case Token::kInsert:
        if (ignoreInserts) {
          sink.Put(t.raw);
        } else {
          if (args == nullptr) return ERROR_INVALID_PARAMETER;
          if (DWORD e = args->Format(t, sink); e != ERROR_SUCCESS) return e;
        }
        break;
      case Token::kChar:
        // Ignoring inserts keeps %! as the two characters written, so the result can be formatted
        // again later, but %t and %r are still replaced.
        if (ignoreInserts && t.literalEscape)
          sink.Put(t.raw);
        else
          sink.Put(t.ch);
        break;
      case Token::kHardBreak: sink.Put(u"\r\n"); break;
      case Token::kEnd: break;
    }
    // Checked after each token, so a message past the limit fails at once instead of being
    // returned cut off.
    if (sink.truncated()) return ERROR_MORE_DATA;
  }
  if (width != 0 && width != FORMAT_MESSAGE_MAX_WIDTH_MASK) *out = Wrap(*out, width);
  return ERROR_SUCCESS;
}

// The message text the flags ask for.
DWORD FindMessage(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, std::u16string_view* text) {
  const DWORD from = flags & (FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM);
  // At least one source is required. A string excludes the other two, while module and system may
  // be combined.
  if ((flags & ~kKnownFlags) != 0 || from == 0 ||
      ((from & FORMAT_MESSAGE_FROM_STRING) && from != FORMAT_MESSAGE_FROM_STRING))
    return ERROR_INVALID_PARAMETER;
  if (from == FORMAT_MESSAGE_FROM_STRING) {
    if (source == nullptr) return ERROR_INVALID_PARAMETER;
    *text = static_cast<const char16_t*>(source);
    return ERROR_SUCCESS;
  }
  // The answer when only the system table is searched and has no such message.
  DWORD error = ERROR_MR_MID_NOT_FOUND;
  if (from & FORMAT_MESSAGE_FROM_HMODULE) {
    if ((languageId >> 16) != 0) return ERROR_INVALID_PARAMETER;  // a LANGID is 16 bits
    const char16_t* found;
    HMODULE module = static_cast<HMODULE>(const_cast<void*>(source));
    // A failure does not end the search: with the system flag also set, that table is tried next,
    // and this error is returned only if it has nothing either.
    error = platform::FindModuleMessage(module, messageId, static_cast<LANGID>(languageId), &found);
    if (error == ERROR_SUCCESS) {
      *text = found;
      return ERROR_SUCCESS;
    }
  }
  if (from & FORMAT_MESSAGE_FROM_SYSTEM) {
    if (const char16_t* found = platform::FindSystemMessage(messageId)) {
      *text = found;
      return ERROR_SUCCESS;
    }
  }
  return error;
}

// The path shared by both public functions; they differ in the InsertArgs they pass and in how
// they deliver the text.
DWORD FormatInto(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, InsertArgs* args,
                 std::u16string* out) {
  out->clear();
  std::u16string_view message;
  if (DWORD e = FindMessage(flags, source, messageId, languageId, &message); e != ERROR_SUCCESS) return e;
  return Expand(message, flags, args, out);
}

}  // namespace

// Formats into a local string first and copies only a complete result, so the caller's buffer
// never receives part of a message.
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer, DWORD size,
                     va_list* arguments) {
  const bool allocate = (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0;
  // Needed in allocate mode too, where buffer is really the address of the pointer that receives
  // the block.
  if (buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Set before any work, so a caller that frees the pointer after a failure passes null.
  if (allocate) *reinterpret_cast<LPWSTR*>(buffer) = nullptr;
  std::u16string text;
  DWORD error = static_cast<DWORD>(platform::Win32Guard([&] {
    std::unique_ptr<InsertArgs> args;
    // With inserts ignored, arguments is not touched, even if it is not null.
    if (!(flags & FORMAT_MESSAGE_IGNORE_INSERTS) && arguments != nullptr) {
      // The flag changes what arguments points to: an array of DWORD_PTR with it, a va_list
      // without.
      if (flags & FORMAT_MESSAGE_ARGUMENT_ARRAY)
        args = std::make_unique<ArrayInsertArgs>(reinterpret_cast<const DWORD_PTR*>(arguments));
      else
        args = std::make_unique<VaInsertArgs>(*arguments);
    }
    return static_cast<LONG>(FormatInto(flags, source, messageId, languageId, args.get(), &text));
  }));
  if (error == ERROR_SUCCESS) {
    const size_t chars = text.size() + 1;
    if (allocate) {
      // When allocating, size is a minimum in characters: a text of 10 with size 64 gets a block
      // of 128 bytes, to be released with LocalFree.
      const size_t alloc = chars > size ? chars : size;
      auto* block = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, alloc * sizeof(char16_t)));
      if (block == nullptr) {
        error = ERROR_NOT_ENOUGH_MEMORY;
      } else {
        std::memcpy(block, text.c_str(), chars * sizeof(char16_t));
        *reinterpret_cast<LPWSTR*>(buffer) = block;
      }
    } else if (chars > size) {
      error = ERROR_INSUFFICIENT_BUFFER;
    } else {
      std::memcpy(buffer, text.c_str(), chars * sizeof(char16_t));
    }
  }
  if (error != ERROR_SUCCESS) {
    // Leaves an empty string for callers that ignore the result. In allocate mode this would write
    // into the pointer instead, which stays null.
    if (!allocate && size > 0) buffer[0] = 0;
    SetLastError(error);
    return 0;
  }
  // The count leaves out the terminator. An empty message also returns 0, but without setting an
  // error here.
  return static_cast<DWORD>(text.size());
}

namespace platform {

// Returns the error code itself and does not set the last error.
DWORD FormatMessageArgs(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, std::span<const FormatArg> args,
                        std::u16string* text) {
  if (text == nullptr) return ERROR_INVALID_PARAMETER;
  // These two flags describe the buffer and argument forms of FormatMessageW, so they are dropped
  // here and not refused.
  flags &= ~static_cast<DWORD>(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_ARGUMENT_ARRAY);
  CheckedInsertArgs checked(args);
  DWORD error = FormatInto(flags, source, messageId, languageId, &checked, text);
  if (error != ERROR_SUCCESS) text->clear();
  return error;
}

// Gives the number of arguments a message needs by the array's counting, where each * takes one
// more: "%1!*.*s!" gives 3.
int CountMessageInserts(std::u16string_view text) {
  std::vector<Token> tokens;
  // The result is ignored on purpose of the count: for a malformed message, the inserts found
  // before the bad one are counted.
  Tokenize(text, false, &tokens);
  int highest = 0;
  for (const Token& t : tokens)
    if (t.type == Token::kInsert && t.number + t.stars > highest) highest = t.number + t.stars;
  return highest;
}

}  // namespace platform

// Local memory is malloc memory, so that blocks other modules hand out for
// LocalFree (GetThreadDescription) and blocks freed with free() or
// CoTaskMemFree by mistake all meet the same allocator.
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
  // LMEM_FIXED is 0 and passes. LMEM_MOVEABLE is accepted but changes nothing: the handle is the
  // block's address either way.
  if ((flags & ~static_cast<UINT>(LMEM_MOVEABLE | LMEM_ZEROINIT)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // malloc may return null for 0 bytes, which would look like a failure.
  if (bytes == 0) bytes = 1;
  void* block = (flags & LMEM_ZEROINIT) ? std::calloc(1, bytes) : std::malloc(bytes);
  if (block == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return block;
}

HLOCAL LocalReAlloc(HLOCAL mem, SIZE_T bytes, UINT flags) {
  if (mem == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if ((flags & ~static_cast<UINT>(LMEM_MOVEABLE | LMEM_ZEROINIT)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (bytes == 0) bytes = 1;
  // Has to be read before realloc, after which mem may no longer be used.
  const size_t old = malloc_usable_size(mem);
  void* grown = std::realloc(mem, bytes);
  // realloc leaves the old block alone when it fails, so the caller still owns mem.
  if (grown == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  const size_t now = malloc_usable_size(grown);
  // Clears only what lies beyond the old block's usable size, and nothing when the block did not
  // grow.
  if ((flags & LMEM_ZEROINIT) && now > old) std::memset(static_cast<char*>(grown) + old, 0, now - old);
  return grown;
}

// Null is allowed, as free ignores it. The null result is the platform's sign of success.
HLOCAL LocalFree(HLOCAL mem) {
  std::free(mem);
  return nullptr;
}

SIZE_T LocalSize(HLOCAL mem) {
  if (mem == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  // The allocator's usable size, which can be larger than the size asked for.
  return malloc_usable_size(mem);
}

// The handle is already the address, so locking only passes it through.
LPVOID LocalLock(HLOCAL mem) {
  if (mem == nullptr) SetLastError(ERROR_INVALID_HANDLE);
  return mem;
}

// Returns FALSE either way; the last error alone tells a valid block from a null handle.
BOOL LocalUnlock(HLOCAL mem) {
  // Blocks never move, so there is no lock count: the platform returns FALSE
  // with NO_ERROR for an unlocked fixed block.
  SetLastError(mem ? NO_ERROR : ERROR_INVALID_HANDLE);
  return FALSE;
}
