// Loading type libraries: from the module that carries one (LoadTypeLib) and
// through the registry (LoadRegTypeLib).
#include <dlfcn.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "platform/guard.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "typelib/typelib_internal.h"

using namespace platform::tlb;

namespace platform::tlb {

// Turns a file path or a registered library id into an ITypeLib. A path is made canonical and
// matched against the libraries already live; failing that, the module is opened with dlopen, its
// exported tables are validated and CreateLibrary builds the library from them. A lookup by id
// first finds a path under the TypeLib registry keys and then takes the same route, with the
// built-in stdole tables as a fallback. Imports look among the live libraries before they go to
// the registry. The text helpers fix the key names that registration and lookup have to agree on.
HRESULT LoadImportedLibrary(const PlatformTlbImport& import, ITypeLib** out) {
  *out = nullptr;
  if (TypeLibImpl* live = FindLiveLibrary(import.libid, import.major, import.minor)) {
    *out = live;
    return S_OK;
  }
  HRESULT hr = LoadRegTypeLib(import.libid, import.major, import.minor, import.lcid, out);
  // LoadRegTypeLib already falls back to the built-in tables for stdole 2.x, so this branch serves
  // imports that name another major version of stdole.
  if (hr == TYPE_E_LIBNOTREGISTERED && import.libid == LIBID_stdole) {
    return CreateLibrary(StdOleTables(), nullptr, std::u16string(), out);
  }
  return hr;
}

}  // namespace platform::tlb

namespace {

// The canonical form of an absolute path to an existing regular file, or "".
std::string CanonicalFile(const std::string& path) {
  // Relative paths are refused before realpath could resolve them against the current directory.
  if (path.empty() || path[0] != '/') return std::string();
  char buffer[PATH_MAX];
  if (!realpath(path.c_str(), buffer)) return std::string();
  // Directories and devices also pass realpath, so the file type needs its own check.
  struct stat st;
  if (stat(buffer, &st) != 0 || !S_ISREG(st.st_mode)) return std::string();
  return buffer;
}

// The library that the module at `file` (canonical) carries.
HRESULT LoadFromModule(const std::string& file, ITypeLib** out) {
  // The canonical path identifies a loaded module, so two spellings of one file, or a symlink to
  // it, share one live library.
  std::u16string key = platform::ToUtf16(file);
  if (TypeLibImpl* live = FindLiveLibraryByPath(key)) {
    *out = live;
    return S_OK;
  }
  // RTLD_NOW makes an unresolved symbol fail here rather than at a later call, and RTLD_LOCAL
  // keeps the module's symbols out of lookups made for other modules.
  void* module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) return TYPE_E_CANTLOADLIBRARY;
  void* symbol = dlsym(module, PLATFORM_TYPELIB_EXPORT_NAME);
  // The export must be the module's own, not one of a library it links.
  Dl_info info{};
  char owner[PATH_MAX];
  // dlsym also searches the module's dependencies. dladdr may spell the owning file differently,
  // so its name goes through realpath before the comparison with the canonical `file`.
  if (!symbol || !dladdr(symbol, &info) || !info.dli_fname || !realpath(info.dli_fname, owner) || file != owner) {
    dlclose(module);
    return TYPE_E_CANTLOADLIBRARY;
  }
  const PlatformTypeLibData* data = reinterpret_cast<PlatformGetTypeLibDataFn>(symbol)();
  HRESULT hr = ValidateTables(data);
  if (FAILED(hr)) {
    dlclose(module);
    return hr;
  }
  // The tables lie inside the module, so the handle goes along with them instead of being closed
  // here.
  return CreateLibrary(data, module, std::move(key), out);
}

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Parses "<hex>.<hex>" (a version key's name).
bool ParseVersion(std::u16string_view text, WORD* major, WORD* minor) {
  // Both sides of the first dot must be non-empty, and a second dot fails later as a non-hex
  // digit. "1.a" gives 1 and 10; "1.", ".1" and "1.2.3" are refused.
  size_t dot = text.find(u'.');
  if (dot == std::u16string_view::npos || dot == 0 || dot + 1 >= text.size()) return false;
  unsigned long parts[2] = {0, 0};
  std::u16string_view pieces[2] = {text.substr(0, dot), text.substr(dot + 1)};
  for (int p = 0; p < 2; ++p) {
    // Four hex digits reach at most 0xFFFF, so the casts to WORD lose nothing.
    if (pieces[p].size() > 4) return false;
    for (char16_t c : pieces[p]) {
      int d = HexDigit(c);
      if (d < 0) return false;
      parts[p] = parts[p] * 16 + static_cast<unsigned long>(d);
    }
  }
  *major = static_cast<WORD>(parts[0]);
  *minor = static_cast<WORD>(parts[1]);
  return true;
}

std::u16string Hex(unsigned long value) {
  char buffer[16];
  snprintf(buffer, sizeof(buffer), "%lx", value);
  return platform::ToUtf16(buffer);
}

// Reads a key's default string value.
bool ReadDefault(HKEY key, const std::u16string& sub, std::u16string* out) {
  platform::OwnedKey h;
  if (RegOpenKeyExW(key, sub.c_str(), 0, KEY_READ, h.out()) != ERROR_SUCCESS) return false;
  DWORD type = 0, size = 0;
  bool ok = false;
  if (RegQueryValueExW(h.get(), nullptr, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ) && size < 0x100000) {
    // One unit more than the stored size. "ab" stored with its null is 6 bytes: the buffer gets 4
    // units, 3 come back, and trimming the null leaves "ab".
    std::u16string value(size / sizeof(OLECHAR) + 1, u'\0');
    DWORD got = static_cast<DWORD>(value.size() * sizeof(OLECHAR));
    if (RegQueryValueExW(h.get(), nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &got) ==
        ERROR_SUCCESS) {
      value.resize(std::min<size_t>(got / sizeof(OLECHAR), value.size()));
      while (!value.empty() && value.back() == u'\0') value.pop_back();
      *out = std::move(value);
      ok = true;
    }
  }
  return ok;
}

}  // namespace

