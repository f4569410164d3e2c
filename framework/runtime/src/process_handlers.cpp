// The out-of-memory and invalid-parameter handlers of the module, and their
// installation. The pure-call handler is in pure_call.cpp.
#include "runtime/process_handlers.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>

#include "platform/atl/exception.h"
#include "platform/module.h"
#include "platform/sync.h"
#include "platform/utf.h"
#include "runtime/diagnostics.h"

namespace sorv::runtime {

namespace {

constexpr size_t kReserveSize = 0x6400000;  // 100 MiB
constexpr const char16_t kSectionName[] = u"QuilvoNewHandler";

// This module's part in the coordination. Trivially destructible, so that a
// late allocation failure during exit still finds it.
struct NewHandlerState {
  std::mutex mutex;        // installation and reset
  bool installed = false;  // InstallNewHandler ran to its end
  bool publisher = false;  // this module's handler is the process's
  HANDLE section = nullptr;
};
NewHandlerState g_newHandler;
std::atomic<std::new_handler> g_previousHandler{nullptr};
std::atomic<void*> g_reserve{nullptr};

std::atomic<InvalidParameterHandler> g_invalidParameterHandler{nullptr};

void NewHandlerThunk() { OnOutOfMemory(kUnknownAllocationSize); }

// Keeps this module loaded until the process ends.
void PinThisModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(&NewHandlerThunk), &module);
}

}  // namespace

void InstallModuleHandlers(HMODULE instance) {
  InstallPurecallHandler(instance);
  InstallNewHandler();
  InstallInvalidParameterHandler();
}

void InstallNewHandler() {
  std::lock_guard<std::mutex> lock(g_newHandler.mutex);
  if (g_newHandler.installed) return;
  HANDLE section = CreateMutexW(nullptr, TRUE, kSectionName);
  if (section == nullptr) return;
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    // Another module of this process published its handler; wait until it
    // is in place, then leave it there.
    WaitForSingleObject(section, INFINITE);
    g_previousHandler.store(std::get_new_handler());
  } else {
    g_previousHandler.store(std::set_new_handler(&NewHandlerThunk));
    g_reserve.store(std::malloc(kReserveSize));
    PinThisModule();
    g_newHandler.publisher = true;
  }
  ReleaseMutex(section);
  g_newHandler.section = section;
  g_newHandler.installed = true;
}

void OnOutOfMemory(size_t requestedSize) {
  std::free(g_reserve.exchange(nullptr));

  char text[128];
  if (requestedSize == kUnknownAllocationSize)
    std::snprintf(text, sizeof text, "Out of memory. Size requested: unknown. Dump initiated!");
  else
    std::snprintf(text, sizeof text, "Out of memory. Size requested: %zu. Dump initiated!", requestedSize);
  DiagnosticsLog("QuilvoHandleMemoryDepletion", text, kLogError);

  if (std::get_new_handler() == &NewHandlerThunk) std::set_new_handler(g_previousHandler.load());

  SORV_EXCEPTION_INFO exception{kOutOfMemoryExceptionCode, __builtin_return_address(0)};
  DiagnosticsCreateDump(SORV_DUMP_TITLE, u"Out of memory", &exception, nullptr);
  throw std::bad_alloc();
}

bool IsNewHandlerPublisher() {
  std::lock_guard<std::mutex> lock(g_newHandler.mutex);
  return g_newHandler.publisher;
}

bool NewHandlerHoldsReserve() { return g_reserve.load() != nullptr; }

void ResetNewHandlerForTesting() {
  std::lock_guard<std::mutex> lock(g_newHandler.mutex);
  if (!g_newHandler.installed) return;
  if (g_newHandler.publisher && std::get_new_handler() == &NewHandlerThunk)
    std::set_new_handler(g_previousHandler.load());
  std::free(g_reserve.exchange(nullptr));
  CloseHandle(g_newHandler.section);
  g_newHandler.section = nullptr;
  g_newHandler.publisher = false;
  g_newHandler.installed = false;
  g_previousHandler.store(nullptr);
}

// ---- Invalid run-time parameter --------------------------------------------

void InstallInvalidParameterHandler() { SetInvalidParameterHandler(&OnInvalidParameter); }

InvalidParameterHandler SetInvalidParameterHandler(InvalidParameterHandler handler) {
  return g_invalidParameterHandler.exchange(handler);
}

void RaiseInvalidParameter(const char16_t* expression, const char16_t* function, const char16_t* file,
                           unsigned int line) {
  InvalidParameterHandler handler = g_invalidParameterHandler.load();
  if (handler != nullptr) handler(expression, function, file, line, 0);
  std::abort();
}

void OnInvalidParameter(const char16_t* expression, const char16_t* function, const char16_t* file, unsigned int line,
                        uintptr_t /*reserved*/) {
  // No memory for the message: the process ends all the same.
  ATL::ComGuard([&] {
    auto orUnknown = [](const char16_t* text) { return text != nullptr ? text : u"(unknown)"; };
    std::u16string message = u"Invalid parameter in function: ";
    message += orUnknown(function);
    message += u",  expression: ";
    message += orUnknown(expression);
    message += u",  location: ";
    message += orUnknown(file);
    char number[16];
    std::snprintf(number, sizeof number, ":%u", line);
    message += platform::ToUtf16(number);
    message += u", aborting execution";
    DiagnosticsAssert(SORV_SOURCE_FILE, __LINE__, platform::ToUtf8(message).c_str(), kAssertInternal);
  });
  // A deliberate, recognisable end that the host's crash handling (a SIGABRT
  // handler or a core dump) records.
  std::abort();
}

}  // namespace sorv::runtime
