// libsorvSZRFLoader.so: the module of the SZRF loader library. It owns the
// server from load to unload: start-up of the server runtime, the lock count,
// the object map (classes join it with OBJECT_ENTRY_AUTO and attach their
// scripts from szrfloader/registry_scripts.h), registration, class objects
// and the language satellite.
//
// Exports: the five Dll* functions, PlatformGetTypeLibData (the loaders' type
// library) and PlatformGetModuleResources (the string table).
#include "platform/messages.h"
#include "RecordingLoaders.h"
#include "model/decoupled_events.h"
#include "peruser/server_module.h"
#include "platform/atl.h"
#include "platform/com.h"
#include "platform/module.h"
#include "platform/objidl.h"
#include "platform/resources.h"
#include "runtime/error_reporting.h"
#include "runtime/language_support.h"
#include "runtime/process_handlers.h"

namespace {

using sorv::model::GetDecoupledEventsList;
using sorv::model::StopDecoupledEvents;
using sorv::peruser::CServerModuleT;
using sorv::runtime::CErrorLib;
using sorv::runtime::CLanguageSupport;
using sorv::runtime::InstallModuleHandlers;
using sorv::runtime::kNoticeNotARecording;
using sorv::runtime::kNoticePartsMissing;
using sorv::runtime::kNoticeQueueOverflow;
using sorv::runtime::ReportDecoupledQueueOverflow;

class CzelSZRFLoaderModule : public CServerModuleT<CzelSZRFLoaderModule>, public CLanguageSupport {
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

  // S_OK when no object, class factory lock or other lock is alive, else
  // S_FALSE. The decoupled-events worker runs code of this library, so before
  // S_OK lets the library go, the worker is ended and joined here, outside
  // the loader lock (a later event starts a new one if the library stays).
  HRESULT DllCanUnloadNow() noexcept {
    HRESULT hr = CServerModuleT::DllCanUnloadNow();
    if (hr == S_OK && !StopDecoupledEvents()) hr = S_FALSE;
    return hr;
  }

  // Tries the satellite first (once), then hands out the class object of the
  // map.
  HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) noexcept {
    LoadSatelliteLibrary();
    return CServerModuleT::DllGetClassObject(rclsid, riid, ppv);
  }

  // Registration and its reverse run in the system's locale, so that every
  // thread writes the same content, and put the caller's locale back.
  HRESULT RegisterServer(BOOL registerTypeLib = FALSE, const CLSID* clsid = nullptr) noexcept {
    return InSystemLocale([&] { return CServerModuleT::RegisterServer(registerTypeLib, clsid); });
  }
  HRESULT UnregisterServer(BOOL unregisterTypeLib = FALSE, const CLSID* clsid = nullptr) noexcept {
    return InSystemLocale([&] { return CServerModuleT::UnregisterServer(unregisterTypeLib, clsid); });
  }

 private:
  template <class F>
  static HRESULT InSystemLocale(F&& body) {
    const LCID previous = GetThreadLocale();
    SetThreadLocale(LOCALE_SYSTEM_DEFAULT);
    HRESULT hr = body();
    SetThreadLocale(previous);
    return hr;
  }

  CErrorLib errorLib_;
};

CzelSZRFLoaderModule g_module;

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

SORV_SERVER_EXPORTS(g_module)
