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

// The binding when the library is loaded, else null.
const Binding* Gate() {
  if (!IsDiagnosticsLibraryPresent()) return nullptr;
  return &g_binding;
}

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
  const Binding* gate = Gate();
  if (gate != nullptr && gate->assertFailed != nullptr) gate->assertFailed(file, line, text, level);
}

void DiagnosticsAssertF(const char* file, int line, int level, const char* format, ...) {
  const Binding* gate = Gate();
  if (gate == nullptr || gate->assertFailed == nullptr) return;
  char text[1000];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  gate->assertFailed(file, line, text, level);
}

void DiagnosticsLog(const char* category, const char* text, int level) {
  const Binding* gate = Gate();
  if (gate != nullptr && gate->log != nullptr) gate->log(category, text, level);
}

void DiagnosticsLogW(LPCWSTR category, LPCWSTR text, int level) {
  const Binding* gate = Gate();
  if (gate != nullptr && gate->logW != nullptr) gate->logW(category, text, level);
}

void DiagnosticsLogF(const char* category, int level, const char* format, ...) {
  const Binding* gate = Gate();
  if (gate == nullptr || gate->log == nullptr) return;
  char text[1000];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  gate->log(category, text, level);
}

void DiagnosticsRegisterThread(const char* name) {
  const Binding* gate = Gate();
  if (gate != nullptr && gate->registerThread != nullptr) gate->registerThread(name);
}

void DiagnosticsUnregisterThread() {
  const Binding* gate = Gate();
  if (gate != nullptr && gate->unregisterThread != nullptr) gate->unregisterThread();
}

HRESULT DiagnosticsCreateDump(LPCWSTR title, LPCWSTR reason, const SORV_EXCEPTION_INFO* exception, HMODULE module) {
  const Binding* gate = Gate();
  if (gate == nullptr || gate->createDump == nullptr) return S_FALSE;
  return gate->createDump(title, reason, exception, module);
}

void ResetDiagnosticsGateForTesting() {
  std::lock_guard<std::mutex> lock(g_mutex);
  HMODULE module = g_state.load(std::memory_order_acquire) == kLoaded ? g_binding.module : nullptr;
  g_binding = Binding();
  g_state.store(kUntried, std::memory_order_release);
  if (module != nullptr) FreeLibrary(module);
}

}  // namespace sorv::runtime
