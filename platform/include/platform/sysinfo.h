// What the system says about itself, with the platform's names: its version
// and the version check, the system folder, and whether it is 64-bit.
//
// The platform reports Windows 10.0 (build 19045, no service pack, a
// workstation). For tests, and for programs run as child processes of
// tests, the environment changes what it reports:
//   SORV_WINDOWS_VERSION  "major.minor[.build][ SPn[.m]]", e.g. "5.1.2600 SP1";
//                         text in another form is ignored
//   SORV_WINDOWS_BITS     "32": a 32-bit system; IsWow64Process is then not
//                         exported by "kernel32" (GetProcAddress finds no
//                         such function, as on the oldest 32-bit systems)
//   SORV_SYSTEM_DIR       the system folder (default: the folder of the
//                         platform library)
// Every function may be called from any thread.
#pragma once

#include "platform/hresult.h"

typedef struct _OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
} OSVERSIONINFOW, *POSVERSIONINFOW, *LPOSVERSIONINFOW;

typedef struct _OSVERSIONINFOEXW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
} OSVERSIONINFOEXW, *POSVERSIONINFOEXW, *LPOSVERSIONINFOEXW;

typedef uint64_t DWORDLONG;

// What VerifyVersionInfoW compares (dwTypeMask).
#define VER_MINORVERSION 0x0000001u
#define VER_MAJORVERSION 0x0000002u
#define VER_BUILDNUMBER 0x0000004u
#define VER_PLATFORMID 0x0000008u
#define VER_SERVICEPACKMINOR 0x0000010u
#define VER_SERVICEPACKMAJOR 0x0000020u
#define VER_SUITENAME 0x0000040u
#define VER_PRODUCT_TYPE 0x0000080u

// How (the Condition of VerSetConditionMask).
#define VER_EQUAL 1
#define VER_GREATER 2
#define VER_GREATER_EQUAL 3
#define VER_LESS 4
#define VER_LESS_EQUAL 5
#define VER_AND 6  // suite mask: every bit asked for is present
#define VER_OR 7   // suite mask: one of them is

#define VER_PLATFORM_WIN32_NT 2u
#define VER_NT_WORKSTATION 1u

// Fills *lpVersionInformation (its dwOSVersionInfoSize must be the size of
// OSVERSIONINFOW or OSVERSIONINFOEXW) with the reported version;
// szCSDVersion is "Service Pack n" or "". FALSE with
// ERROR_INVALID_PARAMETER for a null pointer or another size.
PLATFORM_API BOOL GetVersionExW(LPOSVERSIONINFOW lpVersionInformation);

// Records in ConditionMask how the fields of TypeMask (one or more VER_*
// bits) are to be compared; returns the new mask. A Condition outside
// VER_EQUAL..VER_OR leaves the mask as it is.
PLATFORM_API DWORDLONG VerSetConditionMask(DWORDLONG ConditionMask, DWORD TypeMask, BYTE Condition);

// Compares the reported version with *lpVersionInformation, field by field
// as dwTypeMask names them, each with its condition from
// dwlConditionMask. The major and minor version and the service pack's
// major and minor number are compared together as one version, most
// significant first, with the condition of the most significant one named:
// so 10.0 SP0 passes "5.1 SP2, each VER_GREATER_EQUAL", as the platform's
// documentation shows. Build number, platform id and product type are
// compared on their own; the suite mask with VER_AND or VER_OR. Returns TRUE
// when every comparison holds; FALSE with ERROR_OLD_WIN_VERSION when one does
// not; FALSE with ERROR_BAD_ARGUMENTS for an empty dwTypeMask or a field
// without a condition, ERROR_INVALID_PARAMETER for a null pointer.
PLATFORM_API BOOL VerifyVersionInfoW(LPOSVERSIONINFOEXW lpVersionInformation, DWORD dwTypeMask,
                                     DWORDLONG dwlConditionMask);

// The system folder (see above), without a trailing separator. Returns its
// length without the terminator when it fits in uSize characters, else the
// size needed with the terminator (writing nothing); 0 with the last error
// on failure.
PLATFORM_API UINT GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize);

// Whether the process runs on a 64-bit system: the programs here are built
// for the system's own word size, so TRUE means a 64-bit system and FALSE a
// 32-bit one (on the platform, TRUE means a 32-bit program on a 64-bit
// system). hProcess: GetCurrentProcess() or a child process handle. FALSE
// with ERROR_INVALID_HANDLE or ERROR_INVALID_PARAMETER (null result).
// Programs look it up with GetProcAddress in "kernel32", the platform's
// own module, and take its absence for a 32-bit system.
PLATFORM_API BOOL IsWow64Process(HANDLE hProcess, PBOOL Wow64Process);
