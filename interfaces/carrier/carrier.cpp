// sorvRecordingInterface.olb: carries the recording interface type library
// (its tables, exported as PlatformGetTypeLibData) and registers it. It has no
// class of its own: the object map is empty.
//
// The platform's loader finds the library by the module's file name, and
// LoadTypeLib on the module's path reads it; RegisterTypeLib writes, for each
// interface, the marshaler that lets clients call it across apartments (the
// OLE automation marshaler for the dual interfaces, the dispatch marshaler for
// _IDataSrcEvents).
#include "RecordingInterface.h"
#include "peruser/per_user_registration.h"
#include "platform/atl/module.h"
#include "platform/messages.h"
#include "platform/resources.h"

namespace {

class CRecordingInterfaceModule : public ATL::CAtlDllModuleT<CRecordingInterfaceModule> {
 public:
  DECLARE_LIBID(LIBID_RecordingInterface)

  // The type library, machine-wide or per user as the module's mode says.
  HRESULT RegisterTypeLib() { return RegisterModuleTypeLib(this, true, &GetLibId()); }
  HRESULT UnRegisterTypeLib() { return RegisterModuleTypeLib(this, false, &GetLibId()); }
};

CRecordingInterfaceModule g_module;

constexpr LANGID kEnglishUs = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
constexpr PlatformStringEntry kStrings[] = {
    {kEnglishUs, 100, u"RecordingInterface"},  // the project name
};

}  // namespace

PLATFORM_MODULE_STRINGS(kStrings)

// S_OK when no lock on the module is held, else S_FALSE.
STDAPI DllCanUnloadNow() { return g_module.DllCanUnloadNow(); }

// Clears *ppv; no class is made here: CLASS_E_CLASSNOTAVAILABLE for any CLSID
// (E_POINTER for a null ppv).
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  return g_module.DllGetClassObject(rclsid, riid, ppv);
}

// Registers the type library (the object map has no classes). S_OK, or the
// first failure; a per-user switch that could not be made fails it before
// anything is written.
STDAPI DllRegisterServer() {
  HRESULT hr = CheckPerUserRegistration();
  return FAILED(hr) ? hr : g_module.DllRegisterServer();
}

// Removes the type library's registration. S_OK, or the first failure.
STDAPI DllUnregisterServer() {
  HRESULT hr = CheckPerUserRegistration();
  return FAILED(hr) ? hr : g_module.DllUnregisterServer();
}

// command "user" (any case) switches to per-user registration first. Install:
// registers, and on failure unregisters again (that result ignored) and
// returns the registration's failure; uninstall: unregisters.
STDAPI DllInstall(BOOL bInstall, LPCWSTR pszCmdLine) {
  return RunDllInstall(bInstall, pszCmdLine, &DllRegisterServer, &DllUnregisterServer);
}
