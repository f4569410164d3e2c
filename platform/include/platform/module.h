// Modules (shared libraries), the command line and the environment.
//
// Loading follows one rule and never a search path: an absolute path loads
// that file; a bare name ("x.dll", "x", "libx.so") loads libx.so from the
// folder of the module that asks for it. The asking module is found from an
// address inside it, which the inline LoadLibraryW/LoadLibraryExW below take in
// the caller's own module (they have internal linkage, so every module that
// includes this header carries its own copy). Names with a folder part that is
// not absolute ("sub/x.dll", "./x.dll", "..\\x.dll") are refused. One bare name
// stands for the platform library itself: "ole32.dll" (in any case), whose
// functions it carries, so that code looking them up at run time finds them.
//
// An HMODULE is the handle dlopen() returns. Every function here may be called
// from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/hresult.h"

// An exported function, to be cast to its real type. Declared returning void
// (the platform's returns INT_PTR) because that is the type compilers accept
// as "any function" when casting without a warning.
typedef void(WINAPI* FARPROC)();

// LoadLibraryExW flags. Both are accepted and load the library as usual (a
// shared library cannot be mapped here without running its initialisers).
#define DONT_RESOLVE_DLL_REFERENCES 0x00000001u
#define LOAD_LIBRARY_AS_DATAFILE 0x00000002u
#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008u

// GetModuleHandleExW flags.
#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x00000001u
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002u
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004u

// Loads a module by the rule above, resolving bare names in the folder of the
// module that contains callerAddress (or in the override folder, when one is
// set). Each successful call adds one reference; FreeLibrary drops it.
// flags: 0, LOAD_LIBRARY_AS_DATAFILE, LOAD_WITH_ALTERED_SEARCH_PATH.
// Returns the handle, or nullptr with GetLastError: ERROR_MOD_NOT_FOUND (no
// such file, refused name, or a library it needs is missing),
// ERROR_PROC_NOT_FOUND (a symbol it needs is missing), ERROR_BAD_FORMAT (not a
// loadable library), ERROR_INVALID_PARAMETER (null name, unknown flags).
PLATFORM_API HMODULE PlatformLoadLibraryFrom(LPCWSTR fileName, DWORD flags, const void* callerAddress);

namespace platform::detail {
// Internal linkage on purpose: its address lies in the module that includes
// this header, and so identifies the calling module.
static inline const void* ModuleAnchor() {
  return reinterpret_cast<const void*>(&ModuleAnchor);
}
}  // namespace platform::detail

// LoadLibraryW and LoadLibraryExW as the platform has them; bare names resolve
// beside the module whose code calls them.
static inline HMODULE LoadLibraryW(LPCWSTR fileName) {
  return PlatformLoadLibraryFrom(fileName, 0, ::platform::detail::ModuleAnchor());
}
// hFile is reserved and must be nullptr (ERROR_INVALID_PARAMETER otherwise).
static inline HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE hFile, DWORD flags) {
  if (hFile != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return PlatformLoadLibraryFrom(fileName, flags, ::platform::detail::ModuleAnchor());
}

// Drops one reference taken by LoadLibrary*/GetModuleHandleExW; the library is
// unloaded when none are left. Returns FALSE with ERROR_INVALID_HANDLE for a
// handle that is not a loaded module.
PLATFORM_API BOOL FreeLibrary(HMODULE module);

// The address of an exported function or variable of exactly this module
// (not of the libraries it depends on). Returns nullptr with
// ERROR_PROC_NOT_FOUND when it has no such export, ERROR_INVALID_HANDLE for a
// bad handle. Ordinals are not supported (ERROR_PROC_NOT_FOUND).
PLATFORM_API FARPROC GetProcAddress(HMODULE module, LPCSTR procName);

// The handle of a module that is already loaded, without adding a reference.
// nullptr names the main program. Names follow the rule of LoadLibraryW, but a
// bare name matches a loaded module of that file name in any folder.
// Returns nullptr with ERROR_MOD_NOT_FOUND when none is loaded.
PLATFORM_API HMODULE GetModuleHandleW(LPCWSTR moduleName);

// As GetModuleHandleW, and with GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS the
// module containing the address passed as moduleName. Adds a reference unless
// GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT; _PIN keeps the module loaded
// for the life of the process. *module is set to nullptr first.
// Returns FALSE with ERROR_MOD_NOT_FOUND / ERROR_INVALID_PARAMETER.
PLATFORM_API BOOL GetModuleHandleExW(DWORD flags, LPCWSTR moduleName, HMODULE* module);

// The handle of the module whose code includes this header and calls it, the
// way a server on the platform uses its own instance handle. Adds no reference.
static inline HMODULE PlatformGetCurrentModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(::platform::detail::ModuleAnchor()), &module);
  return module;
}

