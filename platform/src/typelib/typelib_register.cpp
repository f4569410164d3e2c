// Registration of type libraries: the TypeLib and Interface keys, machine-wide
// (through HKEY_CLASSES_ROOT) or per user (HKCU\Software\Classes).
#include <string>
#include <vector>

#include "platform/guard.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "typelib/typelib_internal.h"

using namespace platform::tlb;
using platform::GuidText;

namespace {

// Writes and removes the registry entries through which a type library and its interfaces are
// found. Register stores the library's path, flags and help directory under its version key, then
// describes each automation interface with its marshaler and a link back to the library.
// Unregister reads that path again to load the library and list its interfaces, removes the ones
// still linked to it, and then prunes the TypeLib keys from the inside out. Both take a root key
// and use paths relative to it, so the machine-wide and per-user entry points differ only in the
// root they pass.
bool SetString(HKEY root, const std::u16string& sub, const OLECHAR* name, const std::u16string& value) {
  platform::OwnedKey key;
  // This creates missing parent keys and opens a key that already exists, so registering again
  // overwrites the old values.
  if (RegCreateKeyExW(root, sub.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, key.out(), nullptr) != ERROR_SUCCESS) {
    return false;
  }
  // The size is in bytes and counts the terminator: "409" is written as 4 units, 8 bytes.
  return RegSetValueExW(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(OLECHAR))) == ERROR_SUCCESS;
}

bool ReadString(HKEY root, const std::u16string& sub, const OLECHAR* name, std::u16string* out) {
  platform::OwnedKey key;
  if (RegOpenKeyExW(root, sub.c_str(), 0, KEY_READ, key.out()) != ERROR_SUCCESS) return false;
  DWORD type = 0, size = 0;
  // Only REG_SZ is accepted, the type SetString writes. A null name means the key's default value.
  if (RegQueryValueExW(key.get(), name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ ||
      size > 0x100000) {
    return false;
  }
  std::u16string value(size / sizeof(OLECHAR) + 1, u'\0');
  DWORD got = static_cast<DWORD>(value.size() * sizeof(OLECHAR));
  // If the value grew after its size was read, this call fails and `out` is left untouched.
  if (RegQueryValueExW(key.get(), name, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &got) !=
      ERROR_SUCCESS) {
    return false;
  }
  value.resize(std::min<size_t>(got / sizeof(OLECHAR), value.size()));
  while (!value.empty() && value.back() == u'\0') value.pop_back();
  *out = std::move(value);
  return true;
}

// Names of a key's subkeys, or none when it cannot be opened.
std::vector<std::u16string> Subkeys(HKEY root, const std::u16string& sub) {
  std::vector<std::u16string> names;
  platform::OwnedKey key;
  if (RegOpenKeyExW(root, sub.c_str(), 0, KEY_READ, key.out()) != ERROR_SUCCESS) return names;
  for (DWORD i = 0;; ++i) {
    OLECHAR name[256];
    DWORD len = 256;
    LONG rc = RegEnumKeyExW(key.get(), i, name, &len, nullptr, nullptr, nullptr, nullptr);
    // The end of the list and an error both stop the loop, and the names read so far are returned.
    if (rc != ERROR_SUCCESS) break;
    names.emplace_back(name, len);
  }
  return names;
}

// An interface that registration describes under Interface\{IID}.
struct AutomationInterface {
  GUID iid;
  std::u16string name;
  bool dispatchOnly;
};

// The dual, [oleautomation] and dispatch-only interfaces of a library.
HRESULT AutomationInterfaces(ITypeLib* lib, std::vector<AutomationInterface>* out) {
  UINT count = lib->GetTypeInfoCount();
  for (UINT i = 0; i < count; ++i) {
    ITypeInfo* info = nullptr;
    HRESULT hr = lib->GetTypeInfo(i, &info);
    // Entries already added stay in `out` on failure, so callers use the list only when the call
    // succeeds.
    if (FAILED(hr)) return hr;
    TYPEATTR* attr = nullptr;
    hr = info->GetTypeAttr(&attr);
    if (FAILED(hr)) {
      info->Release();
      return hr;
    }
    // A dual interface shows up here as TKIND_DISPATCH, so it is taken even without the
    // oleautomation flag.
    bool automation = (attr->typekind == TKIND_INTERFACE && (attr->wTypeFlags & TYPEFLAG_FOLEAUTOMATION)) ||
                      attr->typekind == TKIND_DISPATCH;
    if (automation) {
      BSTR name = nullptr;
      info->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr);
      // TYPEFLAG_FDUAL separates a dual interface, which also has a vtable to marshal, from a pure
      // dispinterface.
      out->push_back({attr->guid, name ? std::u16string(name) : std::u16string(),
                      attr->typekind == TKIND_DISPATCH && !(attr->wTypeFlags & TYPEFLAG_FDUAL)});
      SysFreeString(name);
    }
    // The attributes belong to `info` and must go back to it before it is released.
    info->ReleaseTypeAttr(attr);
    info->Release();
  }
  return S_OK;
}

