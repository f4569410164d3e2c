// The diagnostics gate: one decision per module whether sorvLib32 is there,
// and the calls that go through it.
#include "runtime/diagnostics.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "platform/module.h"

namespace sorv::runtime {

namespace {

enum GateState : int { kUntried = 0, kLoaded = 1, kFailed = 2 };

// The loaded library and its entry points; any may be null when the library
// lacks it.
struct Binding : lib32::Functions {
  HMODULE module = nullptr;
};

// g_binding is written before g_state becomes kLoaded (release) and read
// after g_state was seen as kLoaded (acquire); g_mutex serialises decisions.
// All three are trivially destructible, so calls made while the process
// runs its exit handlers still find them.
std::atomic<int> g_state{kUntried};
Binding g_binding;
std::mutex g_mutex;

// The library's function `member` when the library is loaded and has it,
// else null.
template <class Fn>
Fn Bound(Fn lib32::Functions::*member) {
  return IsDiagnosticsLibraryPresent() ? g_binding.*member : nullptr;
}

// Longest formatted message, terminator included; longer ones are cut.
constexpr size_t kFormattedLength = 1000;

// Releases the library when the module is unloaded (or the process ends);
// records made after that are dropped.
struct GateRelease {
  ~GateRelease() {
    std::lock_guard<std::mutex> lock(g_mutex);
    HMODULE module = g_state.load(std::memory_order_acquire) == kLoaded ? g_binding.module : nullptr;
    g_state.store(kFailed, std::memory_order_release);
    if (module != nullptr) FreeLibrary(module);
  }
} g_gateRelease;

}  // namespace

bool IsDiagnosticsLibraryPresent() {
  int state = g_state.load(std::memory_order_acquire);
  if (state != kUntried) return state == kLoaded;
  std::lock_guard<std::mutex> lock(g_mutex);
  state = g_state.load(std::memory_order_acquire);
  if (state != kUntried) return state == kLoaded;
  // A bare name: the file beside this module, never a search path. No error
  // is reported when it is missing.
  DWORD lastError = GetLastError();
  HMODULE module = LoadLibraryW(u"sorvLib32.dll");
  SetLastError(lastError);
  if (module == nullptr) {
    g_state.store(kFailed, std::memory_order_release);
    return false;
  }
  static_cast<lib32::Functions&>(g_binding) = lib32::Bind(module);
  g_binding.module = module;
  SetLastError(lastError);
  g_state.store(kLoaded, std::memory_order_release);
  return true;
}

void DiagnosticsAssert(const char* file, int line, const char* text, int level) {
  if (auto assertFailed = Bound(&lib32::Functions::assertFailed)) assertFailed(file, line, text, level);
}

void DiagnosticsAssertF(const char* file, int line, int level, const char* format, ...) {
  auto assertFailed = Bound(&lib32::Functions::assertFailed);
  if (assertFailed == nullptr) return;
  char text[kFormattedLength];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  assertFailed(file, line, text, level);
}

void DiagnosticsLog(const char* category, const char* text, int level) {
  if (auto log = Bound(&lib32::Functions::log)) log(category, text, level);
}

void DiagnosticsLogW(LPCWSTR category, LPCWSTR text, int level) {
  if (auto logW = Bound(&lib32::Functions::logW)) logW(category, text, level);
}

void DiagnosticsLogF(const char* category, int level, const char* format, ...) {
  auto log = Bound(&lib32::Functions::log);
  if (log == nullptr) return;
  char text[kFormattedLength];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  log(category, text, level);
}

void DiagnosticsRegisterThread(const char* name) {
  if (auto registerThread = Bound(&lib32::Functions::registerThread)) registerThread(name);
}

void DiagnosticsUnregisterThread() {
  if (auto unregisterThread = Bound(&lib32::Functions::unregisterThread)) unregisterThread();
}

HRESULT DiagnosticsCreateDump(LPCWSTR title, LPCWSTR reason, const SORV_EXCEPTION_INFO* exception, HMODULE module) {
  auto createDump = Bound(&lib32::Functions::createDump);
  return createDump != nullptr ? createDump(title, reason, exception, module) : S_FALSE;
}

void ResetDiagnosticsGateForTesting() {
  std::lock_guard<std::mutex> lock(g_mutex);
  HMODULE module = g_state.load(std::memory_order_acquire) == kLoaded ? g_binding.module : nullptr;
  g_binding = Binding();
  g_state.store(kUntried, std::memory_order_release);
  if (module != nullptr) FreeLibrary(module);
}

}  // namespace sorv::runtime
