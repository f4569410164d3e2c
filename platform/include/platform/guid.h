// GUID, IID and CLSID (the types and their comparison are in platform/types.h):
// text form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (upper-case hex, as the
// platform formats it), new random GUIDs, and the IID of an interface type.
#pragma once

#include <string>
#include <type_traits>

#include "platform/hresult.h"

// Writes "{...}" with its terminator into buffer (cchMax characters).
// Returns the characters written including the terminator (39), or 0 when the
// buffer is too small.
PLATFORM_API int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int cchMax);
// Parses "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (hex in either case).
// Returns S_OK, or CO_E_IIDSTRING and GUID_NULL for any other text.
PLATFORM_API HRESULT IIDFromString(LPCOLESTR text, LPIID iid);
// As IIDFromString; text that is not in braces is looked up as a ProgID.
// Returns CO_E_CLASSSTRING when neither works.
PLATFORM_API HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid);
// The "{...}" text of a CLSID in memory from CoTaskMemAlloc.
PLATFORM_API HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text);
PLATFORM_API HRESULT StringFromIID(REFIID iid, LPOLESTR* text);
// A new random (version 4) GUID.
PLATFORM_API HRESULT CoCreateGuid(GUID* guid);

namespace platform {
// The "{...}" text of a GUID, as StringFromGUID2 writes it.
PLATFORM_EXPORT std::u16string GuidText(REFGUID guid);

// The IID of an interface type. Each interface header specializes it through
// PLATFORM_DEFINE_UUIDOF; under the platform's own compiler __uuidof does this.
template <class T>
struct UuidOf;
}  // namespace platform

#define PLATFORM_DEFINE_UUIDOF(Iface, iid)           \
  namespace platform {                               \
  template <>                                        \
  struct UuidOf<Iface> {                             \
    static constexpr const IID& value() { return iid; } \
  };                                                 \
  }

#define PLATFORM_UUIDOF(T) (::platform::UuidOf<std::remove_cv_t<T>>::value())

namespace platform {
template <class T>
inline void** IidPpvArgsHelper(T** pp) {
  return reinterpret_cast<void**>(pp);
}
}  // namespace platform
#define IID_PPV_ARGS(pp) \
  PLATFORM_UUIDOF(std::remove_pointer_t<std::remove_reference_t<decltype(*(pp))>>), ::platform::IidPpvArgsHelper(pp)
