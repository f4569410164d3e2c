// The registry: keys and typed values in two file-backed hives,
// HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER, each one `.reg` text file in the
// registry folder (docs/registry-format.md). HKEY_CLASSES_ROOT is the merged
// view of HKCU\Software\Classes over HKLM\Software\Classes.
//
// Every function is thread-safe and returns a Win32 error code (ERROR_SUCCESS
// on success); none sets GetLastError. Changes are written through to the file
// before the call returns, under a lock that other processes respect, so two
// processes writing at once both keep their changes; reads see every change
// another process has completed. A hive file that cannot be read as a hive
// gives ERROR_BADDB from every call that touches that hive, writes included:
// a damaged file is never overwritten.
#pragma once

#include <string>

#include "platform/hresult.h"
#include "platform/types.h"

// Predefined keys. They need no opening and RegCloseKey ignores them.
#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)0x80000000u)
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)0x80000001u)
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)0x80000002u)

// Access rights. Handles remember what they were opened with and refuse other
// uses with ERROR_ACCESS_DENIED; predefined keys allow everything.
#ifndef DELETE
#define DELETE 0x00010000u
#endif
#ifndef READ_CONTROL
#define READ_CONTROL 0x00020000u
#endif
#ifndef WRITE_DAC
#define WRITE_DAC 0x00040000u
#endif
#ifndef WRITE_OWNER
#define WRITE_OWNER 0x00080000u
#endif
#ifndef SYNCHRONIZE
#define SYNCHRONIZE 0x00100000u
#endif
#ifndef STANDARD_RIGHTS_READ
#define STANDARD_RIGHTS_READ READ_CONTROL
#endif
#ifndef STANDARD_RIGHTS_WRITE
#define STANDARD_RIGHTS_WRITE READ_CONTROL
#endif
#ifndef STANDARD_RIGHTS_EXECUTE
#define STANDARD_RIGHTS_EXECUTE READ_CONTROL
#endif
#ifndef STANDARD_RIGHTS_REQUIRED
#define STANDARD_RIGHTS_REQUIRED 0x000F0000u
#endif
#ifndef STANDARD_RIGHTS_ALL
#define STANDARD_RIGHTS_ALL 0x001F0000u
#endif
#ifndef MAXIMUM_ALLOWED
#define MAXIMUM_ALLOWED 0x02000000u
#endif
#ifndef GENERIC_READ
#define GENERIC_READ 0x80000000u
#endif
#ifndef GENERIC_WRITE
#define GENERIC_WRITE 0x40000000u
#endif
#ifndef GENERIC_EXECUTE
#define GENERIC_EXECUTE 0x20000000u
#endif
#ifndef GENERIC_ALL
#define GENERIC_ALL 0x10000000u
#endif

#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_CREATE_LINK 0x0020u
#define KEY_WOW64_64KEY 0x0100u
#define KEY_WOW64_32KEY 0x0200u
#define KEY_WOW64_RES 0x0300u
#define KEY_READ ((STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY) & ~SYNCHRONIZE)
#define KEY_WRITE ((STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY) & ~SYNCHRONIZE)
#define KEY_EXECUTE (KEY_READ & ~SYNCHRONIZE)
#define KEY_ALL_ACCESS                                                                                  \
  ((STANDARD_RIGHTS_ALL | KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_ENUMERATE_SUB_KEYS | \
    KEY_NOTIFY | KEY_CREATE_LINK) &                                                                     \
   ~SYNCHRONIZE)

// Options of RegCreateKeyExW / RegOpenKeyExW.
#define REG_OPTION_RESERVED 0x0000u
#define REG_OPTION_NON_VOLATILE 0x0000u
#define REG_OPTION_VOLATILE 0x0001u
#define REG_OPTION_CREATE_LINK 0x0002u
#define REG_OPTION_BACKUP_RESTORE 0x0004u
#define REG_OPTION_OPEN_LINK 0x0008u

