// Error texts and COM error info of the storage server: the texts of its
// HRESULTs come from the message library sorvErrorMsg ("sorvErrorMsg.dll",
// loaded beside this module) in the language the environment variable
// "LanguageID" names, then language-neutral, then from the system texts.
//
// Every function may be called from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace sorv::zss::server {

// Loads the message library once; while it is missing, every call tries
// again (texts then come from the system texts alone). Two threads loading
// at once keep one handle.
void LoadErrorMessageLibrary() noexcept;
// The message library, or null while it is not loaded.
HMODULE ErrorMessageLibrary() noexcept;
// Lets the library go (at unload of this module).
void ReleaseErrorMessageLibrary() noexcept;

// The language "LanguageID" names: a decimal LANGID; 0 when the variable is
// missing or holds no number from 0 to 0xFFFF.
LANGID ErrorTextLanguage() noexcept;

// The text of hr: from the message library and the system texts in the
// language of ErrorTextLanguage, then in language 0 (the platform's
// fallback order), then from the system texts alone. With ignoreInserts the
// placeholders "%1", "%2", ... stay as they are; otherwise inserts[n-1]
// fills "%n". Returns the characters of *text, 0 (and "") when no source
// has the message or the inserts do not fit it.
DWORD FormatErrorText(HRESULT hr, bool ignoreInserts, std::span<const std::u16string_view> inserts,
                      std::u16string* text);

// Asserts (level 2, source "ErrorCodes") that a message text expecting
// inserts was used with only `count` strings: "Not enough parameters
// provided to format HRESULT error message (HR=%d (0x%x); Expected number of
// arguments: %d)".
void FormatHResultMessage(HRESULT hr, int count) noexcept;

// The description of hr for a report that supplies inserts.size() strings:
// the text with placeholders; when it expects more strings than given (it
// holds the placeholder n + 1), the assertion above and the text as it is;
// otherwise the text with the strings inserted. "" when there is no text.
std::u16string ErrorDescription(HRESULT hr, std::span<const std::u16string_view> inserts);

// Reports hr as the calling thread's COM error info and returns it. S_OK is
// returned untouched. Error info the thread already holds is kept as it is;
// when its help context is hr (an earlier, more specific report of the same
// failure) nothing else happens. Otherwise new error info: interface
// IZSSFiles, source the ProgID of ZSSFiles, help context hr, help file
// "No help file available.", description the text of hr (empty when there
// is none).
HRESULT ReportError(HRESULT hr) noexcept;

// The base of the classes that report errors: makes sure the message
// library is loaded when an object is made.
class CErrorGenerator {
 public:
  CErrorGenerator() noexcept { LoadErrorMessageLibrary(); }
  virtual ~CErrorGenerator() = default;
};

}  // namespace sorv::zss::server
