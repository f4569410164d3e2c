// The module every server owns: its lock count (live objects, LockServer) and
// its object map. Both are private to each shared library (ATL_MODULE_LOCAL),
// so two servers built from the same headers never share them.
#pragma once

#include "platform/atl/threading.h"

namespace ATL {

// Creates an object: pv is the outer unknown (or, for class factories, the
// creator of the class's objects). Sets *ppv to null first.
typedef HRESULT(WINAPI _ATL_CREATORFUNC)(void* pv, REFIID riid, void** ppv);

// One replacement of a registration script: %szKey% -> szData. Arrays of these
// end with {nullptr, nullptr}.
struct _ATL_REGMAP_ENTRY {
  LPCOLESTR szKey;
  LPCOLESTR szData;
};

// One creatable class of the module, made by OBJECT_ENTRY_AUTO.
struct _ATL_OBJMAP_ENTRY {
  const CLSID* pclsid;
  HRESULT(WINAPI* pfnUpdateRegistry)(BOOL bRegister);
  _ATL_CREATORFUNC* pfnGetClassObject;  // makes the class factory; pv = pfnCreateInstance
  _ATL_CREATORFUNC* pfnCreateInstance;
  LPCOLESTR(WINAPI* pfnGetObjectDescription)();
  void(WINAPI* pfnObjectMain)(bool bStarting);
  _ATL_OBJMAP_ENTRY* pNext;  // the module's list, in the order of static initialisation
  bool started;              // ObjectMain(true) has run
};

class CAtlModule;

// The module object of this shared library (the last CAtlModule constructed),
// or null when it has none.
ATL_MODULE_LOCAL inline CAtlModule* _pAtlModule = nullptr;
// The object map of this shared library: a list linked at static
// initialisation, which is single-threaded.
ATL_MODULE_LOCAL inline _ATL_OBJMAP_ENTRY* _pAtlObjMapFirst = nullptr;
ATL_MODULE_LOCAL inline _ATL_OBJMAP_ENTRY* _pAtlObjMapLast = nullptr;

// Lock count and registration of one module. Any thread.
class CAtlModule {
 public:
  CAtlModule() noexcept : m_nLockCnt(0) { _pAtlModule = this; }
  virtual ~CAtlModule() {
    if (_pAtlModule == this) _pAtlModule = nullptr;
  }
  CAtlModule(const CAtlModule&) = delete;
  CAtlModule& operator=(const CAtlModule&) = delete;

  // Counts a live object or a LockServer(TRUE); returns the new count.
  virtual LONG Lock() noexcept { return static_cast<LONG>(CComGlobalsThreadModel::Increment(&m_nLockCnt)); }
  virtual LONG Unlock() noexcept { return static_cast<LONG>(CComGlobalsThreadModel::Decrement(&m_nLockCnt)); }
  virtual LONG GetLockCount() noexcept { return std::atomic_ref<LONG>(m_nLockCnt).load(); }

  // Runs a registration script with %MODULE% (this module's full path) and
  // the given replacements; see Registrar. Defined in module.h.
  virtual HRESULT UpdateRegistryFromScript(LPCOLESTR script, bool bRegister,
                                           const _ATL_REGMAP_ENTRY* replacements = nullptr) noexcept = 0;

  LONG m_nLockCnt;
};

// Holds the module lock for a scope: an object's destructor runs with the
// module still counted, so the library is not unloaded under it.
class CComModuleLockHelper {
 public:
  CComModuleLockHelper() noexcept {
    if (_pAtlModule) _pAtlModule->Lock();
  }
  ~CComModuleLockHelper() {
    if (_pAtlModule) _pAtlModule->Unlock();
  }
  CComModuleLockHelper(const CComModuleLockHelper&) = delete;
  CComModuleLockHelper& operator=(const CComModuleLockHelper&) = delete;
};

inline void _AtlModuleLock() noexcept {
  if (_pAtlModule) _pAtlModule->Lock();
}
inline void _AtlModuleUnlock() noexcept {
  if (_pAtlModule) _pAtlModule->Unlock();
}

}  // namespace ATL
