// The creation flag fields the container format reads (element type, block
// size code, table width code) and the HRESULTs of the container layer
// (the shared ErrorCodes.h). The servers' type libraries name the same bits
// (zssFlags, jssFlags); this layer needs none of them.
#pragma once

#include "ErrorCodes.h"
#include "platform/types.h"

namespace sorv::zss {

constexpr DWORD kFlagTypeMask = 0xF;
constexpr DWORD kFlagTypeStorage = 0x1;
constexpr DWORD kFlagTypeStream = 0x2;
constexpr DWORD kFlagBlockSizeMask = 0xF00;
constexpr DWORD kFlagWidthMask = 0xF000;
constexpr DWORD kFlagWidth8 = 0x1000;
constexpr DWORD kFlagWidth16 = 0x2000;

}  // namespace sorv::zss
