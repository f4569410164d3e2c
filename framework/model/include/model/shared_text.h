// A text many owners hold at once without a copy each: a recording's file
// name and a recorder's time-marks source name, which every data source
// carries as a property. Immutable once made; null stands for a null BSTR.
#pragma once

#include <memory>
#include <string>

#include "platform/oleauto.h"

namespace sorv::model {

using SharedText = std::shared_ptr<const std::u16string>;

// A shared copy of text (null for null); throws std::bad_alloc.
inline SharedText ShareText(BSTR text) {
  if (text == nullptr) return nullptr;
  return std::make_shared<const std::u16string>(text, SysStringLen(text));
}

// A BSTR copy of text (null for null); E_OUTOFMEMORY when it cannot be made.
inline HRESULT CopySharedText(const SharedText& text, BSTR* out) {
  *out = nullptr;
  if (!text) return S_OK;
  *out = SysAllocStringLen(text->data(), static_cast<UINT>(text->size()));
  return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace sorv::model
