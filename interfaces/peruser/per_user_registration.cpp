/*
 * Switches a module's registration from machine-wide to the current user by overriding
 * HKEY_CLASSES_ROOT for the process, and runs the install and type library steps that depend on
 * that mode. One static instance per module holds the state: its constructor reads the command
 * line at load, and DllInstall's command can switch the mode on later. Both paths end in
 * EnablePerUser, whose failure is kept so that CheckPerUserRegistration can stop a registration
 * that follows. Type library registration reads the same flag, because it picks between separate
 * per-user and machine-wide calls.
 */
#include "peruser/per_user_registration.h"

#include <string>
#include <string_view>

#include "platform/atl/bstr.h"
#include "platform/atl/errorinfo.h"
#include "platform/atl/exception.h"
#include "platform/atl/module.h"
#include "platform/module.h"
#include "platform/typelib.h"
#include "platform/utf.h"

namespace sorv::peruser {

namespace {

constexpr char16_t kUserClasses[] = u"Software\\Classes";

// True when the command line holds "/i:user" in any case.
bool CommandLineAsksForUser(LPCWSTR commandLine) {
  if (commandLine == nullptr) return false;
  constexpr std::u16string_view kSwitch = u"/I:USER";
  std::u16string_view line(commandLine);
  // The bound is an addition because size() is unsigned: line.size() - 7 would wrap for a line
  // shorter than the 7-character switch. The match is a plain substring, so "/i:users" counts too.
  for (size_t start = 0; start + kSwitch.size() <= line.size(); ++start) {
    size_t i = 0;
    while (i < kSwitch.size() && platform::FoldUpper(line[start + i]) == kSwitch[i]) ++i;
    if (i == kSwitch.size()) return true;
  }
  return false;
}

// Sets the thread's error info for a failed per-user switch; returns hr.
HRESULT ReportFailure(HRESULT hr) noexcept {
  // hr goes back whether or not there was memory for its text.
  ATL::ComGuard([&] {
    std::string text =
        "Per-user registration is not possible: HKEY_CURRENT_USER\\Software\\Classes cannot be "
        "opened or made to stand for HKEY_CLASSES_ROOT (0x";
    constexpr char kHex[] = "0123456789ABCDEF";
    // Eight digits, highest first: 0x80070005 gives 8 at shift 28 and 5 at shift 0. The cast to
    // ULONG keeps the shift of a negative HRESULT from depending on its sign.
    for (int shift = 28; shift >= 0; shift -= 4) text += kHex[(static_cast<ULONG>(hr) >> shift) & 0xF];
    text += "). Nothing was registered.";
    ATL::AtlReportError(GUID_NULL, platform::ToUtf16(text).c_str(), GUID_NULL, hr);
  });
  return hr;
}

// The module's instance. Static initialisation builds it when the library is
// loaded; its destructor runs when the library is unloaded.
CEnablePerUserRegistration g_perUserRegistration;

}  // namespace

CEnablePerUserRegistration::CEnablePerUserRegistration() noexcept {
  // A constructor has no result to return, so a failure here survives only in failure_.
  if (CommandLineAsksForUser(GetCommandLineW())) EnablePerUser();
}

CEnablePerUserRegistration::~CEnablePerUserRegistration() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The override goes before the key is closed, so HKEY_CLASSES_ROOT never stands for a closed
  // handle.
  if (overrideCookie_ != 0) PlatformRemovePredefKeyOverride(HKEY_CLASSES_ROOT, overrideCookie_);
  if (key_ != nullptr) RegCloseKey(key_);
  overrideCookie_ = 0;
  key_ = nullptr;
}

HRESULT CEnablePerUserRegistration::HandleDllInstallCommand(LPCWSTR command) noexcept {
  if (command == nullptr || !platform::EqualsIgnoreCase(command, u"user")) return S_OK;
  return EnablePerUser();
}

HRESULT CEnablePerUserRegistration::EnablePerUser() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  // A non-null key_ is the per-user flag. Returning here also prevents a second override, since
  // only one cookie is kept for the destructor to remove.
  if (key_ != nullptr) return S_OK;
  HKEY key = nullptr;
  LONG rc = RegCreateKeyExW(HKEY_CURRENT_USER, kUserClasses, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr);
  DWORD cookie = 0;
  if (rc == ERROR_SUCCESS) {
    rc = PlatformPushPredefKeyOverride(HKEY_CLASSES_ROOT, key, &cookie);
    // The key is not in key_ yet, so the destructor would not close it.
    if (rc != ERROR_SUCCESS) RegCloseKey(key);
  }
  if (rc != ERROR_SUCCESS) {
    failure_ = HRESULT_FROM_WIN32(rc);
    return ReportFailure(failure_);
  }
  // Members change only after both steps succeeded, so key_ and its cookie are always set
  // together.
  key_ = key;
  overrideCookie_ = cookie;
  failure_ = S_OK;
  return S_OK;
}

