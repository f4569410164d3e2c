// The Jss driver JssDriver: its module object, the classes ComJssStorage,
// ComJssStream and ComRootStorage in the object map (in this order) with
// their registration scripts, the five exports, and what runs when the
// library is loaded.
//
// Nothing is registered for marshalling: objects are always called directly
// on the caller's thread here.
#include "com_jss_storage.h"
#include "com_jss_stream.h"
#include "com_root_storage.h"
#include "peruser/server_module.h"
#include "platform/module.h"
#include "platform/resources.h"
#include "platform/typelib.h"
#include "runtime/diagnostics.h"
#include "runtime/error_reporting.h"
#include "runtime/process_handlers.h"
#include "storagecore/zss_diag.h"

namespace sorv::jss::driver {

using peruser::CServerModuleT;

namespace {

// The registration of a class: both ProgIDs, and its class key with the
// in-process server (threading model Free), its type library and version.
#define SORV_JSS_DRIVER_SCRIPT(PROGID, OBJECT, CLASS)                 \
  u"HKCR\n"                                                           \
  u"{\n"                                                              \
  u"  " PROGID u".1 = s '" OBJECT u"'\n"                              \
  u"  {\n"                                                            \
  u"    CLSID = s '%CLSID%'\n"                                        \
  u"  }\n"                                                            \
  u"  " PROGID u" = s '" CLASS u"'\n"                                 \
  u"  {\n"                                                            \
  u"    CLSID = s '%CLSID%'\n"                                        \
  u"    CurVer = s '" PROGID u".1'\n"                                 \
  u"  }\n"                                                            \
  u"  NoRemove CLSID\n"                                               \
  u"  {\n"                                                            \
  u"    ForceRemove %CLSID% = s '" OBJECT u"'\n"                      \
  u"    {\n"                                                          \
  u"      ForceRemove 'Programmable'\n"                               \
  u"      InprocServer32 = s '%MODULE%'\n"                            \
  u"      {\n"                                                        \
  u"        val ThreadingModel = s 'Free'\n"                          \
  u"      }\n"                                                        \
  u"      'TypeLib' = s '{8098371E-98AD-019A-BEF3-21B9A51D6B3E}'\n"   \
  u"      'Version' = s '1.0'\n"                                      \
  u"    }\n"                                                          \
  u"  }\n"                                                            \
  u"}\n"

constexpr const char16_t kStorageScript[] = SORV_JSS_DRIVER_SCRIPT(
    u"Sorvana.JssDriver.ComJssStorage", u"JssDriver.ComJssStorage Object", u"JssDriver.ComJssStorage Class");
constexpr const char16_t kStreamScript[] =
    SORV_JSS_DRIVER_SCRIPT(u"Sorvana.JssDriver.ComJssStream", u"ComJssStream Object", u"ComJssStream Class");
constexpr const char16_t kRootScript[] =
    SORV_JSS_DRIVER_SCRIPT(u"Sorvana.JssDriver.ComRootStorage", u"ComRootStorage Object", u"ComRootStorage Class");

#undef SORV_JSS_DRIVER_SCRIPT

// The engine's assertions and logs go to the diagnostics library.
void EngineAssert(const char* file, int line, const char* text, int level) {
  runtime::DiagnosticsAssert(file, line, text, level);
}
void EngineLog(const char* category, int level, const char* text) { runtime::DiagnosticsLog(category, text, level); }

}  // namespace

// The module object: lock count, object map, the type library it carries
// (JssDriver), and the message library that gives its errors their texts.
class JssDriverModule : public CServerModuleT<JssDriverModule> {
 public:
  DECLARE_LIBID(LIBID_JssDriver)

  ~JssDriverModule() override { runtime::ReleaseErrorMessageLibrary(); }

 private:
  runtime::CErrorLib errorLib_;
};

HRESULT WINAPI CComJssStorage::UpdateRegistry(BOOL bRegister) {
  return ATL::AtlUpdateClassRegistry<CComJssStorage>(kStorageScript, bRegister != FALSE);
}
HRESULT WINAPI CComJssStream::UpdateRegistry(BOOL bRegister) {
  return ATL::AtlUpdateClassRegistry<CComJssStream>(kStreamScript, bRegister != FALSE);
}
HRESULT WINAPI CComRootStorage::UpdateRegistry(BOOL bRegister) {
  return ATL::AtlUpdateClassRegistry<CComRootStorage>(kRootScript, bRegister != FALSE);
}

HRESULT ReportError(HRESULT hr, REFIID iid) noexcept {
  if (SUCCEEDED(hr)) return hr;
  return runtime::ReportErrorInfo(hr, CLSID_CComRootStorage, iid);
}

OBJECT_ENTRY_AUTO(CLSID_CComJssStorage, CComJssStorage)
OBJECT_ENTRY_AUTO(CLSID_CComJssStream, CComJssStream)
OBJECT_ENTRY_AUTO(CLSID_CComRootStorage, CComRootStorage)

}  // namespace sorv::jss::driver

sorv::jss::driver::JssDriverModule _AtlModule;

namespace {

constexpr PlatformStringEntry kStrings[] = {
    {MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), 100, u"JssDriver"},  // the project name
};

}  // namespace

PLATFORM_MODULE_STRINGS(kStrings)

SORV_SERVER_EXPORTS(_AtlModule)

namespace {

// Runs when the library is loaded: the process handlers of the shared
// diagnostics, and the engine's assertions and logs into the diagnostics
// library.
__attribute__((constructor)) void AttachJssDriver() {
  sorv::runtime::InstallModuleHandlers(PlatformGetCurrentModule());
  sorv::storage::SetDiagnosticsHooks(&sorv::jss::driver::EngineAssert, &sorv::jss::driver::EngineLog);
}

}  // namespace
