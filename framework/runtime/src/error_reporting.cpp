// Error texts from the message library, COM error info, and user notices to
// the host's message service.
#include "runtime/error_reporting.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "ErrorCodes.h"
#include "HostMessages.h"
#include "platform/atl/bstr.h"
#include "platform/atl/comptr.h"
#include "platform/atl/errorinfo.h"
#include "platform/atl/exception.h"
#include "platform/com.h"
#include "platform/messages.h"
#include "platform/module.h"
#include "platform/oleauto.h"
#include "platform/utf.h"
#include "runtime/diagnostics.h"
#include "runtime/language_support.h"

namespace sorv::runtime {

namespace {

// The message library of this module; written once by the first successful
// load (compare-and-swap, so a racing second load gives its reference back).
std::atomic<HMODULE> g_messageLibrary{nullptr};

constexpr DWORD kFlagsError = 0x40000008;
constexpr DWORD kFlagsWarning = 0x20000008;
constexpr LONG kNoticeChannel = 2;

// One look-up of FormatErrorMessage's order; true and *text when found.
bool Lookup(DWORD flags, HMODULE library, HRESULT hr, LANGID language, std::span<const platform::FormatArg> inserts,
            std::u16string* text) {
  if (library != nullptr) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  return platform::FormatMessageArgs(flags, library, static_cast<DWORD>(hr), language, inserts, text) ==
             ERROR_SUCCESS &&
         !text->empty();
}

}  // namespace

bool LoadErrorMessageLibrary() noexcept {
  if (g_messageLibrary.load(std::memory_order_acquire) != nullptr) return true;
  // Bare name: libsorvErrorMsg.so from this module's own folder, never from a
  // search path; a missing file shows no message box here.
  HMODULE loaded = LoadLibraryW(u"sorvErrorMsg.dll");
  if (loaded == nullptr) return false;
  HMODULE expected = nullptr;
  if (!g_messageLibrary.compare_exchange_strong(expected, loaded, std::memory_order_acq_rel)) FreeLibrary(loaded);
  return true;
}

HMODULE ErrorMessageLibrary() noexcept { return g_messageLibrary.load(std::memory_order_acquire); }

std::u16string ErrorText(HRESULT hr, bool ignoreInserts, std::span<const platform::FormatArg> inserts) {
  const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | (ignoreInserts ? FORMAT_MESSAGE_IGNORE_INSERTS : 0);
  HMODULE library = ErrorMessageLibrary();
  const LANGID language = LanguageIdFromEnvironment();
  std::u16string text;
  if (language != 0 && Lookup(flags, library, hr, language, inserts, &text)) return text;
  if (Lookup(flags, library, hr, 0, inserts, &text)) return text;
  if (Lookup(flags, nullptr, hr, 0, inserts, &text)) return text;
  return std::u16string();
}

std::u16string ErrorDescription(HRESULT hr, std::span<const platform::FormatArg> inserts) {
  std::u16string text = ErrorText(hr, true, {});
  const size_t count = inserts.size();
  auto holds = [&text](size_t number) {
    return text.find(u"%" + platform::ToUtf16(std::to_string(number))) != std::u16string::npos;
  };
  if (holds(count + 1)) {
    FormatHResultMessage(hr, static_cast<int>(count));
    return text;
  }
  bool fills = count > 0;
  for (size_t number = 1; fills && number <= count; ++number) fills = holds(number);
  if (fills) {
    std::u16string filled = ErrorText(hr, false, inserts);
    if (!filled.empty()) return filled;
  }
  return text;
}

void ReleaseErrorMessageLibrary() noexcept {
  HMODULE library = g_messageLibrary.exchange(nullptr, std::memory_order_acq_rel);
  if (library != nullptr) FreeLibrary(library);
}

LANGID LanguageIdFromEnvironment() noexcept {
  LANGID language = 0;
  LanguageIdVariable(&language);
  return language;
}

DWORD FormatErrorMessage(HRESULT hr, bool ignoreInserts, LPWSTR buffer, DWORD size,
                         std::span<const platform::FormatArg> inserts) noexcept {
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = 0;
  DWORD written = 0;  // stays 0 when no memory is left for the text
  ATL::ComGuard([&] {
    const std::u16string text = ErrorText(hr, ignoreInserts, inserts);
    const size_t n = text.size() < size ? text.size() : size - 1;
    text.copy(buffer, n);
    buffer[n] = 0;
    written = static_cast<DWORD>(n);
  });
  return written;
}

bool ErrorInfoHoldsHResult(HRESULT hr) noexcept {
  IErrorInfo* info = nullptr;
  if (GetErrorInfo(0, &info) != S_OK || info == nullptr) return false;
  // Taking the error info clears it; the same object goes back in place.
  DWORD context = 0;
  bool holds = SUCCEEDED(info->GetHelpContext(&context)) && context == static_cast<DWORD>(hr);
  SetErrorInfo(0, info);
  info->Release();
  return holds;
}

HRESULT ReportErrorInfo(HRESULT hr, REFCLSID source, REFIID iid,
                        std::span<const platform::FormatArg> inserts) noexcept {
  if (hr == S_OK) return S_OK;
  if (ErrorInfoHoldsHResult(hr)) return hr;
  return ATL::ComGuard([&] {
    std::u16string text = ErrorDescription(hr, inserts);
    if (text.size() >= kErrorMessageBufferSize) text.resize(kErrorMessageBufferSize - 1);
    return ATL::AtlSetErrorInfo(source, text.c_str(), static_cast<DWORD>(hr), SORV_NO_HELP_FILE, iid, hr);
  });
}

void FormatHResultMessage(HRESULT hr, int count) noexcept {
  char message[300];
  std::snprintf(message, sizeof message,
                "Not enough parameters provided to format HRESULT error message (HR=%d (0x%x); Expected number of "
                "arguments: %d)",
                static_cast<int>(hr), static_cast<unsigned>(hr), count);
  DiagnosticsAssert("ErrorCodes", __LINE__, message, kAssertInternal);
}

// ---- User notices ----------------------------------------------------------

std::u16string FormatNoticeText(std::u16string_view format, std::u16string_view fallbackFormat, LPCWSTR name) {
  std::u16string text;
  const platform::FormatArg args[] = {name};
  // The text is a translation and so outside input: formatted only when its
  // conversions take exactly the one string given.
  if (!platform::FormatChecked(format, args, &text, nullptr, platform::FormatCheck::kAllArgumentsUsed) &&
      !platform::FormatChecked(fallbackFormat, args, &text, nullptr, platform::FormatCheck::kAllArgumentsUsed)) {
    SORV_ASSERT_MESSAGE(kAssertInternal, "Notice text does not take the file name: %s",
                        platform::ToUtf8(format).c_str());
    text.assign(format);
  }
  if (text.size() > kMaxNoticeLength) text.resize(kMaxNoticeLength);
  return text;
}

void PostHostMessage(LPCWSTR text, bool isError) noexcept {
  // Any failure drops the notice; none reaches the caller.
  ATL::ComGuard([&] {
    ATL::ComPtr<IUnknown> unknown;
    if (FAILED(CoCreateInstance(CLSID_HostMessageService, nullptr, CLSCTX_ALL, IID_IUnknown,
                                reinterpret_cast<void**>(&unknown))) ||
        !unknown)
      return;
    if (FAILED(OleRun(unknown))) return;
    ATL::ComPtr<IHostMessageService> service;
    if (FAILED(unknown.QueryInterface(&service)) || !service) return;
    ATL::ComPtr<IUnknown> object;
    if (FAILED(service->OpenChannel(kNoticeChannel, &object)) || !object) return;
    ATL::ComPtr<IHostMessageChannel> channel;
    if (FAILED(object.QueryInterface(&channel)) || !channel) return;
    const ATL::Bstr source(u"RecordingLoader");
    const ATL::Bstr body(text);
    const ATL::Bstr details(text);
    channel->PostNotice(static_cast<LONG>(isError ? kFlagsError : kFlagsWarning), source, body, details);
  });
}

void ReportRecordingNotice(HRESULT hr, LPCWSTR name) noexcept {
  UINT id = 0;
  if (hr == StorageError_NotStorageFile)
    id = kNoticeNotARecording;
  else if (hr == StorageError_PartMissing)
    id = kNoticePartsMissing;
  else
    return;
  // No memory for the text: the notice is dropped.
  ATL::ComGuard([&] {
    const std::u16string text = FormatNoticeText(LoadResourceText(id), LoadModuleText(id), name);
    PostHostMessage(text.c_str(), true);
  });
}

void ReportDecoupledQueueOverflow() noexcept {
  // No memory for the text: the notice is dropped.
  ATL::ComGuard([&] {
    const std::u16string text = LoadResourceText(kNoticeQueueOverflow);
    PostHostMessage(text.c_str(), false);
  });
}

}  // namespace sorv::runtime
