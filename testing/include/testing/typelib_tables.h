// Look-ups in a generated type library's tables, for tests that check what
// the IDL generator wrote.
#pragma once

#include <string_view>

#include "platform/typelib_data.h"

namespace sorv::testing {

// The type named `name` in `lib`, or null when the library has none.
inline const PlatformTlbType* FindType(const PlatformTypeLibData* lib, std::u16string_view name) {
  for (UINT i = 0; i < lib->typeCount; ++i) {
    if (lib->types[i].name == name) return &lib->types[i];
  }
  return nullptr;
}

}  // namespace sorv::testing