// The absolute path of a loaded module; nullptr means the main program.
// Returns the characters copied without the terminator. When the buffer is too
// small the path is cut to size - 1 characters plus a terminator, the result is
// size and GetLastError is ERROR_INSUFFICIENT_BUFFER. Returns 0 with
// ERROR_MOD_NOT_FOUND for a handle that is not a loaded module.
PLATFORM_API DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);

// Makes bare names resolve in this folder (UTF-8, absolute) instead of the
// calling module's folder; nullptr restores the normal rule. For tests.
PLATFORM_API void PlatformSetModuleFolderOverride(const char* folder);

// The command line of the process. For a process started by CreateProcessW,
// the exact text its parent gave (passed on in the environment variable
// SORV_COMMAND_LINE, and taken only when it splits into this process's
// arguments); otherwise its arguments from /proc/self/cmdline joined by
// spaces, each quoted as the platform's argument parser expects. The text
// stays valid and unchanged for the life of the process; a replacement is a
// new text at a new address.
PLATFORM_API LPWSTR GetCommandLineW();
// Replaces what GetCommandLineW returns (copied); nullptr restores the real one.
// For tests.
PLATFORM_API void PlatformSetCommandLineForTesting(LPCWSTR commandLine);

// Environment variables, over the process environment (names are case-sensitive
// here). GetEnvironmentVariableW returns the length without the terminator when
// the value fits in size characters, else the size needed including the
// terminator; 0 with ERROR_ENVVAR_NOT_FOUND when the variable is missing (and
// 0 with ERROR_SUCCESS for an empty value). Calls through these functions are
// serialised with each other; code calling getenv/setenv directly is not.
PLATFORM_API DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);
// Sets a variable, or removes it when value is nullptr. Returns FALSE with
// ERROR_INVALID_PARAMETER for an empty name or one containing '='.
PLATFORM_API BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value);
// Replaces each %NAME% by the variable's value; unknown names stay as written.
// Returns the characters needed including the terminator (the text is written
// only when that fits in size), 0 with ERROR_INVALID_PARAMETER for null source.
PLATFORM_API DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size);

namespace platform {
// Joins arguments into one command line the platform's argument parser splits
// back into the same arguments: arguments that are empty or hold blanks or
// quotes are quoted, with backslashes before quotes doubled.
PLATFORM_EXPORT std::u16string JoinCommandLine(const std::vector<std::u16string>& arguments);
// Splits a command line into arguments by the platform's rules (those of its
// C run time): blanks and tabs separate arguments outside quotes; the first
// argument, the program, runs to the next quote when it starts with one,
// else to the next blank, and backslashes in it are plain characters. In the
// others: 2n backslashes and a quote give n backslashes and open or close a
// quoted part, 2n+1 backslashes and a quote give n backslashes and a quote,
// backslashes before anything else stay as they are, and two quotes inside a
// quoted part give one quote. An unclosed quote runs to the end of the line.
// Leading blanks are skipped; an empty line gives no arguments.
PLATFORM_EXPORT std::vector<std::u16string> SplitCommandLine(std::u16string_view line);
}  // namespace platform
