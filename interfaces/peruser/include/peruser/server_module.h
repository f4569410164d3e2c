// The module and the five exports that every server of the system has, written
// once: a server declares
//
//   class CMyModule : public sorv::peruser::CServerModuleT<CMyModule> {
//    public:
//     DECLARE_LIBID(LIBID_MyLibrary)
//   };
//   CMyModule g_module;
//   SORV_SERVER_EXPORTS(g_module)
//
// and hides a member of CServerModuleT or of ATL::CAtlDllModuleT where it
// does more (the SZRF loader stops its worker in DllCanUnloadNow and registers
// in the system's locale, for instance).
#pragma once

#include <atomic>

#include "peruser/per_user_registration.h"
#include "platform/atl/module.h"
#include "platform/com.h"
#include "platform/objidl.h"

namespace sorv::peruser {

template <class T>
class CServerModuleT : public ATL::CAtlDllModuleT<T> {
 public:
  // Releases the global interface table at unload.
  ~CServerModuleT() override {
    IGlobalInterfaceTable* git = git_.exchange(nullptr);
    if (git != nullptr) git->Release();
  }

  // The process's global interface table, made on first request, with a
  // reference added. E_POINTER for a null out; a failed creation is returned
  // and tried again at the next request. Any thread.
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

  // Registers the classes of the object map in map order, then the type
  // library. S_OK or the first failure; a per-user switch that was asked for
  // and could not be made fails it before anything is written.
  HRESULT DllRegisterServer() noexcept {
    HRESULT hr = CheckPerUserRegistration();
    return FAILED(hr) ? hr : ATL::CAtlDllModuleT<T>::DllRegisterServer();
  }
  // The reverse of DllRegisterServer; goes on past failures and returns the
  // first.
  HRESULT DllUnregisterServer() noexcept {
    HRESULT hr = CheckPerUserRegistration();
    return FAILED(hr) ? hr : ATL::CAtlDllModuleT<T>::DllUnregisterServer();
  }

  // The module's type library (DECLARE_LIBID), machine-wide or per user as
  // the module's mode says; a library with another LIBID is refused.
  HRESULT RegisterTypeLib() { return RegisterModuleTypeLib(this, true, &T::GetLibId()); }
  HRESULT UnRegisterTypeLib() { return RegisterModuleTypeLib(this, false, &T::GetLibId()); }

 private:
  std::atomic<IGlobalInterfaceTable*> git_{nullptr};
};

}  // namespace sorv::peruser

// The exports of a server, forwarded to its module object:
// - DllCanUnloadNow: S_OK when no object, class factory lock or other lock is
//   left, else S_FALSE;
// - DllGetClassObject: the class factory of a class of the object map,
//   CLASS_E_CLASSNOTAVAILABLE for any other CLSID;
// - DllRegisterServer, DllUnregisterServer: see CServerModuleT;
// - DllInstall: command "user" (any case) switches to per-user registration
//   first; install registers, and on failure unregisters again and returns
//   the registration's failure; uninstall unregisters.
#define SORV_SERVER_EXPORTS(module)                                                                        \
  STDAPI DllCanUnloadNow() { return (module).DllCanUnloadNow(); }                                          \
  STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {                                    \
    return (module).DllGetClassObject(rclsid, riid, ppv);                                                  \
  }                                                                                                        \
  STDAPI DllRegisterServer() { return (module).DllRegisterServer(); }                                      \
  STDAPI DllUnregisterServer() { return (module).DllUnregisterServer(); }                                  \
  STDAPI DllInstall(BOOL bInstall, LPCWSTR pszCmdLine) {                                                   \
    return ::sorv::peruser::RunDllInstall(bInstall, pszCmdLine, &DllRegisterServer, &DllUnregisterServer); \
  }
