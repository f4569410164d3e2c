// The byte array of a compound file on disk: positioned reads and writes on
// a handle of the platform's files (share modes are theirs).
#pragma once

#include <string>

#include "platform/objidl.h"

namespace platform::storage {

// Opens or creates the file at path with the access and share mode a root
// storage mode asks for (deleteOnClose: removed when the array goes).
// disposition: OPEN_EXISTING, CREATE_NEW or CREATE_ALWAYS. *bytes is null on
// failure: the file error mapped to STG_E_* (STG_E_FILENOTFOUND,
// STG_E_PATHNOTFOUND, STG_E_ACCESSDENIED, STG_E_SHAREVIOLATION,
// STG_E_FILEALREADYEXISTS, ...). *fullPath is the file's absolute path.
HRESULT OpenFileLockBytes(const WCHAR* path, DWORD stgMode, DWORD disposition, bool deleteOnClose,
                          ILockBytes** bytes, std::u16string* fullPath);

// The STG_E_ code for a Win32 file error.
HRESULT StorageErrorFromWin32(DWORD error, HRESULT otherwise);

}  // namespace platform::storage