HRESULT Register(HKEY root, ITypeLib* lib, LPCOLESTR path, LPCOLESTR helpDir) {
  if (!lib || !path) return E_INVALIDARG;
  TLIBATTR* attr = nullptr;
  HRESULT hr = lib->GetLibAttr(&attr);
  if (FAILED(hr)) return hr;
  // A copy is taken because the attributes are used long after they are handed back to the
  // library.
  TLIBATTR a = *attr;
  lib->ReleaseTLibAttr(attr);
  BSTR name = nullptr, doc = nullptr;
  hr = lib->GetDocumentation(-1, &name, &doc, nullptr, nullptr);
  if (FAILED(hr)) return hr;
  // The documentation string is preferred, then the library's name, then an empty text. The copy
  // is made before both strings are freed.
  std::u16string description = doc ? doc : (name ? name : u"");
  SysFreeString(name);
  SysFreeString(doc);

  std::u16string libid = GuidText(a.guid);
  std::u16string version = VersionText(a.wMajorVerNum, a.wMinorVerNum);
  std::u16string versionKey = u"TypeLib\\" + libid + u"\\" + version;
  std::u16string flags = platform::ToUtf16(std::to_string(a.wLibFlags));
  // QueryPathOfRegTypeLib reads the path from this same version, locale and platform layout. For
  // version 2.0, locale 0 and SYS_WIN64 the subkeys are 2.0\0\linux64. FLAGS is written in
  // decimal, unlike the hex version and locale.
  bool ok = SetString(root, versionKey, nullptr, description) &&
            SetString(root, versionKey + u"\\" + LcidText(a.lcid) + u"\\" + PlatformSubkey(a.syskind), nullptr,
                      path) &&
            SetString(root, versionKey + u"\\FLAGS", nullptr, flags) &&
            SetString(root, versionKey + u"\\HELPDIR", nullptr, helpDir ? helpDir : u"");
  if (!ok) return TYPE_E_REGISTRYACCESS;

  std::vector<AutomationInterface> interfaces;
  hr = AutomationInterfaces(lib, &interfaces);
  if (FAILED(hr)) return hr;
  for (const AutomationInterface& itf : interfaces) {
    std::u16string key = u"Interface\\" + GuidText(itf.iid);
    // PSOAInterface marshals from the type library, which it finds through the TypeLib subkey and
    // Version value written below. A dispatch-only interface needs no more than the IDispatch
    // marshaler.
    std::u16string marshaler = GuidText(itf.dispatchOnly ? CLSID_PSDispatch : CLSID_PSOAInterface);
    // An interface key is shared by whichever libraries describe that IID, and the last one
    // registered owns it. Unregister therefore compares the owner before it deletes.
    ok = SetString(root, key, nullptr, itf.name) && SetString(root, key + u"\\ProxyStubClsid", nullptr, marshaler) &&
         SetString(root, key + u"\\ProxyStubClsid32", nullptr, marshaler) &&
         SetString(root, key + u"\\TypeLib", nullptr, libid) &&
         SetString(root, key + u"\\TypeLib", u"Version", version);
    if (!ok) return TYPE_E_REGISTRYACCESS;
  }
  return S_OK;
}