// Dispositions reported by RegCreateKeyExW.
#define REG_CREATED_NEW_KEY 0x00000001u
#define REG_OPENED_EXISTING_KEY 0x00000002u

// Value types.
#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_DWORD_LITTLE_ENDIAN 4u
#define REG_DWORD_BIG_ENDIAN 5u
#define REG_LINK 6u
#define REG_MULTI_SZ 7u
#define REG_RESOURCE_LIST 8u
#define REG_FULL_RESOURCE_DESCRIPTOR 9u
#define REG_RESOURCE_REQUIREMENTS_LIST 10u
#define REG_QWORD 11u
#define REG_QWORD_LITTLE_ENDIAN 11u

// Type restrictions and options of RegGetValueW.
#define RRF_RT_REG_NONE 0x00000001u
#define RRF_RT_REG_SZ 0x00000002u
#define RRF_RT_REG_EXPAND_SZ 0x00000004u
#define RRF_RT_REG_BINARY 0x00000008u
#define RRF_RT_REG_DWORD 0x00000010u
#define RRF_RT_REG_MULTI_SZ 0x00000020u
#define RRF_RT_REG_QWORD 0x00000040u
#define RRF_RT_DWORD (RRF_RT_REG_BINARY | RRF_RT_REG_DWORD)
#define RRF_RT_QWORD (RRF_RT_REG_BINARY | RRF_RT_REG_QWORD)
#define RRF_RT_ANY 0x0000ffffu
#define RRF_NOEXPAND 0x10000000u
#define RRF_ZEROONFAILURE 0x20000000u

// Error codes the registry reports beyond those in hresult.h.
#ifndef ERROR_BAD_PATHNAME
#define ERROR_BAD_PATHNAME 161L
#endif
#ifndef ERROR_UNSUPPORTED_TYPE
#define ERROR_UNSUPPORTED_TYPE 1630L
#endif
#ifndef ERROR_NOT_FOUND
#define ERROR_NOT_FOUND 1168L
#endif
#ifndef ERROR_NO_SYSTEM_RESOURCES
#define ERROR_NO_SYSTEM_RESOURCES 1450L
#endif

// Limits (characters): a key name (one path component), a value name, the
// depth of a key path below its hive.
#define REG_MAX_KEY_NAME 255
#define REG_MAX_VALUE_NAME 16383
#define REG_MAX_KEY_DEPTH 512

struct _SECURITY_ATTRIBUTES;
typedef struct _SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

// Opens lpSubKey below hKey, creating it and any missing parents.
// lpSubKey null or empty opens hKey itself; it may not begin with '\' and no
// component may be empty (ERROR_BAD_PATHNAME), longer than REG_MAX_KEY_NAME or
// hold control characters (ERROR_INVALID_PARAMETER). Creating a key needs
// KEY_CREATE_SUB_KEY on hKey; opening an existing one needs nothing. Through
// HKEY_CLASSES_ROOT a new key is created in HKLM\Software\Classes.
// REG_OPTION_VOLATILE and REG_OPTION_CREATE_LINK are not supported
// (ERROR_NOT_SUPPORTED). lpClass and lpSecurityAttributes are ignored.
// On success *phkResult is a new handle with samDesired access and
// *lpdwDisposition (when given) says REG_CREATED_NEW_KEY or
// REG_OPENED_EXISTING_KEY; on failure *phkResult is null.
PLATFORM_API LONG RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                                  REGSAM samDesired, LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                                  LPDWORD lpdwDisposition);
// Opens an existing key: ERROR_FILE_NOT_FOUND when it does not exist.
// lpSubKey null or empty gives a new handle to hKey's key.
PLATFORM_API LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
// Closes a handle from RegCreateKeyExW/RegOpenKeyExW; afterwards it is
// invalid (ERROR_INVALID_HANDLE). Predefined keys are left alone.
PLATFORM_API LONG RegCloseKey(HKEY hKey);

