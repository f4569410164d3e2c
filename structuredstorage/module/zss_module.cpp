// The storage server sorvStructuredStorage: its module object, the class
// ZSSFiles in the object map with its registration script, the five
// exports, and what runs when the library is loaded and unloaded.
//
// The server registers ZSSFiles and the type library StructuredStorage.
// Nothing is registered for marshalling: objects are always called directly
// on the caller's thread here.
#include <mutex>

#include "StructuredStorage.h"
#include "peruser/per_user_registration.h"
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
#include "zss_diag.h"
#include "zss_errors.h"
#include "zss_files.h"

namespace zss_server {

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
class CzelStorModule : public ATL::CAtlDllModuleT<CzelStorModule> {
 public:
  DECLARE_LIBID(LIBID_StructuredStorage)

  // The type library, machine-wide or per user as the module's mode says.
  HRESULT RegisterTypeLib() { return RegisterModuleTypeLib(this, true, &GetLibId()); }
  HRESULT UnRegisterTypeLib() { return RegisterModuleTypeLib(this, false, &GetLibId()); }

  ~CzelStorModule() override {
    if (git_) git_->Release();
    ReleaseErrorMessageLibrary();
  }

  // The global interface table (AddRef'ed), made on first request. Any
  // thread.
  HRESULT GetGITPtr(IGlobalInterfaceTable** git) {
    if (git == nullptr) return E_POINTER;
    *git = nullptr;
    std::lock_guard<std::mutex> guard(gitLock_);
    if (git_ == nullptr) {
      HRESULT hr = CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_IGlobalInterfaceTable, reinterpret_cast<void**>(&git_));
      if (FAILED(hr)) return hr;
    }
    git_->AddRef();
    *git = git_;
    return S_OK;
  }

 private:
  std::mutex gitLock_;
  IGlobalInterfaceTable* git_ = nullptr;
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

LPOLESTR CoTaskMemString(std::u16string_view text) noexcept {
  auto* copy = static_cast<LPOLESTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(OLECHAR)));
  if (copy == nullptr) return nullptr;
  text.copy(copy, text.size());
  copy[text.size()] = 0;
  return copy;
}

OBJECT_ENTRY_AUTO(CLSID_ZSSFiles, CZSSFiles)

}  // namespace zss_server

zss_server::CzelStorModule _AtlModule;

namespace {

constexpr PlatformStringEntry kStrings[] = {
    {MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), 100, u"sorvStructuredStorage"},  // the project name
};

}  // namespace

PLATFORM_MODULE_STRINGS(kStrings)

// S_OK when no object, class factory lock or other lock is left, else
// S_FALSE.
STDAPI DllCanUnloadNow() { return _AtlModule.DllCanUnloadNow(); }

// The class factory of ZSSFiles; CLASS_E_CLASSNOTAVAILABLE for any other
// CLSID.
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  return _AtlModule.DllGetClassObject(rclsid, riid, ppv);
}

// Registers ZSSFiles and the type library. S_OK, or the first failure; a
// per-user switch that could not be made fails it before anything is
// written.
STDAPI DllRegisterServer() {
  HRESULT hr = CheckPerUserRegistration();
  return FAILED(hr) ? hr : _AtlModule.DllRegisterServer();
}

// Removes what DllRegisterServer wrote. S_OK, or the first failure.
STDAPI DllUnregisterServer() {
  HRESULT hr = CheckPerUserRegistration();
  return FAILED(hr) ? hr : _AtlModule.DllUnregisterServer();
}

// Command "user" (any case) switches to per-user registration first.
// Install: registers, and on failure unregisters again and returns the
// registration's failure; uninstall: unregisters.
STDAPI DllInstall(BOOL bInstall, LPCWSTR pszCmdLine) {
  return RunDllInstall(bInstall, pszCmdLine, &DllRegisterServer, &DllUnregisterServer);
}

namespace {

// Runs when the library is loaded: the process handlers of the shared
// diagnostics (pure virtual call, out of memory, invalid parameter), and
// the engine's assertions and logs into the diagnostics library.
__attribute__((constructor)) void AttachStorageServer() {
  InstallModuleHandlers(PlatformGetCurrentModule());
  zss::SetDiagnosticsHooks(&zss_server::EngineAssert, &zss_server::EngineLog);
}

}  // namespace