namespace platform::tlb {

// The subkey under a locale key that holds the path for a system kind.
const char16_t* PlatformSubkey(SYSKIND syskind) {
  switch (syskind) {
    case SYS_WIN16: return u"linux16";
    case SYS_WIN32: return u"linux32";
    case SYS_MAC: return u"mac";
    default: return u"linux64";
  }
}

// Hex without padding: version 1.10 becomes "1.a", which ParseVersion reads back as 1 and 10.
std::u16string VersionText(WORD major, WORD minor) { return Hex(major) + u"." + Hex(minor); }
std::u16string LcidText(LCID lcid) { return Hex(lcid); }

}  // namespace platform::tlb

STDAPI LoadTypeLibEx(LPCOLESTR szFile, REGKIND regkind, ITypeLib** pptlib) {
  if (!pptlib) return E_INVALIDARG;
  *pptlib = nullptr;
  if (!szFile) return E_INVALIDARG;
  return platform::ComGuard([&]() -> HRESULT {
    std::string file = CanonicalFile(platform::ToUtf8(szFile));
    if (file.empty()) return TYPE_E_CANTLOADLIBRARY;
    HRESULT hr = LoadFromModule(file, pptlib);
    if (FAILED(hr)) return hr;
    if (regkind == REGKIND_REGISTER) {
      // The path is stored as the caller gave it, not in canonical form, so a symlink is resolved
      // afresh at each later load.
      hr = RegisterTypeLib(*pptlib, szFile, nullptr);
      if (FAILED(hr)) {
        (*pptlib)->Release();
        *pptlib = nullptr;
        return hr;
      }
    }
    return S_OK;
  });
}

STDAPI LoadTypeLib(LPCOLESTR szFile, ITypeLib** pptlib) { return LoadTypeLibEx(szFile, REGKIND_DEFAULT, pptlib); }

STDAPI QueryPathOfRegTypeLib(REFGUID guid, USHORT wMaj, USHORT wMin, LCID lcid, BSTR* lpbstrPathName) {
  if (!lpbstrPathName) return E_INVALIDARG;
  *lpbstrPathName = nullptr;
  return platform::ComGuard([&]() -> HRESULT {
    std::u16string libKey = u"TypeLib\\" + platform::GuidText(guid);
    platform::OwnedKey lib;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, libKey.c_str(), 0, KEY_READ, lib.out()) != ERROR_SUCCESS) {
      return TYPE_E_LIBNOTREGISTERED;
    }
    // Same major version, the highest minor version at least the one asked.
    std::u16string best;
    // Starting at -1 lets minor 0 win and also marks that nothing matched. If 1.2 is asked and
    // 1.0, 1.2, 1.a and 2.0 exist, 1.a wins with minor 10.
    int bestMinor = -1;
    for (DWORD i = 0;; ++i) {
      OLECHAR name[256];
      // RegEnumKeyExW replaces the buffer size with the length of the name, so it is set again for
      // each key.
      DWORD len = 256;
      LONG rc = RegEnumKeyExW(lib.get(), i, name, &len, nullptr, nullptr, nullptr, nullptr);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      if (rc != ERROR_SUCCESS) continue;
      WORD major = 0, minor = 0;
      if (!ParseVersion(std::u16string_view(name, len), &major, &minor)) continue;
      if (major == wMaj && minor >= wMin && static_cast<int>(minor) > bestMinor) {
        bestMinor = minor;
        // The key's own text is kept, since a name such as "1.0a" parses to minor 10 but
        // VersionText would rebuild it as "1.a".
        best.assign(name, len);
      }
    }
    HRESULT hr = TYPE_E_LIBNOTREGISTERED;
    if (bestMinor >= 0) {
      // The locale asked, its primary language, then the neutral one.
      LCID tries[3] = {lcid, lcid & 0x3FFu, 0};
      // For 0x409 the keys tried are 409, 9 and 0, all under the one version chosen above. An
      // empty path counts as missing.
      for (LCID l : tries) {
        std::u16string path;
        if (ReadDefault(lib.get(), best + u"\\" + LcidText(l) + u"\\" + PlatformSubkey(SYS_WIN64), &path) &&
            !path.empty()) {
          *lpbstrPathName = SysAllocString(path.c_str());
          hr = *lpbstrPathName ? S_OK : E_OUTOFMEMORY;
          break;
        }
      }
    }
    return hr;
  });
}

STDAPI LoadRegTypeLib(REFGUID rguid, WORD wVerMajor, WORD wVerMinor, LCID lcid, ITypeLib** pptlib) {
  if (!pptlib) return E_INVALIDARG;
  *pptlib = nullptr;
  BSTR path = nullptr;
  HRESULT hr = QueryPathOfRegTypeLib(rguid, wVerMajor, wVerMinor, lcid, &path);
  if (FAILED(hr)) {
    // A live copy of 2.0 is shared before a new one is built. No module backs the built-in tables,
    // hence the null handle and empty path.
    if (rguid == LIBID_stdole && wVerMajor == 2) {
      if (TypeLibImpl* live = FindLiveLibrary(LIBID_stdole, 2, 0)) {
        *pptlib = live;
        return S_OK;
      }
      return CreateLibrary(StdOleTables(), nullptr, std::u16string(), pptlib);
    }
    return hr;
  }
  hr = LoadTypeLib(path, pptlib);
  SysFreeString(path);
  return hr;
}
