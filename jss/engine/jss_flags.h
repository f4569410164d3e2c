// The flags and seek origins of Jss elements and calls (jssFlags,
// jssSeekFlags: the contract JssStgInterface.idl) and the servers' HRESULTs
// (the shared ErrorCodes.h). The container layer reads the same bits by its
// own names (storagecore/storage_codes.h); CreateStream's replace bit
// 0x40000 is kJssElementPolicy's replaceStreamFlag.
#pragma once

#include "ErrorCodes.h"
#include "JssStgInterface.h"
#include "storagecore/storage_codes.h"
