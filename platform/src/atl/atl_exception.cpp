#include <cstdio>
#include <new>

#include "platform/atl/errorinfo.h"
#include "platform/atl/exception.h"
#include "platform/utf.h"

namespace ATL {

ComException::ComException(HRESULT hr) noexcept : m_hr(hr) {
  std::snprintf(m_hrText, sizeof m_hrText, "HRESULT 0x%08X", static_cast<unsigned>(hr));
}

ComException::ComException(HRESULT hr, std::u16string_view description)
    : m_hr(hr), m_description(description), m_what(platform::ToUtf8(description)) {
  std::snprintf(m_hrText, sizeof m_hrText, "HRESULT 0x%08X", static_cast<unsigned>(hr));
}

ComException::~ComException() = default;

const char* ComException::what() const noexcept { return m_what.empty() ? m_hrText : m_what.c_str(); }

HRESULT HResultFromCurrentException(const CLSID* clsid, const IID* iid) noexcept {
  const CLSID& source = clsid ? *clsid : GUID_NULL;
  const IID& itf = iid ? *iid : GUID_NULL;
  try {
    throw;
  } catch (const ComException& e) {
    HRESULT hr = FAILED(e.Error()) ? e.Error() : E_UNEXPECTED;
    if (!e.Description().empty()) AtlSetErrorInfo(source, e.Description().c_str(), 0, nullptr, itf, hr);
    return hr;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const std::exception& e) {
    try {
      std::u16string text = platform::ToUtf16(e.what());
      if (!text.empty()) AtlSetErrorInfo(source, text.c_str(), 0, nullptr, itf, E_UNEXPECTED);
    } catch (...) {
    }
    return E_UNEXPECTED;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

}  // namespace ATL
