// CComEnumVariant: the snapshot IEnumVARIANT behind a collection's _NewEnum.
//   ComPtr<IEnumVARIANT> e;
//   HRESULT hr = CComEnumVariant::Create(values.data(), values.size(), &e);
#pragma once

#include <vector>

#include "platform/atl/enum.h"
#include "platform/atl/variant.h"

namespace ATL {

class CComEnumVariant : public CComEnumSnapshot<IEnumVARIANT, &IID_IEnumVARIANT, VARIANT, _Copy<VARIANT>> {
 public:
  using CComEnumSnapshot::Create;
  static HRESULT Create(const std::vector<Variant>& values, IEnumVARIANT** out) noexcept {
    static_assert(sizeof(Variant) == sizeof(VARIANT), "a Variant is a VARIANT");
    return Create(values.data(), values.size(), out);
  }
};

}  // namespace ATL