namespace platform {
// Owns an opened key and closes it at the end of its scope.
//   platform::OwnedKey key;
//   if (RegOpenKeyExW(root, name, 0, KEY_READ, key.out()) == ERROR_SUCCESS) Use(key.get());
class OwnedKey {
 public:
  OwnedKey() = default;
  ~OwnedKey() { Close(); }
  OwnedKey(const OwnedKey&) = delete;
  OwnedKey& operator=(const OwnedKey&) = delete;

  HKEY get() const noexcept { return key_; }
  // Closes the key held, if any, and returns where the next one goes.
  HKEY* out() noexcept {
    Close();
    return &key_;
  }

 private:
  void Close() noexcept {
    if (key_) RegCloseKey(key_);
    key_ = nullptr;
  }

  HKEY key_ = nullptr;
};
}  // namespace platform

// Stores a value (null or empty name: the key's default value). The data is
// kept as given, byte for byte: string types should include their
// terminator(s) in cbData. A name longer than REG_MAX_VALUE_NAME or holding
// control characters, or lpData null with cbData > 0, gives
// ERROR_INVALID_PARAMETER. Needs KEY_SET_VALUE. Through HKEY_CLASSES_ROOT the
// value goes to the user's key when that key exists in HKCU\Software\Classes,
// else to the machine's.
PLATFORM_API LONG RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                                 DWORD cbData);
// As RegSetValueExW on lpSubKey below hKey, creating the key if needed.
PLATFORM_API LONG RegSetKeyValueW(HKEY hKey, LPCWSTR lpSubKey, LPCWSTR lpValueName, DWORD dwType, LPCVOID lpData,
                                  DWORD cbData);
// Reads a value. *lpType (when given) receives its type. With lpData null,
// *lpcbData receives the size in bytes; with a buffer of *lpcbData bytes that
// is too small the call returns ERROR_MORE_DATA and the size needed. String
// sizes count the stored terminator. A value that does not exist gives
// ERROR_FILE_NOT_FOUND; lpData without lpcbData gives ERROR_INVALID_PARAMETER.
// Needs KEY_QUERY_VALUE.
PLATFORM_API LONG RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                                   LPDWORD lpcbData);
// Reads a value of lpSubKey (null: hKey itself), checking its type against the
// RRF_RT_* flags (ERROR_UNSUPPORTED_TYPE; REG_BINARY passes RRF_RT_DWORD or
// RRF_RT_QWORD only with 4 or 8 bytes) and adding any missing string
// terminator. REG_EXPAND_SZ is expanded from the environment (%NAME%, unknown
// names kept) and returned as REG_SZ unless RRF_NOEXPAND is given; asking for
// RRF_RT_REG_EXPAND_SZ alone without it is ERROR_INVALID_PARAMETER. Sizes as
// RegQueryValueExW; RRF_ZEROONFAILURE clears the buffer on any failure.
PLATFORM_API LONG RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags, LPDWORD pdwType,
                               PVOID pvData, LPDWORD pcbData);

// The dwIndex-th subkey name, in case-insensitive order, as created.
// *lpcchName is the buffer size in characters and receives the name's length
// without terminator; too small: ERROR_MORE_DATA. Past the last subkey:
// ERROR_NO_MORE_ITEMS. Keys have no class: lpClass receives "". The write time
// is that of the hive file. Needs KEY_ENUMERATE_SUB_KEYS.
PLATFORM_API LONG RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                                LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime);
// The dwIndex-th value (in the order values were first set): name as in
// RegEnumKeyExW, type and data as in RegQueryValueExW. ERROR_MORE_DATA when
// either buffer is too small. Needs KEY_QUERY_VALUE.
PLATFORM_API LONG RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                                LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
// Counts and longest lengths of a key's subkeys and values: subkey and value
// name lengths in characters without terminator, data lengths in bytes. Class
// and security descriptor lengths are 0. Needs KEY_QUERY_VALUE.
PLATFORM_API LONG RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                                   LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                                   LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                                   LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime);

