// COM run time: initialisation, class creation through the registry, task
// memory, ProgIDs, the global interface table and OleRun.
//
// There are no apartments and no marshalling here: every object is called
// directly on the caller's thread, and a class's ThreadingModel is recorded by
// its server but not acted on. Initialisation is still counted per thread, as
// the platform does, so that code which forgets it fails here as it would there.
#pragma once

#include <string_view>

#include "platform/unknwn.h"

// Class contexts.
#define CLSCTX_INPROC_SERVER 0x1u
#define CLSCTX_INPROC_HANDLER 0x2u
#define CLSCTX_LOCAL_SERVER 0x4u
#define CLSCTX_INPROC_SERVER16 0x8u
#define CLSCTX_REMOTE_SERVER 0x10u
#define CLSCTX_INPROC_HANDLER16 0x20u
#define CLSCTX_NO_CODE_DOWNLOAD 0x400u
#define CLSCTX_NO_CUSTOM_MARSHAL 0x1000u
#define CLSCTX_ENABLE_CODE_DOWNLOAD 0x2000u
#define CLSCTX_NO_FAILURE_LOG 0x4000u
#define CLSCTX_DISABLE_AAA 0x8000u
#define CLSCTX_ENABLE_AAA 0x10000u
#define CLSCTX_FROM_DEFAULT_CONTEXT 0x20000u
#define CLSCTX_ACTIVATE_32_BIT_SERVER 0x40000u
#define CLSCTX_ACTIVATE_64_BIT_SERVER 0x80000u
#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)
#define CLSCTX_SERVER (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)
#define CLSCTX_ALL (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

// CoRegisterClassObject flags.
#define REGCLS_SINGLEUSE 0u
#define REGCLS_MULTIPLEUSE 1u
#define REGCLS_MULTI_SEPARATE 2u
#define REGCLS_SUSPENDED 4u
#define REGCLS_SURROGATE 8u

// CoInitializeEx flags.
#define COINIT_MULTITHREADED 0x0u
#define COINIT_APARTMENTTHREADED 0x2u
#define COINIT_DISABLE_OLE1DDE 0x4u
#define COINIT_SPEED_OVER_MEMORY 0x8u

#ifndef CO_E_OBJNOTREG
#define CO_E_OBJNOTREG _HRESULT_TYPEDEF_(0x800401FBL)
#endif
#ifndef CO_E_NOTSUPPORTED
#define CO_E_NOTSUPPORTED _HRESULT_TYPEDEF_(0x80004021L)
#endif

// Where a remote class would be created; only accepted (and ignored) here.
typedef struct _COSERVERINFO {
  DWORD dwReserved1;
  LPWSTR pwszName;
  void* pAuthInfo;
  DWORD dwReserved2;
} COSERVERINFO;

// {00000323-0000-0000-C000-000000000046}: CoCreateInstance of this class gives
// the process's IGlobalInterfaceTable (platform/objidl.h).
inline constexpr CLSID CLSID_StdGlobalInterfaceTable = {
    0x00000323, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Initialises COM on the calling thread. The first call on a thread returns
// S_OK, each further call with the same model S_FALSE (each needs its own
// CoUninitialize); a call asking for the other model returns
// RPC_E_CHANGED_MODE and counts nothing. E_INVALIDARG for unknown flags or a
// non-null reserved pointer.
PLATFORM_API HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
// CoInitializeEx(reserved, COINIT_APARTMENTTHREADED).
PLATFORM_API HRESULT CoInitialize(LPVOID reserved);
// Undoes one successful CoInitialize(Ex) of the calling thread; does nothing
// on a thread that is not initialised.
PLATFORM_API void CoUninitialize();

// The class object of a class, as an interface riid of it. Classes registered
// with CoRegisterClassObject come first; then HKCR\CLSID\{clsid}\InprocServer32
// names the server: its default value must be an absolute path (REG_EXPAND_SZ
// is expanded) to an existing file, which is loaded once per process (dlopen,
// RTLD_NOW | RTLD_LOCAL) and asked through its DllGetClassObject. There is no
// search path: a relative path is refused.
// Needs CoInitializeEx on this thread or a multithreaded initialisation
// anywhere in the process (else CO_E_NOTINITIALIZED). Errors:
// REGDB_E_CLASSNOTREG (not registered, no in-process server, relative path, or
// a context without CLSCTX_INPROC_SERVER), CO_E_DLLNOTFOUND (the file is
// missing), CO_E_ERRORINDLL (not loadable, or no DllGetClassObject), and what
// DllGetClassObject returns. serverInfo is ignored.
PLATFORM_API HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsContext, COSERVERINFO* serverInfo, REFIID riid,
                                      LPVOID* ppv);
