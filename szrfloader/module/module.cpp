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
#include "model/data_segment_async.h"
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
#include "szrfloader/async_sample_converter.h"

namespace {

using sorv::model::DecoupledEventsPending;
using sorv::model::GetDecoupledEventsList;
using sorv::model::SetAsyncSampleConverterFactory;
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
  // library, the process handlers, the notice of an overloaded
  // decoupled-events queue, and the maker of asynchronous sample converters
  // that the framework's segments of timestamped data use.
  CzelSZRFLoaderModule() noexcept {
    InstallModuleHandlers(PlatformGetCurrentModule());
    GetDecoupledEventsList().SetOverflowNotice(&ReportDecoupledQueueOverflow);
    SetAsyncSampleConverterFactory(&sorv::szrf::MakeAsyncSampleConverter);
  }

  // S_OK when no object, class factory lock or other lock is alive and no
  // decoupled event is queued or running, else S_FALSE. The worker runs code
  // of this library, so before S_OK lets the library go, the worker is ended
  // and joined here, outside the loader lock (a later event starts a new one
  // if the library stays).
  HRESULT DllCanUnloadNow() noexcept {
    HRESULT hr = CServerModuleT::DllCanUnloadNow();
    if (hr == S_OK && DecoupledEventsPending()) hr = S_FALSE;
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
    {kEnglishUs, 101, u"SZRF"},
    {kEnglishUs, 102, u"Sorvana Recording File"},
    // Descriptions and extensions of the legacy and foreign loaders.
    {kEnglishUs, 103, u"Quarvel/Dorlak ZRF File"},
    {kEnglishUs, 104, u"ZRF"},
    {kEnglishUs, 105, u"Bastor Data File"},
    {kEnglishUs, 106, u"RAW"},
    {kEnglishUs, 107, u"Orbel Data File"},
    {kEnglishUs, 108, u"RAW"},
    {kEnglishUs, 109, u"Fenrik/Kavor Data File"},
    {kEnglishUs, 110, u"Sig"},
    {kEnglishUs, 111, u"Sulvane Data File"},
    {kEnglishUs, 112, u"RAW"},
    // Texts of the recording events of "Timemarks" records and their clocks.
    {kEnglishUs, 1600, u"lost"},
    {kEnglishUs, 1601, u"recovered"},
    {kEnglishUs, 1602, u"GPS"},
    {kEnglishUs, 1603, u"IRIG"},
    {kEnglishUs, 1604, u"RTC"},
    {kEnglishUs, 1605, u"Master/Slave"},
    {kEnglishUs, 1606, u"IEEE1344"},
    {kEnglishUs, 1607, u"lost"},
    {kEnglishUs, 1608, u"External 1PPS"},
    {kEnglishUs, 1609, u"recovered"},
    {kEnglishUs, 1610, u"Synchronization for %s on %s has been %s"},
    {kEnglishUs, 1611, u"Channel: %s"},
    {kEnglishUs, 1612, u"unknown"},
    {kEnglishUs, 1613, u"The clock of mainframe %s is no longer synchronized with %s."},
    {kEnglishUs, 1614, u"The %s clock synchronization of mainframe %s has been restored."},
    {kEnglishUs, 1615, u"The recording was paused."},
    {kEnglishUs, 1616, u"The recording of recorder '%s' was suspended."},
    {kEnglishUs, 1617, u"Channel: %s"},
    {kEnglishUs, 1618, u"Channel: %s"},
    {kEnglishUs, 1619, u"PTP"},
    {kEnglishUs, 1620, u"Channel: %s"},
    {kEnglishUs, 1621, u"Mainframe %s uses PTP master: %s"},
    {kEnglishUs, 1622, u"Mainframe %s uses new PTP master: %s"},
    {kEnglishUs, 1623, u"Channel: %s"},
    {kEnglishUs, 1624, u"The PTP master clock \u2018%s\u2019, used by Mainframe \u2018%s\u2019, is not of clock class 7 or better"},
    {kEnglishUs, 1625,
     u"Mainframe '%s' GPS module cannot find enough satellites for GPS synchronization. GPS module now running in "
     u"holdover mode."},
    {kEnglishUs, 1626, u"Mainframe '%s' GPS module found enough satellites and is in GPS synchronized mode."},
    {kEnglishUs, 1627, u"Auto"},
    {kEnglishUs, 1628, u"XPT7000"},
    {kEnglishUs, 1629, u"VKL200"},
    {kEnglishUs, 1630, u"The PTP master clock \u2018%s\u2019, used by Mainframe \u2018%s\u2019, is not the requested XPT7000."},
    {kEnglishUs, 1631, u"The PTP master clock \u2018%s\u2019, used by Mainframe \u2018%s\u2019, is not the requested VKL200."},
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
