// Files with the platform's names: CreateFileW and its handles, reads and
// writes (also at an offset given in an OVERLAPPED), file pointer, size and
// times, attributes, deleting and moving, full path names, directory search
// and the file system of a volume.
//
// Paths are UTF-16; both '/' and '\' separate folders (a '\' becomes '/'
// before the path reaches the operating system). File handles are kernel
// objects: CloseHandle closes them and DuplicateHandle copies them.
//
// Share modes are enforced between every holder of a file, in this and in
// other processes, the way the platform does: an open fails with
// ERROR_SHARING_VIOLATION when a handle that is already open denies an access
// the new one asks for (read, write or delete), or when the new one denies an
// access an open handle has. The scheme (locks on reserved bytes far beyond
// any data) is described in docs/files.md. Every function may be called from
// any thread; one handle may be used by several threads at once.
#pragma once

#include "platform/sync.h"

// ---- Access, sharing, creation, attributes ---------------------------------

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#define DELETE 0x00010000u
#define FILE_READ_DATA 0x0001u
#define FILE_WRITE_DATA 0x0002u
#define FILE_APPEND_DATA 0x0004u
#define FILE_READ_EA 0x0008u
#define FILE_WRITE_EA 0x0010u
#define FILE_READ_ATTRIBUTES 0x0080u
#define FILE_WRITE_ATTRIBUTES 0x0100u
#define FILE_GENERIC_READ 0x00120089u
#define FILE_GENERIC_WRITE 0x00120116u
#define FILE_ALL_ACCESS 0x001F01FFu

#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_SYSTEM 0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_DEVICE 0x00000040u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100u
#define INVALID_FILE_ATTRIBUTES ((DWORD)-1)

#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_NO_BUFFERING 0x20000000u
#define FILE_FLAG_RANDOM_ACCESS 0x10000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u
#define FILE_FLAG_POSIX_SEMANTICS 0x01000000u
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000u
#define FILE_FLAG_OPEN_NO_RECALL 0x00100000u

#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u
#define INVALID_SET_FILE_POINTER ((DWORD)-1)

#define MOVEFILE_REPLACE_EXISTING 0x00000001u
#define MOVEFILE_COPY_ALLOWED 0x00000002u
#define MOVEFILE_DELAY_UNTIL_REBOOT 0x00000004u
#define MOVEFILE_WRITE_THROUGH 0x00000008u

#define FILE_CASE_SENSITIVE_SEARCH 0x00000001u
#define FILE_CASE_PRESERVED_NAMES 0x00000002u
#define FILE_UNICODE_ON_DISK 0x00000004u
#define FILE_SUPPORTS_SPARSE_FILES 0x00000040u

// Win32 codes of this module that the common list does not carry.
#ifndef ERROR_NO_MORE_FILES
#define ERROR_NO_MORE_FILES 18L
#endif
#ifndef ERROR_NEGATIVE_SEEK
#define ERROR_NEGATIVE_SEEK 131L
#endif
#ifndef ERROR_NOT_SAME_DEVICE
#define ERROR_NOT_SAME_DEVICE 17L
#endif
#ifndef ERROR_IO_PENDING
#define ERROR_IO_PENDING 997L
#endif

// An offset for positioned I/O (Offset/OffsetHigh). Internal receives the
// status (0 = success) and InternalHigh the bytes moved; hEvent, when set, is
// signalled once the call completes (calls always complete before returning).
typedef struct _OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  union {
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    };
    PVOID Pointer;
  };
  HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

typedef struct _WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
} WIN32_FIND_DATAW, *PWIN32_FIND_DATAW, *LPWIN32_FIND_DATAW;

typedef enum _GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard, GetFileExMaxInfoLevel } GET_FILEEX_INFO_LEVELS;

typedef struct _WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
} WIN32_FILE_ATTRIBUTE_DATA, *LPWIN32_FILE_ATTRIBUTE_DATA;

// ---- Opening ---------------------------------------------------------------

// Opens or creates a file. dwDesiredAccess: GENERIC_READ, GENERIC_WRITE (or
// the FILE_*_DATA rights), DELETE; 0 opens for attributes and times only and
// takes part in no sharing check. dwShareMode: FILE_SHARE_READ, _WRITE,
// _DELETE. dwCreationDisposition: CREATE_NEW (fails with ERROR_FILE_EXISTS
// when the file exists), CREATE_ALWAYS (truncates an existing file and sets
// ERROR_ALREADY_EXISTS), OPEN_EXISTING (ERROR_FILE_NOT_FOUND,
// ERROR_PATH_NOT_FOUND), OPEN_ALWAYS (creates when missing, else sets
// ERROR_ALREADY_EXISTS), TRUNCATE_EXISTING (needs GENERIC_WRITE).
// dwFlagsAndAttributes: FILE_ATTRIBUTE_READONLY makes a new file read-only
// for everybody; the other attributes are accepted and not stored. Write
// access to an existing read-only file (no write permission bit at all) is
// ERROR_ACCESS_DENIED for every caller, root included.
// FILE_FLAG_DELETE_ON_CLOSE removes the file when its last handle closes;
// FILE_FLAG_WRITE_THROUGH makes every write reach the disk before it
// returns; the other FILE_FLAG_* values are accepted (I/O is always
// synchronous). A folder opens only with FILE_FLAG_BACKUP_SEMANTICS and then
// only for attributes and times. Security attributes and hTemplateFile are
// ignored. Returns the handle (the last error is ERROR_SUCCESS or
// ERROR_ALREADY_EXISTS), or INVALID_HANDLE_VALUE with the reason:
// ERROR_SHARING_VIOLATION (nothing is created or truncated then),
// ERROR_ACCESS_DENIED, ERROR_INVALID_PARAMETER, ERROR_INVALID_NAME, ...
PLATFORM_API HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                                DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);

