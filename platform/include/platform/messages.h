// Message texts: the thread's languages, FormatMessageW over module message
// tables, the built-in system texts and caller strings, LoadStringW over
// module string tables, and LocalAlloc for the buffers FormatMessageW
// allocates. Language and locale ids are in platform/locale_ids.h, module
// tables are described in platform/resources.h.
//
// Languages. The user's default language comes from the environment, read
// once: the first set of LC_ALL, LC_MESSAGES, LANG (e.g. "de_DE.UTF-8" ->
// 0x0407, "fr" -> 0x040C); "C", "POSIX", unset or unknown values mean en-US
// (0x0409). There is no separate system language: the system defaults equal
// the user defaults. Each thread has a locale (SetThreadLocale) and a UI
// language (SetThreadUILanguage); until set, the thread locale is the user
// default and the thread UI language is the thread locale's language.
//
// Which language a message or string is taken in, for a language id of 0
// (FormatMessageW's dwLanguageId 0, and always for LoadStringW):
//   1. for each of the thread UI language, the thread locale's language, the
//      user default UI language, the user default language and the system
//      default language, in this order: an entry in exactly that language,
//      else one of the same primary language (SUBLANG_DEFAULT first), so a
//      de-AT thread finds de-DE before the user's English;
//   2. a neutral entry (primary language LANG_NEUTRAL), 0x0000 first;
//   3. US English (0x0409), then any English;
//   4. any entry with the id, the first in table order.
// The platform documents neutral first; here a translation the user can read
// wins over the neutral text. A non-zero language id is looked up exactly
// (MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT) meaning the user default
// language, MAKELANGID(LANG_NEUTRAL, SUBLANG_SYS_DEFAULT) the system
// default), failing with ERROR_RESOURCE_LANG_NOT_FOUND.
#pragma once

#include <cstdarg>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/hresult.h"
#include "platform/locale_ids.h"
#include "platform/strings.h"

// ---------------------------------------------------------------------------
// Languages and locales (the identifiers are in platform/locale_ids.h)

// The user's default language and locale (see above); never 0.
PLATFORM_API LANGID GetUserDefaultLangID();
PLATFORM_API LANGID GetSystemDefaultLangID();
PLATFORM_API LANGID GetUserDefaultUILanguage();
PLATFORM_API LANGID GetSystemDefaultUILanguage();
PLATFORM_API LCID GetUserDefaultLCID();
PLATFORM_API LCID GetSystemDefaultLCID();

// The calling thread's locale; the user default until SetThreadLocale.
PLATFORM_API LCID GetThreadLocale();
// Sets the calling thread's locale. LOCALE_USER_DEFAULT / LOCALE_SYSTEM_DEFAULT
// name the defaults. Returns FALSE with ERROR_INVALID_PARAMETER for a locale
// GetLocaleInfoW does not know.
PLATFORM_API BOOL SetThreadLocale(LCID locale);
// The calling thread's UI language; the thread locale's language until set.
PLATFORM_API LANGID GetThreadUILanguage();
// Sets the calling thread's UI language (any non-zero LANGID; 0 returns to
// the default). Returns the thread's UI language after the call.
PLATFORM_API LANGID SetThreadUILanguage(LANGID lang);

// Locale data for the common locales of the built-in table (about fifty:
// en-US, en-GB, de-DE, de-AT, de-CH, fr-FR, nl-NL, ja-JP, zh-CN, zh-TW, it-IT,
// es-ES, ...), LOCALE_INVARIANT, and neutral locales (MAKELANGID(LANG_GERMAN,
// SUBLANG_NEUTRAL): "de"). Supported types: LOCALE_SISO639LANGNAME ("de"),
// LOCALE_SISO3166CTRYNAME ("DE"), LOCALE_SENGLISHLANGUAGENAME ("German"),
// LOCALE_SENGLISHCOUNTRYNAME ("Germany"), LOCALE_SNAME ("de-DE"),
// LOCALE_ILANGUAGE ("0407"); LOCALE_NOUSEROVERRIDE and LOCALE_USE_CP_ACP are
// accepted. cchData 0 returns the characters needed with the terminator;
// otherwise the characters written with it. Fails with 0 and
// ERROR_INVALID_PARAMETER (unknown locale, null data with cchData > 0),
// ERROR_INVALID_FLAGS (unknown type or flag), ERROR_INSUFFICIENT_BUFFER.
PLATFORM_API int GetLocaleInfoW(LCID locale, LCTYPE type, LPWSTR data, int cchData);
// The name of a locale ("de-DE"; "" for LOCALE_INVARIANT). A neutral locale
// gives its specific default ("de" -> "de-DE") unless flags has
// LOCALE_ALLOW_NEUTRAL_NAMES. Size rules and errors as GetLocaleInfoW.
PLATFORM_API int LCIDToLocaleName(LCID locale, LPWSTR name, int cchName, DWORD flags);
// The LCID of a locale name, case-insensitive ("de-DE", "de-de"; "de" gives
// the neutral 0x0007 with LOCALE_ALLOW_NEUTRAL_NAMES, else 0x0407). Null is
// the user default, "" LOCALE_INVARIANT, LOCALE_NAME_SYSTEM_DEFAULT the
// system default. Returns 0 with ERROR_INVALID_PARAMETER for unknown names.
PLATFORM_API LCID LocaleNameToLCID(LPCWSTR name, DWORD flags);

