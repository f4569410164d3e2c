// Language and locale identifiers: the built-in locale table, the user's
// default language from the environment, the thread's locale and UI
// language, and the language rule of message and string lookups.
#include "text/messages_language.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/utf.h"
#include "win32/module_internal.h"

namespace {

// One row of the built-in table. Rows with the same language share iso639 and the low ten bits of
// lang: 0x0407 and 0x0807 both have primary language 0x07 and differ only in the sublanguage above
// it. The strings are literals, so a pointer to a row or its text stays valid for the whole run.
struct LocaleInfo {
  LANGID lang;
  const char16_t* name;
  const char16_t* iso639;
  const char16_t* iso3166;
  const char16_t* language;
  const char16_t* country;
};

// The first entry of each primary language is its specific default, used for
// neutral locales ("de" -> de-DE).
constexpr LocaleInfo kLocales[] = {
    {0x0409, u"en-US", u"en", u"US", u"English", u"United States"},
    {0x0809, u"en-GB", u"en", u"GB", u"English", u"United Kingdom"},
    {0x0C09, u"en-AU", u"en", u"AU", u"English", u"Australia"},
    {0x1009, u"en-CA", u"en", u"CA", u"English", u"Canada"},
    {0x1409, u"en-NZ", u"en", u"NZ", u"English", u"New Zealand"},
    {0x1809, u"en-IE", u"en", u"IE", u"English", u"Ireland"},
    {0x4009, u"en-IN", u"en", u"IN", u"English", u"India"},
    {0x0407, u"de-DE", u"de", u"DE", u"German", u"Germany"},
    {0x0807, u"de-CH", u"de", u"CH", u"German", u"Switzerland"},
    {0x0C07, u"de-AT", u"de", u"AT", u"German", u"Austria"},
    {0x1007, u"de-LU", u"de", u"LU", u"German", u"Luxembourg"},
    {0x040C, u"fr-FR", u"fr", u"FR", u"French", u"France"},
    {0x080C, u"fr-BE", u"fr", u"BE", u"French", u"Belgium"},
    {0x0C0C, u"fr-CA", u"fr", u"CA", u"French", u"Canada"},
    {0x100C, u"fr-CH", u"fr", u"CH", u"French", u"Switzerland"},
    {0x140C, u"fr-LU", u"fr", u"LU", u"French", u"Luxembourg"},
    {0x0413, u"nl-NL", u"nl", u"NL", u"Dutch", u"Netherlands"},
    {0x0813, u"nl-BE", u"nl", u"BE", u"Dutch", u"Belgium"},
    {0x0410, u"it-IT", u"it", u"IT", u"Italian", u"Italy"},
    {0x0810, u"it-CH", u"it", u"CH", u"Italian", u"Switzerland"},
    {0x0C0A, u"es-ES", u"es", u"ES", u"Spanish", u"Spain"},
    {0x040A, u"es-ES_tradnl", u"es", u"ES", u"Spanish", u"Spain"},
    {0x080A, u"es-MX", u"es", u"MX", u"Spanish", u"Mexico"},
    {0x0416, u"pt-BR", u"pt", u"BR", u"Portuguese", u"Brazil"},
    {0x0816, u"pt-PT", u"pt", u"PT", u"Portuguese", u"Portugal"},
    {0x0411, u"ja-JP", u"ja", u"JP", u"Japanese", u"Japan"},
    {0x0804, u"zh-CN", u"zh", u"CN", u"Chinese", u"China"},
    {0x0404, u"zh-TW", u"zh", u"TW", u"Chinese", u"Taiwan"},
    {0x0412, u"ko-KR", u"ko", u"KR", u"Korean", u"Korea"},
    {0x0419, u"ru-RU", u"ru", u"RU", u"Russian", u"Russia"},
    {0x0415, u"pl-PL", u"pl", u"PL", u"Polish", u"Poland"},
    {0x0405, u"cs-CZ", u"cs", u"CZ", u"Czech", u"Czechia"},
    {0x041B, u"sk-SK", u"sk", u"SK", u"Slovak", u"Slovakia"},
    {0x0424, u"sl-SI", u"sl", u"SI", u"Slovenian", u"Slovenia"},
    {0x041A, u"hr-HR", u"hr", u"HR", u"Croatian", u"Croatia"},
    {0x040E, u"hu-HU", u"hu", u"HU", u"Hungarian", u"Hungary"},
    {0x0418, u"ro-RO", u"ro", u"RO", u"Romanian", u"Romania"},
    {0x0402, u"bg-BG", u"bg", u"BG", u"Bulgarian", u"Bulgaria"},
    {0x0422, u"uk-UA", u"uk", u"UA", u"Ukrainian", u"Ukraine"},
    {0x0408, u"el-GR", u"el", u"GR", u"Greek", u"Greece"},
    {0x041F, u"tr-TR", u"tr", u"TR", u"Turkish", u"Turkey"},
    {0x041D, u"sv-SE", u"sv", u"SE", u"Swedish", u"Sweden"},
    {0x0406, u"da-DK", u"da", u"DK", u"Danish", u"Denmark"},
    {0x0414, u"nb-NO", u"nb", u"NO", u"Norwegian Bokm\u00E5l", u"Norway"},
    {0x040B, u"fi-FI", u"fi", u"FI", u"Finnish", u"Finland"},
    {0x0425, u"et-EE", u"et", u"EE", u"Estonian", u"Estonia"},
    {0x0426, u"lv-LV", u"lv", u"LV", u"Latvian", u"Latvia"},
    {0x0427, u"lt-LT", u"lt", u"LT", u"Lithuanian", u"Lithuania"},
    {0x040D, u"he-IL", u"he", u"IL", u"Hebrew", u"Israel"},
    {0x0401, u"ar-SA", u"ar", u"SA", u"Arabic", u"Saudi Arabia"},
    {0x041E, u"th-TH", u"th", u"TH", u"Thai", u"Thailand"},
    {0x042A, u"vi-VN", u"vi", u"VN", u"Vietnamese", u"Vietnam"},
    {0x0421, u"id-ID", u"id", u"ID", u"Indonesian", u"Indonesia"},
    {0x0403, u"ca-ES", u"ca", u"ES", u"Catalan", u"Spain"},
    {0x0439, u"hi-IN", u"hi", u"IN", u"Hindi", u"India"},
};

// Kept out of kLocales so that no search by id, name or language code can return it. LookupLocale
// hands it out only for LOCALE_INVARIANT.
constexpr LocaleInfo kInvariant = {0x007F, u"", u"iv", u"IV", u"Invariant Language", u"Invariant Country"};
// The fallback when the environment names no known language, and one of the last resorts in
// Choose.
constexpr LANGID kEnglishUS = 0x0409;

// Compares the whole id, sublanguage included, so a region without a row gives null even when its
// language is in the table.
const LocaleInfo* FindByLang(LANGID lang) {
  for (const auto& info : kLocales)
    if (info.lang == lang) return &info;
  return nullptr;
}

// The specific default of a primary language, for neutral locales.
const LocaleInfo* FindPrimary(WORD primary) {
  // The first hit wins, which makes the row order part of the behaviour: primary 0x0A yields
  // 0x0C0A because that row stands before 0x040A. A new regional row belongs after the default row
  // of its language.
  for (const auto& info : kLocales)
    if (PRIMARYLANGID(info.lang) == primary) return &info;
  return nullptr;
}

// Depends on row order in the same way as FindPrimary. The whole text has to equal the code, so
// "de" finds de-DE while "de-XX" finds nothing.
const LocaleInfo* FindIso639(std::u16string_view iso639) {
  for (const auto& info : kLocales)
    if (platform::EqualsIgnoreCase(info.iso639, iso639)) return &info;
  return nullptr;
}

// The user's language from a POSIX locale value ("de_DE.UTF-8@euro"); 0 when
// it names nothing we know.
LANGID LanguageFromPosixLocale(std::string_view v) {
  // Drops the codeset and the modifier, leaving "de_DE". With neither present, find_first_of
  // returns npos and the whole value is kept.
  v = v.substr(0, v.find_first_of(".@"));
  // Tested after the cut, so "C.UTF-8" is caught here as well.
  if (v.empty() || v == "C" || v == "POSIX") return 0;
  const size_t sep = v.find_first_of("_-");
  // Without a separator sep is npos, and substr then takes the whole value as the language.
  const std::u16string lang = platform::ToUtf16(v.substr(0, sep));
  const std::u16string territory = sep == std::string_view::npos ? u"" : platform::ToUtf16(v.substr(sep + 1));
  // Remembers the first row of the language while the scan goes on looking for the territory.
  // "de_AT" returns 0x0C07 from its own row; "de" and "de_XX" run to the end and return the
  // remembered 0x0407.
  const LocaleInfo* primary = nullptr;
  for (const auto& info : kLocales) {
    if (!platform::EqualsIgnoreCase(info.iso639, lang)) continue;
    if (!primary) primary = &info;
    if (!territory.empty() && platform::EqualsIgnoreCase(info.iso3166, territory)) return info.lang;
  }
  return primary ? primary->lang : 0;
}

// The lambda runs once, on the first call, and the language guarantees that concurrent first
// callers wait for its result. Later changes to the environment variables therefore have no effect
// in this process.
LANGID EnvironmentLanguage() {
  static const LANGID lang = [] {
    // POSIX precedence: LC_ALL overrides LC_MESSAGES, which overrides LANG.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      std::string value;
      if (platform::detail::GetEnvironmentUtf8(name, &value) && !value.empty()) {
        const LANGID found = LanguageFromPosixLocale(value);
        // The first variable that is set and not empty decides, even if its value is unknown. With
        // LC_ALL=C and LANG=de_DE the result is en-US, because LANG is not consulted.
        return found ? found : kEnglishUS;
      }
    }
    return kEnglishUS;
  }();
  return lang;
}

