// Error reporting of the servers: the texts of HRESULTs from the message
// library sorvErrorMsg, the COM error info every reporting class sets
// (CErrorGenerator), and the user notices posted to the host's message
// service.
//
// The message library ("sorvErrorMsg.dll", libsorvErrorMsg.so in the module's
// own folder) is loaded once per module by the first CErrorLib; while it
// cannot be loaded, texts come from the system's table alone and the next
// CErrorLib tries again. Texts are taken in the language the environment
// variable "LanguageID" names (a decimal LANGID), else by the default
// language rule (platform/messages.h), else from the system's table.
//
// Every function may be called from any thread.
#pragma once

#include <span>
#include <string>

#include "platform/guid.h"
#include "platform/hresult.h"
#include "platform/strings.h"
#include "platform/types.h"

namespace sorv::runtime {

// The help file every error info of the servers names.
#define SORV_NO_HELP_FILE u"No help file available."

// Size in characters of the buffer FormatErrorMessage is given by ReportError.
inline constexpr DWORD kErrorMessageBufferSize = 2048;

// Loads the message library when it is not loaded yet. Returns whether it is
// loaded now. Concurrent first calls load it once.
bool LoadErrorMessageLibrary() noexcept;
// The message library's handle; null while it is not loaded.
HMODULE ErrorMessageLibrary() noexcept;

// Lets the message library go (at unload of the module, and in tests so that
// the next CErrorLib loads it anew). No other thread may use it meanwhile.
void ReleaseErrorMessageLibrary() noexcept;

// The LANGID "LanguageID" names (LanguageIdVariable of
// runtime/language_support.h); 0 when the variable is missing.
LANGID LanguageIdFromEnvironment() noexcept;

// The text of hr: from the message library and the system texts in the
// language of LanguageIdFromEnvironment, then in language 0, then from the
// system texts alone. With ignoreInserts the placeholders "%1", "%2", ...
// stay as they are; otherwise they take inserts (checked: a text that needs
// more inserts than given, or of another kind, is not found). "" when no
// source has the message. Out of memory throws std::bad_alloc.
std::u16string ErrorText(HRESULT hr, bool ignoreInserts, std::span<const platform::FormatArg> inserts = {});

// The description of hr for a report that supplies inserts.size() strings
// (see ReportErrorInfo): the text with placeholders; when it holds the
// placeholder n + 1, FormatHResultMessage(hr, n) and the text as it is;
// when it holds every placeholder "%1" .. "%n", the text with the strings
// inserted. "" when there is no text. Out of memory throws std::bad_alloc.
std::u16string ErrorDescription(HRESULT hr, std::span<const platform::FormatArg> inserts = {});

// The text of hr into buffer (size characters, terminator included; the text
// is cut to fit). With ignoreInserts, "%1" and the like stay as they are;
// otherwise they take inserts (strings, checked: a text that needs more
// inserts than given, or of another kind, is not found). Returns the
// characters written; 0 when no text was found (buffer then holds "").
DWORD FormatErrorMessage(HRESULT hr, bool ignoreInserts, LPWSTR buffer, DWORD size,
                         std::span<const platform::FormatArg> inserts = {}) noexcept;

// Whether the thread's error info was set for hr (its help context is hr).
// The error info stays in place either way.
bool ErrorInfoHoldsHResult(HRESULT hr) noexcept;

// Sets the thread's error info for hr and returns hr (see CErrorGenerator::
// ReportError). source: the class whose ProgID names the source (GUID_NULL:
// none); iid: the interface the error is reported for. inserts: the n
// strings the report supplies (0, 1 or 2). The text is looked up with its
// placeholders; when it holds the placeholder n + 1 ("%1" for n = 0, "%2" for
// n = 1, "%3" for n = 2) it wants more strings than supplied:
// FormatHResultMessage(hr, n) asserts that and the text is used as it is.
// Otherwise, when it holds every placeholder "%1" .. "%n", the strings are
// inserted. S_OK returns S_OK and touches nothing. Out of memory:
// E_OUTOFMEMORY.
HRESULT ReportErrorInfo(HRESULT hr, REFCLSID source, REFIID iid,
                        std::span<const platform::FormatArg> inserts = {}) noexcept;

// The assertion of a text used with fewer strings than it takes: asserts at
// level 2 with the source "ErrorCodes" "Not enough parameters provided to
// format HRESULT error message (HR=<hr decimal> (0x<hr hex>); Expected number
// of arguments: <count>)", count being the strings the report supplied.
void FormatHResultMessage(HRESULT hr, int count) noexcept;

// Constructing one makes sure the message library is loaded.
class CErrorLib {
 public:
  CErrorLib() noexcept { LoadErrorMessageLibrary(); }
};

// The error info of a class for one interface: Source is the class that
// names the source (GUID_NULL: none), Iid the interface. Classes inherit it.
template <const CLSID& Source, const IID& Iid>
class CErrorGenerator : public CErrorLib {
 public:
  virtual ~CErrorGenerator() = default;

  // Sets the thread's error info for hr: GUID Iid, source the ProgID of
  // Source, description the text of hr, help context hr, help file "No help
  // file available.". When the error info in place already holds hr (an inner
  // call reported it), that one stays. Returns hr (S_OK: nothing set).
  HRESULT ReportError(HRESULT hr) const noexcept { return ReportErrorInfo(hr, Source, Iid); }
  // As above, with "%1" (and "%2") of the text replaced by the strings.
  HRESULT ReportError(HRESULT hr, LPCWSTR insert1) const noexcept {
    const platform::FormatArg args[] = {insert1};
    return ReportErrorInfo(hr, Source, Iid, args);
  }
  HRESULT ReportError(HRESULT hr, LPCWSTR insert1, LPCWSTR insert2) const noexcept {
    const platform::FormatArg args[] = {insert1, insert2};
    return ReportErrorInfo(hr, Source, Iid, args);
  }
};

// ---- User notices ----------------------------------------------------------

// String ids of the notices in the module's string tables.
inline constexpr UINT kNoticeNotARecording = 3200;
inline constexpr UINT kNoticePartsMissing = 3201;
inline constexpr UINT kNoticeQueueOverflow = 3202;
// Longest notice text, in characters.
inline constexpr size_t kMaxNoticeLength = 999;

// Posts the notice for a failed open of the file `name`: for
// StorageError_NotStorageFile (0x81016005) string 3200, for
// StorageError_PartMissing (0x81016007) string 3201, with the name in place
// of its "%s", as an error. Any other hr posts nothing.
void ReportRecordingNotice(HRESULT hr, LPCWSTR name) noexcept;
// Posts string 3202 as a warning.
void ReportDecoupledQueueOverflow() noexcept;

// Fills a notice's format (a string of the satellite or of the module) with
// the file name. The format is checked against the argument: a translation
// whose conversions do not take exactly one string is not used as a format;
// then fallbackFormat (the module's own text) is tried the same way, and when
// that fails too the format is used as plain text. The result is cut to
// kMaxNoticeLength characters.
std::u16string FormatNoticeText(std::u16string_view format, std::u16string_view fallbackFormat,
                                LPCWSTR name);

// Posts text to the host's message service (CLSID
// {8098371E-98AD-0265-BEF3-21B9A51D6B3E}, interfaces in HostMessages.idl) on
// the calling thread, as an error (flags 0x40000008) or a warning
// (0x20000008), from the source "RecordingLoader". The thread must have
// entered COM. Any failure drops the notice silently.
void PostHostMessage(LPCWSTR text, bool isError) noexcept;

}  // namespace sorv::runtime
