// Copies of ZSS streams and storage trees through the registered storage
// server, with progress reports and aborts.
#include "model/storage_copy.h"

#include <gtest/gtest.h>

#include <set>

#include "ErrorCodes.h"
#include "platform/objidl.h"
#include "testing/zss_fixture.h"

using namespace sorv::testing;

namespace {

using namespace sorv::model;

class StorageCopyTest : public ZssTest {};

// One element of a storage: name, type bits, held bytes (streams only).
struct Element {
  std::u16string name;
  DWORD type;
  std::vector<UCHAR> bytes;
  bool operator==(const Element&) const = default;
};

// Reads one level of a storage into comparable values. Element numbers start at 1, and the flags
// are cut to their low two bits so that other flag bits can't make two copies look different.
// Elements with bit 2 also have their bytes read. The content of a nested storage is not followed,
// so a caller that wants it compared must open that storage and call this again.
std::vector<Element> Elements(IZSSStorage* storage) {
  std::vector<Element> result;
  int count = 0;
  EXPECT_EQ(S_OK, storage->GetElementCount(&count));
  for (int i = 1; i <= count; ++i) {
    Bstr name;
    zssFlags flags{};
    LONGLONG size = 0, discarded = 0;
    EXPECT_EQ(S_OK, storage->GetElementInfo(i, &name, &flags, &size, &discarded));
    Element element{std::u16string(name.m_str, SysStringLen(name)), static_cast<DWORD>(flags) & 3u, {}};
    if (element.type & 2u) element.bytes = ReadAll(OpenStream(storage, element.name.c_str()));
    result.push_back(std::move(element));
  }
  // Sorting by name makes the comparison independent of the order in which two containers number
  // their elements.
  std::sort(result.begin(), result.end(), [](const Element& a, const Element& b) { return a.name < b.name; });
  return result;
}

ComPtr<IZSSStorage> OpenStorage(IZSSStorage* storage, const char16_t* name) {
  ComPtr<IZSSStorage> child;
  EXPECT_EQ(S_OK, storage->OpenStorage(Bstr(name), zssFlags_OpenStorageReadOnly, &child));
  return child;
}

// The source is written with two chunks plus 5000 bytes and then loses its first 1000, so two
// chunks plus 4000 bytes are left. With no report larger than one chunk, that takes three reports:
// two full ones and one of 4000.
TEST_F(StorageCopyTest, StreamCopyTakesTheHeldBytesAndReportsEachChunk) {
  auto source_root = NewContainer("source.zss");
  auto target_root = NewContainer("target.zss");
  const std::vector<UCHAR> bytes = Pattern(2 * kStreamCopyChunk + 5000, 1);
  auto source = NewStream(source_root, u"data");
  WriteBytes(source, bytes);
  ASSERT_EQ(S_OK, source->Discard(1000));
  UCHAR properties[24];
  // The values run from 1 to 162, all different and none zero, so neither the zeroed receiving
  // array nor a shifted copy could pass for them.
  for (int i = 0; i < 24; ++i) properties[i] = static_cast<UCHAR>(i * 7 + 1);
  ASSERT_EQ(S_OK, source->SetProperties(0x1234, properties));
  auto target = NewStream(target_root, u"data");

  RecordingCallback callback;
  ASSERT_EQ(S_OK, CopyStreamContent(source, target, &callback));

  // The discarded head is not carried over: byte 1000 of the source becomes byte 0 of the target.
  const std::vector<UCHAR> expected(bytes.begin() + 1000, bytes.end());
  EXPECT_EQ(static_cast<LONGLONG>(expected.size()), StreamSize(target));  // no junk after the copy
  EXPECT_EQ(expected, ReadAll(target));
  int identifier = 0;
  UCHAR copied[24] = {};
  ASSERT_EQ(S_OK, target->GetProperties(&identifier, copied));
  EXPECT_EQ(0x1234, identifier);
  EXPECT_TRUE(std::equal(properties, properties + 24, copied));
  ASSERT_EQ(3u, callback.calls.size());
  for (const auto& call : callback.calls) {
    EXPECT_EQ(SaveStatusValue_Processed, call.kind);
    EXPECT_LE(call.count, kStreamCopyChunk);
  }
  EXPECT_EQ(static_cast<LONGLONG>(expected.size()), callback.Total(SaveStatusValue_Processed));
}

// The target starts with 5000 bytes and must end with 100. Writing over the start alone would
// leave 4900 old bytes behind the copy.
TEST_F(StorageCopyTest, StreamCopyShrinksALongerTarget) {
  auto root = NewContainer("c.zss");
  auto source = NewStream(root, u"short");
  WriteBytes(source, Pattern(100, 2));
  auto target = NewStream(root, u"long");
  WriteBytes(target, Pattern(5000, 3));
  ASSERT_EQ(S_OK, CopyStreamContent(source, target));
  EXPECT_EQ(100, StreamSize(target));
  EXPECT_EQ(Pattern(100, 2), ReadAll(target));
}

// The source holds 3000 bytes but gives out 1200. The copy must answer with an end-of-file error
// instead of success, and the progress total counts the 1200 bytes that arrived, not the 3000
// expected.
TEST(StreamCopyFaults, ASourceEndingBeforeItsSizeIsATruncatedCopy) {
  MemoryStream source(Pattern(3000, 4));
  source.readableEnd = 1200;
  MemoryStream target;
  RecordingCallback callback;
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_HANDLE_EOF), CopyStreamContent(&source, &target, &callback));
  // The target holds what was copied, and is exactly that long.
  EXPECT_EQ(std::vector<UCHAR>(source.bytes.begin(), source.bytes.begin() + 1200), target.bytes);
  EXPECT_EQ(1200, callback.Total(SaveStatusValue_Processed));
}

