/*
 * Converts a hive between its `.reg` text and a tree of Key objects. Reading goes line by line:
 * the header, then sections that select or delete a key, then entries that change the selected
 * key, so an entry is refused while no key is selected. The first bad line ends the parse and the
 * partial tree is dropped. Writing walks the tree depth first, parents before children, and gives
 * each value the readable form only when that form reads back to the same bytes, falling back to
 * hex otherwise.
 */
#include "registry/registry_text.h"

#include <cstdio>

#include "platform/utf.h"

namespace platform::registry {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// A '\r' is dropped only at the end, which lets files with CRLF line breaks read like those with
// LF.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && (IsSpace(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses 1..8 hex digits, all of s.
bool ParseHex32(std::string_view s, DWORD* out) {
  // Eight digits fill exactly 32 bits, so the shift below never pushes a set bit out.
  if (s.empty() || s.size() > 8) return false;
  DWORD v = 0;
  for (char c : s) {
    int d = HexDigit(c);
    if (d < 0) return false;
    v = (v << 4) | static_cast<DWORD>(d);
  }
  *out = v;
  return true;
}

void AppendUtf16Le(std::u16string_view text, std::vector<BYTE>* out) {
  for (char16_t c : text) {
    out->push_back(static_cast<BYTE>(c & 0xFF));
    out->push_back(static_cast<BYTE>(c >> 8));
  }
}

class Parser {
 public:
  Parser(std::string_view text, std::u16string_view rootName) : text_(text), rootName_(rootName) {}

  LONG Run(std::unique_ptr<Key>* root, size_t* errorLine) {
    root_ = std::make_unique<Key>(std::u16string(rootName_));
    bool ok = Parse();
    *errorLine = ok ? 0 : line_;
    if (!ok) return ERROR_BADDB;
    *root = std::move(root_);
    return ERROR_SUCCESS;
  }

 private:
  // The next physical line without its line break. False at the end of the
  // text, and for a line that is not valid UTF-8 (valid_ turns false then).
  bool NextLine(std::string_view* line) {
    // pos_ can be one past the size: a last line without '\n' leaves it at size + 1.
    if (pos_ >= text_.size()) return false;
    size_t end = text_.find('\n', pos_);
    if (end == std::string_view::npos) end = text_.size();
    *line = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
    ++line_;
    // Valid UTF-8 is exactly the text that survives the round trip; plain
    // ASCII needs no check.
    bool ascii = true;
    for (char c : *line) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (!ascii && ToUtf8(ToUtf16(*line)) != *line) valid_ = false;
    return valid_;
  }

  bool Parse() {
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    std::string_view line;
    // The header is compared exactly, case included, but blanks and a '\r' around it are
    // tolerated.
    if (!NextLine(&line) || Trim(line) != kHiveHeader) return false;
    while (NextLine(&line)) {
      std::string_view t = Trim(line);
      if (t.empty() || t.front() == ';') continue;
      bool ok = t.front() == '[' ? Section(t) : Entry(t);
      if (!ok) return false;
    }
    // The loop ends both at the end of the text and at a line of invalid UTF-8; valid_ tells the
    // two apart.
    return valid_;
  }

  bool Section(std::string_view t) {
    if (t.size() < 2 || t.back() != ']') return false;
    std::string_view inner = t.substr(1, t.size() - 2);
    bool remove = !inner.empty() && inner.front() == '-';
    if (remove) inner.remove_prefix(1);
    std::u16string path = ToUtf16(inner);
    // The first component names the hive.
    size_t slash = path.find(u'\\');
    // Without a backslash slash is npos and the whole path is compared, so "[HKEY_LOCAL_MACHINE]"
    // selects the root itself with no names.
    if (!EqualsIgnoreCase(std::u16string_view(path).substr(0, slash), rootName_)) return false;
    KeyPath names;
    while (slash != std::u16string::npos) {
      size_t next = path.find(u'\\', slash + 1);
      std::u16string_view name =
          std::u16string_view(path).substr(slash + 1, next == std::u16string::npos ? std::u16string::npos : next - slash - 1);
      // A trailing or doubled backslash yields an empty name and is refused here.
      if (name.empty() || name.size() > REG_MAX_KEY_NAME || !IsStorableName(name)) return false;
      if (names.size() >= REG_MAX_KEY_DEPTH) return false;
      names.emplace_back(name);
      slash = next;
    }
    // Stays null after a "[-...]" section, so entries that follow a deletion fail until another
    // section selects a key.
    current_ = nullptr;
    if (remove) {
      // The root cannot be deleted. Deleting a key that does not exist is no error.
      if (names.empty()) return false;
      std::u16string last = std::move(names.back());
      names.pop_back();
      if (Key* parent = Walk(root_.get(), names)) parent->Remove(last);
      lastNames_.clear();  // the keys remembered may be gone
      lastKeys_.clear();
      return true;
    }
    // Sections mostly follow their parent: start from the longest run of
    // names shared with the previous section.
    size_t shared = 0;
    while (shared < names.size() && shared < lastNames_.size() && names[shared] == lastNames_[shared]) ++shared;
    // With {Software, App, A} before and {Software, App, B} now, shared is 2: the keys of Software
    // and App are kept and only B is looked up. The comparison is exact, so a name in another case
    // merely shortens the run; FindOrAdd still finds the same key.
    lastKeys_.resize(shared);
    Key* key = shared ? lastKeys_.back() : root_.get();
    for (size_t i = shared; i < names.size(); ++i) {
      // Missing parents are created on the way, so a section need not be preceded by those of its
      // ancestors.
      key = key->FindOrAdd(names[i], nullptr);
      // The pointer stays good while other keys are added, because each Key is held by its own
      // unique_ptr; only removal invalidates it.
      lastKeys_.push_back(key);
    }
    lastNames_ = std::move(names);
    current_ = key;
    return true;
  }

