// Error info for a failing call: a text, the class whose ProgID names the
// source, the interface, and the HRESULT handed back to the caller.
#pragma once

#include "platform/atl/base.h"
#include "platform/oaidl.h"

namespace ATL {

// Sets the calling thread's error info: description, source = the ProgID
// registered for clsid (none when it has none or clsid is GUID_NULL), iid,
// help file and context. Returns hr, or DISP_E_EXCEPTION when hr is 0, so a
// method can `return AtlSetErrorInfo(...)`. Never fails otherwise: when the
// error info cannot be made the HRESULT is still returned.
PLATFORM_EXPORT HRESULT AtlSetErrorInfo(const CLSID& clsid, LPCOLESTR description, DWORD helpContext,
                                        LPCOLESTR helpFile, const IID& iid, HRESULT hr) noexcept;

inline HRESULT AtlReportError(const CLSID& clsid, LPCOLESTR description, const IID& iid = GUID_NULL,
                              HRESULT hr = 0) noexcept {
  return AtlSetErrorInfo(clsid, description, 0, nullptr, iid, hr);
}
inline HRESULT AtlReportError(const CLSID& clsid, LPCOLESTR description, DWORD helpContext, LPCOLESTR helpFile,
                              const IID& iid = GUID_NULL, HRESULT hr = 0) noexcept {
  return AtlSetErrorInfo(clsid, description, helpContext, helpFile, iid, hr);
}

// ISupportErrorInfo for a class whose listed interfaces set error info:
// S_OK for those IIDs, S_FALSE for any other.
//   class CThing : ..., public ISupportErrorInfoImpl<&IID_IThing> {...};
template <const IID*... piids>
class ATL_NO_VTABLE ISupportErrorInfoImpl : public ISupportErrorInfo {
 public:
  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override {
    return ((IsEqualIID(riid, *piids)) || ...) ? S_OK : S_FALSE;
  }
};

}  // namespace ATL
