// Fault injection: a byte array that fails its k-th operation (alone, or
// with every one after it), under a scenario that changes a file in many
// ways, for every k. Every failure comes back as an error, and afterwards
// the file opens with everything the last successful commit held, and takes
// new data without losing old.
#include <gtest/gtest.h>

#include <atomic>

#include "storage/storage_test_support.h"
#include "testing/bytes.h"

namespace storage_test {
namespace {

using sorv::testing::Pattern;

// Passes every call to `inner` but fails the k-th read, write, resize or
// flush (counted from 1; 0: never), and with `sticky` every one after it.
class FaultyBytes final : public ILockBytes {
 public:
  FaultyBytes(ILockBytes* inner, long failAt, bool sticky) : inner_(inner), failAt_(failAt), sticky_(sticky) {}

  long Operations() const { return count_; }
  bool Failed() const { return failed_; }

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_ILockBytes) return E_NOINTERFACE;
    *ppv = static_cast<ILockBytes*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  STDMETHODIMP ReadAt(ULARGE_INTEGER at, void* pv, ULONG cb, ULONG* got) override {
    if (Fail()) return STG_E_READFAULT;
    return inner_->ReadAt(at, pv, cb, got);
  }
  STDMETHODIMP WriteAt(ULARGE_INTEGER at, const void* pv, ULONG cb, ULONG* done) override {
    if (Fail()) {
      if (done != nullptr) *done = 0;
      return STG_E_WRITEFAULT;
    }
    return inner_->WriteAt(at, pv, cb, done);
  }
  STDMETHODIMP Flush() override { return Fail() ? STG_E_WRITEFAULT : inner_->Flush(); }
  STDMETHODIMP SetSize(ULARGE_INTEGER cb) override { return Fail() ? STG_E_MEDIUMFULL : inner_->SetSize(cb); }
  STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  STDMETHODIMP Stat(STATSTG* stat, DWORD flags) override { return inner_->Stat(stat, flags); }

 private:
  bool Fail() {
    ++count_;
    if (failAt_ != 0 && (count_ == failAt_ || (sticky_ && count_ > failAt_))) {
      failed_ = true;
      return true;
    }
    return false;
  }

