// The flags and seek origins of Jss elements and calls (jssFlags,
// jssSeekFlags: the contract JssStgInterface.idl), the servers' HRESULTs
// (the shared ErrorCodes.h), and the engine's names for the bits that act
// without a name in the enumeration.
#pragma once

#include "ErrorCodes.h"
#include "JssStgInterface.h"

namespace sorv::jss {

// CreateStorage with this bit skips the test for an existing element of the
// same name.
constexpr DWORD kFlagAllowDuplicateName = 0x10;
// CreateStream with this bit replaces an existing plain stream of that name.
constexpr DWORD kFlagReplaceStream = 0x40000;

// Whether flags open an element read-only: the access bits are exactly
// jssAccess_ReadOnly (any other value reads and writes).
inline bool IsReadOnlyAccess(DWORD flags) noexcept {
  return (flags & jssAccess_Mask) == static_cast<DWORD>(jssAccess_ReadOnly);
}

}  // namespace sorv::jss
