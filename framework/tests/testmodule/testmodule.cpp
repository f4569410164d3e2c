// A module with its own copy of the runtime, for the tests of what two
// modules of one process share and what each keeps for itself.
#include "runtime/diagnostics.h"
#include "runtime/process_handlers.h"

#define TESTMODULE_API extern "C" __attribute__((visibility("default")))

using namespace sorv::runtime;

TESTMODULE_API void TestModuleInstallNewHandler() { InstallNewHandler(); }
TESTMODULE_API bool TestModuleIsNewHandlerPublisher() { return IsNewHandlerPublisher(); }
TESTMODULE_API bool TestModuleHoldsReserve() { return NewHandlerHoldsReserve(); }
TESTMODULE_API void TestModuleResetNewHandler() { ResetNewHandlerForTesting(); }
TESTMODULE_API bool TestModuleIsDiagnosticsLibraryPresent() { return IsDiagnosticsLibraryPresent(); }
TESTMODULE_API void TestModuleResetDiagnosticsGate() { ResetDiagnosticsGateForTesting(); }
TESTMODULE_API void TestModuleAssert(const char* text) {
  DiagnosticsAssert("testmodule.cpp", 1, text, kAssertInternal);
}

// ---- Language satellite and notices ----------------------------------------

#include <memory>

#include "platform/messages.h"
#include "platform/resources.h"
#include "runtime/error_reporting.h"
#include "runtime/language_support.h"

namespace {

constexpr LANGID kEnglishUs = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
constexpr PlatformStringEntry kStrings[] = {
    {kEnglishUs, 100, u"TestModule"},
    {kEnglishUs, kNoticeNotARecording, u"The file '%s' is not a recording."},
    {kEnglishUs, kNoticePartsMissing, u"The file '%s' misses parts."},
    {kEnglishUs, kNoticeQueueOverflow, u"Incoming data is lagging."},
};

std::unique_ptr<CLanguageSupport> g_language;

}  // namespace

PLATFORM_MODULE_STRINGS(kStrings)

// Decides the satellite like a module's first DllGetClassObject; whether one
// was loaded.
TESTMODULE_API bool TestModuleLoadSatellite() {
  if (!g_language) g_language = std::make_unique<CLanguageSupport>();
  return g_language->LoadSatelliteLibrary() != nullptr;
}
// Forgets the decision, so that the next TestModuleLoadSatellite decides anew.
TESTMODULE_API void TestModuleResetSatellite() {
  g_language.reset();
  ResetModuleSatelliteForTesting();
}
// LoadResourceString into buffer (count characters); its length.
TESTMODULE_API int TestModuleLoadString(unsigned id, char16_t* buffer, int count) {
  BSTR text = nullptr;
  if (FAILED(LoadResourceString(id, &text))) return -1;
  int n = 0;
  for (; text[n] != 0 && n + 1 < count; ++n) buffer[n] = text[n];
  buffer[n] = 0;
  SysFreeString(text);
  return n;
}
TESTMODULE_API void TestModuleReportRecordingNotice(HRESULT hr, const char16_t* name) {
  ReportRecordingNotice(hr, name);
}
TESTMODULE_API void TestModuleReportQueueOverflow() { ReportDecoupledQueueOverflow(); }

// ---- Handle administration ---------------------------------------------------

#include "runtime/handle_tracking.h"

TESTMODULE_API HANDLE TestModuleCreateTrackedEvent() {
  return CREATE_TRACKED_EVENT(nullptr, TRUE, FALSE, nullptr, nullptr);
}
TESTMODULE_API BOOL TestModuleCloseTrackedHandle(HANDLE handle) { return CloseTrackedHandle(handle); }
TESTMODULE_API void TestModuleWriteHandleAdministration() { WriteHandleAdministration(); }
