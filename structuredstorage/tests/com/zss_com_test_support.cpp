#include "zss_com_test_support.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

#include "platform/messages.h"
#include "platform/module.h"
#include "testing/temp_registry.h"

namespace sorv::zss::server::test {

namespace {

std::string g_diagnostics;

// For the whole program: diagnostics into a temporary folder, a temporary
// registry in which tools/regsvr registered the server, COM for the main
// thread, and US English as the user's language.
class ServerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    diagnostics_ = std::make_unique<sorv::testing::TempDir>();
    g_diagnostics = diagnostics_->path();
    setenv("SORV_DIAGNOSTICS_DIR", g_diagnostics.c_str(), 1);
    registry_ = std::make_unique<sorv::testing::TempRegistry>();
    ChildResult reg = RunTool("regsvr", {"/s", ServerPath()});
    ASSERT_EQ(0, reg.exitCode) << reg.out << reg.err;
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    platform::OverrideUserDefaultLanguage(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  }
  void TearDown() override {
    CoUninitialize();
    platform::OverrideUserDefaultLanguage(0);
    registry_.reset();
    unsetenv("SORV_DIAGNOSTICS_DIR");
    diagnostics_.reset();
  }

 private:
  std::unique_ptr<sorv::testing::TempDir> diagnostics_;
  std::unique_ptr<sorv::testing::TempRegistry> registry_;
};

[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

}  // namespace

std::string ServerPath() { return BinFolder() + "/libsorvStructuredStorage.so"; }

std::string DiagnosticsFolder() { return g_diagnostics; }

std::string DiagnosticsLog() {
  std::ifstream in(g_diagnostics + "/sorvLib32.log");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::optional<ErrorRecord> TakeErrorInfo() {
  IErrorInfo* info = nullptr;
  if (GetErrorInfo(0, &info) != S_OK || info == nullptr) return std::nullopt;
  ErrorRecord record;
  BSTR text = nullptr;
  if (SUCCEEDED(info->GetDescription(&text)) && text) record.description.assign(text, SysStringLen(text));
  SysFreeString(text);
  text = nullptr;
  if (SUCCEEDED(info->GetSource(&text)) && text) record.source.assign(text, SysStringLen(text));
  SysFreeString(text);
  text = nullptr;
  if (SUCCEEDED(info->GetHelpFile(&text)) && text) record.helpFile.assign(text, SysStringLen(text));
  SysFreeString(text);
  info->GetHelpContext(&record.helpContext);
  info->GetGUID(&record.guid);
  info->Release();
  return record;
}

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

ComPtr<IZSSStream> CreateStream(IZSSStorage* storage, const char16_t* name, DWORD flags) {
  ComPtr<IZSSStream> stream;
  HRESULT hr = storage->CreateStream(Bstr(name), static_cast<zssFlags>(flags), &stream);
  EXPECT_EQ(S_OK, hr) << platform::ToUtf8(name);
  return stream;
}

ComPtr<IZSSStorage> CreateStorage(IZSSStorage* storage, const char16_t* name, DWORD flags) {
  ComPtr<IZSSStorage> made;
  HRESULT hr = storage->CreateStorage(Bstr(name), static_cast<zssFlags>(flags), &made);
  EXPECT_EQ(S_OK, hr) << platform::ToUtf8(name);
  return made;
}

void WriteBytes(IZSSStream* stream, const std::vector<BYTE>& bytes) {
  INT done = -1;
  std::vector<BYTE> copy = bytes;
  EXPECT_EQ(S_OK, stream->Write(copy.data(), static_cast<INT>(copy.size()), &done));
  EXPECT_EQ(static_cast<INT>(bytes.size()), done);
}

std::vector<BYTE> ReadRest(IZSSStream* stream) {
  std::vector<BYTE> result;
  BYTE buffer[4096];
  for (;;) {
    INT done = 0;
    HRESULT hr = stream->Read(buffer, sizeof buffer, &done);
    EXPECT_EQ(S_OK, hr);
    if (FAILED(hr) || done <= 0) break;
    result.insert(result.end(), buffer, buffer + done);
  }
  return result;
}

std::vector<BYTE> Pattern(size_t size, unsigned seed) {
  std::vector<BYTE> bytes(size);
  unsigned x = seed * 2654435761u + 1;
  for (BYTE& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<BYTE>(x >> 16);
  }
  return bytes;
}

std::vector<BYTE> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<BYTE>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, const std::vector<BYTE>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// ---- MemoryByteArray -------------------------------------------------------

STDMETHODIMP MemoryByteArray::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IPhysicalByteArray)) return E_NOINTERFACE;
  *ppv = static_cast<IPhysicalByteArray*>(this);
  AddRef();
  return S_OK;
}

STDMETHODIMP_(ULONG) MemoryByteArray::Release() {
  ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

STDMETHODIMP MemoryByteArray::ReadAt(LONGLONG Offset, UCHAR* Data, INT BytesToProcess, INT* BytesProcessed) {
  if (BytesProcessed) *BytesProcessed = 0;
  std::lock_guard guard(lock_);
  if (Offset < 0 || BytesToProcess < 0) return E_INVALIDARG;
  if (static_cast<size_t>(Offset) >= bytes_.size()) return E_INVALIDARG;
  size_t n = std::min(static_cast<size_t>(BytesToProcess), bytes_.size() - static_cast<size_t>(Offset));
  std::memcpy(Data, bytes_.data() + Offset, n);
  if (BytesProcessed) *BytesProcessed = static_cast<INT>(n);
  return S_OK;
}

STDMETHODIMP MemoryByteArray::WriteAt(LONGLONG Offset, UCHAR* Data, INT BytesToProcess, INT* BytesProcessed) {
  if (BytesProcessed) *BytesProcessed = 0;
  if (HRESULT hr = failWrites_.load(); FAILED(hr)) return hr;
  std::lock_guard guard(lock_);
  if (Offset < 0 || BytesToProcess < 0 || Offset > (LONGLONG{1} << 32)) return E_INVALIDARG;
  size_t end = static_cast<size_t>(Offset) + static_cast<size_t>(BytesToProcess);
  if (bytes_.size() < end) bytes_.resize(end);
  std::memcpy(bytes_.data() + Offset, Data, static_cast<size_t>(BytesToProcess));
  if (BytesProcessed) *BytesProcessed = BytesToProcess;
  return S_OK;
}

STDMETHODIMP MemoryByteArray::SetSize(LONGLONG Size) {
  std::lock_guard guard(lock_);
  if (Size < 0 || Size > (LONGLONG{1} << 32)) return E_INVALIDARG;
  bytes_.resize(static_cast<size_t>(Size));
  return S_OK;
}

STDMETHODIMP MemoryByteArray::GetSize(LONGLONG* Size) {
  if (Size == nullptr) return E_POINTER;
  std::lock_guard guard(lock_);
  *Size = static_cast<LONGLONG>(bytes_.size());
  return S_OK;
}

std::vector<BYTE> MemoryByteArray::Bytes() const {
  std::lock_guard guard(lock_);
  return bytes_;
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
  ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

}  // namespace sorv::zss::server::test
