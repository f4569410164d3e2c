// The engine's assertions and logs. Every assertion and log of the engine
// goes through ZSS_ASSERT and ZSS_LOG, which call the hooks installed with
// SetDiagnosticsHooks (none by default: nothing is reported and execution
// goes on). The server's diagnostics gate installs its own hooks here.
#pragma once

#include <cstdarg>

namespace sorv::storage {

// An assertion that failed: source file and line, the expression (or the
// formatted message when one was given) and the level (1: bad input or data
// that the operation also reports; 2: a failed internal consistency check).
typedef void (*AssertHook)(const char* file, int line, const char* text, int level);
// A log line: category, level (0 traces and statistics, 2 errors), text.
typedef void (*LogHook)(const char* category, int level, const char* text);

// Installs the hooks (either may be null: that kind is then dropped).
// Any thread; the hooks must be callable from any thread.
void SetDiagnosticsHooks(AssertHook assertHook, LogHook logHook) noexcept;

// Called by the macros; format the text only when a hook is installed.
void AssertFailed(const char* file, int line, int level, const char* expression) noexcept;
void AssertFailedFormat(const char* file, int line, int level, const char* format, ...) noexcept
    __attribute__((format(printf, 4, 5)));
void Log(const char* category, int level, const char* format, ...) noexcept __attribute__((format(printf, 3, 4)));

}  // namespace sorv::storage

// ZSS_ASSERT(level, expr) or ZSS_ASSERT(level, expr, format, ...): reports
// when expr is false; the code goes on either way.
#define ZSS_ASSERT(level, expr, ...)                                                        \
  do {                                                                                      \
    if (!(expr)) {                                                                          \
      __VA_OPT__(if (true) {                                                                \
        ::sorv::storage::AssertFailedFormat(__FILE__, __LINE__, (level), __VA_ARGS__);                \
      } else)                                                                               \
      ::sorv::storage::AssertFailed(__FILE__, __LINE__, (level), #expr);                              \
    }                                                                                       \
  } while (0)

// ZSS_LOG(category, level, format, ...).
#define ZSS_LOG(category, level, ...) ::sorv::storage::Log((category), (level), __VA_ARGS__)
