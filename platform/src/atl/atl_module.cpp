#include "platform/atl/module.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/typelib.h"

namespace ATL {

HRESULT AtlGetModulePath(const void* address, std::u16string* path) noexcept {
  if (path == nullptr) return E_POINTER;
  path->clear();
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(address), &module)) {
    DWORD error = GetLastError();
    return HRESULT_FROM_WIN32(error ? error : ERROR_MOD_NOT_FOUND);
  }
  HRESULT hr = ComGuard([&]() -> HRESULT {
    // Paths are bounded by PATH_MAX; double the buffer until the path fits.
    for (DWORD size = MAX_PATH; size <= 65536; size *= 2) {
      path->assign(size, u'\0');
      DWORD n = GetModuleFileNameW(module, path->data(), size);
      if (n == 0) {
        DWORD error = GetLastError();
        return HRESULT_FROM_WIN32(error ? error : ERROR_MOD_NOT_FOUND);
      }
      if (n < size) {
        path->resize(n);
        return S_OK;
      }
    }
    return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  });
  if (FAILED(hr)) path->clear();
  return hr;
}

HRESULT AtlRegisterTypeLib(const void* address, bool bRegister, const GUID* expectedLibid) noexcept {
  std::u16string path;
  HRESULT hr = AtlGetModulePath(address, &path);
  if (FAILED(hr)) return hr;
  ITypeLib* lib = nullptr;
  hr = LoadTypeLibEx(path.c_str(), REGKIND_NONE, &lib);
  if (FAILED(hr)) return hr;
  TLIBATTR* attr = nullptr;
  hr = lib->GetLibAttr(&attr);
  if (SUCCEEDED(hr)) {
    if (expectedLibid && !IsEqualGUID(*expectedLibid, attr->guid))
      hr = E_UNEXPECTED;
    else if (bRegister)
      hr = RegisterTypeLib(lib, path.c_str(), nullptr);
    else
      hr = UnRegisterTypeLib(attr->guid, attr->wMajorVerNum, attr->wMinorVerNum, attr->lcid, attr->syskind);
    lib->ReleaseTLibAttr(attr);
  }
  lib->Release();
  return hr;
}

HRESULT AtlBeginPerUserRegistration(DWORD* cookie) noexcept {
  if (cookie == nullptr) return E_POINTER;
  *cookie = 0;
  platform::OwnedKey classes;
  LONG rc = RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Classes", 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, classes.out(), nullptr);
  if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
  return HRESULT_FROM_WIN32(PlatformPushPredefKeyOverride(HKEY_CLASSES_ROOT, classes.get(), cookie));
}

HRESULT AtlEndPerUserRegistration(DWORD cookie) noexcept {
  return HRESULT_FROM_WIN32(PlatformRemovePredefKeyOverride(HKEY_CLASSES_ROOT, cookie));
}

}  // namespace ATL
