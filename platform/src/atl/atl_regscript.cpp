#include "atl/atl_regscript.h"

#include "platform/utf.h"

namespace platform::regscript {
namespace {

// Deeper nesting than the registry itself allows is a broken script, and
// bounding it keeps the recursive reader's stack small.
constexpr int kMaxDepth = 64;
constexpr size_t kMaxKeyName = 255;
constexpr size_t kMaxValueName = 16383;

enum class TokenKind { kEnd, kOpen, kClose, kEquals, kWord, kQuoted };

struct Token {
  TokenKind kind = TokenKind::kEnd;
  std::u16string text;
  size_t line = 0;
  size_t column = 0;
};

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\f' || c == u'\v'; }

class Reader {
 public:
  Reader(std::u16string_view script, const Replacements& replacements, ParseError* error)
      : s_(script), replacements_(replacements), error_(error) {}

  bool ReadScript(std::vector<Tree>* trees) {
    if (!Next()) return false;
    while (tok_.kind != TokenKind::kEnd) {
      Tree tree;
      if (!ReadRoot(&tree.root)) return false;
      if (!Next()) return false;
      if (!Expect(TokenKind::kOpen, "'{' after the root key")) return false;
      if (!ReadEntries(&tree.entries, 1)) return false;
      trees->push_back(std::move(tree));
    }
    return true;
  }

 private:
  // Entries up to the closing '}', which is consumed.
  bool ReadEntries(std::vector<Entry>* entries, int depth) {
    if (depth > kMaxDepth) return Fail(tok_, "keys nested too deeply");
    for (;;) {
      if (tok_.kind == TokenKind::kClose) return Next();
      if (tok_.kind == TokenKind::kEnd) return Fail(tok_, "missing '}'");
      Entry entry;
      if (!ReadEntry(&entry, depth)) return false;
      entries->push_back(std::move(entry));
    }
  }

  bool ReadEntry(Entry* entry, int depth) {
    if (tok_.kind == TokenKind::kWord) {
      if (Keyword(u"Delete")) {
        entry->kind = EntryKind::kDelete;
        if (!Next() || !ReadKeyName(&entry->name)) return false;
        return Next();
      }
      if (Keyword(u"val")) {
        entry->kind = EntryKind::kNamedValue;
        if (!Next()) return false;
        if (tok_.kind != TokenKind::kWord && tok_.kind != TokenKind::kQuoted) return Fail(tok_, "value name expected");
        if (tok_.text.size() > kMaxValueName) return Fail(tok_, "value name too long");
        entry->name = tok_.text;
        if (!Next()) return false;
        if (!Expect(TokenKind::kEquals, "'=' after the value name")) return false;
        return ReadValue(&entry->value);
      }
      if (Keyword(u"NoRemove")) {
        entry->flag = KeyFlag::kNoRemove;
        if (!Next()) return false;
      } else if (Keyword(u"ForceRemove")) {
        entry->flag = KeyFlag::kForceRemove;
        if (!Next()) return false;
      }
    }
    entry->kind = EntryKind::kKey;
    if (!ReadKeyName(&entry->name)) return false;
    if (!Next()) return false;
    if (tok_.kind == TokenKind::kEquals) {
      if (!Next() || !ReadValue(&entry->value)) return false;
    }
    if (tok_.kind == TokenKind::kOpen) {
      if (!Next()) return false;
      return ReadEntries(&entry->children, depth + 1);
    }
    return true;
  }

  bool ReadKeyName(std::u16string* name) {
    if (tok_.kind != TokenKind::kWord && tok_.kind != TokenKind::kQuoted) return Fail(tok_, "key name expected");
    if (tok_.text.empty()) return Fail(tok_, "empty key name");
    if (tok_.text.size() > kMaxKeyName) return Fail(tok_, "key name too long");
    if (tok_.text.find(u'\\') != std::u16string::npos) return Fail(tok_, "key name contains '\\'");
    *name = tok_.text;
    return true;
  }

  // `s text`, `d number`, `b hex`; on return tok_ is the token after it.
  bool ReadValue(Value* value) {
    if (tok_.kind != TokenKind::kWord) return Fail(tok_, "value type (s, d or b) expected");
    Token type = tok_;
    if (!Next()) return false;
    if (tok_.kind != TokenKind::kWord && tok_.kind != TokenKind::kQuoted) return Fail(tok_, "value expected");
    if (platform::EqualsIgnoreCase(type.text, u"s")) {
      value->type = ValueType::kString;
      value->text = tok_.text;
    } else if (platform::EqualsIgnoreCase(type.text, u"d")) {
      value->type = ValueType::kDword;
      if (!ParseDword(tok_.text, &value->dword)) return Fail(tok_, "not a DWORD number");
    } else if (platform::EqualsIgnoreCase(type.text, u"b")) {
      value->type = ValueType::kBinary;
      if (!ParseBinary(tok_.text, &value->bytes)) return Fail(tok_, "not an even count of hex digits");
    } else {
      return Fail(type, "unknown value type (s, d or b expected)");
    }
    return Next();
  }

  bool ReadRoot(Root* root) {
    struct Name {
      const char16_t* shortName;
      const char16_t* longName;
      Root root;
    };
    static const Name kRoots[] = {
        {u"HKCR", u"HKEY_CLASSES_ROOT", Root::kClassesRoot},
        {u"HKCU", u"HKEY_CURRENT_USER", Root::kCurrentUser},
        {u"HKLM", u"HKEY_LOCAL_MACHINE", Root::kLocalMachine},
    };
    if (tok_.kind == TokenKind::kWord) {
      for (const Name& n : kRoots) {
        if (platform::EqualsIgnoreCase(tok_.text, n.shortName) || platform::EqualsIgnoreCase(tok_.text, n.longName)) {
          *root = n.root;
          return true;
        }
      }
    }
    return Fail(tok_, "root key (HKCR, HKCU or HKLM) expected");
  }

