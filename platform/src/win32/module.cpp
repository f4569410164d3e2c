// Module loading over dlopen. A handle is the struct link_map* that dlopen
// returns; handles passed in are checked against the loader's list of loaded
// modules (walked while dl_iterate_phdr holds the loader's lock) before use,
// so a stale or made-up handle gives an error instead of a crash.
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

#include "platform/guard.h"
#include "platform/module.h"
#include "platform/sysinfo.h"
#include "platform/utf.h"
#include "win32/module_internal.h"

namespace {

std::mutex g_overrideMutex;
std::string g_folderOverride;  // guarded by g_overrideMutex; "" = none

link_map* MainMap() {
  static link_map* const main = [] {
    link_map* map = nullptr;
    void* self = dlopen(nullptr, RTLD_NOW);
    if (self != nullptr && dlinfo(self, RTLD_DI_LINKMAP, &map) != 0) map = nullptr;
    return map;
  }();
  return main;
}

std::string ExecutablePath() {
  std::string buffer(4096, '\0');
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      return buffer;
    }
    if (buffer.size() >= (1u << 20)) return std::string();
    buffer.resize(buffer.size() * 2);
  }
}

// The file mapped at address according to /proc/self/maps, or "".
std::string MappedFileContaining(const void* address) {
  std::ifstream maps("/proc/self/maps");
  const auto where = reinterpret_cast<uintptr_t>(address);
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long long from = 0, to = 0;
    int pathStart = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx %*s %*s %*s %*s %n", &from, &to, &pathStart) < 2) continue;
    if (where < from || where >= to) continue;
    if (pathStart <= 0 || static_cast<size_t>(pathStart) >= line.size() || line[pathStart] != '/') return std::string();
    return line.substr(static_cast<size_t>(pathStart));
  }
  return std::string();
}

// The absolute path of a module given its link map entry; called with the
// loader's lock held or for a map the caller keeps loaded.
std::string PathOfMap(const link_map* map) {
  if (map == nullptr) return std::string();
  if (map == MainMap() || map->l_name == nullptr || map->l_name[0] == '\0') return ExecutablePath();
  if (map->l_name[0] == '/') return map->l_name;
  // Loaded under a relative name: ask the kernel where its dynamic section is.
  std::string mapped = MappedFileContaining(map->l_ld);
  return mapped.empty() ? std::string(map->l_name) : mapped;
}

// Runs visit(map) for every loaded module while the loader's lock is held,
// until visit returns true. Returns whether one did.
template <class Visit>
bool WalkLoadedModules(Visit&& visit) {
  struct Context {
    Visit* visit;
    link_map* first;
    bool found;
  } context{&visit, MainMap(), false};  // MainMap() may dlopen: not under the lock
  dl_iterate_phdr(
      [](dl_phdr_info*, size_t, void* data) -> int {
        auto* c = static_cast<Context*>(data);
        for (link_map* map = c->first; map != nullptr; map = map->l_next) {
          if ((*c->visit)(map)) {
            c->found = true;
            break;
          }
        }
        return 1;  // one pass over the list is enough
      },
      &context);
  return context.found;
}

// The path of a module handle if it is loaded, else nullopt.
std::optional<std::string> PathOfHandle(HMODULE module) {
  std::string path;
  const auto* wanted = reinterpret_cast<const link_map*>(module);
  bool found = WalkLoadedModules([&](const link_map* map) {
    if (map != wanted) return false;
    path = PathOfMap(map);
    return true;
  });
  if (!found) return std::nullopt;
  return path;
}

bool IsLoaded(HMODULE module) {
  const auto* wanted = reinterpret_cast<const link_map*>(module);
  return WalkLoadedModules([&](const link_map* map) { return map == wanted; });
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool EndsWithIgnoreCase(const std::string& text, const char* suffix) {
  size_t n = std::strlen(suffix);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char a = text[text.size() - n + i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != suffix[i]) return false;
  }
  return true;
}

// What a module name means. Either an absolute path, or the file name a bare
// name stands for; nullopt for a name that is refused.
struct ModuleName {
  bool absolute = false;
  std::string text;  // the path, or the file name
};

// The platform's own library, which stands for the system's "kernel32".
std::string PlatformLibraryPath() {
  return platform::detail::ModulePathFromAddress(reinterpret_cast<const void*>(&GetProcAddress));
}