// ---- Reading and writing ---------------------------------------------------

// Reads up to nNumberOfBytesToRead bytes. Without lpOverlapped: at the file
// pointer, which moves on; at the end of the file TRUE with 0 bytes. With
// lpOverlapped: at its 64-bit offset, leaving the file pointer where it is
// (as pread does; the platform would move it); an offset at or past the end
// gives FALSE with ERROR_HANDLE_EOF. Reads as much as is there (short only at
// the end). FALSE with ERROR_ACCESS_DENIED without read access,
// ERROR_INVALID_HANDLE, ERROR_INVALID_PARAMETER (null buffer), or the
// system's error.
PLATFORM_API BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                           LPOVERLAPPED lpOverlapped);
// Writes all nNumberOfBytesToWrite bytes, at the file pointer (which moves
// on) or at the offset of lpOverlapped (pointer unchanged, as pwrite). A
// write past the end first fills the gap with zeros. FALSE with
// ERROR_ACCESS_DENIED without write access, ERROR_DISK_FULL, ... (the count
// then tells what was written).
PLATFORM_API BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                            LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);

// Moves the file pointer (FILE_BEGIN, FILE_CURRENT, FILE_END); a position
// past the end is allowed. FALSE with ERROR_NEGATIVE_SEEK for a position
// below 0, ERROR_INVALID_PARAMETER for another method.
PLATFORM_API BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                                   DWORD dwMoveMethod);
// The 32-bit form: returns the low 32 bits of the new position (the high
// ones through lpDistanceToMoveHigh), or INVALID_SET_FILE_POINTER with the
// last error set (ERROR_SUCCESS when that is the real low part).
PLATFORM_API DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, LONG* lpDistanceToMoveHigh,
                                  DWORD dwMoveMethod);
PLATFORM_API BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize);
// The low 32 bits of the size (high ones through lpFileSizeHigh), or
// INVALID_FILE_SIZE with the last error set.
#define INVALID_FILE_SIZE ((DWORD)0xFFFFFFFF)
PLATFORM_API DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh);
// Cuts or extends (with zeros) the file at the file pointer. Needs write
// access (ERROR_ACCESS_DENIED).
PLATFORM_API BOOL SetEndOfFile(HANDLE hFile);
// Writes the file's data and size to the disk. Needs write access
// (ERROR_ACCESS_DENIED), as on the platform.
PLATFORM_API BOOL FlushFileBuffers(HANDLE hFile);

// ---- Times and attributes --------------------------------------------------

// Creation time (the birth time where the file system keeps one, else the
// last write), last access and last write; null pointers are skipped.
PLATFORM_API BOOL GetFileTime(HANDLE hFile, LPFILETIME lpCreationTime, LPFILETIME lpLastAccessTime,
                              LPFILETIME lpLastWriteTime);
// Sets last access and last write (null or zero: unchanged). A creation
// time is accepted and not stored: the file systems here cannot set one.
PLATFORM_API BOOL SetFileTime(HANDLE hFile, const FILETIME* lpCreationTime, const FILETIME* lpLastAccessTime,
                              const FILETIME* lpLastWriteTime);
// FILE_ATTRIBUTE_DIRECTORY, _DEVICE (neither a folder nor a regular file: a
// FIFO, device or socket, whose open may block), _READONLY (no write
// permission bit set), _HIDDEN (name starting with '.'), or _NORMAL when none
// applies. INVALID_FILE_ATTRIBUTES with ERROR_FILE_NOT_FOUND or
// ERROR_PATH_NOT_FOUND.
PLATFORM_API DWORD GetFileAttributesW(LPCWSTR lpFileName);
// A file's attributes (as GetFileAttributesW gives them), times and size (0
// for a folder), as a folder search gives them, without opening the file.
// Only GetFileExInfoStandard (a WIN32_FILE_ATTRIBUTE_DATA): another level or
// a null pointer is ERROR_INVALID_PARAMETER; a missing file
// ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND.
PLATFORM_API BOOL GetFileAttributesExW(LPCWSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId,
                                       LPVOID lpFileInformation);

// Sets a file's attributes: FILE_ATTRIBUTE_READONLY takes away every write
// permission bit; without it (FILE_ATTRIBUTE_NORMAL, say) the owner's write
// bit is given back. Other bits are accepted and not stored. FALSE with
// ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND or ERROR_ACCESS_DENIED.
PLATFORM_API BOOL SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes);

