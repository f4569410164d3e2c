// The flags of ZSS elements and calls, the seek origins and the storage
// server's HRESULTs. These are the values of the storage type library; the
// generated interface header takes them over once it exists.
#pragma once

#include "platform/hresult.h"

// One 32-bit value per element and per call.
enum zssFlags : int {
  zssFlags_TypeMask = 0xF,
  zssFlags_TypeStorage = 0x1,
  zssFlags_TypeStream = 0x2,
  zssFlags_TypeStorageOnStream = 0x3,
  zssFlags_BlockSizeMask = 0xF00,
  zssFlags_BlockSize256 = 0x100,
  zssFlags_BlockSize512 = 0x200,
  zssFlags_BlockSize1k = 0x300,
  zssFlags_BlockSize2k = 0x400,
  zssFlags_BlockSize4k = 0x500,
  zssFlags_BlockSize8k = 0x600,
  zssFlags_BlockSize16k = 0x700,
  zssFlags_BlockSize32k = 0x800,
  zssFlags_BlockSize64k = 0x900,
  zssFlags_BlockSize128k = 0xA00,
  zssFlags_BlockSize256k = 0xB00,
  zssFlags_BATMask = 0xF000,
  zssFlags_BAT8 = 0x1000,
  zssFlags_BAT16 = 0x2000,
  zssFlags_BAT32 = 0x4000,
  zssFlags_AccessMask = 0xF0000,
  zssFlags_AccessReadOnly = 0x10000,
  zssFlags_AccessReadWrite = 0x20000,
  zssFlags_AccessNotShared = 0x40000,
  zssFlags_Hidden = 0x100000,
  zssFlags_DeleteOnRelease = 0x200000,
  zssFlags_MinimumNumberOfFiles = 0x400000,
  zssFlags_NoErrorReturn = 0x1000000,
  zssFlags_TryRecovery = 0x2000000,
  zssFlags_CreateStorage = 0x20001,
  zssFlags_OpenStorage = 0x20001,
  zssFlags_CreateStream = 0x20002,
  zssFlags_OpenStream = 0x20002,
  zssFlags_CreateStorageOnStream = 0x24103,
  zssFlags_CreateFile = 0x24601,
  zssFlags_CreateSmallFile = 0x24201,
  zssFlags_CreateLargeFile = 0x24901,
  zssFlags_CreateHugeFile = 0x24B01,
  zssFlags_OpenStorageReadOnly = 0x10001,
  zssFlags_OpenStreamReadOnly = 0x10002,
};

enum zssSeekFlags : int {
  zssSeekFlags_Begin = 0,
  zssSeekFlags_Current = 1,
  zssSeekFlags_End = 2,
};

namespace zss {

// Creating a storage with this bit skips the test for an existing element of
// the same name.
constexpr DWORD kFlagAllowDuplicateName = 0x10;

}  // namespace zss

// Storage element and name errors.
#define StorageError_EmptyName _HRESULT_TYPEDEF_(0x81016000L)
#define StorageError_AlreadyExists _HRESULT_TYPEDEF_(0x81016001L)
#define StorageError_NotFound _HRESULT_TYPEDEF_(0x81016002L)
#define StorageError_InUse _HRESULT_TYPEDEF_(0x81016003L)
#define StorageError_BadIndex _HRESULT_TYPEDEF_(0x81016004L)
#define StorageError_NotStorageFile _HRESULT_TYPEDEF_(0x81016005L)
#define StorageError_InDiscarded _HRESULT_TYPEDEF_(0x81016006L)
#define StorageError_PartMissing _HRESULT_TYPEDEF_(0x81016007L)
// An engine object cannot be made, or the table cannot be enlarged.
#define ZSS_E_CANNOT_CREATE _HRESULT_TYPEDEF_(0x81031105L)
// A null name (also the null count pointer of the element count).
#define ZSS_E_NULL_NAME _HRESULT_TYPEDEF_(0x82001001L)
// A null result pointer.
#define ZSS_E_NULL_RESULT _HRESULT_TYPEDEF_(0x82001003L)
// A change of an element that is open read-only.
#define ZSS_E_READ_ONLY _HRESULT_TYPEDEF_(0x82001100L)