  // A quoted string at the start of *s with \\ and \" escapes; consumes it.
  static bool Quoted(std::string_view* s, std::string* out) {
    // On failure *s is left as it was; on success it starts just after the closing quote, which
    // lets the caller check what follows.
    if (s->empty() || s->front() != '"') return false;
    out->clear();
    for (size_t i = 1; i < s->size(); ++i) {
      char c = (*s)[i];
      if (c == '"') {
        s->remove_prefix(i + 1);
        return true;
      }
      if (c == '\\') {
        if (i + 1 >= s->size()) return false;
        char e = (*s)[++i];
        if (e != '\\' && e != '"') return false;
        c = e;
      }
      out->push_back(c);
    }
    return false;
  }

  bool Entry(std::string_view t) {
    if (!current_) return false;
    std::u16string name;
    // '@' leaves name empty, which is the key's default value.
    if (t.front() == '@') {
      t.remove_prefix(1);
    } else {
      std::string raw;
      if (!Quoted(&t, &raw)) return false;
      name = ToUtf16(raw);
      if (name.size() > REG_MAX_VALUE_NAME || !IsStorableName(name)) return false;
    }
    t = Trim(t);
    if (t.empty() || t.front() != '=') return false;
    t = Trim(t.substr(1));

    std::vector<BYTE> data;
    DWORD type;
    // Deletes the value; a value that is not there is no error.
    if (t == "-") {
      current_->RemoveValue(name);
      return true;
    } else if (!t.empty() && t.front() == '"') {
      std::string raw;
      if (!Quoted(&t, &raw) || !t.empty()) return false;
      type = REG_SZ;
      std::u16string text = ToUtf16(raw);
      data.reserve(text.size() * 2 + 2);
      AppendUtf16Le(text, &data);
      // The text form omits the terminator, so it is added back: "AB" becomes 41 00 42 00 00 00.
      data.push_back(0);
      data.push_back(0);
    } else if (t.substr(0, 6) == "dword:") {
      DWORD v;
      if (!ParseHex32(t.substr(6), &v)) return false;
      type = REG_DWORD;
      // Low byte first whatever the host's order: dword:00000102 becomes 02 01 00 00.
      for (int i = 0; i < 4; ++i) data.push_back(static_cast<BYTE>(v >> (8 * i)));
    } else if (t.substr(0, 3) == "hex") {
      t.remove_prefix(3);
      type = REG_BINARY;
      // The type in parentheses is hexadecimal, so hex(b) gives type 11; plain hex means
      // REG_BINARY.
      if (!t.empty() && t.front() == '(') {
        size_t close = t.find(')');
        if (close == std::string_view::npos || !ParseHex32(t.substr(1, close - 1), &type)) return false;
        t.remove_prefix(close + 1);
      }
      if (t.empty() || t.front() != ':') return false;
      if (!HexBytes(t.substr(1), &data)) return false;
    } else {
      return false;
    }
    current_->SetValue(name, type, data.data(), data.size());
    return true;
  }

  // Comma-separated two-digit hex bytes; a line ending in '\' continues on
  // the next line.
  bool HexBytes(std::string_view first, std::vector<BYTE>* out) {
    std::string list(Trim(first));
    // The backslash goes and the next line is joined without its indentation: "01,02,\" and "  03"
    // become "01,02,03". These lines are taken straight from NextLine, so a comment or blank line
    // is not skipped inside a list.
    while (!list.empty() && list.back() == '\\') {
      list.pop_back();
      std::string_view next;
      if (!NextLine(&next)) return false;
      list.append(Trim(next));
    }
    std::string_view rest = list;
    // An empty list is a value of zero bytes. A trailing comma is different: it leaves an empty
    // item, which fails the size check below.
    if (Trim(rest).empty()) return true;
    out->reserve(rest.size() / 3 + 1);
    while (true) {
      size_t comma = rest.find(',');
      std::string_view item = Trim(rest.substr(0, comma));
      if (item.size() != 2) return false;
      int hi = HexDigit(item[0]), lo = HexDigit(item[1]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<BYTE>(hi << 4 | lo));
      if (comma == std::string_view::npos) return true;
      rest.remove_prefix(comma + 1);
    }
  }

