// The storage server sorvStructuredStorage: its module object, the class
// ZSSFiles in the object map with its registration script, the five
// exports, and what runs when the library is loaded and unloaded.
//
// The server registers ZSSFiles and the type library StructuredStorage.
// Nothing is registered for marshalling: objects are always called directly
// on the caller's thread here.
#include <mutex>

#include "StructuredStorage.h"
#include "peruser/server_module.h"
#include "platform/atl.h"
#include "platform/com.h"
#include "platform/messages.h"
#include "platform/module.h"
#include "platform/objidl.h"
#include "platform/resources.h"
#include "platform/typelib.h"
#include "runtime/diagnostics.h"
#include "runtime/process_handlers.h"
#include "zss_com.h"
#include "storagecore/zss_diag.h"
#include "zss_errors.h"
#include "zss_files.h"

namespace sorv::zss::server {

using peruser::CServerModuleT;
using runtime::DiagnosticsAssert;
using runtime::DiagnosticsLog;

namespace {

// The registration of ZSSFiles: its ProgIDs, its class key with the
// in-process server (threading model Free) and its type library.
constexpr const char16_t kZssFilesScript[] =
    u"HKCR\n"
    u"{\n"
    u"  Sorvana.StructuredStorage.ZSSFiles.1 = s 'ZSSFiles Class'\n"
    u"  {\n"
    u"    CLSID = s '%CLSID%'\n"
    u"  }\n"
    u"  Sorvana.StructuredStorage.ZSSFiles = s 'ZSSFiles Class'\n"
    u"  {\n"
    u"    CLSID = s '%CLSID%'\n"
    u"    CurVer = s 'Sorvana.StructuredStorage.ZSSFiles.1'\n"
    u"  }\n"
    u"  NoRemove CLSID\n"
    u"  {\n"
    u"    ForceRemove %CLSID% = s 'ZSSFiles Class'\n"
    u"    {\n"
    u"      ProgID = s 'Sorvana.StructuredStorage.ZSSFiles.1'\n"
    u"      VersionIndependentProgID = s 'Sorvana.StructuredStorage.ZSSFiles'\n"
    u"      ForceRemove 'Programmable'\n"
    u"      InprocServer32 = s '%MODULE%'\n"
    u"      {\n"
    u"        val ThreadingModel = s 'Free'\n"
    u"      }\n"
    u"      'TypeLib' = s '{8098371E-98AD-0190-BEF3-21B9A51D6B3E}'\n"
    u"    }\n"
    u"  }\n"
    u"}\n";

// The engine's assertions and logs go to the diagnostics library.
void EngineAssert(const char* file, int line, const char* text, int level) {
  DiagnosticsAssert(file, line, text, level);
}
void EngineLog(const char* category, int level, const char* text) { DiagnosticsLog(category, text, level); }

}  // namespace

// The module object: lock count, object map, the type library it carries,
// and the process's global interface table, asked for once.
class CzelStorModule : public CServerModuleT<CzelStorModule> {
 public:
  DECLARE_LIBID(LIBID_StructuredStorage)

  ~CzelStorModule() override { runtime::ReleaseErrorMessageLibrary(); }
};

HRESULT WINAPI CZSSFiles::UpdateRegistry(BOOL bRegister) {
  return ATL::AtlUpdateClassRegistry<CZSSFiles>(kZssFilesScript, bRegister != FALSE);
}

void UseModuleTypeLib() noexcept {
  static std::once_flag once;
  std::call_once(once, [] {
    ITypeLib* library = nullptr;
    if (FAILED(PlatformCreateTypeLib(GetTypeLibData_StructuredStorage(), &library)) || library == nullptr) return;
    ATL::IDispatchImpl<IZSSFiles, &IID_IZSSFiles, &LIBID_StructuredStorage, 1, 0>::_tih.SetTypeLib(library);
    ATL::IDispatchImpl<IZSSStorage, &IID_IZSSStorage, &LIBID_StructuredStorage, 1, 0>::_tih.SetTypeLib(library);
    ATL::IDispatchImpl<IZSSStatistics, &IID_IZSSStatistics, &LIBID_StructuredStorage, 1, 0>::_tih.SetTypeLib(library);
    library->Release();
  });
}

OBJECT_ENTRY_AUTO(CLSID_ZSSFiles, CZSSFiles)

}  // namespace sorv::zss::server

sorv::zss::server::CzelStorModule _AtlModule;

namespace {

constexpr PlatformStringEntry kStrings[] = {
    {MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), 100, u"sorvStructuredStorage"},  // the project name
};

}  // namespace

PLATFORM_MODULE_STRINGS(kStrings)

SORV_SERVER_EXPORTS(_AtlModule)

namespace {

// Runs when the library is loaded: the process handlers of the shared
// diagnostics (pure virtual call, out of memory, invalid parameter), and
// the engine's assertions and logs into the diagnostics library.
__attribute__((constructor)) void AttachStorageServer() {
  sorv::runtime::InstallModuleHandlers(PlatformGetCurrentModule());
  sorv::storage::SetDiagnosticsHooks(&sorv::zss::server::EngineAssert, &sorv::zss::server::EngineLog);
}

}  // namespace