// Creates one object through the class object's IClassFactory::CreateInstance,
// passing outer and riid through unchanged (the class decides about
// aggregation). CLSID_StdGlobalInterfaceTable gives the global interface table.
// *ppv is nullptr on failure; errors as CoGetClassObject and CreateInstance.
PLATFORM_API HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD clsContext, REFIID riid, LPVOID* ppv);

// Makes a class object known to CoGetClassObject/CoCreateInstance in this
// process before the registry is asked. classObject is AddRef'd until
// CoRevokeClassObject. flags: REGCLS_MULTIPLEUSE or REGCLS_MULTI_SEPARATE (any
// number of uses) or REGCLS_SINGLEUSE (one use, then hidden); the context must
// include CLSCTX_INPROC_SERVER to be found by in-process creation. Returns a
// non-zero cookie; E_INVALIDARG for null arguments, CO_E_NOTINITIALIZED.
PLATFORM_API HRESULT CoRegisterClassObject(REFCLSID clsid, LPUNKNOWN classObject, DWORD clsContext, DWORD flags,
                                           LPDWORD cookie);
// Ends a registration and releases its class object. CO_E_OBJNOTREG for a
// cookie that is not registered.
PLATFORM_API HRESULT CoRevokeClassObject(DWORD cookie);

// Unloads servers that are no longer in use. A server loaded by
// CoGetClassObject is unloaded only when its DllCanUnloadNow returns S_OK on
// this call, has returned S_OK on every call since at least unloadDelay
// milliseconds ago, and no class object was taken from it in between; servers
// without DllCanUnloadNow stay loaded. unloadDelay INFINITE means the
// platform's default of ten minutes, 0 unloads on the first S_OK.
// CoFreeUnusedLibraries uses the default delay.
PLATFORM_API void CoFreeUnusedLibraries();
PLATFORM_API void CoFreeUnusedLibrariesEx(DWORD unloadDelay, DWORD reserved);

// Task memory, shared by every module of the process: what one allocates,
// any other may free. CoTaskMemAlloc(0) returns a valid, distinct block;
// CoTaskMemRealloc(nullptr, cb) allocates; CoTaskMemRealloc(pv, 0) frees pv and
// returns nullptr. nullptr when memory runs out.
PLATFORM_API LPVOID CoTaskMemAlloc(SIZE_T cb);
PLATFORM_API LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb);
PLATFORM_API void CoTaskMemFree(LPVOID pv);

namespace platform {
// A terminated copy of text in memory from CoTaskMemAlloc (the caller frees it
// with CoTaskMemFree), or nullptr when memory runs out.
PLATFORM_EXPORT LPOLESTR CoTaskMemString(std::u16string_view text) noexcept;
}  // namespace platform

// The CLSID of a ProgID: HKCR\<progId>\CLSID's default value. A ProgID without
// a CLSID key but with a CurVer key is followed to the ProgID that CurVer
// names. CO_E_CLASSSTRING when there is no such ProgID or its CLSID is not a
// braced GUID; E_INVALIDARG for null arguments. *clsid is GUID_NULL on failure.
PLATFORM_API HRESULT CLSIDFromProgID(LPCOLESTR progId, LPCLSID clsid);
// The ProgID of a class: HKCR\CLSID\{clsid}\ProgID's default value, in memory
// from CoTaskMemAlloc. REGDB_E_CLASSNOTREG when the class or its ProgID is not
// registered. *progId is nullptr on failure.
PLATFORM_API HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progId);

// Puts an object in its running state: calls IRunnableObject::Run(nullptr)
// when the object has that interface and returns its result; S_OK when it has
// not. E_INVALIDARG for null.
PLATFORM_API HRESULT OleRun(LPUNKNOWN object);

// The entry points of an in-process server (each server defines them; their
// declarations here make them exported from the server). DllInstall's command
// line "user" (any case) asks for per-user registration.
STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* ppv);
STDAPI DllCanUnloadNow();
STDAPI DllRegisterServer();
STDAPI DllUnregisterServer();
STDAPI DllInstall(BOOL install, LPCWSTR commandLine);

typedef HRESULT(STDAPICALLTYPE* LPFNGETCLASSOBJECT)(REFCLSID, REFIID, LPVOID*);
typedef HRESULT(STDAPICALLTYPE* LPFNCANUNLOADNOW)();
typedef HRESULT(STDAPICALLTYPE* LPFNREGISTERSERVER)();
typedef HRESULT(STDAPICALLTYPE* LPFNINSTALL)(BOOL, LPCWSTR);