  std::string_view text_;
  std::u16string_view rootName_;
  size_t pos_ = 0;
  size_t line_ = 0;
  bool valid_ = true;
  std::unique_ptr<Key> root_;
  Key* current_ = nullptr;
  KeyPath lastNames_;           // the previous section's names
  std::vector<Key*> lastKeys_;  // and its keys, one per name
};

// The text of a REG_SZ value when it can be written as "..." and read back
// unchanged: whole UTF-16 code units, one terminator at the end and nowhere
// else, no control characters, no unpaired surrogates.
bool PlainString(const std::vector<BYTE>& data, std::u16string* text) {
  if (data.size() < 2 || data.size() % 2 != 0) return false;
  text->clear();
  // Stops before the last two bytes, which must be the terminator: 41 00 00 00 gives "A". A zero
  // unit earlier in the data is copied and then refused by IsStorableName as a control character.
  for (size_t i = 0; i + 2 < data.size(); i += 2) text->push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
  if (data[data.size() - 2] != 0 || data[data.size() - 1] != 0) return false;
  return IsStorableName(*text);
}

void AppendQuoted(std::u16string_view text, std::string* out) {
  out->push_back('"');
  // Escaping byte by byte is sound in UTF-8, since the bytes of a multi-byte character are all
  // 0x80 or above and cannot equal a backslash or quote. Quoted undoes exactly these two escapes.
  for (char c : ToUtf8(text)) {
    if (c == '\\' || c == '"') out->push_back('\\');
    out->push_back(c);
  }
  out->push_back('"');
}

void AppendHex(const std::vector<BYTE>& data, size_t column, std::string* out) {
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < data.size(); ++i) {
    out->push_back(kDigits[data[i] >> 4]);
    out->push_back(kDigits[data[i] & 15]);
    column += 2;
    // No comma after the last byte; HexBytes would reject the empty item it starts.
    if (i + 1 == data.size()) break;
    out->push_back(',');
    ++column;
    // The break comes after the comma, so the joined list keeps its separators. After "@=hex:"
    // column starts at 6 and reaches 78 after 24 bytes, which ends the line; continuation lines
    // start at 2 and take 25 bytes.
    if (column > 76) {
      out->append("\\\n  ");
      column = 2;
    }
  }
}

void AppendValue(const Value& v, std::string* out) {
  size_t start = out->size();
  if (v.name.empty())
    out->push_back('@');
  else
    AppendQuoted(v.name, out);
  out->push_back('=');
  std::u16string text;
  // A REG_SZ that fails PlainString, or a REG_DWORD not 4 bytes long, is written as hex with its
  // type number, which preserves its exact bytes.
  if (v.type == REG_SZ && PlainString(v.data, &text)) {
    AppendQuoted(text, out);
  } else if (v.type == REG_DWORD && v.data.size() == 4) {
    DWORD d = v.data[0] | v.data[1] << 8 | v.data[2] << 16 | static_cast<DWORD>(v.data[3]) << 24;
    char buf[16];
    std::snprintf(buf, sizeof buf, "dword:%08x", d);
    out->append(buf);
  } else {
    char buf[24];
    if (v.type == REG_BINARY)
      std::snprintf(buf, sizeof buf, "hex:");
    else
      std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
    out->append(buf);
    AppendHex(v.data, out->size() - start, out);
  }
  out->push_back('\n');
}

void AppendKey(const Key& key, std::string* path, bool isRoot, std::string* out) {
  // The root gets a section only when it has values, as the parser always creates it. Other keys
  // get one even when empty, or they would be lost on reading.
  if (!isRoot || !key.values().empty()) {
    out->push_back('[');
    out->append(*path);
    out->append("]\n");
    for (const Value& v : key.values()) AppendValue(v, out);
    out->push_back('\n');
  }
  for (const auto& [folded, sub] : key.subkeys()) {
    size_t len = path->size();
    path->push_back('\\');
    path->append(ToUtf8(sub->name()));
    AppendKey(*sub, path, false, out);
    // path is one buffer shared by the whole recursion; each level must cut it back before the
    // next sibling.
    path->resize(len);
  }
}

}  // namespace

LONG ParseHive(std::string_view text, std::u16string_view rootName, std::unique_ptr<Key>* root, size_t* errorLine) {
  root->reset();
  return Parser(text, rootName).Run(root, errorLine);
}

std::string FormatHive(const Key& root) {
  std::string out(kHiveHeader);
  out.append("\n\n");
  // Parsing the result needs a rootName equal to this name, ignoring case.
  std::string path = ToUtf8(root.name());
  AppendKey(root, &path, true, &out);
  return out;
}

}  // namespace platform::registry