HRESULT Unregister(HKEY root, REFGUID libID, WORD major, WORD minor, LCID lcid, SYSKIND syskind) {
  std::u16string libid = GuidText(libID);
  std::u16string libKey = u"TypeLib\\" + libid;
  std::u16string version = VersionText(major, minor);
  std::u16string versionKey = libKey + u"\\" + version;
  {
    // The version must match exactly here; there is no search for a higher minor version as in
    // QueryPathOfRegTypeLib. The inner scope closes the key before the deletes below.
    platform::OwnedKey probe;
    if (RegOpenKeyExW(root, versionKey.c_str(), 0, KEY_READ, probe.out()) != ERROR_SUCCESS) {
      return TYPE_E_REGISTRYACCESS;
    }
  }
  std::u16string lcidKey = versionKey + u"\\" + LcidText(lcid);
  std::u16string platformKey = lcidKey + u"\\" + PlatformSubkey(syskind);

  // The library's interfaces, when the module is still there to name them;
  // only the keys that point back at this library and version go.
  std::u16string path;
  // This has to run before platformKey is deleted, because the path to the module is stored there.
  if (ReadString(root, platformKey, nullptr, &path) && !path.empty()) {
    ITypeLib* lib = nullptr;
    if (SUCCEEDED(LoadTypeLib(path.c_str(), &lib))) {
      TLIBATTR* attr = nullptr;
      // The file at that path may by now carry a different library, whose interfaces must not be
      // touched.
      bool same = SUCCEEDED(lib->GetLibAttr(&attr)) && attr->guid == libID;
      if (attr) lib->ReleaseTLibAttr(attr);
      std::vector<AutomationInterface> interfaces;
      if (same && SUCCEEDED(AutomationInterfaces(lib, &interfaces))) {
        for (const AutomationInterface& itf : interfaces) {
          std::u16string key = u"Interface\\" + GuidText(itf.iid);
          std::u16string owner, ownerVersion;
          // GUID text is compared without regard to case. The version must equal the text
          // VersionText produces, so an interface taken over by version 2.1 survives the removal
          // of 2.0.
          if (ReadString(root, key + u"\\TypeLib", nullptr, &owner) && platform::EqualsIgnoreCase(owner, libid) &&
              ReadString(root, key + u"\\TypeLib", u"Version", &ownerVersion) && ownerVersion == version) {
            RegDeleteTreeW(root, key.c_str());
          }
        }
      }
      lib->Release();
    }
  }

  // Each level goes only once nothing else needs it. With both linux32 and linux64 under locale
  // 409, removing linux64 leaves 409, and so the version and library keys stay as well.
  RegDeleteTreeW(root, platformKey.c_str());
  if (Subkeys(root, lcidKey).empty()) RegDeleteTreeW(root, lcidKey.c_str());
  bool otherLocales = false;
  for (const std::u16string& sub : Subkeys(root, versionKey)) {
    // FLAGS and HELPDIR describe the version itself; a subkey with another name is a locale that
    // is still registered.
    if (!platform::EqualsIgnoreCase(sub, u"FLAGS") && !platform::EqualsIgnoreCase(sub, u"HELPDIR")) {
      otherLocales = true;
    }
  }
  if (!otherLocales) RegDeleteTreeW(root, versionKey.c_str());
  if (Subkeys(root, libKey).empty()) RegDeleteTreeW(root, libKey.c_str());
  return S_OK;
}

// HKEY_CURRENT_USER\Software\Classes, created when missing.
HRESULT OpenUserClasses(platform::OwnedKey* key) {
  // Full access is asked because this key serves as the root for creating, reading and deleting.
  if (RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Classes", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key->out(),
                      nullptr) != ERROR_SUCCESS) {
    return TYPE_E_REGISTRYACCESS;
  }
  return S_OK;
}

}  // namespace

STDAPI RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir) {
  return platform::ComGuard([&] { return Register(HKEY_CLASSES_ROOT, ptlib, szFullPath, szHelpDir); });
}

STDAPI RegisterTypeLibForUser(ITypeLib* ptlib, OLECHAR* szFullPath, OLECHAR* szHelpDir) {
  return platform::ComGuard([&]() -> HRESULT {
    platform::OwnedKey classes;
    HRESULT hr = OpenUserClasses(&classes);
    if (FAILED(hr)) return hr;
    // `classes` must stay open until Register returns, since the paths it writes are relative to
    // this handle.
    return Register(classes.get(), ptlib, szFullPath, szHelpDir);
  });
}

STDAPI UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid, SYSKIND syskind) {
  return platform::ComGuard([&] { return Unregister(HKEY_CLASSES_ROOT, libID, wVerMajor, wVerMinor, lcid, syskind); });
}

STDAPI UnRegisterTypeLibForUser(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid, SYSKIND syskind) {
  return platform::ComGuard([&]() -> HRESULT {
    platform::OwnedKey classes;
    HRESULT hr = OpenUserClasses(&classes);
    if (FAILED(hr)) return hr;
    return Unregister(classes.get(), libID, wVerMajor, wVerMinor, lcid, syskind);
  });
}
