/*
 * Turns XML bytes into UTF-16 text, looks through that text for the first syntax error it can
 * name, and works out line and column data for a position. The scan is one forward pass: a main
 * loop hands markup and references to helpers, which return the index to resume from and share the
 * nesting depth and stop flags. It builds no tree and does not match tag names, so a scan without
 * an issue does not prove the text well formed. Decoding keeps a leading byte order mark as a
 * character, and the scan has to start after it, because outside the root element the mark counts
 * as stray content.
 */
#include "xml/xml_text.h"

namespace platform::xml {

namespace {

// Lies above 0x10FFFF and outside the ranges of both name checks, so an unpaired surrogate can
// never be part of a name.
constexpr uint32_t kBadCodePoint = 0xFFFFFFFFu;

// Reads the code point at text[k]; an unpaired surrogate reads as kBadCodePoint.
// Returns the number of code units it takes (1 or 2).
size_t CodePointAt(std::u16string_view text, size_t k, uint32_t* cp) {
  const uint32_t c = text[k];
  // The bounds test comes first, so a high surrogate at the very end counts as unpaired. Example:
  // 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
  if (c >= 0xD800 && c <= 0xDBFF && k + 1 < text.size() && text[k + 1] >= 0xDC00 && text[k + 1] <= 0xDFFF) {
    *cp = 0x10000 + ((c - 0xD800) << 10) + (text[k + 1] - 0xDC00u);
    return 2;
  }
  *cp = (c >= 0xD800 && c <= 0xDFFF) ? kBadCodePoint : c;
  return 1;
}

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// pos must not exceed text.size(), or the unsigned subtraction wraps to a huge length.
bool StartsWith(std::u16string_view text, size_t pos, std::u16string_view prefix) {
  return text.size() - pos >= prefix.size() && text.compare(pos, prefix.size(), prefix) == 0;
}

// Makes one pass and is not reusable, since Run does not reset the state. Helpers that take an
// index return where to go on; once done_ is set that index no longer matters, so callers test
// done_ before using it.
class Scanner {
 public:
  Scanner(std::u16string_view text, size_t start, ScanIssue* issue) : text_(text), start_(start), issue_(issue) {}

  bool Run() {
    size_t i = start_;
    const size_t n = text_.size();
    while (i < n && !done_) {
      const char16_t c = text_[i];
      if (c == u'<') {
        i = Markup(i);
      } else if (c == u'&') {
        // Even a well-formed reference such as &amp;lt; is content, so outside the root element it
        // is refused before being parsed.
        if (depth_ == 0) return Fail(i, kErrInvalidAtRootLevel, u"Invalid at the top level of the document.");
        i = Reference(i);
      } else {
        uint32_t cp;
        const size_t len = CodePointAt(text_, i, &cp);
        if (!IsXmlChar(cp)) return Fail(i, kErrBadCharData, u"An invalid character was found in text content.");
        if (depth_ == 0 && !IsSpace(c))
          return Fail(i, kErrInvalidAtRootLevel, u"Invalid at the top level of the document.");
        i += len;
      }
    }
    // False covers two outcomes: the end was reached, possibly with elements still open, or a
    // helper stopped early without naming an issue.
    return found_;
  }

 private:
  // Keeps the first issue and ignores later ones, so a helper may fail again on the way out.
  // Returns true so that Run can return the call directly.
  bool Fail(size_t pos, HRESULT code, std::u16string reason) {
    if (!found_) {
      issue_->pos = pos;
      issue_->code = code;
      issue_->reason = std::move(reason);
      found_ = true;
    }
    done_ = true;
    return true;
  }

  // Checks the characters of [from, to); false (and the issue set) on the first bad one.
  bool CheckChars(size_t from, size_t to) {
    for (size_t k = from; k < to;) {
      if (!StepOverChar(&k)) return false;
    }
    return true;
  }

  // Steps *k over the character there; false (and the issue set) when XML does
  // not allow it.
  bool StepOverChar(size_t* k) {
    uint32_t cp;
    const size_t len = CodePointAt(text_, *k, &cp);
    if (!IsXmlChar(cp)) {
      Fail(*k, kErrBadCharData, u"An invalid character was found in text content.");
      return false;
    }
    *k += len;
    return true;
  }

  // Finds terminator at or after from; on a miss checks the rest and ends the scan.
  size_t FindEnd(size_t from, std::u16string_view terminator) {
    const size_t end = text_.find(terminator, from);
    if (end == std::u16string_view::npos) {
      // An illegal character in the unterminated rest is reported; otherwise the scan stops with
      // no issue set.
      CheckChars(from, text_.size());
      done_ = true;
    }
    return end;
  }

