/*
 * Routes assertion failures and log lines to two process-wide hooks and drops them while no hook
 * is set. Each report loads its hook once into a local, so a concurrent change cannot turn the
 * pointer null between check and call.
 */
#include "storagecore/zss_diag.h"

#include <atomic>
#include <cstdio>

namespace sorv::storage {

namespace {
std::atomic<AssertHook> g_assertHook{nullptr};
std::atomic<LogHook> g_logHook{nullptr};
}  // namespace

void SetDiagnosticsHooks(AssertHook assertHook, LogHook logHook) noexcept {
  g_assertHook.store(assertHook);
  g_logHook.store(logHook);
}

void AssertFailed(const char* file, int line, int level, const char* expression) noexcept {
  AssertHook hook = g_assertHook.load();
  if (hook) hook(file, line, expression, level);
}

void AssertFailedFormat(const char* file, int line, int level, const char* format, ...) noexcept {
  AssertHook hook = g_assertHook.load();
  if (!hook) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  // Text longer than 1023 characters is cut, and the buffer still ends in a null.
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  hook(file, line, text, level);
}

void Log(const char* category, int level, const char* format, ...) noexcept {
  LogHook hook = g_logHook.load();
  if (!hook) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  hook(category, level, text);
}

}  // namespace sorv::storage
