// The C interface of the diagnostics library sorvLib32 ("sorvLib32.dll",
// here libsorvLib32.so).
//
// Servers never link against the library: each loads it from its own folder
// and binds these functions by name (framework/runtime/diagnostics.h), and
// goes on silently when it is missing. The typedefs below are the types the
// servers bind them to.
//
// Where the records go (libsorvLib32.so):
//   - every call appends one line to "sorvLib32.log" in the diagnostics
//     folder; docs/diagnostics.md describes the line format;
//   - DiagnosticsCreateDumpW writes a text file "dump-*.txt" with a backtrace
//     into the same folder.
// The diagnostics folder is the one the environment variable
// SORV_DIAGNOSTICS_DIR names; without it $XDG_DATA_HOME/Ostrevin/Sorvana/
// Diagnostics, or ~/.local/share/Ostrevin/Sorvana/Diagnostics when
// XDG_DATA_HOME is not set. The variable is read at every call, so a change
// takes effect with the next record. A missing folder is created (mode 0700);
// when it cannot be created or written, records are dropped silently.
//
// Every function may be called from any thread; records of concurrent calls
// never mix within a line. None of them allocates memory unless the text is
// longer than a fixed buffer of a few kilobytes, so they stay usable when the
// heap is nearly exhausted.
#pragma once

#include "platform/module.h"
#include "platform/types.h"

#define SORVLIB32_API extern "C" __attribute__((visibility("default")))

// What a dump is asked for. On the platform the caller passes the exception
// pointers of the structured exception it raised for the purpose; here the
// caller describes that event itself.
typedef struct SORV_EXCEPTION_INFO {
  // The exception code: 0xDEADBEEF out of memory, 0xEDEDEDED pure virtual
  // function call, or any other code the caller chooses.
  DWORD code;
  // The code address where the event was raised; may be null.
  const void* address;
} SORV_EXCEPTION_INFO;

// Assertion levels and log levels the servers use.
#define SORV_ASSERT_LEVEL_INPUT 1     // an input or data error the operation also reports
#define SORV_ASSERT_LEVEL_INTERNAL 2  // a failed internal consistency check
#define SORV_LOG_LEVEL_TRACE 0        // traces and statistics
#define SORV_LOG_LEVEL_ERROR 2        // errors

// Records a failed assertion: the source file name, line, the failed
// expression or a prepared message, and the level. Null strings are recorded
// as "(null)". Execution goes on.
SORVLIB32_API void SORVAssertFailed(const char* file, int line, const char* text, int level);
// Records a log message under a category. Narrow strings are UTF-8.
SORVLIB32_API void SORVLog(const char* category, const char* text, int level);
// The same with UTF-16 strings (unpaired surrogates become U+FFFD).
SORVLIB32_API void SORVLogW(const WCHAR* category, const WCHAR* text, int level);
// Names the calling thread in every later record of it, until
// SORVUnregisterThread; both calls are recorded too.
SORVLIB32_API void SORVRegisterThread(const char* name);
SORVLIB32_API void SORVUnregisterThread(void);
// Writes a crash dump of the calling thread: title, reason, the event, the
// module (by its path; may be null) and a backtrace, as a text file, and
// records a log line naming that file. Returns S_OK; E_FAIL when no folder is
// known, or the failure of creating or writing the file as
// HRESULT_FROM_WIN32.
SORVLIB32_API HRESULT DiagnosticsCreateDumpW(const WCHAR* title, const WCHAR* reason,
                                             const SORV_EXCEPTION_INFO* exception, HMODULE module);

typedef void (*PFN_SORVAssertFailed)(const char* file, int line, const char* text, int level);
typedef void (*PFN_SORVLog)(const char* category, const char* text, int level);
typedef void (*PFN_SORVLogW)(const WCHAR* category, const WCHAR* text, int level);
typedef void (*PFN_SORVRegisterThread)(const char* name);
typedef void (*PFN_SORVUnregisterThread)(void);
typedef HRESULT (*PFN_DiagnosticsCreateDumpW)(const WCHAR* title, const WCHAR* reason,
                                              const SORV_EXCEPTION_INFO* exception, HMODULE module);

namespace sorv::lib32 {

// The library's functions bound by name in a loaded copy of it; a function
// the module lacks (or a null module) leaves its pointer null.
struct Functions {
  PFN_SORVAssertFailed assertFailed = nullptr;
  PFN_SORVLog log = nullptr;
  PFN_SORVLogW logW = nullptr;
  PFN_SORVRegisterThread registerThread = nullptr;
  PFN_SORVUnregisterThread unregisterThread = nullptr;
  PFN_DiagnosticsCreateDumpW createDump = nullptr;
};

inline Functions Bind(HMODULE module) {
  Functions f;
  if (module == nullptr) return f;
  f.assertFailed = reinterpret_cast<PFN_SORVAssertFailed>(GetProcAddress(module, "SORVAssertFailed"));
  f.log = reinterpret_cast<PFN_SORVLog>(GetProcAddress(module, "SORVLog"));
  f.logW = reinterpret_cast<PFN_SORVLogW>(GetProcAddress(module, "SORVLogW"));
  f.registerThread = reinterpret_cast<PFN_SORVRegisterThread>(GetProcAddress(module, "SORVRegisterThread"));
  f.unregisterThread = reinterpret_cast<PFN_SORVUnregisterThread>(GetProcAddress(module, "SORVUnregisterThread"));
  f.createDump = reinterpret_cast<PFN_DiagnosticsCreateDumpW>(GetProcAddress(module, "DiagnosticsCreateDumpW"));
  return f;
}

}  // namespace sorv::lib32