  size_t Markup(size_t i) {
    // Most markup is a tag: only "<!" and "<?" start the other forms.
    const char16_t next = i + 1 < text_.size() ? text_[i + 1] : u'\0';
    if (next == u'/') return EndTag(i);
    if (next != u'!' && next != u'?') return StartTag(i);
    if (StartsWith(text_, i, u"<!--")) {
      const size_t end = FindEnd(i + 4, u"-->");
      if (done_) return text_.size();
      if (!CheckChars(i + 4, end)) return end;
      // The search starts after the opening dashes and is cut at end, so neither delimiter can
      // match. In "<!--a--->" the terminator is found at 6, no "--" precedes it, and the dash at 5
      // is caught by the second test. The end > i + 4 guard keeps the empty comment "<!---->"
      // legal.
      const size_t dashes = text_.substr(0, end).find(u"--", i + 4);
      if (dashes != std::u16string_view::npos || (end > i + 4 && text_[end - 1] == u'-')) {
        Fail(dashes != std::u16string_view::npos ? dashes : end - 1, kErrCommentSyntax,
             u"Incorrect syntax was used in a comment.");
        return end;
      }
      return end + 3;
    }
    if (StartsWith(text_, i, u"<![CDATA[")) {
      if (depth_ == 0) {
        Fail(i, kErrInvalidAtRootLevel, u"Invalid at the top level of the document.");
        return i;
      }
      const size_t end = FindEnd(i + 9, u"]]>");
      if (done_) return text_.size();
      // The result can be ignored because a bad character has already set done_, which ends the
      // main loop.
      CheckChars(i + 9, end);
      return end + 3;
    }
    // The match is case sensitive; a lowercase doctype goes to the unknown declaration branch
    // below and stops without an issue.
    if (StartsWith(text_, i, u"<!DOCTYPE")) {
      Fail(i, kErrDtdProhibited, u"DTD is prohibited.");
      return i;
    }
    if (StartsWith(text_, i, u"<?")) {
      const size_t end = FindEnd(i + 2, u"?>");
      if (done_) return text_.size();
      if (!CheckChars(i + 2, end)) return end;
      size_t nameEnd = i + 2;
      while (nameEnd < end && !IsSpace(text_[nameEnd])) ++nameEnd;
      // The whole target name is compared, so "xml-stylesheet" passes anywhere. A declaration is
      // accepted only exactly at start_; even one space before it makes it an error.
      if (text_.substr(i + 2, nameEnd - (i + 2)) == u"xml" && i != start_) {
        Fail(i, kErrXmlDeclSyntax, u"Invalid xml declaration.");
        return end;
      }
      return end + 2;
    }
    if (StartsWith(text_, i, u"<!")) {
      done_ = true;  // an unknown declaration: the parser reports it
      return text_.size();
    }
    return StartTag(i);
  }

  size_t EndTag(size_t i) {
    const size_t end = FindEnd(i + 2, u">");
    if (done_) return text_.size();
    if (!CheckChars(i + 2, end)) return end;
    // Only the depth is tracked, and the guard keeps a stray end tag from taking it below zero.
    // Returning to zero means the root element has closed.
    if (depth_ > 0 && --depth_ == 0) seenRoot_ = true;
    return end + 1;
  }

  size_t StartTag(size_t i) {
    const size_t n = text_.size();
    uint32_t first = kBadCodePoint;
    if (i + 1 < n) CodePointAt(text_, i + 1, &first);
    // A legal character that cannot start a name, as in "< a", stops the scan quietly. A character
    // XML forbids falls through, so that the loop below can report it.
    if (!IsNameStartChar(first) && IsXmlChar(first)) {
      done_ = true;  // not a tag: the parser reports it
      return n;
    }
    if (depth_ == 0 && seenRoot_) {
      Fail(i, kErrInvalidAtRootLevel, u"Only one top level element is allowed in an XML document.");
      return i;
    }
    size_t k = i + 1;
    while (k < n) {
      const char16_t c = text_[k];
      if (c == u'>') {
        // Quoted values are skipped whole, so this looks at the tag's own last character: in <a
        // b="/"> it is the quote, and the tag is not empty. An empty tag leaves the depth alone,
        // but at depth zero it is the complete root.
        const bool empty = text_[k - 1] == u'/';
        if (!empty)
          ++depth_;
        else if (depth_ == 0)
          seenRoot_ = true;
        return k + 1;
      }
      // Consuming the value here keeps a '>' inside quotes from ending the tag.
      if (c == u'"' || c == u'\'') {
        k = AttributeValue(k + 1, c);
        if (done_) return n;
        continue;
      }
      if (!StepOverChar(&k)) return n;
    }
    done_ = true;
    return n;
  }