// ---------------------------------------------------------------------------
// Local memory (FormatMessageW's allocated buffers)

typedef HANDLE HLOCAL;

#define LMEM_FIXED 0x0000
#define LMEM_MOVEABLE 0x0002
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)
#define LHND (LMEM_MOVEABLE | LMEM_ZEROINIT)
#define NONZEROLPTR (LMEM_FIXED)

// Local memory is the C library's malloc memory: LocalFree also frees
// blocks that other modules of the layer hand out for LocalFree
// (GetThreadDescription), and free() or CoTaskMemFree free LocalAlloc blocks.

// Allocates bytes (at least one), zeroed with LMEM_ZEROINIT. The handle is
// the memory itself for every flag, LMEM_MOVEABLE included (LocalLock
// returns it). Returns null with ERROR_NOT_ENOUGH_MEMORY, or with
// ERROR_INVALID_PARAMETER for unknown flags.
PLATFORM_API HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
// Resizes; with LMEM_ZEROINIT new bytes are zeroed. Null on failure (the old
// block stays valid); ERROR_INVALID_HANDLE for null.
PLATFORM_API HLOCAL LocalReAlloc(HLOCAL mem, SIZE_T bytes, UINT flags);
// Frees; always returns null. Memory not from this allocator is a caller
// error, as on the platform.
PLATFORM_API HLOCAL LocalFree(HLOCAL mem);
// The usable size of the block: at least the size requested. 0 with
// ERROR_INVALID_HANDLE for null.
PLATFORM_API SIZE_T LocalSize(HLOCAL mem);
// The block itself (blocks never move); null with ERROR_INVALID_HANDLE for null.
PLATFORM_API LPVOID LocalLock(HLOCAL mem);
// Always FALSE: there is no lock count. GetLastError() is NO_ERROR for a
// block, ERROR_INVALID_HANDLE for null.
PLATFORM_API BOOL LocalUnlock(HLOCAL mem);

// ---------------------------------------------------------------------------
// FormatMessageW

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FF

// Formats a message taken from a module's message table
// (FORMAT_MESSAGE_FROM_HMODULE, source = HMODULE, null = main program), from
// the built-in system texts (FORMAT_MESSAGE_FROM_SYSTEM; with FROM_HMODULE
// they are searched after the module), or from source itself
// (FORMAT_MESSAGE_FROM_STRING, a null-terminated UTF-16 text).
//
// System texts are the platform's English texts for the standard HRESULTs
// and common Win32 codes, ending in "\r\n" as the platform's do; an HRESULT
// of FACILITY_WIN32 gives the text of its Win32 code. They answer every
// language id.
//
// Escapes in the text: %1..%99 insert an argument, optionally with a printf
// conversion between '!' (%1!d!, %2!08X!, %3!s!; default !s!, a UTF-16
// string); %0 ends the message there; %n writes "\r\n", %r "\r", %t a tab;
// '%' before any other character writes that character (%% %. %! "% ").
// Floating-point inserts (e f g a) are refused, as the platform does not
// support them.
//
// Arguments: without FORMAT_MESSAGE_ARGUMENT_ARRAY, `arguments` is a va_list*
// read in insert-number order with the types the inserts give (a number no
// insert uses is read as a pointer-sized value); an insert with * fields
// reads them before its value and uses one number per '*' (the platform's
// rule: "%1!*.*s! %3"). With FORMAT_MESSAGE_ARGUMENT_ARRAY it is a
// DWORD_PTR array: insert n uses element n-1, its * fields and then its value
// taking consecutive elements ("%1!*.*s! %4"). Neither form can know how many
// arguments were passed: use platform::FormatMessageArgs for texts you do
// not control. A text with inserts and null arguments fails with
// ERROR_INVALID_PARAMETER instead of reading garbage.
//
// FORMAT_MESSAGE_IGNORE_INSERTS copies inserts (with their !format!) and the
// other '%' escapes unchanged, so the text can be formatted later; %n %r %t
// %0 still act. The low byte of flags: 0 keeps the text's line breaks;
// FORMAT_MESSAGE_MAX_WIDTH_MASK turns the text's line breaks into spaces and
// keeps %n; other values also wrap lines at that width, at spaces where
// there are any.
//
// Output: with FORMAT_MESSAGE_ALLOCATE_BUFFER, buffer is really an LPWSTR*
// that receives a LocalAlloc block of at least `size` characters (free it
// with LocalFree); otherwise buffer holds `size` characters. Returns the
// characters written without the terminator, or 0 with GetLastError():
// ERROR_INVALID_PARAMETER (bad flag combination, null buffer or source,
// malformed insert, missing arguments), ERROR_MR_MID_NOT_FOUND,
// ERROR_RESOURCE_LANG_NOT_FOUND, ERROR_RESOURCE_TYPE_NOT_FOUND (module
// without a message table), ERROR_BAD_FORMAT (broken table),
// ERROR_INSUFFICIENT_BUFFER, ERROR_MORE_DATA (more than 65535 characters),
// ERROR_NOT_ENOUGH_MEMORY.
PLATFORM_API DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer,
                                  DWORD size, va_list* arguments);