// ---- Deleting and moving ---------------------------------------------------

// Removes a file. FALSE with ERROR_SHARING_VIOLATION while a handle that
// does not share delete access has it open; ERROR_ACCESS_DENIED for a folder,
// a read-only file or a file the caller may not remove; ERROR_FILE_NOT_FOUND.
PLATFORM_API BOOL DeleteFileW(LPCWSTR lpFileName);
// DeleteFileW of a path in the ANSI code page (UTF-8 here).
PLATFORM_API BOOL DeleteFileA(LPCSTR lpFileName);
// Renames or moves a file or folder. Without MOVEFILE_REPLACE_EXISTING an
// existing target gives ERROR_ALREADY_EXISTS; with it a file target is
// replaced (a folder target gives ERROR_ACCESS_DENIED). Across file systems
// files are copied and removed when MOVEFILE_COPY_ALLOWED is given, else
// ERROR_NOT_SAME_DEVICE. MOVEFILE_WRITE_THROUGH returns only once the move
// is on the disk. A file held open without delete sharing (source or
// replaced target) gives ERROR_SHARING_VIOLATION.
// MOVEFILE_DELAY_UNTIL_REBOOT gives ERROR_INVALID_PARAMETER.
PLATFORM_API BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags);

// ---- Names -----------------------------------------------------------------

// The absolute form of lpFileName (relative to the current folder), with
// "." and ".." resolved by their text and separators made '/'. Returns the
// length without terminator when nBufferLength (characters, terminator
// included) is enough, else the size needed including the terminator (and
// writes nothing); 0 with the last error on failure. *lpFilePart (may be
// null) points at the last component in lpBuffer, or is null when the path
// ends with a separator.
PLATFORM_API DWORD GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer, LPWSTR* lpFilePart);

// ---- Directory search ------------------------------------------------------

// Lists the entries of a folder whose names match the last component of
// lpFileName: '*' any run of characters, '?' one character, compared
// without regard to case as the platform does ("*.*" is "*"; "." and ".."
// are listed as on the platform). Returns a search handle and the first
// match, or INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND (no match) or
// ERROR_PATH_NOT_FOUND (no such folder). Close it with FindClose.
PLATFORM_API HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData);
// The next match, or FALSE with ERROR_NO_MORE_FILES.
PLATFORM_API BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData);
PLATFORM_API BOOL FindClose(HANDLE hFindFile);

// ---- Volumes ---------------------------------------------------------------

// Describes the file system that holds lpRootPathName, which may be any
// existing path on it here (the platform wants the root folder); null means
// the current folder. The file system name is that of the platform where
// one exists ("NTFS", "FAT32", "exFAT") and the system's own otherwise
// ("ext4", "xfs", "btrfs", "tmpfs", ...). Any output pointer may be null.
PLATFORM_API BOOL GetVolumeInformationW(LPCWSTR lpRootPathName, LPWSTR lpVolumeNameBuffer, DWORD nVolumeNameSize,
                                        LPDWORD lpVolumeSerialNumber, LPDWORD lpMaximumComponentLength,
                                        LPDWORD lpFileSystemFlags, LPWSTR lpFileSystemNameBuffer,
                                        DWORD nFileSystemNameSize);

// Kinds of volume GetDriveType tells apart.
#define DRIVE_UNKNOWN 0
#define DRIVE_NO_ROOT_DIR 1
#define DRIVE_REMOVABLE 2
#define DRIVE_FIXED 3
#define DRIVE_REMOTE 4
#define DRIVE_CDROM 5
#define DRIVE_RAMDISK 6

// The kind of the volume that holds lpRootPathName. There are no drive
// letters here: any path names its volume (a path that does not exist yet
// names the volume of its nearest existing folder; null: the current
// folder). DRIVE_REMOTE for network file systems, DRIVE_RAMDISK for tmpfs
// and ramfs, DRIVE_CDROM for ISO 9660 and UDF; for a volume on a block
// device DRIVE_REMOVABLE when the device (or the disk of a partition) says
// it is removable, else DRIVE_FIXED; DRIVE_FIXED for other file systems;
// DRIVE_NO_ROOT_DIR when nothing of the path exists. A hook installed by
// PlatformSetDriveTypeForTesting answers first.
PLATFORM_API UINT GetDriveTypeW(LPCWSTR lpRootPathName);
// GetDriveTypeW of a path in the ANSI code page (UTF-8 here).
PLATFORM_API UINT GetDriveTypeA(LPCSTR lpRootPathName);

// For tests: hook(path, context) answers GetDriveType for the whole process
// (path as given, null for the current folder); a hook that returns
// DRIVE_UNKNOWN leaves the question to the system. nullptr removes it.
typedef UINT (*PlatformDriveTypeHook)(LPCWSTR path, void* context);
PLATFORM_API void PlatformSetDriveTypeForTesting(PlatformDriveTypeHook hook, void* context);
