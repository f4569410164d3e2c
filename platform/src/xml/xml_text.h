// Input side of the XML DOM: checks on the UTF-16 source that pugixml does not
// make, the parse error record, and the mapping from pugixml's byte offsets
// back to UTF-16 positions. Pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/hresult.h"

namespace platform::xml {

// Parse error codes reported through IXMLDOMParseError::get_errorCode.
// All are the platform's documented XML parser codes.
inline constexpr HRESULT kErrMissingEquals = static_cast<HRESULT>(0xC00CE501);
inline constexpr HRESULT kErrMissingQuote = static_cast<HRESULT>(0xC00CE502);
inline constexpr HRESULT kErrCommentSyntax = static_cast<HRESULT>(0xC00CE503);
inline constexpr HRESULT kErrBadStartNameChar = static_cast<HRESULT>(0xC00CE504);
inline constexpr HRESULT kErrBadNameChar = static_cast<HRESULT>(0xC00CE505);
inline constexpr HRESULT kErrBadCharInString = static_cast<HRESULT>(0xC00CE506);
inline constexpr HRESULT kErrXmlDeclSyntax = static_cast<HRESULT>(0xC00CE507);
inline constexpr HRESULT kErrBadCharData = static_cast<HRESULT>(0xC00CE508);
inline constexpr HRESULT kErrExpectingTagEnd = static_cast<HRESULT>(0xC00CE50A);
inline constexpr HRESULT kErrMissingSemicolon = static_cast<HRESULT>(0xC00CE50D);
inline constexpr HRESULT kErrBadCharInEntityRef = static_cast<HRESULT>(0xC00CE50E);
inline constexpr HRESULT kErrInvalidAtRootLevel = static_cast<HRESULT>(0xC00CE556);
inline constexpr HRESULT kErrMissingRoot = static_cast<HRESULT>(0xC00CE558);
inline constexpr HRESULT kErrEndTagMismatch = static_cast<HRESULT>(0xC00CE56D);
inline constexpr HRESULT kErrDtdProhibited = static_cast<HRESULT>(0xC00CE584);

// The last load's outcome. code 0 means the load succeeded.
struct ParseError {
  HRESULT code = 0;
  int32_t filepos = 0;  // 0-based UTF-16 index into the text as given (a BOM counts)
  int32_t line = 0;     // 1-based
  int32_t linepos = 0;  // 1-based UTF-16 column within the line
  std::u16string reason;
  std::u16string srcText;  // the whole line that holds the error, without its line break
};

// True for the characters XML 1.0 allows: #x9 #xA #xD #x20-#xD7FF
// #xE000-#xFFFD #x10000-#x10FFFF.
inline bool IsXmlChar(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}
// Name characters of XML 1.0 (fifth edition), by code point.
bool IsNameStartChar(uint32_t c);
bool IsNameChar(uint32_t c);
// True when text is a non-empty XML Name (colons allowed).
bool IsXmlName(std::u16string_view text);

// A problem found by ScanSource.
struct ScanIssue {
  size_t pos = 0;  // UTF-16 index into the scanned text
  HRESULT code = 0;
  std::u16string reason;
};

// Walks the source as the markup reader does and reports the first problem
// that pugixml would let through: a character outside the XML character
// range (unpaired surrogates included), a DOCTYPE, a bad or undefined
// reference, '<' in an attribute value, "--" inside a comment, an XML
// declaration anywhere but at the start, and anything but one element,
// comments and processing instructions at the top level. Unterminated
// constructs end the scan without a result (the parser reports them).
// start is where the markup begins (1 after a byte-order mark).
// Returns true and fills *issue when it found a problem.
bool ScanSource(std::u16string_view text, size_t start, ScanIssue* issue);

// The UTF-16 index of the code unit whose UTF-8 encoding (as ToUtf8 writes
// it) starts at byteOffset; text.size() when the offset is at or past the end.
size_t Utf16IndexOfUtf8Offset(std::u16string_view text, size_t byteOffset);

// Fills line, linepos and srcText of *error for position pos of text.
// CR LF, CR and LF each end a line.
void LocateError(std::u16string_view text, size_t pos, ParseError* error);

// Decodes a byte buffer read from a file: a UTF-8, UTF-16LE or UTF-16BE
// byte-order mark selects the encoding, "<\0" / "\0<" without a mark mean
// UTF-16LE / UTF-16BE, anything else is read as UTF-8. The mark is kept as
// the first code unit of *text. Returns false when the bytes are not valid in
// that encoding (*badPos is then the UTF-16 position of the first bad sequence
// and *text holds what was decoded before it).
bool DecodeXmlBytes(std::string_view bytes, std::u16string* text, size_t* badPos);

}  // namespace platform::xml