// Each block checks one way a copy can end early. A failing read hands its own error code to the
// caller. A target that takes 4 of 10 bytes gives a write fault and keeps those 4. A null source
// is refused with E_POINTER.
TEST(StreamCopyFaults, ReadFailuresAndShortWritesEndTheCopy) {
  {
    MemoryStream source(Pattern(10, 5));
    source.failReads = E_ACCESSDENIED;
    MemoryStream target;
    EXPECT_EQ(E_ACCESSDENIED, CopyStreamContent(&source, &target));
  }
  {
    MemoryStream source(Pattern(10, 5));
    MemoryStream target;
    target.writeLimit = 4;
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_WRITE_FAULT), CopyStreamContent(&source, &target));
    EXPECT_EQ(4u, target.bytes.size());
  }
  {
    MemoryStream target;
    EXPECT_EQ(E_POINTER, CopyStreamContent(nullptr, &target));
  }
}

// A name the source lacks gives S_OK and creates nothing in the target. The count starts at -1, so
// the expected 0 has to come from the storage itself.
TEST_F(StorageCopyTest, MissingElementIsNoFailure) {
  auto source = NewContainer("s.zss");
  auto target = NewContainer("t.zss");
  EXPECT_EQ(S_OK, CopyStorageElement(u"absent", source, target));
  int count = -1;
  ASSERT_EQ(S_OK, target->GetElementCount(&count));
  EXPECT_EQ(0, count);
}

// A source tree of streams, nested storages and a storage on a stream.
void BuildTree(IZSSStorage* root) {
  WriteBytes(NewStream(root, u"Top"), Pattern(3000, 10));
  WriteBytes(NewStream(root, u"Empty"), {});
  auto sub = NewStorage(root, u"Sub");
  WriteBytes(NewStream(sub, u"Inner"), Pattern(70000, 11));
  auto deep = NewStorage(sub, u"Deep");
  WriteBytes(NewStream(deep, u"Leaf"), Pattern(17, 12));
  NewStorage(root, u"EmptyStorage");
  auto onStream = NewStorage(root, u"OnStream", zssFlags_CreateStorageOnStream);
  WriteBytes(NewStream(onStream, u"Nested"), Pattern(500, 13));
}

// Since Elements compares a single level, the nested storages are opened in both containers and
// compared one by one. Comparing the roots alone would miss a lost Inner or Leaf.
TEST_F(StorageCopyTest, TreeCopyReproducesEveryElementAndCountsItsBytes) {
  auto source = NewContainer("tree.zss");
  BuildTree(source);
  auto target = NewContainer("copy.zss");
  RecordingCallback callback;
  FakeSaveRecording save;
  ASSERT_EQ(S_OK, CopyStorageTree(source, target, &callback, &save));

  EXPECT_EQ(Elements(source), Elements(target));
  EXPECT_EQ(Elements(OpenStorage(source, u"Sub")), Elements(OpenStorage(target, u"Sub")));
  auto deepSource = OpenStorage(OpenStorage(source, u"Sub"), u"Deep");
  auto deepTarget = OpenStorage(OpenStorage(target, u"Sub"), u"Deep");
  EXPECT_EQ(Elements(deepSource), Elements(deepTarget));
  // The storage on a stream went over as its bytes and still opens.
  EXPECT_EQ(Elements(OpenStorage(source, u"OnStream")), Elements(OpenStorage(target, u"OnStream")));

  LONGLONG streamBytes = 0;
  // The sum takes the bytes held by the root's own elements, then adds Inner (70000) and Leaf
  // (17), which lie deeper. The 500 bytes of Nested are not added separately, because OnStream is
  // copied as the bytes of its stream.
  for (const auto& e : Elements(source)) streamBytes += static_cast<LONGLONG>(e.bytes.size());
  streamBytes += 70000 + 17;
  EXPECT_EQ(streamBytes, callback.Total(SaveStatusValue_Processed));
  // The root has five elements, and Inner, Deep and Leaf make eight to copy, so 6 is a lower bound
  // that the root level alone does not reach with one query per element.
  EXPECT_GE(save.queries, 6);  // asked before every element
}

