// The module of an in-process server: object map (OBJECT_ENTRY_AUTO), lock
// count, class objects and self-registration. A server defines one module
// object and forwards its exports to it:
//
//   class CSampleModule : public ATL::CAtlDllModuleT<CSampleModule> {};
//   CSampleModule _AtlModule;
//   ATL_DLL_EXPORTS(_AtlModule)
#pragma once

#include <string>

#include "platform/atl/coclass.h"
#include "platform/atl/registrar.h"
#include "platform/utf.h"

#define ATL_CONCAT_INNER(a, b) a##b
#define ATL_CONCAT(a, b) ATL_CONCAT_INNER(a, b)

namespace ATL {

// The full path of the shared library (or program) that holds address.
// S_OK, or the failure of the module lookup.
PLATFORM_EXPORT HRESULT AtlGetModulePath(const void* address, std::u16string* path) noexcept;

// Registers (or unregisters) the type library carried by the module that
// holds address (the module exports PlatformGetTypeLibData; see
// platform/typelib.h) under that module's path. With expectedLibid set, a
// library with another LIBID is refused with E_UNEXPECTED. S_OK, or the
// failure of loading or (un)registering.
PLATFORM_EXPORT HRESULT AtlRegisterTypeLib(const void* address, bool bRegister,
                                           const GUID* expectedLibid = nullptr) noexcept;

// Per-user registration: points HKEY_CLASSES_ROOT of this process at
// HKCU\Software\Classes (created when missing) on top of any redirection in
// force, and sets *cookie for AtlEndPerUserRegistration, which takes exactly
// this redirection away again (another module's stays). S_OK, or the
// registry's failure as an HRESULT (nothing redirected).
PLATFORM_EXPORT HRESULT AtlBeginPerUserRegistration(DWORD* cookie) noexcept;
PLATFORM_EXPORT HRESULT AtlEndPerUserRegistration(DWORD cookie) noexcept;

// True once the module object has started the object map.
ATL_MODULE_LOCAL inline bool _bAtlObjMapStarted = false;

// Links an entry into this module's object map (static initialisation).
inline void _AtlLinkObjMapEntry(_ATL_OBJMAP_ENTRY* e) noexcept {
  e->pNext = nullptr;
  if (_pAtlObjMapLast)
    _pAtlObjMapLast->pNext = e;
  else
    _pAtlObjMapFirst = e;
  _pAtlObjMapLast = e;
  if (_bAtlObjMapStarted && e->pfnObjectMain) {
    e->pfnObjectMain(true);
    e->started = true;
  }
}

struct _AtlAutoObjMapEntry {
  explicit _AtlAutoObjMapEntry(const _ATL_OBJMAP_ENTRY& e) noexcept : entry(e) { _AtlLinkObjMapEntry(&entry); }
  _ATL_OBJMAP_ENTRY entry;
};

// Puts class (a CComCoClass with a registration declaration) into the
// module's object map under clsid: created by DllGetClassObject, registered
// by DllRegisterServer, ObjectMain called at module start and end.
#define OBJECT_ENTRY_AUTO(clsid, cls)                                                                  \
  static ::ATL::_AtlAutoObjMapEntry ATL_CONCAT(atlObjMapEntry_, __COUNTER__)(::ATL::_ATL_OBJMAP_ENTRY{ \
      &(clsid), &cls::UpdateRegistry, &cls::_ClassFactoryCreatorClass::CreateInstance,                 \
      &cls::_CreatorClass::CreateInstance, &cls::GetObjectDescription, &cls::ObjectMain, nullptr, false});

// A class that is registered and started with the module but not created
// through DllGetClassObject.
#define OBJECT_ENTRY_NON_CREATEABLE_EX_AUTO(clsid, cls)                                                      \
  static ::ATL::_AtlAutoObjMapEntry ATL_CONCAT(atlObjMapEntry_, __COUNTER__)(                                \
      ::ATL::_ATL_OBJMAP_ENTRY{&(clsid), &cls::UpdateRegistry, nullptr, nullptr, &cls::GetObjectDescription, \
                               &cls::ObjectMain, nullptr, false});

// In a module class: the LIBID of the type library the module carries.
// DllRegisterServer then registers it, DllUnregisterServer removes it.
#define DECLARE_LIBID(libid) \
  static const GUID& GetLibId() { return libid; }

// Registration by script for any module. T may hide
//   HRESULT AddCommonRGSReplacements(CRegObject* registrar)
// to add replacements of its own to every script it runs.
template <class T>
class CAtlModuleT : public CAtlModule {
 public:
  HRESULT AddCommonRGSReplacements(CRegObject* /*registrar*/) { return S_OK; }

