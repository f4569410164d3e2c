/*
 * Prepares the process once for the whole test program and a fresh server object for each test.
 * The global environment sets up diagnostics, registry and COM, and the fixture then creates its
 * object by CLSID through that registry. Error info and LanguageID are reset both before and after
 * a test, so neither leaks into the next. The diagnostics functions read a pointer the environment
 * owns, so they work only between its SetUp and TearDown.
 */
#include "zss_com_test_support.h"

#include <cstdlib>
#include <memory>

#include "platform/messages.h"
#include "platform/module.h"
#include "testing/diagnostics_log.h"
#include "testing/regsvr.h"
#include "testing/temp_registry.h"

namespace sorv::zss::server::test {

namespace {

sorv::testing::DiagnosticsFolder* g_diagnostics = nullptr;

// For the whole program: diagnostics into a temporary folder, a temporary
// registry in which tools/regsvr registered the server, COM for the main
// thread, and US English as the user's language.
class ServerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    diagnostics_ = std::make_unique<sorv::testing::DiagnosticsFolder>();
    g_diagnostics = diagnostics_.get();
    // The temporary registry must exist before the server registers itself, and registration must
    // succeed before a test can create the object by CLSID.
    registry_ = std::make_unique<sorv::testing::TempRegistry>();
    ChildResult reg = sorv::testing::RunRegsvr({"/s", ServerPath()});
    ASSERT_EQ(0, reg.exitCode) << reg.out << reg.err;
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    platform::OverrideUserDefaultLanguage(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  }
  void TearDown() override {
    CoUninitialize();
    platform::OverrideUserDefaultLanguage(0);
    registry_.reset();
    // Cleared before the folder object is destroyed, so that the pointer never dangles.
    g_diagnostics = nullptr;
    diagnostics_.reset();
  }

 private:
  std::unique_ptr<sorv::testing::DiagnosticsFolder> diagnostics_;
  std::unique_ptr<sorv::testing::TempRegistry> registry_;
};

// The test framework takes ownership of the environment and deletes it, so nothing here may.
[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

}  // namespace

std::string ServerPath() { return BinFolder() + "/libsorvStructuredStorage.so"; }

std::string DiagnosticsFolder() { return g_diagnostics->path(); }

std::string DiagnosticsLog() { return sorv::testing::FileText(g_diagnostics->LogFile()); }

void ClearErrorInfo() { SetErrorInfo(0, nullptr); }

void SetLanguageId(const char16_t* value) { SetEnvironmentVariableW(u"LanguageID", value); }

void ZssComTest::SetUp() {
  ClearErrorInfo();
  SetLanguageId(nullptr);
  HRESULT hr = CoCreateInstance(CLSID_ZSSFiles, nullptr, CLSCTX_INPROC_SERVER, IID_IZSSFiles,
                                reinterpret_cast<void**>(&files_));
  ASSERT_EQ(S_OK, hr);
  ASSERT_TRUE(files_);
}

void ZssComTest::TearDown() {
  files_.Release();
  SetLanguageId(nullptr);
  ClearErrorInfo();
}

ComPtr<IZSSStorage> ZssComTest::CreateFile(const std::string& name, DWORD flags) {
  ComPtr<IZSSStorage> storage;
  HRESULT hr = files_->CreateStorage(BPath(name), static_cast<zssFlags>(flags), &storage);
  EXPECT_EQ(S_OK, hr) << name;
  return storage;
}

ComPtr<IZSSStorage> ZssComTest::OpenFile(const std::string& name, DWORD flags) {
  ComPtr<IZSSStorage> storage;
  HRESULT hr = files_->OpenStorage(BPath(name), static_cast<zssFlags>(flags), &storage);
  EXPECT_EQ(S_OK, hr) << name;
  return storage;
}

std::vector<BYTE> ReadRest(IZSSStream* stream) {
  std::vector<BYTE> result;
  BYTE buffer[4096];
  for (;;) {
    INT done = 0;
    HRESULT hr = stream->Read(buffer, sizeof buffer, &done);
    EXPECT_EQ(S_OK, hr);
    // The end of the stream is a successful read of 0 bytes: 10000 bytes arrive as 4096, 4096 and
    // 1808, then 0.
    if (FAILED(hr) || done <= 0) break;
    result.insert(result.end(), buffer, buffer + done);
  }
  return result;
}

// ---- PlainUnknown ----------------------------------------------------------

STDMETHODIMP PlainUnknown::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (!IsEqualIID(riid, IID_IUnknown)) return E_NOINTERFACE;
  *ppv = static_cast<IUnknown*>(this);
  AddRef();
  return S_OK;
}

STDMETHODIMP_(ULONG) PlainUnknown::Release() {
  // The count is kept in a local because the member is gone after the delete. It starts at 1 for
  // the creator, so objects must come from new.
  ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

}  // namespace sorv::zss::server::test
