// Child processes with the platform's names: CreateProcessW, waitable
// process handles, exit codes.
//
// A program is a file path: absolute, or relative to the current folder;
// there is no search path. A path ending in ".exe" that names no file starts
// the file of the same name without the extension (programs have none here),
// the way "x.dll" loads libx.so. The child gets its arguments split from the
// command line by platform::SplitCommandLine, and its GetCommandLineW gives
// back exactly the text the parent passed. Every function may be called
// from any thread.
#pragma once

#include "platform/sync.h"

// Creation flags. CREATE_DEFAULT_ERROR_MODE, CREATE_NO_WINDOW,
// CREATE_UNICODE_ENVIRONMENT and the priority classes are accepted (there
// is no error mode, window or scheduler class to set); other flags fail.
#define DEBUG_PROCESS 0x00000001u
#define CREATE_NEW_CONSOLE 0x00000010u
#define NORMAL_PRIORITY_CLASS 0x00000020u
#define IDLE_PRIORITY_CLASS 0x00000040u
#define HIGH_PRIORITY_CLASS 0x00000080u
#define CREATE_UNICODE_ENVIRONMENT 0x00000400u
#define CREATE_DEFAULT_ERROR_MODE 0x04000000u
#define CREATE_NO_WINDOW 0x08000000u

#define STARTF_USESHOWWINDOW 0x00000001u
#define STARTF_USESTDHANDLES 0x00000100u

// Accepted for signature compatibility: nothing in it is used (the child
// shares this process's standard input, output and error).
typedef struct _STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  BYTE* lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
} STARTUPINFOW, *LPSTARTUPINFOW;

typedef struct _PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
} PROCESS_INFORMATION, *PPROCESS_INFORMATION, *LPPROCESS_INFORMATION;

// Starts a program. lpApplicationName names it; when null, the first
// argument of lpCommandLine does. lpCommandLine (may be null: the program
// alone, quoted) is the whole command line the child sees, program
// included; it is not changed here. lpEnvironment null passes this
// process's environment; otherwise a block of "NAME=VALUE" strings ending
// with an empty one, UTF-16 with CREATE_UNICODE_ENVIRONMENT, else UTF-8.
// lpCurrentDirectory (may be null) is the child's current folder.
// Security attributes and bInheritHandles are ignored (handles are never
// inherited). On success fills *lpProcessInformation: hProcess, signalled
// when the child has ended; hThread, a second handle to the process (its
// main thread ends with it); the process id, which is also the main
// thread's id. Close both handles. Returns FALSE with ERROR_FILE_NOT_FOUND
// (no such program), ERROR_ACCESS_DENIED (not an executable file),
// ERROR_BAD_EXE_FORMAT (not a program the system can start),
// ERROR_INVALID_PARAMETER (no program, a null lpStartupInfo or
// lpProcessInformation, unknown flags) or ERROR_NOT_ENOUGH_MEMORY.
PLATFORM_API BOOL CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                                 LPSECURITY_ATTRIBUTES lpProcessAttributes, LPSECURITY_ATTRIBUTES lpThreadAttributes,
                                 BOOL bInheritHandles, DWORD dwCreationFlags, LPVOID lpEnvironment,
                                 LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                                 LPPROCESS_INFORMATION lpProcessInformation);

// STILL_ACTIVE while the process runs, then its exit code: the value it
// passed to exit (0..255 here: the system keeps 8 bits), the code given to
// TerminateProcess, or 128 + the signal's number when a signal ended it.
// For GetCurrentProcess(), STILL_ACTIVE. FALSE with ERROR_INVALID_HANDLE
// for a handle that names no process, ERROR_INVALID_PARAMETER for a null
// lpExitCode.
PLATFORM_API BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);

// The id of the process a handle names; 0 with ERROR_INVALID_HANDLE.
PLATFORM_API DWORD GetProcessId(HANDLE hProcess);

// Ends a child process at once (it runs no more code); its exit code becomes
// uExitCode. A process that has already ended is left as it is. TRUE, or
// FALSE with ERROR_INVALID_HANDLE (not a child process handle; this process
// cannot be ended this way: ERROR_ACCESS_DENIED).
PLATFORM_API BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode);
