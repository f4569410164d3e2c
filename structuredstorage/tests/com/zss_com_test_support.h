// Support for the tests of the storage server through its COM surface: the
// server registered by tools/regsvr in a temporary registry for the whole
// test program, the diagnostics records in a temporary folder, a fixture
// that creates ZSSFiles by CLSID in a fresh folder, the thread's error info,
// and a client IPhysicalByteArray in memory.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// messages.h before the type library headers: typelib.h defers to its
// locale macros.
#include "platform/messages.h"
// clang-format off
#include "StructuredStorage.h"
// clang-format on
#include "platform/atl.h"
#include "platform/com.h"
#include "platform/objidl.h"
#include "platform/oleauto.h"
#include "platform/utf.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace sorv::zss::server::test {

using ATL::Bstr;
using ATL::ComPtr;

// The bin folder (of the test program and every deliverable) and the
// programs in it, run with this process's environment (the temporary
// registry included).
using sorv::testing::BinFolder;
using sorv::testing::ChildResult;
using sorv::testing::RunTool;

// The full path of libsorvStructuredStorage.so.
std::string ServerPath();
// The folder the diagnostics library writes to while the tests run.
std::string DiagnosticsFolder();
// What the diagnostics library has written so far ("" when nothing).
std::string DiagnosticsLog();

// The error info the calling thread holds (taken, so the thread holds none
// afterwards).
struct ErrorRecord {
  std::u16string description;
  std::u16string source;
  std::u16string helpFile;
  DWORD helpContext = 0;
  GUID guid = GUID_NULL;
};
std::optional<ErrorRecord> TakeErrorInfo();
// Drops the thread's error info.
void ClearErrorInfo();

// Sets (or with nullptr removes) the environment variable "LanguageID".
void SetLanguageId(const char16_t* value);

// A fresh folder, and ZSSFiles created by CLSID as a client creates it.
class ZssComTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A path in the test's folder.
  std::u16string PathOf(const std::string& name) const { return platform::ToUtf16(dir_.File(name)); }
  Bstr BPath(const std::string& name) const { return Bstr(std::u16string_view(PathOf(name))); }

  // A new container file (zssFlags_CreateFile unless other flags are given).
  ComPtr<IZSSStorage> CreateFile(const std::string& name, DWORD flags = zssFlags_CreateFile);
  ComPtr<IZSSStorage> OpenFile(const std::string& name, DWORD flags);

  sorv::testing::TempDir dir_;
  ComPtr<IZSSFiles> files_;
};

// Container helpers; each ADD_FAILUREs on a failed call.
ComPtr<IZSSStream> CreateStream(IZSSStorage* storage, const char16_t* name, DWORD flags = zssFlags_CreateStream);
ComPtr<IZSSStorage> CreateStorage(IZSSStorage* storage, const char16_t* name, DWORD flags = zssFlags_CreateStorage);
void WriteBytes(IZSSStream* stream, const std::vector<BYTE>& bytes);
// From the position to the end.
std::vector<BYTE> ReadRest(IZSSStream* stream);
std::vector<BYTE> Pattern(size_t size, unsigned seed);
// The bytes of a file ("" when it cannot be read).
std::vector<BYTE> FileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<BYTE>& bytes);

// A client's byte array in memory (IPhysicalByteArray), free-threaded. The
// next write can be made to fail with a chosen HRESULT.
class MemoryByteArray final : public IPhysicalByteArray {
 public:
  MemoryByteArray() = default;
  explicit MemoryByteArray(std::vector<BYTE> bytes) : bytes_(std::move(bytes)) {}

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override;

  STDMETHODIMP ReadAt(LONGLONG Offset, UCHAR* Data, INT BytesToProcess, INT* BytesProcessed) override;
  STDMETHODIMP WriteAt(LONGLONG Offset, UCHAR* Data, INT BytesToProcess, INT* BytesProcessed) override;
  STDMETHODIMP SetSize(LONGLONG Size) override;
  STDMETHODIMP GetSize(LONGLONG* Size) override;
  STDMETHODIMP Flush() override { return S_OK; }

  void FailWritesWith(HRESULT hr) { failWrites_ = hr; }
  std::vector<BYTE> Bytes() const;

 private:
  ~MemoryByteArray() = default;
  mutable std::mutex lock_;
  std::vector<BYTE> bytes_;
  std::atomic<ULONG> refs_{1};
  std::atomic<HRESULT> failWrites_{S_OK};
};

// An object that answers IUnknown only.
class PlainUnknown final : public IUnknown {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override;

 private:
  std::atomic<ULONG> refs_{1};
};

}  // namespace sorv::zss::server::test