bool IsKernel32(const std::string& name) {
  std::string lower = name;
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == "kernel32" || lower == "kernel32.dll";
}

std::optional<ModuleName> ParseModuleName(LPCWSTR name) {
  std::string utf8 = platform::ToUtf8(name);
  if (utf8.empty() || utf8.find('\0') != std::string::npos) return std::nullopt;
  if (utf8[0] == '/') return ModuleName{true, utf8};
  if (IsKernel32(utf8)) return ModuleName{true, PlatformLibraryPath()};
  // Any folder part that is not absolute, or a drive, is refused: there is no
  // current folder or search path to resolve it against.
  if (utf8.find_first_of("/\\:") != std::string::npos) return std::nullopt;
  if (utf8 == "." || utf8 == "..") return std::nullopt;
  std::string file;
  if (utf8.back() == '.') utf8.pop_back();  // "x." means "x" with no extension
  if (utf8.empty()) return std::nullopt;
  if (EndsWithIgnoreCase(utf8, ".dll")) {
    std::string stem = utf8.substr(0, utf8.size() - 4);
    if (stem.empty()) return std::nullopt;
    file = "lib" + stem + ".so";
  } else if (utf8.size() > 3 && utf8.compare(utf8.size() - 3, 3, ".so") == 0) {
    file = utf8.compare(0, 3, "lib") == 0 ? utf8 : "lib" + utf8;
  } else if (utf8.find('.') == std::string::npos) {
    file = "lib" + utf8 + ".so";
  } else {
    file = utf8;  // another extension: the file of exactly that name
  }
  return ModuleName{false, file};
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The folder bare names resolve in for a caller at callerAddress.
std::string ResolutionFolder(const void* callerAddress) {
  {
    std::lock_guard<std::mutex> lock(g_overrideMutex);
    if (!g_folderOverride.empty()) return g_folderOverride;
  }
  Dl_info info{};
  link_map* map = nullptr;
  if (callerAddress == nullptr ||
      dladdr1(callerAddress, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || map == nullptr)
    return std::string();
  return FolderOf(PathOfMap(map));
}

DWORD ErrorFromDlerror(const char* message) {
  if (message == nullptr) return ERROR_BAD_FORMAT;
  if (std::strstr(message, "cannot open shared object file") != nullptr) return ERROR_MOD_NOT_FOUND;
  if (std::strstr(message, "undefined symbol") != nullptr) return ERROR_PROC_NOT_FOUND;
  return ERROR_BAD_FORMAT;
}

HMODULE LoadByPath(const std::string& path) {
  if (!platform::detail::IsRegularFile(path)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    SetLastError(ErrorFromDlerror(dlerror()));
    return nullptr;
  }
  return reinterpret_cast<HMODULE>(handle);
}

// The loaded module a name refers to, without adding a reference.
HMODULE FindLoaded(LPCWSTR name) {
  if (name == nullptr) return reinterpret_cast<HMODULE>(MainMap());
  std::optional<ModuleName> parsed = ParseModuleName(name);
  if (!parsed) return nullptr;
  if (parsed->absolute) {
    void* handle = dlopen(parsed->text.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) return nullptr;
    dlclose(handle);  // only looked up; the module stays loaded by its other references
    return reinterpret_cast<HMODULE>(handle);
  }
  const link_map* match = nullptr;
  WalkLoadedModules([&](const link_map* map) {
    if (BaseName(PathOfMap(map)) != parsed->text) return false;
    match = map;
    return true;
  });
  return reinterpret_cast<HMODULE>(const_cast<link_map*>(match));
}

}  // namespace

namespace platform::detail {

bool IsLoadedModule(HMODULE module) { return module != nullptr && IsLoaded(module); }

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string ModulePathFromAddress(const void* address) {
  Dl_info info{};
  link_map* map = nullptr;
  if (address == nullptr || dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 ||
      map == nullptr)
    return std::string();
  return PathOfMap(map);
}

}  // namespace platform::detail

HMODULE PlatformLoadLibraryFrom(LPCWSTR fileName, DWORD flags, const void* callerAddress) {
  return platform::LastErrorGuard<HMODULE>(nullptr, [&]() -> HMODULE {
    if (fileName == nullptr ||
        (flags & ~(DONT_RESOLVE_DLL_REFERENCES | LOAD_LIBRARY_AS_DATAFILE | LOAD_WITH_ALTERED_SEARCH_PATH)) != 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    std::optional<ModuleName> parsed = ParseModuleName(fileName);
    if (!parsed) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    if (parsed->absolute) return LoadByPath(parsed->text);
    std::string folder = ResolutionFolder(callerAddress);
    if (folder.empty()) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    return LoadByPath(folder == "/" ? "/" + parsed->text : folder + "/" + parsed->text);
  });
}

BOOL FreeLibrary(HMODULE module) {
  if (module == nullptr || !IsLoaded(module)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (dlclose(module) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
  if (module == nullptr || !IsLoaded(module)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // Names below 64K are ordinals on the platform; modules here have none.
  if (reinterpret_cast<uintptr_t>(procName) < 0x10000) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  void* symbol = dlsym(module, procName);
  Dl_info info{};
  link_map* owner = nullptr;
  // dlsym also searches the module's dependencies; the platform does not.
  if (symbol == nullptr || dladdr1(symbol, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) == 0 ||
      owner != reinterpret_cast<link_map*>(module)) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  if (platform::detail::IsHiddenExport(procName) &&
      symbol == reinterpret_cast<void*>(&IsWow64Process)) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(symbol);
}

HMODULE GetModuleHandleW(LPCWSTR moduleName) {
  return platform::LastErrorGuard<HMODULE>(nullptr, [&] {
    HMODULE module = FindLoaded(moduleName);
    if (module == nullptr) SetLastError(ERROR_MOD_NOT_FOUND);
    return module;
  });
}

BOOL GetModuleHandleExW(DWORD flags, LPCWSTR moduleName, HMODULE* module) {
  if (module == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *module = nullptr;
  const DWORD known = GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT |
                      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS;
  if ((flags & ~known) != 0 ||
      ((flags & GET_MODULE_HANDLE_EX_FLAG_PIN) && (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return platform::LastErrorGuard(FALSE, [&]() -> BOOL {
    HMODULE found = nullptr;
    if (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
      Dl_info info{};
      link_map* map = nullptr;
      if (moduleName != nullptr &&
          dladdr1(moduleName, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) != 0)
        found = reinterpret_cast<HMODULE>(map);
    } else {
      found = FindLoaded(moduleName);
    }
    if (found == nullptr) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return FALSE;
    }
    if (!(flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT)) {
      // One more reference, taken by the name the loader knows the module by.
      std::string loaderName;
      bool loaded = WalkLoadedModules([&](const link_map* map) {
        if (map != reinterpret_cast<const link_map*>(found)) return false;
        loaderName = map->l_name != nullptr ? map->l_name : "";
        return true;
      });
      int mode = RTLD_LAZY | RTLD_NOLOAD | ((flags & GET_MODULE_HANDLE_EX_FLAG_PIN) ? RTLD_NODELETE : 0);
      void* again = !loaded ? nullptr : dlopen(loaderName.empty() ? nullptr : loaderName.c_str(), mode);
      if (again != found) {
        if (again != nullptr) dlclose(again);
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
      }
    }
    *module = found;
    return TRUE;
  });
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
  return platform::LastErrorGuard<DWORD>(0, [&]() -> DWORD {
    std::optional<std::string> path =
        module == nullptr ? std::optional<std::string>(ExecutablePath()) : PathOfHandle(module);
    if (!path || path->empty()) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return 0;
    }
    if (fileName == nullptr && size != 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    std::u16string text = platform::ToUtf16(*path);
    if (text.size() < size) {
      std::memcpy(fileName, text.data(), text.size() * sizeof(char16_t));
      fileName[text.size()] = 0;
      return static_cast<DWORD>(text.size());
    }
    if (size > 0) {
      std::memcpy(fileName, text.data(), (size - 1) * sizeof(char16_t));
      fileName[size - 1] = 0;
    }
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  });
}

void PlatformSetModuleFolderOverride(const char* folder) {
  // Without memory for the folder the previous one stays (GetLastError says why).
  platform::LastErrorGuard(false, [&] {
    std::string trimmed = folder != nullptr ? folder : "";
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    std::lock_guard<std::mutex> lock(g_overrideMutex);
    g_folderOverride = std::move(trimmed);
    return true;
  });
}
