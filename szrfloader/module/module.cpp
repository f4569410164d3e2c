// libsorvSZRFLoader.so: the module of the SZRF loader library. It owns the
// server from load to unload: start-up of the server runtime, the lock count,
// the object map (classes join it with OBJECT_ENTRY_AUTO and attach their
// scripts from szrfloader/registry_scripts.h), registration, class objects
// and the language satellite.
//
// Exports: the five Dll* functions, PlatformGetTypeLibData (the loaders' type
// library) and PlatformGetModuleResources (the string table).
// messages.h first: its locale constants are the full definitions.
#include "platform/messages.h"
#include "RecordingLoaders.h"
#include "model/decoupled_events.h"
#include "peruser/per_user_registration.h"
#include "platform/atl.h"
#include "platform/com.h"
#include "platform/module.h"
#include "platform/objidl.h"
#include "platform/resources.h"
#include "runtime/error_reporting.h"
#include "runtime/language_support.h"
#include "runtime/process_handlers.h"

namespace {

class CzelSZRFLoaderModule : public ATL::CAtlDllModuleT<CzelSZRFLoaderModule>, public CLanguageSupport {
 public:
  DECLARE_LIBID(LIBID_RecordingLoaders)

  // Start-up, during static initialisation: the object map was started by
  // the base; then the language support (satellite untried), the message
  // library, the process handlers, and the notice of an overloaded
  // decoupled-events queue.
  CzelSZRFLoaderModule() noexcept {
    InstallModuleHandlers(PlatformGetCurrentModule());
    GetDecoupledEventsList().SetOverflowNotice(&ReportDecoupledQueueOverflow);
  }

  // Shutdown at unload: the object map is ended by the base; the global
  // interface table is released. The satellite stays loaded.
  ~CzelSZRFLoaderModule() override {
    IGlobalInterfaceTable* git = git_.exchange(nullptr);
    if (git != nullptr) git->Release();
  }

  // The process's global interface table, made on first request, with a
  // reference added. E_POINTER for a null out; a failed creation is returned
  // and tried again at the next request.
  HRESULT GetGITPtr(IGlobalInterfaceTable** out) noexcept {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    IGlobalInterfaceTable* git = git_.load();
    if (git == nullptr) {
      HRESULT hr = CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_IGlobalInterfaceTable, reinterpret_cast<void**>(&git));
      if (FAILED(hr)) return hr;
      IGlobalInterfaceTable* expected = nullptr;
      if (!git_.compare_exchange_strong(expected, git)) {
        git->Release();
        git = expected;
      }
    }
    git->AddRef();
    *out = git;
    return S_OK;
  }

  // The type library, machine-wide or per user as the module's mode says.
  HRESULT RegisterTypeLib() { return RegisterModuleTypeLib(this, true, &GetLibId()); }
  HRESULT UnRegisterTypeLib() { return RegisterModuleTypeLib(this, false, &GetLibId()); }

 private:
  CErrorLib errorLib_;
  std::atomic<IGlobalInterfaceTable*> git_{nullptr};
};

CzelSZRFLoaderModule g_module;

// Runs registration in the system's locale, so that every thread writes the
// same content, and puts the caller's locale back.
template <class F>
HRESULT InSystemLocale(F&& body) {
  const LCID previous = GetThreadLocale();
  SetThreadLocale(LOCALE_SYSTEM_DEFAULT);
  HRESULT hr = body();
  SetThreadLocale(previous);
  return hr;
}

constexpr LANGID kEnglishUs = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
constexpr PlatformStringEntry kStrings[] = {
    {kEnglishUs, 100, u"SZRFRecordingLoader"},
    {kEnglishUs, kNoticeNotARecording,
     u"The file '%s' is not a SZRF recording or the file is corrupt and cannot be loaded."},
    {kEnglishUs, kNoticePartsMissing,
     u"The file '%s' is a multi file recording. One or more parts are missing and the file cannot be loaded."},
    {kEnglishUs, kNoticeQueueOverflow,
     u"Unable to handle incoming data in a timely manner. Review while recording data may be lagging."},
};

}  // namespace

PLATFORM_MODULE_STRINGS(kStrings)

// S_OK when no object, class factory lock or other lock is alive, else
// S_FALSE. The decoupled-events worker runs code of this library, so before
// S_OK lets the library go, the worker is ended and joined here, outside the
// loader lock (a later event starts a new one if the library stays).
STDAPI DllCanUnloadNow() {
  HRESULT hr = g_module.DllCanUnloadNow();
  if (hr == S_OK && !StopDecoupledEvents()) hr = S_FALSE;
  return hr;
}

// Tries the satellite first (once), then hands out the class object of the
// map; CLASS_E_CLASSNOTAVAILABLE for a CLSID the map does not hold.
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  g_module.LoadSatelliteLibrary();
  return g_module.DllGetClassObject(rclsid, riid, ppv);
}

// Registers every class of the map in map order, then the type library
// (per user in per-user mode), in the system's locale. S_OK or the first
// failure; a per-user switch that could not be made fails it first.
STDAPI DllRegisterServer() {
  HRESULT hr = CheckPerUserRegistration();
  if (FAILED(hr)) return hr;
  return InSystemLocale([] { return g_module.DllRegisterServer(); });
}

// The reverse of DllRegisterServer.
STDAPI DllUnregisterServer() {
  HRESULT hr = CheckPerUserRegistration();
  if (FAILED(hr)) return hr;
  return InSystemLocale([] { return g_module.DllUnregisterServer(); });
}

// command "user" (any case) switches to per-user registration first. Install:
// registers, and on failure unregisters again and returns the failure;
// uninstall: unregisters.
STDAPI DllInstall(BOOL bInstall, LPCWSTR pszCmdLine) {
  return RunDllInstall(bInstall, pszCmdLine, &DllRegisterServer, &DllUnregisterServer);
}
