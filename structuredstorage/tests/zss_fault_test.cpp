// Fault injection: a byte array that fails its k-th read or write (alone,
// or with every one after it) under a scenario that changes a container in
// many ways, for every k. Every operation must fail cleanly, and afterwards
// the container must open with everything that was flushed before the
// failure intact, and take new data without losing old.
#include <gtest/gtest.h>

#include "zss_test_support.h"

namespace sorv::zss::test {
namespace {


const std::vector<BYTE>& Kept() {
  static const std::vector<BYTE> bytes = Pattern(20000, 1);
  return bytes;
}
const std::vector<BYTE>& Inner() {
  static const std::vector<BYTE> bytes = Pattern(3000, 2);
  return bytes;
}
const std::vector<BYTE>& Deep() {
  static const std::vector<BYTE> bytes = Pattern(1000, 3);
  return bytes;
}
const std::vector<BYTE>& Appended() {
  static const std::vector<BYTE> bytes = Pattern(5000, 4);
  return bytes;
}

// The container every run starts from: 256-byte blocks, so that the
// scenario grows the table.
std::vector<BYTE> BaseImage() {
  auto array = MemoryArray();
  {
    auto root = Create(array.get(), zssFlags_BlockSize256 | zssFlags_BAT32 | 1);
    CZssPtr<CStream> kept;
    EXPECT_EQ(S_OK, root->CreateStream(u"kept", zssFlags_CreateStream, &kept));
    EXPECT_EQ(S_OK, WriteBytes(kept.get(), Kept()));
    CZssPtr<CStorage> sub;
    EXPECT_EQ(S_OK, root->CreateStorage(u"sub", zssFlags_CreateStorage, &sub));
    CZssPtr<CStream> inner;
    EXPECT_EQ(S_OK, sub->CreateStream(u"inner", zssFlags_CreateStream, &inner));
    EXPECT_EQ(S_OK, WriteBytes(inner.get(), Inner()));
    CZssPtr<CStorage> nest;
    EXPECT_EQ(S_OK, root->CreateStorage(u"nest", zssFlags_CreateStorageOnStream, &nest));
    CZssPtr<CStream> deep;
    EXPECT_EQ(S_OK, nest->CreateStream(u"deep", zssFlags_CreateStream, &deep));
    EXPECT_EQ(S_OK, WriteBytes(deep.get(), Deep()));
  }
  return array->Bytes();
}

// What the scenario managed to make durable before anything failed.
struct Durable {
  bool appended = false;
};

// Changes the container in many ways; every call may fail. Records what a
// successful flush made durable while no operation had failed yet.
void Scenario(FaultyByteArray* array, Durable* durable) {
  HRESULT hr = E_FAIL;
  auto root = Open(array, false, &hr);
  if (FAILED(hr)) return;
  {
    CZssPtr<CStream> kept;
    if (SUCCEEDED(root->OpenStream(u"kept", zssFlags_OpenStream, &kept))) {
      kept->Seek(0, zssSeekFlags_End, nullptr);
      WriteBytes(kept.get(), Appended());
      kept.reset();
      if (SUCCEEDED(root->Flush()) && !array->Failed()) durable->appended = true;
    }
  }
  {
    CZssPtr<CStream> fresh;
    if (SUCCEEDED(root->CreateStream(u"new", zssFlags_CreateStream, &fresh))) {
      WriteBytes(fresh.get(), Pattern(30000, 5));  // grows the table
      fresh->SetSize(100);
      fresh->Seek(0, zssSeekFlags_End, nullptr);
      WriteBytes(fresh.get(), Pattern(3000, 6));
      fresh->Discard(1000);
    }
  }
  {
    CZssPtr<CStorage> sub;
    if (SUCCEEDED(root->OpenStorage(u"sub", zssFlags_OpenStorage, &sub))) {
      CZssPtr<CStream> more;
      if (SUCCEEDED(sub->CreateStream(u"more", zssFlags_CreateStream, &more))) WriteBytes(more.get(), Pattern(2000, 7));
      more.reset();
      sub->DestroyElement(u"inner");
      sub->Flush();
    }
  }
  root->RenameElement(u"new", u"renamed");
  {
    CZssPtr<CStorage> nest;
    if (SUCCEEDED(root->OpenStorage(u"nest", zssFlags_OpenStorage, &nest))) {
      CZssPtr<CStream> deep;
      if (SUCCEEDED(nest->OpenStream(u"deep", zssFlags_OpenStream, &deep))) {
        deep->Seek(0, zssSeekFlags_End, nullptr);
        WriteBytes(deep.get(), Pattern(4000, 8));
      }
      deep.reset();
      CZssPtr<CStorage> deeper;
      nest->CreateStorage(u"deeper", zssFlags_CreateStorage, &deeper);
      nest->Flush();
    }
  }
  root->DestroyElement(u"renamed");
  root->Flush();
}

// Reads a stream whole; empty on failure.
std::vector<BYTE> Content(CStorage* storage, const char16_t* name, HRESULT* result) {
  CZssPtr<CStream> stream;
  *result = storage->OpenStream(name, zssFlags_OpenStream, &stream);
  if (FAILED(*result)) return {};
  return ReadRest(stream.get(), 0, result);
}

bool StartsWith(const std::vector<BYTE>& bytes, const std::vector<BYTE>& prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

void CheckAfterwards(CPhysicalByteArray* array, const Durable& durable, const std::string& what) {
  SCOPED_TRACE(what);
  HRESULT hr = E_FAIL;
  auto root = Open(array, false, &hr);
  ASSERT_EQ(S_OK, hr);
  std::vector<BYTE> kept = Content(root.get(), u"kept", &hr);
  ASSERT_EQ(S_OK, hr);
  EXPECT_TRUE(StartsWith(kept, Kept()));
  if (durable.appended) {
    std::vector<BYTE> whole = Kept();
    whole.insert(whole.end(), Appended().begin(), Appended().end());
    EXPECT_EQ(whole, kept);
  }
  {
    CZssPtr<CStorage> sub;
    ASSERT_EQ(S_OK, root->OpenStorage(u"sub", zssFlags_OpenStorage, &sub));
    if (sub->FindElement(u"inner")) {
      std::vector<BYTE> inner = Content(sub.get(), u"inner", &hr);
      EXPECT_EQ(S_OK, hr);
      EXPECT_EQ(Inner(), inner);
    }
  }
  {
    CZssPtr<CStorage> nest;
    ASSERT_EQ(S_OK, root->OpenStorage(u"nest", zssFlags_OpenStorage, &nest));
    std::vector<BYTE> deep = Content(nest.get(), u"deep", &hr);
    ASSERT_EQ(S_OK, hr);
    EXPECT_TRUE(StartsWith(deep, Deep()));
  }
  // The container takes new data without touching the old: no block is
  // both free and in use.
  {
    CZssPtr<CStream> filler;
    ASSERT_EQ(S_OK, root->CreateStream(u"filler", zssFlags_CreateStream, &filler));
    ASSERT_EQ(S_OK, WriteBytes(filler.get(), Pattern(60000, 9)));
  }
  root.reset();
  root = Open(array, true, &hr);
  ASSERT_EQ(S_OK, hr);
  EXPECT_EQ(kept, Content(root.get(), u"kept", &hr));
  EXPECT_EQ(Pattern(60000, 9), Content(root.get(), u"filler", &hr));
  CZssPtr<CStorage> nest;
  ASSERT_EQ(S_OK, root->OpenStorage(u"nest", zssFlags_OpenStorage, &nest));
  EXPECT_TRUE(StartsWith(Content(nest.get(), u"deep", &hr), Deep()));
}

class ZssFaultTest : public ::testing::TestWithParam<bool> {};

TEST_P(ZssFaultTest, EveryFailureIsCleanAndLosesNothingFlushed) {
  const bool sticky = GetParam();
  const std::vector<BYTE> base = BaseImage();
  // A run without failures tells how many operations the scenario makes.
  LONG operations = 0;
  {
    auto memory = MemoryArray(base);
    CZssPtr<FaultyByteArray> counting(new FaultyByteArray(memory.get(), 0, false));
    Durable durable;
    Scenario(counting.get(), &durable);
    operations = counting->Operations();
    EXPECT_TRUE(durable.appended);
    CheckAfterwards(memory.get(), durable, "no failure");
  }
  ASSERT_GT(operations, 50);
  for (LONG k = 1; k <= operations + 1; ++k) {
    auto memory = MemoryArray(base);
    Durable durable;
    {
      CZssPtr<FaultyByteArray> faulty(new FaultyByteArray(memory.get(), k, sticky));
      Scenario(faulty.get(), &durable);
    }
    CheckAfterwards(memory.get(), durable, "failing operation " + std::to_string(k));
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ZssFaultTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "FromThenOn" : "OnlyThatOne"; });

}  // namespace
}  // namespace sorv::zss::test
