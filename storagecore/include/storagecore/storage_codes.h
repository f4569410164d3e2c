// The flag fields the container layer reads (element type, block size code,
// table width code, access, the name rule of creation), the seek origins,
// and the HRESULTs of the container layer (the shared ErrorCodes.h). The
// servers' type libraries name the same bits (zssFlags, jssFlags,
// zssSeekFlags, jssSeekFlags); this layer needs none of them.
#pragma once

#include "ErrorCodes.h"
#include "platform/types.h"

namespace sorv::storage {

constexpr DWORD kFlagTypeMask = 0xF;
constexpr DWORD kFlagTypeStorage = 0x1;
constexpr DWORD kFlagTypeStream = 0x2;
constexpr DWORD kFlagBlockSizeMask = 0xF00;
constexpr DWORD kFlagWidthMask = 0xF000;
constexpr DWORD kFlagWidth8 = 0x1000;
constexpr DWORD kFlagWidth16 = 0x2000;
constexpr DWORD kFlagAccessMask = 0xF0000;
constexpr DWORD kFlagAccessReadOnly = 0x10000;
constexpr DWORD kFlagAccessReadWrite = 0x20000;
// Creating a storage with this bit skips the test for an existing element of
// the same name.
constexpr DWORD kFlagAllowDuplicateName = 0x10;

// Whether flags open an element read-only: the access bits are exactly
// kFlagAccessReadOnly (any other value reads and writes).
inline bool IsReadOnlyAccess(DWORD flags) noexcept { return (flags & kFlagAccessMask) == kFlagAccessReadOnly; }

// Seek origins: from the first byte, from the position, back from the size.
constexpr DWORD kSeekBegin = 0;
constexpr DWORD kSeekCurrent = 1;
constexpr DWORD kSeekEnd = 2;

}  // namespace sorv::storage
