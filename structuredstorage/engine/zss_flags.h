// The flags of ZSS elements and calls and the seek origins (zssFlags,
// zssSeekFlags: the storage type library, StructuredStorage.idl) and the
// storage server's HRESULTs (the shared ErrorCodes.h), with the engine's
// names for the codes it returns. The container layer reads the same bits
// by its own names (storagecore/storage_codes.h).
#pragma once

#include "ErrorCodes.h"
#include "StructuredStorage.h"
#include "storagecore/storage_codes.h"

// An engine object cannot be made, or the table cannot be enlarged.
#define ZSS_E_CANNOT_CREATE CreationError_EngineObject
// A null name (also the null count pointer of the element count).
#define ZSS_E_NULL_NAME ArgumentError_NullName
// A null result pointer.
#define ZSS_E_NULL_RESULT ArgumentError_NullOutPointer
// A change of an element that is open read-only.
#define ZSS_E_READ_ONLY StateError_ReadOnly
