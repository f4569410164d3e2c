// The module's language satellite and its strings.
#include "runtime/language_support.h"

#include "platform/atl/exception.h"
#include "platform/messages.h"
#include "platform/module.h"
#include "platform/utf.h"

namespace sorv::runtime {

namespace {

// The module-wide copy of the satellite handle that the string loader reads.
std::atomic<HMODULE> g_satellite{nullptr};

// Longest string LoadResourceString hands out, with its terminator.
constexpr int kStringBuffer = 200;

// GetModuleFileNameW returns the buffer size when the path does not fit, so 1000 counts as
// failure. The empty result becomes a name such as ".de.so" in SatellitePathFor, which
// LoadSatelliteLibrary refuses because it does not begin with a slash.
std::u16string ModulePath() {
  char16_t path[1000] = {};
  DWORD n = GetModuleFileNameW(PlatformGetCurrentModule(), path, 1000);
  if (n == 0 || n >= 1000) return std::u16string();
  return std::u16string(path, n);
}

std::u16string LoadFrom(HMODULE module, UINT id) {
  char16_t buffer[kStringBuffer] = {};
  int n = LoadStringW(module, id, buffer, kStringBuffer);
  return n > 0 ? std::u16string(buffer, static_cast<size_t>(n)) : std::u16string();
}

}  // namespace

// True means that the variable decides, even when it yields language 0 and so no satellite. "1031"
// gives 0x0407 and text without leading digits gives 0. An empty value, or one of 100 or more
// characters, counts as not set.
bool LanguageIdVariable(LANGID* language) noexcept {
  *language = 0;
  char16_t value[100] = {};
  const DWORD n = GetEnvironmentVariableW(u"LanguageID", value, 100);
  if (n == 0 || n >= 100) return false;
  const char16_t* p = value;
  while (*p == u' ' || *p == u'\t') ++p;
  uint32_t parsed = 0;
  for (; *p >= u'0' && *p <= u'9'; ++p) {
    parsed = parsed * 10 + static_cast<uint32_t>(*p - u'0');
    // Leaving at the first value above 0xFFFF also keeps the 32-bit sum from wrapping; "65536"
    // returns true with language 0.
    if (parsed > 0xFFFF) return true;
  }
  *language = static_cast<LANGID>(parsed);
  return true;
}

LANGID SatelliteLanguage() noexcept {
  LANGID language = 0;
  return LanguageIdVariable(&language) ? language : LANGIDFROMLCID(GetThreadLocale());
}

// Builds the path from the primary language only: "/opt/a/mod.so" with 0x0407 becomes
// "/opt/a/mod.de.so". A dot counts as an extension only after the last slash, so "/opt/v1.2/mod"
// keeps its folder name whole.
std::u16string SatellitePathFor(const std::u16string& modulePath, LANGID language) {
  char16_t iso[10] = {};
  LCID neutral = MAKELCID(MAKELANGID(PRIMARYLANGID(language), SUBLANG_NEUTRAL), SORT_DEFAULT);
  if (PRIMARYLANGID(language) == LANG_NEUTRAL || GetLocaleInfoW(neutral, LOCALE_SISO639LANGNAME, iso, 10) <= 1)
    return std::u16string();
  std::u16string path = modulePath;
  const std::u16string::size_type slash = path.rfind(u'/');
  const std::u16string::size_type dot = path.rfind(u'.');
  if (dot != std::u16string::npos && (slash == std::u16string::npos || dot > slash)) path.erase(dot);
  return path + u"." + iso + u".so";
}

HMODULE CLanguageSupport::LoadSatelliteLibrary() noexcept {
  int state = state_.load(std::memory_order_acquire);
  if (state != kUntried) return satellite_.load(std::memory_order_acquire);
  HMODULE satellite = nullptr;  // stays null when no memory is left for the path
  ATL::ComGuard([&] {
    const std::u16string path = SatellitePathFor(ModulePath(), SatelliteLanguage());
    if (!path.empty() && path[0] == u'/') satellite = LoadLibraryW(path.c_str());
  });
  // The handle is stored before the state, so a thread that sees a state other than kUntried also
  // sees the handle belonging to it. A failure is remembered too and is not tried again.
  satellite_.store(satellite, std::memory_order_release);
  if (satellite != nullptr) g_satellite.store(satellite, std::memory_order_release);
  state_.store(satellite != nullptr ? kLoaded : kFailed, std::memory_order_release);
  return satellite;
}

HMODULE ModuleSatellite() noexcept { return g_satellite.load(std::memory_order_acquire); }

std::u16string LoadModuleText(UINT id) { return LoadFrom(PlatformGetCurrentModule(), id); }

std::u16string LoadResourceText(UINT id) {
  if (HMODULE satellite = ModuleSatellite()) {
    std::u16string text = LoadFrom(satellite, id);
    if (!text.empty()) return text;
  }
  return LoadModuleText(id);
}

// The old string is freed only once the new one exists, so a failure leaves the caller's text as
// it was. On entry *text must be null or a valid BSTR. An id found nowhere gives an empty string
// and S_OK.
HRESULT LoadResourceString(UINT id, BSTR* text) noexcept {
  if (text == nullptr) return E_POINTER;
  return ATL::ComGuard([&] {
    const std::u16string value = LoadResourceText(id);
    BSTR fresh = SysAllocStringLen(value.data(), static_cast<UINT>(value.size()));
    if (fresh == nullptr) return E_OUTOFMEMORY;
    SysFreeString(*text);
    *text = fresh;
    return S_OK;
  });
}

void ResetModuleSatelliteForTesting() { g_satellite.store(nullptr, std::memory_order_release); }

}  // namespace sorv::runtime