// ---------------------------------------------------------------------------
// LoadStringW

// Loads string `id` of a module's string table (null = main program) in the
// language of the rule above. cchBufferMax 0: *(LPCWSTR*)buffer receives a
// read-only pointer to the text inside the module (null-terminated here) and
// the result is its length. Otherwise copies at most cchBufferMax - 1
// characters, terminates, and returns the characters copied. Returns 0 when
// the string is missing (ERROR_RESOURCE_NAME_NOT_FOUND, or
// ERROR_RESOURCE_TYPE_NOT_FOUND / ERROR_RESOURCE_LANG_NOT_FOUND /
// ERROR_BAD_FORMAT; buffer then holds "") or buffer is null or cchBufferMax
// negative (ERROR_INVALID_PARAMETER).
PLATFORM_API int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int cchBufferMax);

namespace platform {

// Sets the user default language for the whole process in place of the
// environment's (for tests and for a host that chooses the language);
// 0 returns to the environment's. Threads that have not set their own locale
// or UI language follow it at once.
PLATFORM_EXPORT void OverrideUserDefaultLanguage(LANGID lang);

// The language a POSIX locale value names, as the environment is read:
// "de_AT.UTF-8" -> 0x0C07, "de" or "de_XX" -> 0x0407 (the language's first
// locale in the table); 0 for "", "C", "POSIX" and unknown languages.
PLATFORM_EXPORT LANGID LangIdFromPosixLocale(std::string_view value);

// FormatMessageW with the arguments given as a checked list: insert n uses
// args[n-1] (its * fields, then its value, on consecutive elements, as with
// FORMAT_MESSAGE_ARGUMENT_ARRAY). Unlike FormatMessageW, it fails with
// ERROR_INVALID_PARAMETER when an insert needs an argument past the end of
// args or one of the wrong kind (see FormatChecked in strings.h: %1 and
// %1!s! need a string, %1!d! an integer), and it also formats double
// arguments with e f g. Flags as FormatMessageW; ALLOCATE_BUFFER and
// ARGUMENT_ARRAY are ignored. Returns ERROR_SUCCESS and *text, or the
// error FormatMessageW would report (and *text empty).
PLATFORM_EXPORT DWORD FormatMessageArgs(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId,
                                        std::span<const FormatArg> args, std::u16string* text);
inline DWORD FormatMessageArgs(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId,
                               std::initializer_list<FormatArg> args, std::u16string* text) {
  return FormatMessageArgs(flags, source, messageId, languageId, std::span<const FormatArg>(args.begin(), args.size()),
                           text);
}

// How many arguments a message text needs: the highest argument position its
// inserts use, counting * fields as FORMAT_MESSAGE_ARGUMENT_ARRAY does
// ("%1!*.*s!" needs 3). 0 for a text without inserts. A malformed insert
// ends the count there.
PLATFORM_EXPORT int CountMessageInserts(std::u16string_view text);

// The system text for a code (without formatting: inserts left as they are),
// or null when there is none. HRESULTs of FACILITY_WIN32 map to their code.
PLATFORM_EXPORT const char16_t* FindSystemMessage(DWORD code);

// LoadStringW for C++: the string in the language of the rule above (or
// exactly `lang` when non-zero), or nothing when it is missing.
PLATFORM_EXPORT std::optional<std::u16string> LoadStringText(HMODULE module, UINT id, LANGID lang = 0);

}  // namespace platform
