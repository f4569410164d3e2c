#include "platform/atl/module.h"

#if __has_include("platform/module.h") && __has_include("platform/registry.h")
#include "platform/module.h"
#include "platform/registry.h"
#define ATL_HAVE_MODULE_API 1
#endif

namespace ATL {

HRESULT AtlGetModulePath(const void* address, std::u16string* path) noexcept {
  if (path == nullptr) return E_POINTER;
#ifdef ATL_HAVE_MODULE_API
#else
  (void)address;
  return E_NOTIMPL;
#endif
}

HRESULT AtlSetPerUserRegistration(bool perUser) noexcept {
#ifdef ATL_HAVE_MODULE_API
#else
  (void)perUser;
  return E_NOTIMPL;
#endif
}

}  // namespace ATL
