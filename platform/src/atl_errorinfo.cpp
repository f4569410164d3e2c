#include "platform/atl/errorinfo.h"

#if __has_include("platform/oleauto.h")
#include "platform/com.h"
#include "platform/oleauto.h"
#define ATL_HAVE_ERRORINFO 1
#endif

namespace ATL {

HRESULT AtlSetErrorInfo(const CLSID& clsid, LPCOLESTR description, DWORD helpContext, LPCOLESTR helpFile,
                        const IID& iid, HRESULT hr) noexcept {
  if (hr == 0) hr = DISP_E_EXCEPTION;
#ifdef ATL_HAVE_ERRORINFO
#endif
  return hr;
}

}  // namespace ATL
