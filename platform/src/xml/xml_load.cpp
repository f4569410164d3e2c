// Loading: the source checks, pugixml's parse, and the whitespace rule.
#include <new>

#include "xml/xml_core.h"

namespace platform::xml {

namespace {

// Everything XML 1.0 defines, without entity expansion beyond the five
// predefined entities and character references. Whitespace-only text is
// kept here and dropped afterwards by the document's whitespace rule.
constexpr unsigned kParseOptions = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol |
                                   pugi::parse_wconv_attribute | pugi::parse_pi | pugi::parse_comments |
                                   pugi::parse_declaration | pugi::parse_doctype | pugi::parse_ws_pcdata;

// An empty string counts as whitespace too, since the loop finds nothing against it.
bool IsWhitespaceOnly(const char* s) {
  for (; *s; ++s)
    if (!IsXmlSpace(*s)) return false;
  return true;
}

// The parser's failure as one of the documented codes, refined by the bytes
// at the offset where pugixml stopped.
HRESULT MapParseStatus(const pugi::xml_parse_result& result, std::string_view utf8, std::u16string* reason) {
  // Reads as '\0' outside the text, so an offset of 0 or one past the end needs no test of its
  // own.
  auto at = [&](ptrdiff_t k) -> char { return k >= 0 && static_cast<size_t>(k) < utf8.size() ? utf8[k] : '\0'; };
  switch (result.status) {
    case pugi::status_unrecognized_tag:
      *reason = u"A name was started with an invalid character.";
      return kErrBadStartNameChar;
    case pugi::status_bad_pi:
      *reason = u"Invalid syntax for an xml declaration or processing instruction.";
      return kErrXmlDeclSyntax;
    case pugi::status_bad_comment:
      *reason = u"Incorrect syntax was used in a comment.";
      return kErrCommentSyntax;
    case pugi::status_bad_doctype:
      *reason = u"DTD is prohibited.";
      return kErrDtdProhibited;
    case pugi::status_bad_attribute: {
      // Looks back from the byte before the offset, past whitespace. In <a b= 1>, a stop at the 1
      // (offset 6) starts at byte 5, a space, and ends at the = in byte 4: the value has no
      // opening quote. Another character there means that the equals sign is missing.
      ptrdiff_t k = result.offset - 1;
      while (k >= 0 && IsXmlSpace(at(k))) --k;
      if (at(k) == '=' || at(k) == '"' || at(k) == '\'') {
        *reason = u"A string literal was expected, but no opening quote character was found.";
        return kErrMissingQuote;
      }
      *reason = u"Missing equals sign between attribute and attribute value.";
      return kErrMissingEquals;
    }
    case pugi::status_end_element_mismatch:
      *reason = result.offset >= static_cast<ptrdiff_t>(utf8.size())
                    ? u"The document ends before its elements are closed."
                    : u"End tag does not match the start tag.";
      return kErrEndTagMismatch;
    case pugi::status_no_document_element:
      *reason = u"XML document must have a top level element.";
      return kErrMissingRoot;
    case pugi::status_bad_start_element:
    case pugi::status_bad_end_element:
    case pugi::status_bad_cdata:
    case pugi::status_bad_pcdata:
    default:
      *reason = u"The character '>' was expected.";
      return kErrExpectingTagEnd;
  }
}

}  // namespace

bool Core::Load(std::u16string_view text) {
  // Reset comes first because load_buffer in FinishLoad discards the old tree; the nodes in it
  // must have been dealt with by then.
  Reset();
  return FinishLoad(text);
}

bool Core::LoadBytes(std::string_view bytes) {
  Reset();
  std::u16string text;
  size_t badPos = 0;
  if (!DecodeXmlBytes(bytes, &text, &badPos)) {
    // Report whatever the markup before the bad bytes gets wrong first.
    ScanIssue issue;
    const size_t start = !text.empty() && text[0] == 0xFEFF ? 1 : 0;
    size_t pos = badPos;
    lastError_.code = kErrBadCharData;
    lastError_.reason = u"An invalid character was found in text content.";
    // badPos and issue.pos both index the decoded text, so the smaller is the earlier problem. On
    // a tie the bad character is reported.
    if (ScanSource(text, start, &issue) && issue.pos < badPos) {
      pos = issue.pos;
      lastError_.code = issue.code;
      lastError_.reason = issue.reason;
    }
    LocateError(text, pos, &lastError_);
    return false;
  }
  return FinishLoad(text);
}

bool Core::FinishLoad(std::u16string_view text) {
  lastError_ = ParseError();
  // A leading byte order mark is not part of the markup, but error positions still count it, as
  // they refer to text as a whole.
  const size_t start = !text.empty() && text[0] == 0xFEFF ? 1 : 0;
  const std::u16string_view body = text.substr(start);

  ScanIssue issue;
  // A failed scan does not end the load here: pugixml may stop at an earlier place, and the
  // earliest error is the one to report.
  const bool scanFailed = ScanSource(text, start, &issue);

  const std::string utf8 = Narrow(body);
  const pugi::xml_parse_result result = doc_.load_buffer(utf8.data(), utf8.size(), kParseOptions, pugi::encoding_utf8);
  if (result.status == pugi::status_out_of_memory) {
    // A failed parse can leave part of a tree behind, which must not show as the document's
    // content.
    RemoveAllChildren(doc_);
    throw std::bad_alloc();
  }
  bool failed = scanFailed;
  size_t pos = issue.pos;
  if (!result) {
    // pugixml counts UTF-8 bytes from the start of body, the scan counts UTF-16 units from the
    // start of text. After a byte order mark and ASCII text, byte 10 becomes position 11.
    const size_t parsePos = start + Utf16IndexOfUtf8Offset(body, static_cast<size_t>(result.offset));
    // When both fail at the same position, the scan's code and reason stand.
    if (!scanFailed || parsePos < issue.pos) {
      pos = parsePos;
      issue.code = MapParseStatus(result, utf8, &issue.reason);
    }
    failed = true;
  }
  if (failed) {
    // Even a complete parse is thrown away when the scan objected, so a failed load leaves an
    // empty document.
    RemoveAllChildren(doc_);
    lastError_.code = issue.code;
    lastError_.reason = issue.reason;
    LocateError(text, pos, &lastError_);
    return false;
  }
  ApplyWhitespaceRule(doc_);
  return true;
}

void Core::FailLoad(HRESULT code, std::u16string reason) {
  // Must come before the fields are set, since it clears lastError_.
  Reset();
  lastError_.code = code;
  lastError_.reason = std::move(reason);
}

void Core::Reset() {
  RemoveChildren(doc_);
  lastError_ = ParseError();
}

// Drops whitespace-only text at the top level, and everywhere unless
// whitespace is preserved (by the document setting or xml:space="preserve").
void Core::ApplyWhitespaceRule(pugi::xml_node root) {
  struct Frame {
    pugi::xml_node node;
    bool preserve;
  };
  // An explicit stack instead of recursion, so deeply nested documents do not use up the call
  // stack.
  std::vector<Frame> stack;
  stack.push_back({root, preserveWhiteSpace});
  // Nodes to drop are gathered first and removed after the walk, because removing child inside the
  // loop would break the step to its next sibling.
  std::vector<pugi::xml_node> doomed;
  while (!stack.empty()) {
    const Frame f = stack.back();
    stack.pop_back();
    for (pugi::xml_node child = f.node.first_child(); child; child = child.next_sibling()) {
      if (child.type() == pugi::node_pcdata) {
        // Only plain text nodes are looked at; a CDATA section of spaces has another type and
        // stays.
        const bool keep = f.preserve && f.node.type() != pugi::node_document;
        if (!keep && IsWhitespaceOnly(child.value())) doomed.push_back(child);
      } else if (child.type() == pugi::node_element) {
        // Inherited from the parent unless xml:space says otherwise; other values of the attribute
        // are ignored. "default" goes back to the document's setting, not the parent's: with
        // preserveWhiteSpace false, a space directly in <a xml:space="preserve"> is kept, but one
        // in a child with xml:space="default" is dropped.
        bool preserve = f.preserve;
        if (pugi::xml_attribute space = child.attribute("xml:space")) {
          const std::string_view v = space.value();
          if (v == "preserve") preserve = true;
          if (v == "default") preserve = preserveWhiteSpace;
        }
        if (child.first_child()) stack.push_back({child, preserve});
      }
    }
  }
  for (pugi::xml_node n : doomed) n.parent().remove_child(n);
}

}  // namespace platform::xml