// Shared by all threads; 0 means no override. Relaxed order is enough because the value stands
// alone and no other data is published through it.
std::atomic<LANGID> g_override{0};
thread_local LCID t_locale = 0;        // 0: follow the user default
thread_local LANGID t_uiLanguage = 0;  // 0: follow the thread locale

// Matches the ids with primary language 0 and sublanguage 0 to 5, that is 0x0000, 0x0400, 0x0800,
// 0x0C00, 0x1000 and 0x1400. The invariant locale 0x007F has primary language 0x7F and is not one
// of them.
bool IsDefaultPseudoLocale(LCID locale) {
  const LANGID lang = LANGIDFROMLCID(locale);
  return SORTIDFROMLCID(locale) == 0 && PRIMARYLANGID(lang) == LANG_NEUTRAL && SUBLANGID(lang) <= 5;
}

// The table entry of a locale, with the pseudo locales resolved; sets
// *neutral for a language-only locale. Null when unknown.
const LocaleInfo* LookupLocale(LCID locale, bool* neutral) {
  *neutral = false;
  // Pseudo locales resolve to the user default, not to the thread's locale, so SetThreadLocale
  // does not change what they mean here.
  if (IsDefaultPseudoLocale(locale)) locale = GetUserDefaultLCID();
  // Has to come before the sublanguage test: 0x007F has sublanguage 0 and would otherwise be
  // looked up as a neutral language, which has no row.
  if (locale == LOCALE_INVARIANT) return &kInvariant;
  if ((locale >> 16) != 0) return nullptr;  // only the default sort order is known
  const LANGID lang = LANGIDFROMLCID(locale);
  // For example 0x0007 has sublanguage 0 and gives the de-DE row with *neutral set. Callers need
  // the flag because the row itself only describes the specific locale.
  if (SUBLANGID(lang) == SUBLANG_NEUTRAL) {
    *neutral = true;
    return FindPrimary(PRIMARYLANGID(lang));
  }
  // No fallback to the language here: 0x1407 has no row and gives null, not de-DE.
  return FindByLang(lang);
}

