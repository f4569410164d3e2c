// ProgIDs and the registry reads the COM run time shares.
#include <cstring>
#include <vector>

#include "com/com_internal.h"
#include "platform/com.h"
#include "platform/guard.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "registry/registry_view.h"

namespace {

// Longest string value read from HKCR: paths and names, never more.
constexpr DWORD kMaxValueBytes = 64 * 1024;
// CurVer links followed before giving up (a loop, or a chain nobody writes).
constexpr int kMaxCurVerHops = 8;

bool IsKeyName(const std::u16string& name) { return !name.empty() && name.find(u'\\') == std::u16string::npos; }

}  // namespace

namespace platform::detail {

bool ReadClassesRootString(const std::u16string& subKey, LPCWSTR valueName, std::u16string* value) {
  // One snapshot of the classes view: no handle, no second read of the hives.
  std::vector<BYTE> data;
  DWORD type = REG_NONE;
  if (platform::registry::QueryValueBelow(HKEY_CLASSES_ROOT, subKey.c_str(), valueName, &type, &data) !=
          ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ) || data.size() > kMaxValueBytes)
    return false;
  const size_t size = data.size();
  std::u16string text(size / sizeof(OLECHAR), u'\0');
  std::memcpy(text.data(), data.data(), text.size() * sizeof(OLECHAR));
  size_t end = text.find(u'\0');
  if (end != std::u16string::npos) text.resize(end);
  if (type == REG_EXPAND_SZ) {
    DWORD needed = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
    if (needed == 0 || needed > kMaxValueBytes) return false;
    std::u16string expanded(needed, u'\0');
    if (ExpandEnvironmentStringsW(text.c_str(), expanded.data(), needed) != needed) return false;
    expanded.resize(needed - 1);
    text.swap(expanded);
  }
  *value = std::move(text);
  return true;
}

}  // namespace platform::detail

HRESULT CLSIDFromProgID(LPCOLESTR progId, LPCLSID clsid) {
  if (clsid == nullptr) return E_INVALIDARG;
  *clsid = GUID_NULL;
  if (progId == nullptr) return E_INVALIDARG;
  return platform::ComGuard([&]() -> HRESULT {
    std::u16string name = progId;
    for (int hop = 0; hop <= kMaxCurVerHops && IsKeyName(name); ++hop) {
      std::u16string text;
      if (platform::detail::ReadClassesRootString(name + u"\\CLSID", nullptr, &text)) {
        if (FAILED(IIDFromString(text.c_str(), clsid))) {
          *clsid = GUID_NULL;
          return CO_E_CLASSSTRING;
        }
        return S_OK;
      }
      std::u16string next;
      if (!platform::detail::ReadClassesRootString(name + u"\\CurVer", nullptr, &next)) break;
      name = next;
    }
    return CO_E_CLASSSTRING;
  });
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progId) {
  if (progId == nullptr) return E_INVALIDARG;
  *progId = nullptr;
  return platform::ComGuard([&]() -> HRESULT {
    std::u16string text;
    if (!platform::detail::ReadClassesRootString(u"CLSID\\" + platform::GuidText(clsid) + u"\\ProgID",
                                                 nullptr, &text) ||
        text.empty())
      return REGDB_E_CLASSNOTREG;
    *progId = platform::CoTaskMemString(text);
    return *progId != nullptr ? S_OK : E_OUTOFMEMORY;
  });
}
