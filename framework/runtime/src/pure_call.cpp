// The pure-call handler. The C++ run time calls __cxa_pure_virtual when a
// pure virtual function is called (an object used during its construction or
// destruction, or after it was destroyed). Defining it here with hidden
// visibility routes every such call made by this module's code to
// OnPureCall, and leaves other modules to their own handler or the run
// time's, as a handler per module does on the platform.
#include <unistd.h>

#include <atomic>
#include <exception>

#include "runtime/diagnostics.h"
#include "runtime/process_handlers.h"

namespace sorv::runtime {

namespace {

std::atomic<bool> g_installed{false};
std::atomic<HMODULE> g_instance{nullptr};

}  // namespace

void InstallPurecallHandler(HMODULE instance) {
  if (g_installed.load()) return;
  g_instance.store(instance);
  g_installed.store(true);
}

void OnPureCall() {
  if (g_installed.load()) {
    SORV_EXCEPTION_INFO exception{kPureCallExceptionCode, __builtin_return_address(0)};
    DiagnosticsCreateDump(SORV_DUMP_TITLE, u"Pure virtual function call", &exception, g_instance.load());
  }
  // What the C++ run time does without a handler.
  static const char kMessage[] = "pure virtual method called\n";
  ssize_t ignored = write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  (void)ignored;
  std::terminate();
}

}  // namespace sorv::runtime

extern "C" __attribute__((visibility("hidden"), noreturn)) void __cxa_pure_virtual() { sorv::runtime::OnPureCall(); }