  // Runs script with %MODULE% = this module's path, the module's common
  // replacements, then the given ones (which win).
  HRESULT UpdateRegistryFromScript(LPCOLESTR script, bool bRegister,
                                   const _ATL_REGMAP_ENTRY* replacements = nullptr) noexcept override {
    return ComGuard([&]() -> HRESULT {
      CRegObject registrar;
      std::u16string path;
      HRESULT hr = AtlGetModulePath(static_cast<const void*>(this), &path);
      if (FAILED(hr)) return hr;
      hr = registrar.AddReplacement(u"MODULE", path.c_str());
      if (SUCCEEDED(hr)) hr = registrar.AddReplacement(u"MODULE_RAW", path.c_str());
      if (SUCCEEDED(hr)) hr = static_cast<T*>(this)->AddCommonRGSReplacements(&registrar);
      for (const _ATL_REGMAP_ENTRY* e = replacements; SUCCEEDED(hr) && e && e->szKey; ++e)
        hr = registrar.AddReplacement(e->szKey, e->szData);
      if (FAILED(hr)) return hr;
      return bRegister ? registrar.StringRegister(script) : registrar.StringUnregister(script);
    });
  }
};

// The module of an in-process server. Construction starts the object map
// (ObjectMain(true) for each class, in map order; classes linked later are
// started as they link); destruction ends it in reverse order.
// T may hide RegisterTypeLib/UnRegisterTypeLib and UpdateRegistryAppId.
template <class T>
class CAtlDllModuleT : public CAtlModuleT<T> {
 public:
  CAtlDllModuleT() noexcept {
    for (_ATL_OBJMAP_ENTRY* e = _pAtlObjMapFirst; e; e = e->pNext) {
      if (e->pfnObjectMain && !e->started) {
        e->pfnObjectMain(true);
        e->started = true;
      }
    }
    _bAtlObjMapStarted = true;
  }
  ~CAtlDllModuleT() override {
    _bAtlObjMapStarted = false;
    StopEntries(_pAtlObjMapFirst);
  }

  // S_OK when no object, class factory lock or other lock is outstanding.
  HRESULT DllCanUnloadNow() noexcept { return this->GetLockCount() == 0 ? S_OK : S_FALSE; }

  HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) noexcept {
    return static_cast<T*>(this)->GetClassObject(rclsid, riid, ppv);
  }

