// The gate to the diagnostics library sorvLib32, and the assertions and logs
// that go through it.
//
// Each module that links this runtime (it is a static library with hidden
// symbols, so every server has its own copy) loads the library once, at the
// first assertion, log or other call, by the platform's rule for bare names:
// "sorvLib32.dll" is libsorvLib32.so in the module's own folder, never found
// through a search path. When it is missing every call here does nothing, no
// error is reported anywhere, and execution goes on as if every check had
// passed.
//
// Assertions never stop execution: a failed check is recorded and the code
// goes on. Levels: kAssertInput (1) marks an error of input or data that the
// operation also reports to its caller; kAssertInternal (2) a failed internal
// consistency check. Logs: kLogTrace (0) for traces and statistics, kLogError
// (2) for errors.
//
// Every function may be called from any thread.
#pragma once

#include <cstdarg>

#include "platform/types.h"
#include "sorvLib32.h"

namespace sorv::runtime {

inline constexpr int kAssertInput = SORV_ASSERT_LEVEL_INPUT;
inline constexpr int kAssertInternal = SORV_ASSERT_LEVEL_INTERNAL;
inline constexpr int kLogTrace = SORV_LOG_LEVEL_TRACE;
inline constexpr int kLogError = SORV_LOG_LEVEL_ERROR;

// Whether the diagnostics library is loaded. The first call decides, by
// loading it as described above; later calls answer from that decision
// until the module is unloaded. Two threads deciding at once reach the same
// answer.
bool IsDiagnosticsLibraryPresent();

// Records a failed assertion: source file name, line, the failed expression
// (or a prepared message) and the level.
void DiagnosticsAssert(const char* file, int line, const char* text, int level);
// As DiagnosticsAssert with a printf-style message, formatted into 1000
// characters (longer messages are cut).
void DiagnosticsAssertF(const char* file, int line, int level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// Records a log message under a category; narrow strings are UTF-8.
void DiagnosticsLog(const char* category, const char* text, int level);
void DiagnosticsLogW(LPCWSTR category, LPCWSTR text, int level);
// As DiagnosticsLog with a printf-style message, formatted into 1000
// characters (longer messages are cut).
void DiagnosticsLogF(const char* category, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Brackets a worker thread from its start to its end, naming its records.
void DiagnosticsRegisterThread(const char* name);
void DiagnosticsUnregisterThread();
// Asks the library for a crash dump of the calling thread. Returns its
// result; S_FALSE when the library is missing.
HRESULT DiagnosticsCreateDump(LPCWSTR title, LPCWSTR reason, const SORV_EXCEPTION_INFO* exception, HMODULE module);

// ---- For tests -------------------------------------------------------------

// Returns the gate to its first state, releasing the library if it was
// loaded, so that the next call decides again (for example after
// PlatformSetModuleFolderOverride pointed bare names at another folder). No
// other thread may use the gate meanwhile.
void ResetDiagnosticsGateForTesting();

}  // namespace sorv::runtime

// The title of every crash dump the servers ask for.
#define SORV_DUMP_TITLE u"Ostrevin Crash Analysis"

// The file name of the current source file, for assertions and records.
#if defined(__FILE_NAME__)
#define SORV_SOURCE_FILE __FILE_NAME__
#else
#define SORV_SOURCE_FILE __FILE__
#endif

// Asserts that expr holds; a failure records the expression's text at
// kAssertInternal, or at the given level. Execution goes on either way.
#define SORV_ASSERT(expr) SORV_ASSERT_LEVEL(expr, ::sorv::runtime::kAssertInternal)
#define SORV_ASSERT_LEVEL(expr, level) \
  ((expr) ? (void)0 : ::sorv::runtime::DiagnosticsAssert(SORV_SOURCE_FILE, __LINE__, #expr, (level)))
// Records a prepared message as a failed assertion (printf-style).
#define SORV_ASSERT_MESSAGE(level, ...) \
  ::sorv::runtime::DiagnosticsAssertF(SORV_SOURCE_FILE, __LINE__, (level), __VA_ARGS__)