bool CEnablePerUserRegistration::IsPerUser() const noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  return key_ != nullptr;
}

HRESULT CEnablePerUserRegistration::Failure() const noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_;
}

CEnablePerUserRegistration& ModulePerUserRegistration() noexcept { return g_perUserRegistration; }

HRESULT HandleDllInstallCommand(LPCWSTR command) noexcept {
  return g_perUserRegistration.HandleDllInstallCommand(command);
}

HRESULT RunDllInstall(BOOL install, LPCWSTR command, HRESULT (*registerServer)(),
                      HRESULT (*unregisterServer)()) noexcept {
  HRESULT hr = HandleDllInstallCommand(command);
  if (FAILED(hr)) return hr;
  if (!install) return unregisterServer();
  hr = registerServer();
  // The result is dropped so that the caller gets the reason the registration failed.
  if (FAILED(hr)) unregisterServer();
  return hr;
}

bool IsPerUserRegistration() noexcept { return g_perUserRegistration.IsPerUser(); }

HRESULT CheckPerUserRegistration() noexcept {
  HRESULT hr = g_perUserRegistration.Failure();
  // Error info belongs to a thread and may have been replaced since the switch failed, so it is
  // set again for the present caller.
  return FAILED(hr) ? ReportFailure(hr) : S_OK;
}

HRESULT RegisterModuleTypeLib(const void* address, bool registering, const GUID* expectedLibid) noexcept {
  return ATL::ComGuard([&] {
    std::u16string path;
    HRESULT hr = ATL::AtlGetModulePath(address, &path);
    if (FAILED(hr)) return hr;
    ITypeLib* lib = nullptr;
    hr = LoadTypeLib(path.c_str(), &lib);
    if (FAILED(hr)) {
      // The library may ship beside the module as a file of its own.
      size_t slash = path.rfind(u'/');
      size_t dot = path.rfind(u'.');
      // A dot before the last slash belongs to a folder: "/opt/app.d/server" becomes
      // "/opt/app.d/server.tlb", while "/opt/server.so" becomes "/opt/server.tlb".
      if (dot == std::u16string::npos || (slash != std::u16string::npos && dot < slash)) dot = path.size();
      path.replace(dot, std::u16string::npos, u".tlb");
      hr = LoadTypeLib(path.c_str(), &lib);
      if (FAILED(hr)) return hr;
    }
    TLIBATTR* attr = nullptr;
    hr = lib->GetLibAttr(&attr);
    if (SUCCEEDED(hr)) {
      const bool perUser = IsPerUserRegistration();
      // The check covers unregistration too, so a mismatch leaves the registry untouched either
      // way.
      if (expectedLibid != nullptr && !IsEqualGUID(*expectedLibid, attr->guid)) {
        hr = E_UNEXPECTED;
      } else if (registering) {
        ATL::Bstr helpFile;
        // Index -1 asks for the documentation of the library itself, not of one of its types.
        hr = lib->GetDocumentation(-1, nullptr, nullptr, nullptr, &helpFile);
        std::u16string helpDir;
        // Guarded on its own: the library and its attributes are still released below.
        if (SUCCEEDED(hr) && helpFile) {
          hr = ATL::ComGuard([&] {
            std::u16string_view file(helpFile.View());
            size_t slash = file.rfind(u'/');
            // "/opt/help/a.chm" gives "/opt/help", and a file directly under the root keeps "/".
            // Without a slash helpDir stays empty and is passed on as null.
            if (slash != std::u16string_view::npos) helpDir.assign(file.substr(0, slash == 0 ? 1 : slash));
          });
        }
        if (SUCCEEDED(hr)) {
          OLECHAR* dir = helpDir.empty() ? nullptr : helpDir.data();
          // path names whichever file loaded, the module or the ".tlb" beside it, so that one is
          // registered.
          hr = perUser ? RegisterTypeLibForUser(lib, path.data(), dir) : RegisterTypeLib(lib, path.c_str(), dir);
        }
      } else {
        hr = perUser ? UnRegisterTypeLibForUser(attr->guid, attr->wMajorVerNum, attr->wMinorVerNum, attr->lcid,
                                                attr->syskind)
                     : UnRegisterTypeLib(attr->guid, attr->wMajorVerNum, attr->wMinorVerNum, attr->lcid, attr->syskind);
      }
      // The attributes belong to lib and must be handed back before its last reference goes.
      lib->ReleaseTLibAttr(attr);
    }
    lib->Release();
    return hr;
  });
}

}  // namespace sorv::peruser