// Deletes lpSubKey below hKey ("" : hKey's own key) with its values. A key
// that has subkeys is refused with ERROR_ACCESS_DENIED, as is a predefined
// key. ERROR_FILE_NOT_FOUND when it does not exist; lpSubKey null gives
// ERROR_INVALID_PARAMETER. Through HKEY_CLASSES_ROOT the key is deleted from
// both hives, so that it leaves the merged view.
PLATFORM_API LONG RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
// RegDeleteKeyW; samDesired (the WOW64 view) is ignored.
PLATFORM_API LONG RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, DWORD Reserved);
// Deletes lpSubKey with everything below it; with lpSubKey null, deletes the
// subkeys and values of hKey's key but keeps the key. hKey needs DELETE,
// KEY_ENUMERATE_SUB_KEYS and KEY_QUERY_VALUE (and KEY_SET_VALUE to clear
// values). Through HKEY_CLASSES_ROOT both hives are cleared.
PLATFORM_API LONG RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey);
// Deletes a value (null or empty name: the default value).
// ERROR_FILE_NOT_FOUND when it does not exist. Needs KEY_SET_VALUE. Through
// HKEY_CLASSES_ROOT the value is deleted from both hives.
PLATFORM_API LONG RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);

// Makes every later use of a predefined key (HKEY_CLASSES_ROOT,
// HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE) in this process mean the key that
// hNewHKey names, with hNewHKey's access; hNewHKey may be closed afterwards.
// hNewHKey null restores the predefined meaning. Handles opened earlier keep
// what they named. Typical use: redirect HKEY_CLASSES_ROOT to an opened
// HKCU\Software\Classes so that registration writes land in the user hive.
// It also drops every override pushed for hKey below: the latest call wins.
// ERROR_INVALID_HANDLE when hKey is not one of the three or hNewHKey is not an
// open handle.
PLATFORM_API LONG RegOverridePredefKey(HKEY hKey, HKEY hNewHKey);
// Overrides that several modules of one process set and remove each for
// itself, in any order, without undoing each other's. Push puts the key that
// hNewHKey names (with its access; the handle may be closed afterwards) in
// force for hKey, on top of any override already there, and sets *pdwCookie
// (never 0) for its removal. Remove takes that override away: when it is the
// one in force, the one pushed before it (or, with none left, what
// RegOverridePredefKey set, or the predefined meaning) is in force again; when
// a later one is in force, that one stays. Push: ERROR_INVALID_HANDLE as
// RegOverridePredefKey (hNewHKey null included), ERROR_INVALID_PARAMETER for a
// null pdwCookie. Remove: ERROR_INVALID_HANDLE when hKey is not predefined,
// ERROR_NOT_FOUND when the cookie names no pushed override of hKey (removed
// already, or dropped by RegOverridePredefKey).
PLATFORM_API LONG PlatformPushPredefKeyOverride(HKEY hKey, HKEY hNewHKey, DWORD* pdwCookie);
PLATFORM_API LONG PlatformRemovePredefKeyOverride(HKEY hKey, DWORD dwCookie);
// Makes the hive files holding hKey durable on disk (fsync of the files and
// the folder). Changes are already visible to other processes without it.
PLATFORM_API LONG RegFlushKey(HKEY hKey);

// Sets the registry folder for this process (UTF-8 path), ahead of the
// environment; nullptr or "" goes back to the environment and default. Does
// not change the environment, so child processes do not see it.
PLATFORM_API void PlatformSetRegistryFolder(const char* utf8Path);
// The registry folder in use: the one set by PlatformSetRegistryFolder, else
// $SORV_REGISTRY_DIR, else $XDG_DATA_HOME/sorvana/registry, else
// $HOME/.local/share/sorvana/registry. Empty when none can be determined.
// The folder is created on the first write.
PLATFORM_EXPORT std::string PlatformGetRegistryFolder();