  static bool ParseDword(const std::u16string& text, DWORD* out) {
    uint64_t v = 0;
    size_t i = 0;
    int base = 10;
    if (text.size() > 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X')) {
      base = 16;
      i = 2;
    }
    if (i >= text.size()) return false;
    for (; i < text.size(); ++i) {
      int d = HexDigit(text[i]);
      if (d < 0 || d >= base) return false;
      v = v * base + static_cast<uint64_t>(d);
      if (v > 0xFFFFFFFFull) return false;
    }
    *out = static_cast<DWORD>(v);
    return true;
  }

  static bool ParseBinary(const std::u16string& text, std::vector<BYTE>* out) {
    if (text.size() % 2 != 0) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
      int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<BYTE>(hi * 16 + lo));
    }
    return true;
  }

  static int HexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
  }

  bool Keyword(const char16_t* word) const { return platform::EqualsIgnoreCase(tok_.text, word); }

  bool Expect(TokenKind kind, const char* what) {
    if (tok_.kind != kind) return Fail(tok_, std::string(what) + " expected");
    return Next();
  }

  bool Fail(const Token& at, const std::string& message) {
    error_->line = at.line;
    error_->column = at.column;
    error_->message = message;
    return false;
  }
  bool FailHere(const std::string& message) {
    Token here;
    here.line = line_;
    here.column = pos_ - lineStart_ + 1;
    return Fail(here, message);
  }

  // --- Tokens ---

  void Advance() {
    if (s_[pos_] == u'\n') {
      ++line_;
      lineStart_ = pos_ + 1;
    }
    ++pos_;
  }

  // Appends the replacement for the %NAME% starting at pos_ (at the '%').
  bool ReadReplacement(std::u16string* out) {
    size_t close = s_.find(u'%', pos_ + 1);
    size_t newline = s_.find(u'\n', pos_ + 1);
    if (close == std::u16string_view::npos || (newline != std::u16string_view::npos && newline < close))
      return FailHere("'%' without a closing '%'");
    std::u16string_view name = s_.substr(pos_ + 1, close - pos_ - 1);
    if (name.empty()) {
      out->push_back(u'%');
    } else {
      const std::u16string* found = nullptr;
      for (const auto& r : replacements_)
        if (platform::EqualsIgnoreCase(r.first, name)) found = &r.second;
      if (found == nullptr) return FailHere("unknown replacement %" + platform::ToUtf8(name) + "%");
      out->append(*found);
    }
    while (pos_ <= close) Advance();
    return true;
  }

  bool Next() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) Advance();
    tok_ = Token();
    tok_.line = line_;
    tok_.column = pos_ - lineStart_ + 1;
    if (pos_ >= s_.size()) return true;
    char16_t c = s_[pos_];
    bool nextIsEnd = pos_ + 1 >= s_.size() || IsSpace(s_[pos_ + 1]);
    if (c == u'}') {
      tok_.kind = TokenKind::kClose;
      Advance();
      return true;
    }
    if (c == u'=') {
      tok_.kind = TokenKind::kEquals;
      Advance();
      return true;
    }
    if (c == u'{' && (nextIsEnd || s_[pos_ + 1] == u'}')) {
      tok_.kind = TokenKind::kOpen;
      Advance();
      return true;
    }
    if (c == u'\'') {
      tok_.kind = TokenKind::kQuoted;
      Advance();
      for (;;) {
        if (pos_ >= s_.size()) return Fail(tok_, "quoted text without a closing quote");
        char16_t q = s_[pos_];
        if (q == u'\'') {
          if (pos_ + 1 < s_.size() && s_[pos_ + 1] == u'\'') {
            tok_.text.push_back(u'\'');
            Advance();
            Advance();
            continue;
          }
          Advance();
          return true;
        }
        if (q == u'%') {
          if (!ReadReplacement(&tok_.text)) return false;
          continue;
        }
        if (q == 0) return FailHere("NUL character in quoted text");
        tok_.text.push_back(q);
        Advance();
      }
    }
    tok_.kind = TokenKind::kWord;
    if (c == u'{') {
      // A braced name such as a GUID: up to the matching '}'.
      for (;;) {
        if (pos_ >= s_.size() || IsSpace(s_[pos_])) return Fail(tok_, "name in braces without a closing '}'");
        char16_t w = s_[pos_];
        if (w == u'%') {
          if (!ReadReplacement(&tok_.text)) return false;
          continue;
        }
        tok_.text.push_back(w);
        Advance();
        if (w == u'}') return true;
      }
    }
    while (pos_ < s_.size()) {
      char16_t w = s_[pos_];
      if (IsSpace(w) || w == u'{' || w == u'}' || w == u'=' || w == u'\'') break;
      if (w == 0) return FailHere("NUL character in the script");
      if (w == u'%') {
        if (!ReadReplacement(&tok_.text)) return false;
        continue;
      }
      tok_.text.push_back(w);
      Advance();
    }
    return true;
  }

  std::u16string_view s_;
  const Replacements& replacements_;
  ParseError* error_;
  size_t pos_ = 0;
  size_t line_ = 1;
  size_t lineStart_ = 0;
  Token tok_;
};

}  // namespace

bool Parse(std::u16string_view script, const Replacements& replacements, std::vector<Tree>* trees, ParseError* error) {
  trees->clear();
  Reader reader(script, replacements, error);
  if (reader.ReadScript(trees)) return true;
  trees->clear();
  return false;
}

}  // namespace platform::regscript