  // Scans a quoted value from k up to its closing quote; returns the index after it.
  size_t AttributeValue(size_t k, char16_t quote) {
    const size_t n = text_.size();
    while (k < n) {
      const char16_t c = text_[k];
      // Only the quote that opened the value closes it; the other kind is ordinary text.
      if (c == quote) return k + 1;
      if (c == u'<') {
        Fail(k, kErrBadCharInString, u"The character '<' cannot be used in an attribute value.");
        return n;
      }
      if (c == u'&') {
        k = Reference(k);
        if (done_) return n;
        continue;
      }
      if (!StepOverChar(&k)) return n;
    }
    done_ = true;
    return n;
  }

  // Checks the reference that starts with '&' at p; returns the index after it.
  size_t Reference(size_t p) {
    const size_t n = text_.size();
    size_t q = p + 1;
    if (q < n && text_[q] == u'#') {
      ++q;
      // Only a lowercase x selects hexadecimal, so "&#X41;" has no digits and is rejected.
      const bool hex = q < n && text_[q] == u'x';
      if (hex) ++q;
      uint32_t value = 0;
      size_t digits = 0;
      for (; q < n; ++q, ++digits) {
        const char16_t d = text_[q];
        uint32_t v;
        if (d >= u'0' && d <= u'9')
          v = d - u'0';
        else if (hex && d >= u'a' && d <= u'f')
          v = d - u'a' + 10;
        else if (hex && d >= u'A' && d <= u'F')
          v = d - u'A' + 10;
        else
          break;
        value = value * (hex ? 16 : 10) + v;
        // Pins an oversized value just past the last code point. The next step is then at most
        // 0x110000 * 16 + 15, which fits in 32 bits, so a long digit run cannot wrap round to a
        // valid character.
        if (value > 0x10FFFF) value = 0x110000;
      }
      if (q >= n) {
        done_ = true;
        return n;
      }
      if (digits == 0) {
        Fail(p, kErrBadCharInEntityRef, u"An invalid character was found inside an entity reference.");
        return n;
      }
      if (text_[q] != u';') {
        Fail(p, kErrMissingSemicolon, u"A semi colon character was expected.");
        return n;
      }
      if (!IsXmlChar(value)) {
        Fail(p, kErrBadCharInEntityRef, u"The character reference names an invalid character.");
        return n;
      }
      return q + 1;
    }
    uint32_t cp = kBadCodePoint;
    if (q < n) CodePointAt(text_, q, &cp);
    if (q < n && !IsNameStartChar(cp)) {
      Fail(p, kErrBadStartNameChar, u"A name was started with an invalid character.");
      return n;
    }
    while (q < n) {
      const size_t len = CodePointAt(text_, q, &cp);
      if (!IsNameChar(cp)) break;
      q += len;
    }
    if (q >= n) {
      done_ = true;
      return n;
    }
    if (text_[q] != u';') {
      Fail(p, kErrMissingSemicolon, u"A semi colon character was expected.");
      return n;
    }
    const std::u16string_view name = text_.substr(p + 1, q - p - 1);
    // A DOCTYPE fails the scan, so no document can declare further entities and these five, in
    // lower case, are the full set.
    if (name != u"lt" && name != u"gt" && name != u"amp" && name != u"apos" && name != u"quot") {
      Fail(p, kErrBadCharInEntityRef, u"Reference to undefined entity '" + std::u16string(name) + u"'.");
      return n;
    }
    return q + 1;
  }

