#include "platform/atl/module.h"

#include "platform/registry.h"

#if __has_include("platform/module.h")
#include "platform/module.h"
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
  if (!perUser) return HRESULT_FROM_WIN32(RegOverridePredefKey(HKEY_CLASSES_ROOT, nullptr));
  HKEY classes = nullptr;
  LONG rc = RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Classes", 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &classes, nullptr);
  if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
  rc = RegOverridePredefKey(HKEY_CLASSES_ROOT, classes);
  RegCloseKey(classes);
  return HRESULT_FROM_WIN32(rc);
}

}  // namespace ATL
