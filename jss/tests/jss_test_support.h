// What the Jss tests share: containers in memory opened by the engine, the
// walk that compares a container with what the builder wrote, and the
// driver and interface library registered in a temporary registry.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "JssDriver.h"
#include "JssStgInterface.h"
#include "jss_flags.h"
#include "jss_root_storage.h"
#include "platform/atl.h"
#include "platform/com.h"
#include "platform/utf.h"
#include "storagecore/memory_byte_array.h"
#include "testing/bytes.h"
#include "testing/jss_builder.h"
#include "testing/temp_dir.h"
#include "testing/temp_registry.h"

namespace sorv::jss::test {

using sorv::testing::JssBuilder;
using sorv::testing::JssImage;
using sorv::testing::Pattern;
using storage::CMemoryByteArray;
using Bytes = std::vector<uint8_t>;

inline CZssPtr<CMemoryByteArray> Memory(const Bytes& bytes = {}) {
  return CZssPtr<CMemoryByteArray>(new CMemoryByteArray(std::vector<BYTE>(bytes.begin(), bytes.end())));
}

inline Bytes BytesOf(CMemoryByteArray* array) {
  std::vector<BYTE> bytes = array->Bytes();
  return Bytes(bytes.begin(), bytes.end());
}

// The root of the container in bytes, or null with *result the failure.
inline CZssPtr<CRootStorage> OpenBytes(CMemoryByteArray* array, bool readOnly, HRESULT* result = nullptr) {
  CZssPtr<CRootStorage> root;
  HRESULT hr = OpenRootStorage(array, readOnly, &root);
  if (result) *result = hr;
  return root;
}

// A stream's bytes from its discarded count to its size (the test fails on
// a failed call).
inline Bytes ReadAll(CStream* stream) {
  LONGLONG size = 0, discarded = 0;
  EXPECT_EQ(S_OK, stream->GetInfo(&size, &discarded, nullptr, nullptr));
  Bytes bytes(static_cast<size_t>(size - discarded));
  EXPECT_EQ(S_OK, stream->Seek(discarded, jssSeek_Begin, nullptr));
  LONG got = 0;
  EXPECT_EQ(S_OK, stream->Read(bytes.data(), static_cast<LONG>(bytes.size()), &got));
  bytes.resize(static_cast<size_t>(got));
  return bytes;
}

inline CZssPtr<CStream> NewStream(CStorage* storage, const char16_t* name, const Bytes& bytes = {}) {
  CZssPtr<CStream> stream;
  EXPECT_EQ(S_OK, storage->CreateStream(name, jssFlags_CreateStream, &stream));
  if (stream && !bytes.empty()) {
    LONG put = 0;
    EXPECT_EQ(S_OK, stream->Write(bytes.data(), static_cast<LONG>(bytes.size()), &put));
    EXPECT_EQ(static_cast<LONG>(bytes.size()), put);
  }
  return stream;
}

inline CZssPtr<CStream> Open(CStorage* storage, const char16_t* name, DWORD flags = jssFlags_OpenStream) {
  CZssPtr<CStream> stream;
  EXPECT_EQ(S_OK, storage->OpenStream(name, flags, &stream));
  return stream;
}

// Compares the storage with the builder's reading of the same bytes:
// names, flags, sizes, discarded counts, identifiers, properties, and every
// stream's bytes; storages and storages on streams are walked.
void ExpectSameTree(CStorage* storage, const JssImage::Element& expected, int depth = 0);

// The driver and the interface library registered by their own
// DllRegisterServer in a temporary registry for the suite; COM for the test
// thread.
class JssComTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
  void TearDown() override { CoUninitialize(); }

  // ComRootStorage by CLSID.
  static ATL::ComPtr<IJssRootStorage> RootClass();
  std::u16string Path(const std::string& name) const { return platform::ToUtf16(dir_.File(name)); }

  sorv::testing::TempDir dir_;
  static inline sorv::testing::TempDir* diagnostics_ = nullptr;
  static inline sorv::testing::TempRegistry* registry_ = nullptr;
  static inline void* driver_ = nullptr;
  static inline void* library_ = nullptr;
};

}  // namespace sorv::jss::test

namespace sorv::jss::test {

// A byte array in memory that records where it was written and fails every
// write from the failAt-th on (0: the first) with STG_E_WRITEFAULT.
class CFaultyArray final : public storage::CPhysicalByteArray {
 public:
  explicit CFaultyArray(const Bytes& bytes) : memory_(new CMemoryByteArray(std::vector<BYTE>(bytes.begin(), bytes.end()))) {}

  HRESULT Flush() override { return S_OK; }
  HRESULT ReadAt(LONGLONG offset, void* buffer, LONG count, LONG* done) override {
    return memory_->ReadAt(offset, buffer, count, done);
  }
  HRESULT WriteAt(LONGLONG offset, const void* buffer, LONG count, LONG* done) override {
    if (done) *done = 0;
    if (writes_++ >= failAt) return STG_E_WRITEFAULT;
    writtenAt.push_back(offset);
    return memory_->WriteAt(offset, buffer, count, done);
  }
  HRESULT GetSize(LONGLONG* size) override { return memory_->GetSize(size); }
  HRESULT SetSize(LONGLONG size) override {
    if (writes_++ >= failAt) return STG_E_WRITEFAULT;
    return memory_->SetSize(size);
  }
  HRESULT SetFileTime(LONGLONG) override { return S_OK; }
  HRESULT Delete() override { return S_OK; }

  Bytes Contents() const { return BytesOf(memory_.get()); }

  long failAt = 1L << 30;
  std::vector<LONGLONG> writtenAt;  // offsets of the writes that went through

 private:
  CZssPtr<CMemoryByteArray> memory_;
  long writes_ = 0;
};

}  // namespace sorv::jss::test
