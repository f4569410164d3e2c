#include "zss_errors.h"

#include <atomic>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "StructuredStorage.h"
#include "platform/atl/errorinfo.h"
#include "platform/atl/exception.h"
#include "platform/messages.h"
#include "platform/module.h"
#include "platform/oleauto.h"
#include "platform/utf.h"
#include "runtime/diagnostics.h"

namespace sorv::zss::server {

using runtime::DiagnosticsAssert;
using runtime::kAssertInternal;

namespace {

constexpr const char16_t* kMessageLibrary = u"sorvErrorMsg.dll";
constexpr const char16_t* kHelpFile = u"No help file available.";
constexpr DWORD kTextBuffer = 2048;  // characters of a text, its terminator included

std::atomic<HMODULE> g_messages{nullptr};

// One lookup: the message library (when loaded) and the system texts, or
// the system texts alone.
bool Lookup(bool withLibrary, HRESULT hr, DWORD language, bool ignoreInserts,
            std::span<const std::u16string_view> inserts, std::u16string* text) {
  HMODULE library = g_messages.load();
  DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM;
  if (withLibrary) {
    if (library == nullptr) return false;
    flags |= FORMAT_MESSAGE_FROM_HMODULE;
  }
  LPCVOID source = withLibrary ? library : nullptr;
  if (ignoreInserts) {
    char16_t buffer[kTextBuffer];
    DWORD length = FormatMessageW(flags | FORMAT_MESSAGE_IGNORE_INSERTS, source, static_cast<DWORD>(hr), language,
                                  buffer, kTextBuffer, nullptr);
    text->assign(buffer, length);
    return length != 0;
  }
  // The strings go through the checked form, so that a text asking for
  // more strings than there are fails instead of reading past them.
  std::vector<platform::FormatArg> args;
  args.reserve(inserts.size());
  for (std::u16string_view insert : inserts) args.emplace_back(insert);
  DWORD status = platform::FormatMessageArgs(flags, source, static_cast<DWORD>(hr), language,
                                             std::span<const platform::FormatArg>(args), text);
  return status == ERROR_SUCCESS && !text->empty();
}

bool Contains(const std::u16string& text, const char16_t* placeholder) {
  return text.find(placeholder) != std::u16string::npos;
}

}  // namespace

void LoadErrorMessageLibrary() noexcept {
  if (g_messages.load() != nullptr) return;
  HMODULE loaded = LoadLibraryW(kMessageLibrary);
  if (loaded == nullptr) return;
  HMODULE expected = nullptr;
  if (!g_messages.compare_exchange_strong(expected, loaded)) FreeLibrary(loaded);  // another thread was first
}

HMODULE ErrorMessageLibrary() noexcept { return g_messages.load(); }

void ReleaseErrorMessageLibrary() noexcept {
  if (HMODULE library = g_messages.exchange(nullptr)) FreeLibrary(library);
}

LANGID ErrorTextLanguage() noexcept {
  char16_t value[32] = {};
  DWORD length = GetEnvironmentVariableW(u"LanguageID", value, 32);
  if (length == 0 || length >= 32) return 0;
  DWORD number = 0;
  DWORD i = 0;
  while (i < length && (value[i] == u' ' || value[i] == u'\t')) ++i;
  const DWORD first = i;
  for (; i < length && value[i] >= u'0' && value[i] <= u'9'; ++i) {
    number = number * 10 + static_cast<DWORD>(value[i] - u'0');
    if (number > 0xFFFF) return 0;
  }
  if (i == first) return 0;
  return static_cast<LANGID>(number);
}

DWORD FormatErrorText(HRESULT hr, bool ignoreInserts, std::span<const std::u16string_view> inserts,
                      std::u16string* text) {
  if (text == nullptr) return 0;
  text->clear();
  bool found = false;
  const HRESULT looked = ATL::ComGuard([&] {
    const LANGID language = ErrorTextLanguage();
    found = (language != 0 && Lookup(true, hr, language, ignoreInserts, inserts, text)) ||
            Lookup(true, hr, 0, ignoreInserts, inserts, text) || Lookup(false, hr, 0, ignoreInserts, inserts, text);
  });
  if (SUCCEEDED(looked) && found) return static_cast<DWORD>(text->size());
  text->clear();
  return 0;
}

void FormatHResultMessage(HRESULT hr, int count) noexcept {
  char message[300];
  std::snprintf(message, sizeof message,
                "Not enough parameters provided to format HRESULT error message (HR=%d (0x%x); Expected number of "
                "arguments: %d)",
                static_cast<int>(hr), static_cast<unsigned>(hr), count);
  DiagnosticsAssert("ErrorCodes", __LINE__, message, kAssertInternal);
}

std::u16string ErrorDescription(HRESULT hr, std::span<const std::u16string_view> inserts) {
  std::u16string text;
  FormatErrorText(hr, true, {}, &text);
  if (text.empty()) return text;
  const size_t n = inserts.size();
  const std::u16string missing = u"%" + platform::ToUtf16(std::to_string(n + 1));
  if (Contains(text, missing.c_str())) {
    FormatHResultMessage(hr, static_cast<int>(n));
    return text;
  }
  if ((n == 1 && Contains(text, u"%1")) || (n == 2 && Contains(text, u"%1") && Contains(text, u"%2"))) {
    std::u16string filled;
    if (FormatErrorText(hr, false, inserts, &filled) != 0) return filled;
  }
  return text;
}

HRESULT ReportError(HRESULT hr) noexcept {
  if (hr == S_OK) return hr;
  IErrorInfo* earlier = nullptr;
  if (GetErrorInfo(0, &earlier) == S_OK && earlier != nullptr) {
    // Taking the error info cleared it: it goes back as it was.
    SetErrorInfo(0, earlier);
    DWORD context = 0;
    bool same = SUCCEEDED(earlier->GetHelpContext(&context)) && context == static_cast<DWORD>(hr);
    earlier->Release();
    if (same) return hr;
  }
  // A description that cannot be made (memory) leaves the error info
  // without one; the report itself still goes out.
  std::u16string description;
  if (FAILED(ATL::ComGuard([&] { description = ErrorDescription(hr, {}); }))) description.clear();
  return ATL::AtlSetErrorInfo(CLSID_ZSSFiles, description.c_str(), static_cast<DWORD>(hr), kHelpFile, IID_IZSSFiles,
                              hr);
}

}  // namespace sorv::zss::server
