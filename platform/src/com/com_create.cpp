// Class creation: class objects registered in the process, the layer's own
// classes (com/builtin_classes.h), in-process servers named by the registry,
// and the table of servers this process has loaded.
//
// Locks: g_classesMutex and g_serversMutex are never held together and never
// while calling into a server or a class object (a server may create other
// classes from DllGetClassObject or CreateInstance). g_freeMutex serialises
// CoFreeUnusedLibrariesEx and is held around calls to DllCanUnloadNow and
// dlclose, which take g_serversMutex briefly.
#include <dlfcn.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "com/builtin_classes.h"
#include "com/com_internal.h"
#include "platform/com.h"
#include "platform/guard.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "win32/module_internal.h"

namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Class objects registered with CoRegisterClassObject.

struct Registration {
  CLSID clsid;
  IUnknown* object;  // AddRef'd
  DWORD context;
  DWORD flags;
  bool used = false;  // for REGCLS_SINGLEUSE
};

std::mutex g_classesMutex;
std::map<DWORD, Registration> g_classes;  // by cookie; guarded by g_classesMutex
DWORD g_lastClassCookie = 0;              // guarded by g_classesMutex

// The registered class object for clsid in context, AddRef'd, or nullptr.
IUnknown* FindRegisteredClass(REFCLSID clsid, DWORD context) {
  std::lock_guard<std::mutex> lock(g_classesMutex);
  for (auto& [cookie, registration] : g_classes) {
    if (registration.clsid != clsid || (registration.context & context) == 0) continue;
    if (registration.flags == REGCLS_SINGLEUSE && registration.used) continue;
    registration.used = true;
    registration.object->AddRef();
    return registration.object;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Servers loaded from the registry, one load per registered path.

struct Server {
  void* handle = nullptr;
  LPFNGETCLASSOBJECT getClassObject = nullptr;
  LPFNCANUNLOADNOW canUnloadNow = nullptr;  // nullptr: never unloaded
  // All below guarded by g_serversMutex.
  unsigned callsInProgress = 0;  // DllGetClassObject calls running now
  uint64_t uses = 0;             // class objects asked for, ever
  bool unloadCandidate = false;  // DllCanUnloadNow said S_OK on every call since...
  Clock::time_point candidateSince;
  uint64_t usesAtCandidate = 0;
};

std::mutex g_serversMutex;
std::map<std::string, std::shared_ptr<Server>> g_servers;  // by path; guarded by g_serversMutex
std::mutex g_freeMutex;

// Marks one use of a server that is in the table; the caller calls
// EndServerCall when its call into the server has returned.
void BeginServerCall(Server& server) {
  ++server.callsInProgress;
  ++server.uses;
}

void EndServerCall(Server& server) {
  std::lock_guard<std::mutex> lock(g_serversMutex);
  --server.callsInProgress;
}

// The loaded server at path (UTF-8, absolute, existing), loading it if needed,
// with BeginServerCall done.
HRESULT AcquireServer(const std::string& path, std::shared_ptr<Server>* result) {
  {
    std::lock_guard<std::mutex> lock(g_serversMutex);
    auto found = g_servers.find(path);
    if (found != g_servers.end()) {
      BeginServerCall(*found->second);
      *result = found->second;
      return S_OK;
    }
  }
  // Loaded without the lock: the library's initialisers may use COM.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return CO_E_ERRORINDLL;
  auto server = std::make_shared<Server>();
  server->handle = handle;
  HMODULE module = reinterpret_cast<HMODULE>(handle);
  server->getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(module, "DllGetClassObject"));
  server->canUnloadNow = reinterpret_cast<LPFNCANUNLOADNOW>(GetProcAddress(module, "DllCanUnloadNow"));
  if (server->getClassObject == nullptr) {
    dlclose(handle);
    return CO_E_ERRORINDLL;
  }
  bool duplicate = false;
  {
    std::lock_guard<std::mutex> lock(g_serversMutex);
    auto [it, inserted] = g_servers.emplace(path, server);
    duplicate = !inserted;  // another thread loaded it meanwhile
    BeginServerCall(*it->second);
    *result = it->second;
  }
  if (duplicate) dlclose(handle);
  return S_OK;
}

HRESULT ClassObjectFromRegistry(REFCLSID clsid, REFIID riid, LPVOID* ppv) {
  using platform::detail::ReadClassesRootString;
  std::u16string path;
  if (!ReadClassesRootString(u"CLSID\\" + platform::GuidText(clsid) + u"\\InprocServer32", nullptr, &path) ||
      path.empty())
    return REGDB_E_CLASSNOTREG;
  std::string file = platform::ToUtf8(path);
  // Never a search path: a registration that is not an absolute path is unusable.
  if (file[0] != '/') return REGDB_E_CLASSNOTREG;
  if (!platform::detail::IsRegularFile(file)) return CO_E_DLLNOTFOUND;
  std::shared_ptr<Server> server;
  HRESULT hr = AcquireServer(file, &server);
  if (FAILED(hr)) return hr;
  hr = platform::ComGuard([&] { return server->getClassObject(clsid, riid, ppv); });
  EndServerCall(*server);
  if (FAILED(hr)) *ppv = nullptr;
  return hr;
}

}  // namespace

HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsContext, COSERVERINFO* serverInfo, REFIID riid, LPVOID* ppv) {
  if (ppv == nullptr) return E_INVALIDARG;
  *ppv = nullptr;
  if (!platform::detail::ComUsable()) return CO_E_NOTINITIALIZED;
  return platform::ComGuard([&]() -> HRESULT {
    if (IUnknown* registered = FindRegisteredClass(clsid, clsContext)) {
      HRESULT hr = registered->QueryInterface(riid, ppv);
      registered->Release();
      return hr;
    }
    if ((clsContext & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
    if (auto getClassObject = platform::detail::FindBuiltInClass(clsid)) return getClassObject(clsid, riid, ppv);
    return ClassObjectFromRegistry(clsid, riid, ppv);
  });
}

HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD clsContext, REFIID riid, LPVOID* ppv) {
  if (ppv == nullptr) return E_INVALIDARG;
  *ppv = nullptr;
  if (!platform::detail::ComUsable()) return CO_E_NOTINITIALIZED;
  if (clsid == CLSID_StdGlobalInterfaceTable) {
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    return platform::detail::GlobalInterfaceTable()->QueryInterface(riid, ppv);
  }
  IClassFactory* factory = nullptr;
  HRESULT hr = CoGetClassObject(clsid, clsContext, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  hr = platform::ComGuard([&] { return factory->CreateInstance(outer, riid, ppv); });
  factory->Release();
  if (FAILED(hr)) *ppv = nullptr;
  return hr;
}

HRESULT CoRegisterClassObject(REFCLSID clsid, LPUNKNOWN classObject, DWORD clsContext, DWORD flags,
                              LPDWORD cookie) {
  if (cookie == nullptr) return E_INVALIDARG;
  *cookie = 0;
  if (classObject == nullptr) return E_INVALIDARG;
  if (!platform::detail::ComUsable()) return CO_E_NOTINITIALIZED;
  if ((flags & ~(REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE)) != 0) return E_INVALIDARG;
  return platform::ComGuard([&]() -> HRESULT {
    std::lock_guard<std::mutex> lock(g_classesMutex);
    DWORD next = g_lastClassCookie;
    do {
      ++next;
    } while (next == 0 || g_classes.count(next) != 0);
    g_classes.emplace(next, Registration{clsid, classObject, clsContext, flags});
    classObject->AddRef();
    g_lastClassCookie = next;
    *cookie = next;
    return S_OK;
  });
}

HRESULT CoRevokeClassObject(DWORD cookie) {
  IUnknown* object = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_classesMutex);
    auto found = g_classes.find(cookie);
    if (found == g_classes.end()) return CO_E_OBJNOTREG;
    object = found->second.object;
    g_classes.erase(found);
  }
  object->Release();
  return S_OK;
}

void CoFreeUnusedLibraries() { CoFreeUnusedLibrariesEx(INFINITE, 0); }

void CoFreeUnusedLibrariesEx(DWORD unloadDelay, DWORD reserved) {
  const auto delay = std::chrono::milliseconds(unloadDelay == INFINITE ? 10 * 60 * 1000 : unloadDelay);
  // The function reports nothing: out of memory, nothing is unloaded this time.
  platform::ComGuard([&] {
    std::lock_guard<std::mutex> freeing(g_freeMutex);
    struct Candidate {
      std::string path;
      std::shared_ptr<Server> server;
      uint64_t usesBefore;
    };
    std::vector<Candidate> candidates;
    {
      std::lock_guard<std::mutex> lock(g_serversMutex);
      // A server inside DllGetClassObject now may hand out its object while
      // DllCanUnloadNow is answering: its "yes" would come too early.
      for (auto& [path, server] : g_servers) {
        if (server->canUnloadNow == nullptr) continue;
        if (server->callsInProgress != 0) {
          server->unloadCandidate = false;
          continue;
        }
        candidates.push_back({path, server, server->uses});
      }
    }
    std::vector<void*> unload;
    for (Candidate& c : candidates) {
      // Nothing else unloads servers, so the code is still there to ask.
      HRESULT answer = platform::ComGuard([&] { return c.server->canUnloadNow(); });
      const auto now = Clock::now();
      std::lock_guard<std::mutex> lock(g_serversMutex);
      Server& s = *c.server;
      if (answer != S_OK || s.callsInProgress != 0 || s.uses != c.usesBefore) {
        s.unloadCandidate = false;
        continue;
      }
      if (!s.unloadCandidate || s.uses != s.usesAtCandidate) {
        s.unloadCandidate = true;
        s.candidateSince = now;
        s.usesAtCandidate = s.uses;
      }
      if (now - s.candidateSince < delay) continue;
      g_servers.erase(c.path);
      unload.push_back(s.handle);
    }
    for (void* handle : unload) dlclose(handle);
  });
}
