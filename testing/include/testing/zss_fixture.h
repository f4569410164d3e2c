// Tests that use the storage server as a client does: the server registered
// in a temporary registry for one test suite and ZSSFiles created by CLSID, a
// container file per test, an IZSSStream in memory, and a recording callback
// and save recording that record what the code under test asks of them.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "RecordingInterface.h"
#include "StructuredStorage.h"
#include "platform/atl.h"
#include "platform/com.h"
#include "platform/utf.h"
#include "testing/bytes.h"
#include "testing/temp_dir.h"
#include "testing/temp_registry.h"

namespace sorv::testing {

using ATL::Bstr;
using ATL::ComPtr;

// A base of the two fakes: IDispatch without type information.
template <class Interface>
class FakeDispatch : public Interface {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == PLATFORM_UUIDOF(Interface)) {
      *ppv = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override { return --refs_; }  // owned by the test
  STDMETHODIMP GetTypeInfoCount(UINT* count) override {
    *count = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
    *info = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

// Records every Increment.
class RecordingCallback final : public FakeDispatch<ISaveRecordingCallback> {
 public:
  STDMETHODIMP Increment(SaveStatusValue kind, LONGLONG count) override {
    calls.push_back({kind, count});
    if (onIncrement) onIncrement();
    return S_OK;
  }
  LONGLONG Total(SaveStatusValue kind) const {
    LONGLONG total = 0;
    for (const auto& call : calls)
      if (call.kind == kind) total += call.count;
    return total;
  }
  struct Call {
    SaveStatusValue kind;
    LONGLONG count;
  };
  std::vector<Call> calls;
  std::function<void()> onIncrement;
};

// A save recording that only knows whether it was aborted.
class FakeSaveRecording : public FakeDispatch<ISaveRecording> {
 public:
  STDMETHODIMP get_Filename(BSTR* value) override {
    *value = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP put_Filename(BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP Save(IRecording*, ISaveRecordingCallback*) override { return E_NOTIMPL; }
  STDMETHODIMP get_DataType(SaveDataType*) override { return E_NOTIMPL; }
  STDMETHODIMP put_DataType(SaveDataType) override { return E_NOTIMPL; }
  STDMETHODIMP CreateSegment(SaveSegmentType, ISaveSegment** segment) override {
    *segment = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP get_SegmentCount(LONG*) override { return E_NOTIMPL; }
  STDMETHODIMP GetSegment(LONG, ISaveSegment** segment) override {
    *segment = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP GetProgress(SaveStatus*, DOUBLE*, DOUBLE*, LONG*, LONG*) override { return E_NOTIMPL; }
  STDMETHODIMP Abort() override {
    aborted = true;
    return S_OK;
  }
  STDMETHODIMP get_Aborted(VARIANT_BOOL* value) override {
    ++queries;
    *value = aborted ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  STDMETHODIMP get_Flags(SaveRecordingFlags*) override { return E_NOTIMPL; }
  STDMETHODIMP put_Flags(SaveRecordingFlags) override { return E_NOTIMPL; }
  bool aborted = false;
  int queries = 0;
};

// An IZSSStream in memory (no discarded head). Reads can be made to stop
// early (a stream shorter than it claims) or to fail, writes to store fewer
// bytes than asked.
class MemoryStream final : public IZSSStream {
 public:
  MemoryStream() = default;
  explicit MemoryStream(std::vector<UCHAR> bytes) : bytes(std::move(bytes)) {}

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IZSSStream) {
      *ppv = static_cast<IZSSStream*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override { return --refs_; }  // owned by the test
  STDMETHODIMP Read(UCHAR* data, INT want, INT* got) override {
    *got = 0;
    ++reads;
    if (FAILED(failReads)) return failReads;
    if (want > 0 && position + static_cast<size_t>(want) > failFrom) return E_FAIL;
    const size_t end = std::min(bytes.size(), readableEnd);
    const size_t n = position < end ? std::min<size_t>(end - position, static_cast<size_t>(want)) : 0;
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(position), n, data);
    position += n;
    *got = static_cast<INT>(n);
    return S_OK;
  }
  STDMETHODIMP Write(UCHAR* data, INT count, INT* stored) override {
    *stored = 0;
    const size_t n = std::min<size_t>(static_cast<size_t>(count), writeLimit);
    if (position + n > bytes.size()) bytes.resize(position + n);
    std::copy_n(data, n, bytes.begin() + static_cast<std::ptrdiff_t>(position));
    position += n;
    *stored = static_cast<INT>(n);
    return S_OK;
  }
  STDMETHODIMP Seek(LONGLONG to, zssSeekFlags from, LONGLONG* now) override {
    LONGLONG base = from == zssSeekFlags_Begin ? 0 : from == zssSeekFlags_Current ? static_cast<LONGLONG>(position)
                                                                                   : Size();
    position = static_cast<size_t>(base + to);
    *now = static_cast<LONGLONG>(position);
    return S_OK;
  }
  STDMETHODIMP SetSize(LONGLONG size) override {
    bytes.resize(static_cast<size_t>(size));
    return S_OK;
  }
  STDMETHODIMP Discard(LONGLONG) override { return E_NOTIMPL; }
  STDMETHODIMP GetInfo(BSTR* name, zssFlags* flags, LONGLONG* size, LONGLONG* discarded) override {
    *name = SysAllocString(u"memory");
    *flags = zssFlags_TypeStream;
    *size = Size();
    *discarded = 0;
    return S_OK;
  }
  STDMETHODIMP GetProperties(INT* identifier, UCHAR* properties) override {
    *identifier = this->identifier;
    std::copy_n(this->properties, 24, properties);
    return S_OK;
  }
  STDMETHODIMP SetProperties(INT identifier, UCHAR* properties) override {
    this->identifier = identifier;
    std::copy_n(properties, 24, this->properties);
    return S_OK;
  }

  LONGLONG Size() const { return claimedSize >= 0 ? claimedSize : static_cast<LONGLONG>(bytes.size()); }

  std::vector<UCHAR> bytes;
  size_t position = 0;
  size_t readableEnd = SIZE_MAX;  // reads deliver nothing from here on
  LONGLONG claimedSize = -1;      // the size GetInfo reports, when not -1
  HRESULT failReads = S_OK;
  size_t failFrom = SIZE_MAX;  // a read that reaches this byte fails
  int reads = 0;               // calls of Read
  size_t writeLimit = SIZE_MAX;  // most bytes one Write stores
  INT identifier = 0;
  UCHAR properties[24] = {};

 private:
  std::atomic<ULONG> refs_{1};
};

// The storage server registered by its own DllRegisterServer in a temporary
// registry for the suite, COM for the test thread, and ZSSFiles by CLSID.
class ZssTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    diagnostics_ = new TempDir();
    setenv("SORV_DIAGNOSTICS_DIR", diagnostics_->path().c_str(), 1);
    registry_ = new TempRegistry();
    server_ = dlopen(ZSS_SERVER, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, server_) << dlerror();
    auto registerServer = reinterpret_cast<HRESULT (*)()>(dlsym(server_, "DllRegisterServer"));
    ASSERT_NE(nullptr, registerServer);
    ASSERT_EQ(S_OK, registerServer());
  }
  static void TearDownTestSuite() {
    if (server_) dlclose(server_);
    server_ = nullptr;
    delete registry_;
    registry_ = nullptr;
    unsetenv("SORV_DIAGNOSTICS_DIR");
    delete diagnostics_;
    diagnostics_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_ZSSFiles, nullptr, CLSCTX_INPROC_SERVER, IID_IZSSFiles,
                                     reinterpret_cast<void**>(&files_)));
  }
  void TearDown() override {
    files_ = nullptr;
    CoUninitialize();
  }

  // A new container file in the test's folder.
  ComPtr<IZSSStorage> NewContainer(const std::string& name) {
    ComPtr<IZSSStorage> root;
    Bstr path(platform::ToUtf16(dir_.File(name)).c_str());
    EXPECT_EQ(S_OK, files_->CreateStorage(path, zssFlags_CreateFile, &root));
    return root;
  }

  TempDir dir_;
  ComPtr<IZSSFiles> files_;
  static inline TempDir* diagnostics_ = nullptr;
  static inline TempRegistry* registry_ = nullptr;
  static inline void* server_ = nullptr;
};

// Container helpers; each fails the test on a failed call.
inline ComPtr<IZSSStream> NewStream(IZSSStorage* storage, const char16_t* name) {
  ComPtr<IZSSStream> stream;
  EXPECT_EQ(S_OK, storage->CreateStream(Bstr(name), zssFlags_CreateStream, &stream));
  return stream;
}
inline ComPtr<IZSSStream> OpenStream(IZSSStorage* storage, const char16_t* name) {
  ComPtr<IZSSStream> stream;
  EXPECT_EQ(S_OK, storage->OpenStream(Bstr(name), zssFlags_OpenStreamReadOnly, &stream));
  return stream;
}
inline ComPtr<IZSSStorage> NewStorage(IZSSStorage* storage, const char16_t* name, DWORD flags = zssFlags_CreateStorage) {
  ComPtr<IZSSStorage> child;
  EXPECT_EQ(S_OK, storage->CreateStorage(Bstr(name), static_cast<zssFlags>(flags), &child));
  return child;
}
inline void WriteBytes(IZSSStream* stream, const std::vector<UCHAR>& bytes) {
  std::vector<UCHAR> copy = bytes;
  INT written = 0;
  ASSERT_EQ(S_OK, stream->Write(copy.data(), static_cast<INT>(copy.size()), &written));
  ASSERT_EQ(static_cast<INT>(copy.size()), written);
}
// Everything from the stream's first held byte on.
inline std::vector<UCHAR> ReadAll(IZSSStream* stream) {
  Bstr name;
  zssFlags flags{};
  LONGLONG size = 0, discarded = 0;
  EXPECT_EQ(S_OK, stream->GetInfo(&name, &flags, &size, &discarded));
  LONGLONG position = 0;
  EXPECT_EQ(S_OK, stream->Seek(discarded, zssSeekFlags_Begin, &position));
  std::vector<UCHAR> bytes(static_cast<size_t>(size - discarded));
  INT got = 0;
  if (!bytes.empty()) {
    EXPECT_EQ(S_OK, stream->Read(bytes.data(), static_cast<INT>(bytes.size()), &got));
  }
  bytes.resize(static_cast<size_t>(got));
  return bytes;
}
inline LONGLONG StreamSize(IZSSStream* stream) {
  Bstr name;
  zssFlags flags{};
  LONGLONG size = 0, discarded = 0;
  EXPECT_EQ(S_OK, stream->GetInfo(&name, &flags, &size, &discarded));
  return size;
}

}  // namespace sorv::testing