  std::atomic<ULONG> refs_{1};
  ComPtr<ILockBytes> inner_;
  const long failAt_;
  const bool sticky_;
  long count_ = 0;
  bool failed_ = false;
};

const std::vector<BYTE>& Kept() {
  static const std::vector<BYTE> bytes = Pattern(20000, 1);
  return bytes;
}
const std::vector<BYTE>& Appended() {
  static const std::vector<BYTE> bytes = Pattern(3000, 2);
  return bytes;
}
const std::vector<BYTE>& Inner() {
  static const std::vector<BYTE> bytes = Pattern(700, 3);
  return bytes;
}

std::vector<BYTE> BaseFile() {
  auto array = MemoryBytes();
  {
    ComPtr<IStorage> root, sub;
    EXPECT_EQ(S_OK, StgCreateDocfileOnILockBytes(array, kCreate, 0, &root));
    EXPECT_EQ(S_OK, WriteStream(root, u"kept", Kept()));
    EXPECT_EQ(S_OK, root->CreateStorage(u"sub", kCreate, 0, 0, &sub));
    EXPECT_EQ(S_OK, WriteStream(sub, u"inner", Inner()));
    EXPECT_EQ(S_OK, WriteStream(sub, u"small", Pattern(300, 4)));
  }
  return BytesOf(array);
}

// What the scenario made durable by a commit that worked before any failure.
struct Durable {
  bool appended = false;
};

// Changes the file in many ways; any call may fail, and failures must come
// back as errors.
void Scenario(FaultyBytes* bytes, Durable* durable) {
  ComPtr<IStorage> root;
  if (FAILED(StgOpenStorageOnILockBytes(bytes, nullptr, kReadWrite, nullptr, 0, &root))) return;
  {
    ComPtr<IStream> kept;
    if (SUCCEEDED(root->OpenStream(u"kept", nullptr, kReadWrite, 0, &kept))) {
      LARGE_INTEGER zero{};
      kept->Seek(zero, STREAM_SEEK_END, nullptr);
      ULONG done = 0;
      const HRESULT wrote = kept->Write(Appended().data(), static_cast<ULONG>(Appended().size()), &done);
      if (SUCCEEDED(wrote) && SUCCEEDED(root->Commit(STGC_DEFAULT)) && !bytes->Failed()) durable->appended = true;
    }
  }
  {
    ComPtr<IStream> fresh;
    if (SUCCEEDED(root->CreateStream(u"fresh", kCreate, 0, 0, &fresh))) {
      const std::vector<BYTE> data = Pattern(70000, 5);  // grows the table
      ULONG done = 0;
      fresh->Write(data.data(), static_cast<ULONG>(data.size()), &done);
      ULARGE_INTEGER size;
      size.QuadPart = 1000;  // into the mini stream
      fresh->SetSize(size);
      size.QuadPart = 9000;  // and out again
      fresh->SetSize(size);
    }
  }
  {
    ComPtr<IStorage> sub;
    if (SUCCEEDED(root->OpenStorage(u"sub", nullptr, kReadWrite, nullptr, 0, &sub))) {
      WriteStream(sub, u"more", Pattern(2000, 6));
      sub->DestroyElement(u"small");
      ComPtr<IStorage> deeper;
      sub->CreateStorage(u"deeper", kCreate, 0, 0, &deeper);
      if (deeper) WriteStream(deeper, u"deep", Pattern(5000, 7));
    }
  }
  root->RenameElement(u"fresh", u"renamed");
  root->Commit(STGC_DEFAULT);
  root->DestroyElement(u"renamed");
  WriteStream(root, u"last", Pattern(50, 8));
  // The last release commits again.
}

void CheckAfterwards(ILockBytes* array, const Durable& durable, const std::string& what) {
  SCOPED_TRACE(what);
  ComPtr<IStorage> root;
  ASSERT_EQ(S_OK, StgOpenStorageOnILockBytes(array, nullptr, kReadWrite, nullptr, 0, &root));
  HRESULT hr = E_FAIL;
  const std::vector<BYTE> kept = ReadStream(root, u"kept", &hr);
  ASSERT_EQ(S_OK, hr);
  ASSERT_GE(kept.size(), Kept().size());
  EXPECT_TRUE(std::equal(Kept().begin(), Kept().end(), kept.begin()));
  if (durable.appended) {
    std::vector<BYTE> whole = Kept();
    whole.insert(whole.end(), Appended().begin(), Appended().end());
    EXPECT_EQ(whole, kept);
  }
  ComPtr<IStorage> sub;
  ASSERT_EQ(S_OK, root->OpenStorage(u"sub", nullptr, kReadWrite, nullptr, 0, &sub));
  EXPECT_EQ(Inner(), ReadStream(sub, u"inner"));
  // Every stream there reads whole.
  for (const std::u16string& name : Names(sub)) {
    if (name == u"deeper") continue;
    ReadStream(sub, name.c_str(), &hr);
    EXPECT_EQ(S_OK, hr);
  }
  sub = nullptr;
  // New data does not overwrite old: no sector is both free and in use.
  ASSERT_EQ(S_OK, WriteStream(root, u"filler", Pattern(60000, 9)));
  ASSERT_EQ(S_OK, root->Commit(STGC_DEFAULT));
  root = nullptr;
  ASSERT_EQ(S_OK, StgOpenStorageOnILockBytes(array, nullptr, kRead, nullptr, 0, &root));
  EXPECT_EQ(kept, ReadStream(root, u"kept"));
  EXPECT_EQ(Pattern(60000, 9), ReadStream(root, u"filler"));
  ASSERT_EQ(S_OK, root->OpenStorage(u"sub", nullptr, kRead, nullptr, 0, &sub));
  EXPECT_EQ(Inner(), ReadStream(sub, u"inner"));
}

class CompoundFileFault : public ::testing::TestWithParam<bool> {};

TEST_P(CompoundFileFault, EveryFailureIsAnErrorAndLosesNothingCommitted) {
  const bool sticky = GetParam();
  const std::vector<BYTE> base = BaseFile();
  long operations = 0;
  {
    auto memory = MemoryBytes(base);
    auto* counting = new FaultyBytes(memory, 0, false);
    Durable durable;
    Scenario(counting, &durable);
    operations = counting->Operations();
    counting->Release();
    EXPECT_TRUE(durable.appended);
    CheckAfterwards(memory, durable, "no failure");
  }
  ASSERT_GT(operations, 30);
  for (long k = 1; k <= operations + 1; ++k) {
    auto memory = MemoryBytes(base);
    Durable durable;
    auto* faulty = new FaultyBytes(memory, k, sticky);
    Scenario(faulty, &durable);
    faulty->Release();
    CheckAfterwards(memory, durable, "failing operation " + std::to_string(k));
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, CompoundFileFault, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Sticky" : "Once"; });

}  // namespace
}  // namespace storage_test
