// libQRFLoader.so: the module of the QRF loader library. It owns the server
// from load to unload: start-up of the server runtime, the lock count, the
// object map (the loader class joins it with OBJECT_ENTRY_AUTO),
// registration and class objects.
//
// Exports: the five Dll* functions, PlatformGetTypeLibData (the loader's
// type library) and PlatformGetModuleResources (the string table).
#include "QRFLoader.h"
#include "peruser/server_module.h"
#include "platform/atl.h"
#include "platform/module.h"
#include "platform/resources.h"
#include "runtime/error_reporting.h"
#include "runtime/process_handlers.h"

namespace {

using sorv::peruser::CServerModuleT;
using sorv::runtime::CErrorLib;
using sorv::runtime::InstallModuleHandlers;

class CQRFLoaderModule : public CServerModuleT<CQRFLoaderModule> {
 public:
  DECLARE_LIBID(LIBID_SorvanaQrfLoader)

  CQRFLoaderModule() noexcept { InstallModuleHandlers(PlatformGetCurrentModule()); }

 private:
  CErrorLib errorLib_;
};

CQRFLoaderModule g_module;

constexpr LANGID kEnglishUs = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
constexpr PlatformStringEntry kStrings[] = {
    {kEnglishUs, 101, u"Movrand Recording File"},
    {kEnglishUs, 102, u"QRF"},
};

}  // namespace

PLATFORM_MODULE_STRINGS(kStrings)

SORV_SERVER_EXPORTS(g_module)