// Sizes and the result count the terminator, so "de-DE" needs 6. A cch of 0 only asks for that
// size and leaves out alone. A buffer that is too small gets nothing written, and the call returns
// 0 with the last error set.
int WriteText(std::u16string_view text, LPWSTR out, int cch) {
  const size_t needed = text.size() + 1;
  if (cch == 0) return static_cast<int>(needed);
  if (static_cast<size_t>(cch) < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(out, text.data(), text.size() * sizeof(char16_t));
  out[text.size()] = 0;
  return static_cast<int>(needed);
}

}  // namespace

// The root of all the defaults below. The override wins over the environment, and the environment
// is not read while an override is set.
LANGID GetUserDefaultLangID() {
  const LANGID o = g_override.load(std::memory_order_relaxed);
  return o ? o : EnvironmentLanguage();
}
// There is one default language here, so the system and UI variants all forward to the user
// default and follow its override.
LANGID GetSystemDefaultLangID() { return GetUserDefaultLangID(); }
LANGID GetUserDefaultUILanguage() { return GetUserDefaultLangID(); }
LANGID GetSystemDefaultUILanguage() { return GetUserDefaultLangID(); }
LCID GetUserDefaultLCID() { return MAKELCID(GetUserDefaultLangID(), SORT_DEFAULT); }
LCID GetSystemDefaultLCID() { return GetUserDefaultLCID(); }

