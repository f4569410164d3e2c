// The exception type and the exception mapping of the guards (platform/guard.h).
#include "platform/guard.h"

#include <atomic>
#include <cstdio>
#include <new>

#include "base/error_info_hook.h"
#include "platform/utf.h"

namespace platform {

namespace {

std::atomic<detail::ErrorInfoHook> g_errorInfoHook{nullptr};

void ReportText(const CLSID* clsid, const IID* iid, LPCOLESTR text, HRESULT hr) noexcept {
  if (detail::ErrorInfoHook hook = g_errorInfoHook.load(std::memory_order_acquire))
    hook(clsid ? *clsid : GUID_NULL, iid ? *iid : GUID_NULL, text, hr);
}

}  // namespace

namespace detail {
void SetErrorInfoHook(ErrorInfoHook hook) noexcept { g_errorInfoHook.store(hook, std::memory_order_release); }
}  // namespace detail

ComException::ComException(HRESULT hr) noexcept : m_hr(hr) {
  std::snprintf(hrText_, sizeof hrText_, "HRESULT 0x%08X", static_cast<unsigned>(hr));
}

ComException::ComException(HRESULT hr, std::u16string_view description)
    : m_hr(hr), description_(description), what_(ToUtf8(description)) {
  std::snprintf(hrText_, sizeof hrText_, "HRESULT 0x%08X", static_cast<unsigned>(hr));
}

ComException::~ComException() = default;

const char* ComException::what() const noexcept { return what_.empty() ? hrText_ : what_.c_str(); }

HRESULT HResultFromCurrentException(const CLSID* clsid, const IID* iid) noexcept {
  try {
    throw;
  } catch (const ComException& e) {
    HRESULT hr = FAILED(e.Error()) ? e.Error() : E_UNEXPECTED;
    if (!e.Description().empty()) ReportText(clsid, iid, e.Description().c_str(), hr);
    return hr;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const std::exception& e) {
    // The text is a courtesy: without memory for it the HRESULT still goes back.
    try {
      std::u16string text = ToUtf16(e.what());
      if (!text.empty()) ReportText(clsid, iid, text.c_str(), E_UNEXPECTED);
    } catch (...) {
    }
    return E_UNEXPECTED;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

DWORD Win32ErrorFromCurrentException() noexcept {
  try {
    throw;
  } catch (const ComException& e) {
    const HRESULT hr = e.Error();
    if (FAILED(hr) && HRESULT_FACILITY(hr) == FACILITY_WIN32) return static_cast<DWORD>(HRESULT_CODE(hr));
    return ERROR_INVALID_FUNCTION;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    return ERROR_INVALID_FUNCTION;
  }
}

}  // namespace platform
