// Deep copies of media types.
#include "szrfloader/media_type.h"

#include <cstring>
#include <utility>

#include "platform/com.h"

namespace sorv::szrf {

HRESULT CopyMediaType(AM_MEDIA_TYPE* target, const AM_MEDIA_TYPE& source) {
  *target = source;
  // The plain copy above also took the source's pointers. They are cleared at once, so that a
  // failed allocation leaves none that would be freed twice.
  target->pUnk = nullptr;
  target->pbFormat = nullptr;
  target->cbFormat = 0;
  // A size without a block counts as no format: the target then has cbFormat 0.
  if (source.cbFormat != 0 && source.pbFormat != nullptr) {
    auto* block = static_cast<BYTE*>(CoTaskMemAlloc(source.cbFormat));
    if (block == nullptr) return E_OUTOFMEMORY;
    std::memcpy(block, source.pbFormat, source.cbFormat);
    target->pbFormat = block;
    target->cbFormat = source.cbFormat;
  }
  if (source.pUnk != nullptr) {
    source.pUnk->AddRef();
    target->pUnk = source.pUnk;
  }
  return S_OK;
}

void FreeMediaType(AM_MEDIA_TYPE& type) {
  if (type.pbFormat != nullptr) CoTaskMemFree(type.pbFormat);
  type.pbFormat = nullptr;
  type.cbFormat = 0;
  if (type.pUnk != nullptr) type.pUnk->Release();
  type.pUnk = nullptr;
}

OwnedMediaType::OwnedMediaType() noexcept : type_{} {}

HRESULT OwnedMediaType::Assign(const AM_MEDIA_TYPE& source) {
  // The copy is made aside and swapped in only when complete. The old contents are freed last, so
  // source may even be the held type itself.
  AM_MEDIA_TYPE copy;
  HRESULT hr = CopyMediaType(&copy, source);
  if (FAILED(hr)) return hr;
  std::swap(copy, type_);
  FreeMediaType(copy);
  return S_OK;
}

}  // namespace sorv::szrf
