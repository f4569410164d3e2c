#include <string>

#include "atl/atl_regscript.h"
#include "platform/atl/errorinfo.h"
#include "platform/atl/exception.h"
#include "platform/atl/registrar.h"
#include "platform/utf.h"

namespace ATL {

namespace regscript = platform::regscript;

namespace {
enum Mode { kCheck = 0, kRegister = 1, kUnregister = 2 };
}

CRegObject::CRegObject() = default;
CRegObject::~CRegObject() = default;

HRESULT CRegObject::AddReplacement(LPCOLESTR key, LPCOLESTR item) noexcept {
  if (key == nullptr || *key == 0 || item == nullptr) return E_INVALIDARG;
  return ComGuard([&]() -> HRESULT {
    for (auto& r : replacements_) {
      if (platform::EqualsIgnoreCase(r.first, key)) {
        r.second = item;
        return S_OK;
      }
    }
    replacements_.emplace_back(key, item);
    return S_OK;
  });
}

HRESULT CRegObject::ClearReplacements() noexcept {
  replacements_.clear();
  return S_OK;
}

HRESULT CRegObject::CheckScript(LPCOLESTR script) noexcept { return Run(script, kCheck); }

HRESULT CRegObject::Run(LPCOLESTR script, int mode) noexcept {
  if (script == nullptr) return E_INVALIDARG;
  return ComGuard([&]() -> HRESULT {
    std::vector<regscript::Tree> trees;
    regscript::ParseError error;
    if (!regscript::Parse(script, replacements_, &trees, &error)) {
      std::u16string text = platform::ToUtf16("Registration script, line " + std::to_string(error.line) + " column " +
                                              std::to_string(error.column) + ": " + error.message + ".");
      return AtlSetErrorInfo(GUID_NULL, text.c_str(), 0, nullptr, GUID_NULL, DISP_E_EXCEPTION);
    }
    if (mode == kCheck) return S_OK;
    return mode == kRegister ? regscript::Register(trees) : regscript::Unregister(trees);
  });
}

HRESULT CRegObject::StringRegister(LPCOLESTR script) noexcept { return Run(script, kRegister); }
HRESULT CRegObject::StringUnregister(LPCOLESTR script) noexcept { return Run(script, kUnregister); }

}  // namespace ATL