// The default is fetched on each call and not stored, so a thread without its own locale sees a
// new override at once.
LCID GetThreadLocale() { return t_locale ? t_locale : GetUserDefaultLCID(); }

BOOL SetThreadLocale(LCID locale) {
  if (IsDefaultPseudoLocale(locale)) {
    // Stores 0 instead of the resolved locale, so the thread goes on following the user default
    // when that changes.
    t_locale = 0;
    return TRUE;
  }
  bool neutral;
  // Only validates; the row is not used. An unknown locale leaves the thread's setting as it was.
  if (LookupLocale(locale, &neutral) == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  t_locale = locale;
  return TRUE;
}

// Falls back in steps: the thread's UI language, then its locale, then the user default.
LANGID GetThreadUILanguage() { return t_uiLanguage ? t_uiLanguage : LANGIDFROMLCID(GetThreadLocale()); }

// Takes the id without a table lookup. Passing 0 clears the setting, and the return value is then
// the language the thread falls back to.
LANGID SetThreadUILanguage(LANGID lang) {
  t_uiLanguage = lang;
  return GetThreadUILanguage();
}

// Returns the length with the terminator, or 0 with the last error set. For a neutral locale only
// the name and the hexadecimal id are made neutral; the other items come from the default row, so
// 0x0007 still reports "DE" as its country code.
int GetLocaleInfoW(LCID locale, LCTYPE type, LPWSTR data, int cchData) {
  if (cchData < 0 || (data == nullptr && cchData > 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  bool neutral;
  const LocaleInfo* info = LookupLocale(locale, &neutral);
  if (info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // These two bits modify a request without naming an item. They are accepted and have no effect.
  const LCTYPE kind = type & ~static_cast<LCTYPE>(LOCALE_NOUSEROVERRIDE | LOCALE_USE_CP_ACP);
  // Declared outside the switch because text may point into it until WriteText has copied it.
  char16_t hex[5];
  std::u16string_view text;
  switch (kind) {
    case LOCALE_SISO639LANGNAME: text = info->iso639; break;
    case LOCALE_SISO3166CTRYNAME: text = info->iso3166; break;
    case LOCALE_SENGLISHLANGUAGENAME: text = info->language; break;
    case LOCALE_SENGLISHCOUNTRYNAME: text = info->country; break;
    case LOCALE_SNAME: text = neutral ? info->iso639 : info->name; break;
    case LOCALE_ILANGUAGE: {
      static const char kHex[] = "0123456789abcdef";
      const LANGID lang = neutral ? static_cast<LANGID>(PRIMARYLANGID(info->lang)) : info->lang;
      // Takes four bits at a time from the top, with shifts of 12, 8, 4 and 0: 0x0407 becomes
      // "0407", and the neutral 0x0007 becomes "0007". WriteText adds the terminator.
      for (int i = 0; i < 4; ++i) hex[i] = static_cast<char16_t>(kHex[(lang >> (12 - 4 * i)) & 0xF]);
      text = std::u16string_view(hex, 4);
      break;
    }
    default: SetLastError(ERROR_INVALID_FLAGS); return 0;
  }
  return WriteText(text, data, cchData);
}

int LCIDToLocaleName(LCID locale, LPWSTR name, int cchName, DWORD flags) {
  if ((flags & ~static_cast<DWORD>(LOCALE_ALLOW_NEUTRAL_NAMES)) != 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  if (cchName < 0 || (name == nullptr && cchName > 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  bool neutral;
  const LocaleInfo* info = LookupLocale(locale, &neutral);
  if (info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A neutral id keeps its short name only on request: 0x0007 gives "de" with the flag and "de-DE"
  // without it.
  const bool asNeutral = neutral && (flags & LOCALE_ALLOW_NEUTRAL_NAMES);
  return WriteText(asNeutral ? info->iso639 : info->name, name, cchName);
}

// Returns 0 with the last error set for an unknown name or flag. Full names are tried before bare
// language codes.
LCID LocaleNameToLCID(LPCWSTR name, DWORD flags) {
  if ((flags & ~static_cast<DWORD>(LOCALE_ALLOW_NEUTRAL_NAMES)) != 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  if (name == nullptr) return GetUserDefaultLCID();
  const std::u16string_view n(name);
  if (n.empty()) return LOCALE_INVARIANT;
  if (n == LOCALE_NAME_SYSTEM_DEFAULT) return GetSystemDefaultLCID();
  for (const auto& info : kLocales)
    if (platform::EqualsIgnoreCase(info.name, n)) return MAKELCID(info.lang, SORT_DEFAULT);
  // A bare language name stands for the neutral locale or its specific default.
  if (const LocaleInfo* primary = FindIso639(n)) {
    // "de" gives 0x0007 when neutral names are allowed and 0x0407 otherwise.
    const LANGID lang = (flags & LOCALE_ALLOW_NEUTRAL_NAMES)
                            ? static_cast<LANGID>(MAKELANGID(PRIMARYLANGID(primary->lang), SUBLANG_NEUTRAL))
                            : primary->lang;
    return MAKELCID(lang, SORT_DEFAULT);
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return 0;
}

namespace platform {

// Passing 0 removes the override and brings the environment's language back.
void OverrideUserDefaultLanguage(LANGID lang) { g_override.store(lang, std::memory_order_relaxed); }

LANGID LangIdFromPosixLocale(std::string_view value) { return LanguageFromPosixLocale(value); }

namespace language {

std::vector<LANGID> PreferredLanguages() {
  // Listed by rank, and the first occurrence keeps its place. With a user default of de-DE, a
  // thread locale of fr-FR and no thread UI language, the five values shrink to 0x040C, 0x0407.
  const LANGID order[] = {GetThreadUILanguage(), LANGIDFROMLCID(GetThreadLocale()), GetUserDefaultUILanguage(),
                          GetUserDefaultLangID(), GetSystemDefaultLangID()};
  std::vector<LANGID> out;
  for (LANGID lang : order) {
    bool seen = false;
    for (LANGID have : out) seen = seen || have == lang;
    if (!seen) out.push_back(lang);
  }
  return out;
}

LANGID ResolveExact(LANGID lang) {
  if (lang == LANG_USER_DEFAULT) return GetUserDefaultLangID();
  if (lang == LANG_SYSTEM_DEFAULT) return GetSystemDefaultLangID();
  return lang;
}

int Choose(const LANGID* candidates, size_t count, LANGID lang) {
  // Scans from the front, so among equal matches the lowest index wins.
  auto find = [&](auto&& match) -> int {
    for (size_t i = 0; i < count; ++i)
      if (match(candidates[i])) return static_cast<int>(i);
    return -1;
  };
  // An explicit language gets no fallback: a request for 0x0807 does not accept a candidate
  // 0x0407.
  if (lang != 0) {
    const LANGID exact = ResolveExact(lang);
    return find([&](LANGID c) { return c == exact; });
  }
  // All three steps run for one language before the next gets a turn. For 0x0C07 these are 0x0C07
  // itself, then 0x0407, then the first candidate in German of any region.
  for (LANGID want : PreferredLanguages()) {
    if (int i = find([&](LANGID c) { return c == want; }); i >= 0) return i;
    const WORD primary = PRIMARYLANGID(want);
    // A neutral id has no related languages. Without this line the two tests below would match
    // neutral candidates before the remaining preferred languages had been tried.
    if (primary == LANG_NEUTRAL) continue;
    if (int i = find([&](LANGID c) { return c == MAKELANGID(primary, SUBLANG_DEFAULT); }); i >= 0) return i;
    if (int i = find([&](LANGID c) { return PRIMARYLANGID(c) == primary; }); i >= 0) return i;
  }
  // No preferred language matched: language-neutral candidates come next, then en-US, then any
  // English.
  if (int i = find([](LANGID c) { return c == MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL); }); i >= 0) return i;
  if (int i = find([](LANGID c) { return PRIMARYLANGID(c) == LANG_NEUTRAL; }); i >= 0) return i;
  if (int i = find([](LANGID c) { return c == kEnglishUS; }); i >= 0) return i;
  if (int i = find([](LANGID c) { return PRIMARYLANGID(c) == LANG_ENGLISH; }); i >= 0) return i;
  // With lang 0 the search fails only for an empty list; otherwise the first candidate is better
  // than none.
  return count > 0 ? 0 : -1;
}

}  // namespace language
}  // namespace platform