  std::u16string_view text_;
  size_t start_;
  ScanIssue* issue_;
  int depth_ = 0;
  bool seenRoot_ = false;
  bool found_ = false;
  // Set without found_, it means the scan gave up and leaves the error to the parser.
  bool done_ = false;
};

}  // namespace

bool IsNameStartChar(uint32_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u':' || c == u'_' || (c >= 0xC0 && c <= 0xD6) ||
         (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
         (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
         (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool IsNameChar(uint32_t c) {
  return IsNameStartChar(c) || c == u'-' || c == u'.' || (c >= u'0' && c <= u'9') || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

bool IsXmlName(std::u16string_view text) {
  if (text.empty()) return false;
  for (size_t k = 0; k < text.size();) {
    uint32_t cp;
    const size_t len = CodePointAt(text, k, &cp);
    // The first character has the stricter rule: "a-1" is a name, "-a1" is not.
    if (k == 0 ? !IsNameStartChar(cp) : !IsNameChar(cp)) return false;
    k += len;
  }
  return true;
}

bool ScanSource(std::u16string_view text, size_t start, ScanIssue* issue) { return Scanner(text, start, issue).Run(); }

// An offset inside a character maps to that character's start. For "aé€", offset 2 gives index 1
// and offset 3 gives index 2; an offset past the end gives text.size().
size_t Utf16IndexOfUtf8Offset(std::u16string_view text, size_t byteOffset) {
  size_t bytes = 0;
  for (size_t k = 0; k < text.size();) {
    if (bytes >= byteOffset) return k;
    uint32_t cp;
    const size_t len = CodePointAt(text, k, &cp);
    // An unpaired surrogate counts as three bytes, the size of U+FFFD in UTF-8.
    if (cp == kBadCodePoint) cp = 0xFFFD;
    bytes += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    if (bytes > byteOffset) return k;  // the offset falls inside this character
    k += len;
  }
  return text.size();
}

void LocateError(std::u16string_view text, size_t pos, ParseError* error) {
  if (pos > text.size()) pos = text.size();
  int32_t line = 1;
  size_t lineStart = 0;
  for (size_t k = 0; k < pos; ++k) {
    const char16_t c = text[k];
    if (c == u'\n' || (c == u'\r' && !(k + 1 < text.size() && text[k + 1] == u'\n'))) {
      ++line;
      lineStart = k + 1;
    }
  }
  size_t lineEnd = lineStart;
  while (lineEnd < text.size() && text[lineEnd] != u'\r' && text[lineEnd] != u'\n') ++lineEnd;
  error->filepos = static_cast<int32_t>(pos);
  error->line = line;
  // The column is one-based and counts UTF-16 units, whereas filepos is zero-based.
  error->linepos = static_cast<int32_t>(pos - lineStart + 1);
  error->srcText.assign(text.substr(lineStart, lineEnd - lineStart));
}

// On failure, text keeps what was decoded before the bad input and *badPos is the index just after
// it.
bool DecodeXmlBytes(std::string_view bytes, std::u16string* text, size_t* badPos) {
  text->clear();
  *badPos = 0;
  auto byte = [&](size_t k) { return static_cast<uint8_t>(bytes[k]); };
  const size_t n = bytes.size();
  // Without a byte order mark, a '<' paired with a zero byte still reveals UTF-16 and its byte
  // order. Surrogates are copied unchecked in that branch.
  const bool le = (n >= 2 && byte(0) == 0xFF && byte(1) == 0xFE) || (n >= 2 && byte(0) == '<' && byte(1) == 0);
  const bool be = (n >= 2 && byte(0) == 0xFE && byte(1) == 0xFF) || (n >= 2 && byte(0) == 0 && byte(1) == '<');
  if (le || be) {
    text->reserve(n / 2);
    for (size_t k = 0; k + 1 < n; k += 2)
      text->push_back(static_cast<char16_t>(le ? (byte(k) | (byte(k + 1) << 8)) : ((byte(k) << 8) | byte(k + 1))));
    if (n % 2 != 0) {
      *badPos = text->size();
      return false;
    }
    return true;
  }
  text->reserve(n);
  size_t k = 0;
  if (n >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) {
    text->push_back(0xFEFF);
    k = 3;
  }
  // Includes the bounds check, so a sequence cut off by the end of input falls to the error
  // branch.
  auto cont = [&](size_t j) { return j < n && (byte(j) & 0xC0) == 0x80; };
  while (k < n) {
    const uint8_t b = byte(k);
    uint32_t c;
    size_t len;
    if (b < 0x80) {
      c = b;
      len = 1;
    } else if (b >= 0xC2 && b <= 0xDF && cont(k + 1)) {
      c = ((b & 0x1Fu) << 6) | (byte(k + 1) & 0x3Fu);
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF && cont(k + 1) && cont(k + 2)) {
      c = ((b & 0x0Fu) << 12) | ((byte(k + 1) & 0x3Fu) << 6) | (byte(k + 2) & 0x3Fu);
      len = 3;
      // Rejects overlong forms and encoded surrogates: E0 80 80 yields 0, and ED A0 80 yields
      // 0xD800.
      if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) c = kBadCodePoint;
    } else if (b >= 0xF0 && b <= 0xF4 && cont(k + 1) && cont(k + 2) && cont(k + 3)) {
      c = ((b & 0x07u) << 18) | ((byte(k + 1) & 0x3Fu) << 12) | ((byte(k + 2) & 0x3Fu) << 6) | (byte(k + 3) & 0x3Fu);
      len = 4;
      // The lead byte F4 can still overshoot: F4 90 80 80 yields 0x110000.
      if (c < 0x10000 || c > 0x10FFFF) c = kBadCodePoint;
    } else {
      c = kBadCodePoint;
      len = 1;
    }
    if (c == kBadCodePoint) {
      *badPos = text->size();
      return false;
    }
    if (c >= 0x10000) {
      c -= 0x10000;
      text->push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      text->push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      text->push_back(static_cast<char16_t>(c));
    }
    k += len;
  }
  return true;
}

}  // namespace platform::xml