  // A new class factory for rclsid from the object map, asked for riid.
  // CLASS_E_CLASSNOTAVAILABLE for a class the map does not create.
  HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) noexcept {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    for (_ATL_OBJMAP_ENTRY* e = _pAtlObjMapFirst; e; e = e->pNext) {
      if (e->pfnGetClassObject == nullptr || !IsEqualCLSID(*e->pclsid, rclsid)) continue;
      return e->pfnGetClassObject(reinterpret_cast<void*>(e->pfnCreateInstance), riid, ppv);
    }
    return CLASS_E_CLASSNOTAVAILABLE;
  }

  HRESULT DllRegisterServer(BOOL bRegTypeLib = TRUE) noexcept {
    return static_cast<T*>(this)->RegisterServer(bRegTypeLib);
  }
  HRESULT DllUnregisterServer(BOOL bUnRegTypeLib = TRUE) noexcept {
    return static_cast<T*>(this)->UnregisterServer(bUnRegTypeLib);
  }
  // As regsvr32 /i calls it: cmdLine "user" (any case) registers in the
  // current user's classes (HKCU\Software\Classes) instead of the machine's;
  // an empty or null cmdLine registers as DllRegisterServer does.
  HRESULT DllInstall(BOOL bInstall, LPCOLESTR cmdLine) noexcept {
    bool user = cmdLine != nullptr && platform::EqualsIgnoreCase(cmdLine, u"user");
    if (cmdLine != nullptr && *cmdLine != 0 && !user) return E_INVALIDARG;
    DWORD cookie = 0;
    if (user) {
      HRESULT hr = AtlBeginPerUserRegistration(&cookie);
      if (FAILED(hr)) return hr;
    }
    HRESULT hr = bInstall ? DllRegisterServer() : DllUnregisterServer();
    if (user) AtlEndPerUserRegistration(cookie);
    return hr;
  }

  HRESULT UpdateRegistryAppId(BOOL /*bRegister*/) { return S_OK; }
  // The module's type library when T declares DECLARE_LIBID; nothing otherwise.
  HRESULT RegisterTypeLib() {
    if constexpr (requires { T::GetLibId(); })
      return AtlRegisterTypeLib(static_cast<const void*>(this), true, &T::GetLibId());
    else
      return S_OK;
  }
  HRESULT UnRegisterTypeLib() {
    if constexpr (requires { T::GetLibId(); })
      return AtlRegisterTypeLib(static_cast<const void*>(this), false, &T::GetLibId());
    else
      return S_OK;
  }

  // Registers the module, every class of the map (or only *pCLSID) and, when
  // asked, the type library. Stops at the first failure and returns it.
  HRESULT RegisterServer(BOOL bRegTypeLib = FALSE, const CLSID* pCLSID = nullptr) noexcept {
    T* self = static_cast<T*>(this);
    HRESULT hr = ComGuard([&] { return self->UpdateRegistryAppId(TRUE); });
    for (_ATL_OBJMAP_ENTRY* e = _pAtlObjMapFirst; SUCCEEDED(hr) && e; e = e->pNext) {
      if (pCLSID && !IsEqualCLSID(*pCLSID, *e->pclsid)) continue;
      hr = e->pfnUpdateRegistry(TRUE);
    }
    if (SUCCEEDED(hr) && bRegTypeLib) hr = ComGuard([&] { return self->RegisterTypeLib(); });
    return hr;
  }

  // Unregisters in reverse order; goes on past failures and returns the first.
  HRESULT UnregisterServer(BOOL bUnRegTypeLib = FALSE, const CLSID* pCLSID = nullptr) noexcept {
    T* self = static_cast<T*>(this);
    HRESULT first = S_OK;
    auto note = [&](HRESULT hr) {
      if (FAILED(hr) && SUCCEEDED(first)) first = hr;
    };
    if (bUnRegTypeLib) note(ComGuard([&] { return self->UnRegisterTypeLib(); }));
    UnregisterEntries(_pAtlObjMapFirst, pCLSID, note);
    note(ComGuard([&] { return self->UpdateRegistryAppId(FALSE); }));
    return first;
  }

 private:
  template <class Note>
  static void UnregisterEntries(_ATL_OBJMAP_ENTRY* e, const CLSID* pCLSID, Note& note) {
    if (e == nullptr) return;
    UnregisterEntries(e->pNext, pCLSID, note);
    if (pCLSID == nullptr || IsEqualCLSID(*pCLSID, *e->pclsid)) note(e->pfnUpdateRegistry(FALSE));
  }
  static void StopEntries(_ATL_OBJMAP_ENTRY* e) noexcept {
    if (e == nullptr) return;
    StopEntries(e->pNext);
    if (e->started) {
      e->pfnObjectMain(false);
      e->started = false;
    }
  }
};

}  // namespace ATL

// Defines the four standard exports of a server and DllInstall, forwarded
// to the module object.
#define ATL_DLL_EXPORTS(module)                                           \
  STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {   \
    return (module).DllGetClassObject(rclsid, riid, ppv);                 \
  }                                                                       \
  STDAPI DllCanUnloadNow() { return (module).DllCanUnloadNow(); }         \
  STDAPI DllRegisterServer() { return (module).DllRegisterServer(); }     \
  STDAPI DllUnregisterServer() { return (module).DllUnregisterServer(); } \
  STDAPI DllInstall(BOOL bInstall, LPCOLESTR pszCmdLine) { return (module).DllInstall(bInstall, pszCmdLine); }
