// A module with its own copy of the runtime, for the tests of what two
// modules of one process share and what each keeps for itself.
#include "runtime/diagnostics.h"
#include "runtime/process_handlers.h"

#define TESTMODULE_API extern "C" __attribute__((visibility("default")))

TESTMODULE_API void TestModuleInstallNewHandler() { InstallNewHandler(); }
TESTMODULE_API bool TestModuleIsNewHandlerPublisher() { return IsNewHandlerPublisher(); }
TESTMODULE_API bool TestModuleHoldsReserve() { return NewHandlerHoldsReserve(); }
TESTMODULE_API void TestModuleResetNewHandler() { ResetNewHandlerForTesting(); }
TESTMODULE_API bool TestModuleIsDiagnosticsLibraryPresent() { return IsDiagnosticsLibraryPresent(); }
TESTMODULE_API void TestModuleResetDiagnosticsGate() { ResetDiagnosticsGateForTesting(); }
TESTMODULE_API void TestModuleAssert(const char* text) {
  DiagnosticsAssert("testmodule.cpp", 1, text, kAssertInternal);
}
