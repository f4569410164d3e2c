// Support for the tests of the storage server through its COM surface: the
// server registered by tools/regsvr in a temporary registry for the whole
// test program, the diagnostics records in a temporary folder, and a fixture
// that creates ZSSFiles by CLSID in a fresh folder. Bytes, files, error info,
// container helpers and a client's byte array come from testing/.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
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
#include "testing/bytes.h"
#include "testing/child_process.h"
#include "testing/error_info.h"
#include "testing/temp_dir.h"
#include "testing/zss_client_byte_array.h"
#include "testing/zss_fixture.h"

namespace sorv::zss::server::test {

using ATL::Bstr;
using ATL::ComPtr;

// The bin folder (of the test program and every deliverable) and the
// programs in it, run with this process's environment (the temporary
// registry included).
using sorv::testing::BinFolder;
using sorv::testing::ChildResult;
using sorv::testing::RunTool;

using sorv::testing::ClientByteArray;
using sorv::testing::FileBytes;
using sorv::testing::NewStorage;
using sorv::testing::NewStream;
using sorv::testing::Pattern;
using sorv::testing::TakeErrorInfo;
using sorv::testing::TakenErrorInfo;
using sorv::testing::WriteBytes;
using sorv::testing::WriteFileBytes;

// The full path of libsorvStructuredStorage.so.
std::string ServerPath();
// The folder the diagnostics library writes to while the tests run.
std::string DiagnosticsFolder();
// What the diagnostics library has written so far ("" when nothing).
std::string DiagnosticsLog();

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

// From the position to the end (EXPECTs that every read succeeds).
std::vector<BYTE> ReadRest(IZSSStream* stream);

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