// An abort is not an error to the caller: the result is still S_OK, and the target is left partly
// filled. At least one element has been created when the first progress report triggers the abort,
// and fewer than the source's five may exist at the end.
TEST_F(StorageCopyTest, AnAbortedSaveStopsTheTreeCopyWithSuccess) {
  auto source = NewContainer("tree.zss");
  BuildTree(source);
  auto target = NewContainer("copy.zss");
  RecordingCallback callback;
  FakeSaveRecording save;
  callback.onIncrement = [&save] { save.Abort(); };  // abort after the first copied chunk
  ASSERT_EQ(S_OK, CopyStorageTree(source, target, &callback, &save));
  int copied = 0;
  ASSERT_EQ(S_OK, target->GetElementCount(&copied));
  int all = 0;
  ASSERT_EQ(S_OK, source->GetElementCount(&all));
  EXPECT_GE(copied, 1);
  EXPECT_LT(copied, all);
}

// The flags describe how to create a storage of the same kind as the one given. A null storage
// falls back to the plain kind.
TEST_F(StorageCopyTest, CreateFlagsFollowTheStorageType) {
  auto root = NewContainer("flags.zss");
  auto plain = NewStorage(root, u"Plain");
  auto onStream = NewStorage(root, u"OnStream", zssFlags_CreateStorageOnStream);
  EXPECT_EQ(zssFlags_CreateStorage, GetCreateFlagsForStorage(plain));
  EXPECT_EQ(zssFlags_CreateStorageOnStream, GetCreateFlagsForStorage(onStream));
  EXPECT_EQ(zssFlags_CreateStorage, GetCreateFlagsForStorage(nullptr));
}

// An object whose QueryInterface fails with another error than E_NOINTERFACE.
class BrokenUnknown final : public IUnknown {
 public:
  STDMETHODIMP QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_UNEXPECTED;
  }
  // The counts are constant because the test keeps this object on the stack, where a release must
  // not delete it.
  STDMETHODIMP_(ULONG) AddRef() override { return 1; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
};

// An object that is no storage, and a null pointer, both count as size 0. Any other QueryInterface
// failure must not be mistaken for an empty storage, so it is thrown as an exception carrying the
// original error code.
TEST_F(StorageCopyTest, StorageSizeComesFromIStorageStat) {
  auto root = NewContainer("size.zss");
  WriteBytes(NewStream(root, u"s"), Pattern(100000, 20));
  ASSERT_EQ(S_OK, root->Flush());
  EXPECT_GE(GetStorageSize(root), 100000u);
  EXPECT_EQ(0u, GetStorageSize(NewStorage(root, u"sub")));  // only a root has a size
  RecordingCallback noStorage;
  EXPECT_EQ(0u, GetStorageSize(&noStorage));
  EXPECT_EQ(0u, GetStorageSize(nullptr));
  BrokenUnknown broken;
  try {
    GetStorageSize(&broken);
    // Reached only if the call returns normally. Without this line the test would pass when
    // nothing is thrown.
    ADD_FAILURE() << "no exception";
  } catch (const ATL::ComException& e) {
    EXPECT_EQ(E_UNEXPECTED, e.Error());
  }
}

// Both helpers accept null: a report without a callback does nothing, and a missing save object
// counts as not aborted, so callers need no checks of their own.
TEST(SaveProgress, ReportsAndAbortsGoThroughTheSaveInterfaces) {
  ReportProgress(nullptr, SaveStatusValue_ToProcess, 5);  // nothing to call
  RecordingCallback callback;
  ReportProgress(&callback, SaveStatusValue_ToProcess, 42);
  ASSERT_EQ(1u, callback.calls.size());
  EXPECT_EQ(SaveStatusValue_ToProcess, callback.calls[0].kind);
  EXPECT_EQ(42, callback.calls[0].count);

  EXPECT_FALSE(IsSaveAborted(nullptr));
  FakeSaveRecording save;
  EXPECT_FALSE(IsSaveAborted(&save));
  save.Abort();
  EXPECT_TRUE(IsSaveAborted(&save));
}

}  // namespace
