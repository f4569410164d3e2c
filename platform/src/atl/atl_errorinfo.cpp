#include "platform/atl/errorinfo.h"

#include "base/error_info_hook.h"
#include "oleauto/oleauto_internal.h"
#include "platform/com.h"
#include "platform/oleauto.h"

namespace ATL {

namespace {

// The ProgID registered for clsid in memory from CoTaskMemAlloc, or null.
LPOLESTR ProgIdOf(const CLSID& clsid) {
  if (IsEqualCLSID(clsid, GUID_NULL)) return nullptr;
  LPOLESTR progId = nullptr;
  if (FAILED(ProgIDFromCLSID(clsid, &progId))) return nullptr;
  return progId;
}

}  // namespace

HRESULT AtlSetErrorInfo(const CLSID& clsid, LPCOLESTR description, DWORD helpContext, LPCOLESTR helpFile,
                        const IID& iid, HRESULT hr) noexcept {
  if (hr == 0) hr = DISP_E_EXCEPTION;
  ICreateErrorInfo* create = nullptr;
  if (FAILED(CreateErrorInfo(&create)) || create == nullptr) return hr;
  create->SetGUID(iid);
  create->SetDescription(const_cast<LPOLESTR>(description ? description : u""));
  if (helpFile) create->SetHelpFile(const_cast<LPOLESTR>(helpFile));
  create->SetHelpContext(helpContext);
  // The platform's error objects look the ProgID up when a client reads the
  // source; any other gets it now.
  if (!IsEqualCLSID(clsid, GUID_NULL) && !platform::oleauto::SetErrorSourceClass(create, clsid)) {
    if (LPOLESTR progId = ProgIdOf(clsid)) {
      create->SetSource(progId);
      CoTaskMemFree(progId);
    }
  }
  IErrorInfo* info = nullptr;
  if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info))) && info) {
    SetErrorInfo(0, info);
    info->Release();
  }
  create->Release();
  return hr;
}

namespace {

// The guards of platform/guard.h report the texts of failures through this.
[[maybe_unused]] const bool kErrorInfoHookInstalled = [] {
  platform::detail::SetErrorInfoHook([](const CLSID& clsid, const IID& iid, LPCOLESTR description,
                                        HRESULT hr) noexcept { AtlSetErrorInfo(clsid, description, 0, nullptr, iid, hr); });
  return true;
}();

}  // namespace

}  // namespace ATL
