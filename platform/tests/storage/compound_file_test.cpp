// Compound files through the platform's interfaces: what is written reads
// back after the file is closed and opened again, across the mini stream
// boundary, in nested storages, with deletes and renames.
#include <gtest/gtest.h>

#include "storage/storage_test_support.h"
#include "testing/bytes.h"

namespace storage_test {
namespace {

using sorv::testing::Pattern;

// EXPECT is used here, not ASSERT, because a failed ASSERT returns from the function without a
// value and so does not compile in one that returns a ComPtr. After a failure the calling test
// therefore carries on with whatever root holds.
ComPtr<IStorage> CreateOn(ILockBytes* array) {
  ComPtr<IStorage> root;
  EXPECT_EQ(S_OK, StgCreateDocfileOnILockBytes(array, kCreate, 0, &root));
  return root;
}

// The array must already hold a compound file. Tests release their earlier root before calling
// this on the same array, because the release is what writes out changes that were not committed.
ComPtr<IStorage> OpenOn(ILockBytes* array, DWORD mode = kReadWrite) {
  ComPtr<IStorage> root;
  EXPECT_EQ(S_OK, StgOpenStorageOnILockBytes(array, nullptr, mode, nullptr, 0, &root));
  return root;
}

TEST(CompoundFile, StreamsOfEverySizeReadBackAfterReopening) {
  auto array = MemoryBytes();
  // The sizes step over 64, 512 and 4096: the format's mini sector, its 512-byte sector, and the
  // size from which a stream leaves the mini stream for sectors of its own. Zero covers a stream
  // with no data.
  const std::vector<size_t> sizes = {0, 1, 63, 64, 65, 511, 512, 513, 4095, 4096, 4097, 100000, 1 << 20};
  {
    // No Commit is called in this scope. Releasing root at its end has to write everything, and
    // the reads below depend on that.
    auto root = CreateOn(array);
    for (size_t i = 0; i < sizes.size(); ++i) {
      // The index gives both the name and the pattern's seed. Size 4096 is index 9, so it becomes
      // stream "sj" with seed 9, and a mix-up between streams shows as wrong bytes.
      const std::u16string name = u"s" + std::u16string(1, static_cast<char16_t>(u'a' + i));
      ASSERT_EQ(S_OK, WriteStream(root, name.c_str(), Pattern(sizes[i], static_cast<unsigned>(i))));
    }
  }
  auto root = OpenOn(array, kRead);
  for (size_t i = 0; i < sizes.size(); ++i) {
    const std::u16string name = u"s" + std::u16string(1, static_cast<char16_t>(u'a' + i));
    // Starting from a failure code means S_OK can only come from ReadStream. For size 0 this
    // matters most, as an empty result alone would not prove that the stream was there.
    HRESULT hr = E_FAIL;
    EXPECT_EQ(Pattern(sizes[i], static_cast<unsigned>(i)), ReadStream(root, name.c_str(), &hr)) << sizes[i];
    EXPECT_EQ(S_OK, hr);
  }
}

TEST(CompoundFile, StreamsMoveAcrossTheMiniStreamBothWays) {
  auto array = MemoryBytes();
  auto root = CreateOn(array);
  ComPtr<IStream> stream;
  ASSERT_EQ(S_OK, root->CreateStream(u"moving", kCreate, 0, 0, &stream));
  const std::vector<BYTE> bytes = Pattern(10000, 7);
  // Grows by small writes from the mini stream into sectors of its own.
  for (size_t at = 0; at < bytes.size(); at += 1000) {
    // Write continues at the stream's seek position, so no Seek is needed between the ten chunks.
    // The fifth takes the size from 4000 to 5000 and so past 4096, which forces the move with data
    // already in place.
    ULONG done = 0;
    ASSERT_EQ(S_OK, stream->Write(&bytes[at], 1000, &done));
  }
  ULARGE_INTEGER size;
  size.QuadPart = 3000;  // back into the mini stream
  // Only the first 3000 bytes survive this cut. Bytes 3000 to 4999 must come back as zeros after
  // the next SetSize, not as the pattern that once stood there.
  ASSERT_EQ(S_OK, stream->SetSize(size));
  size.QuadPart = 5000;  // out again: the new bytes are zeros
  ASSERT_EQ(S_OK, stream->SetSize(size));
  stream = nullptr;
  // The stream is released before this point because the ReadStream below opens "moving" again,
  // and an element that is still open cannot be opened a second time.
  ASSERT_EQ(S_OK, root->Commit(STGC_DEFAULT));
  std::vector<BYTE> expected(bytes.begin(), bytes.begin() + 3000);
  expected.resize(5000, 0);
  // Checked once on the live root and once after reopening, so an error in memory can be told from
  // one in what was stored.
  EXPECT_EQ(expected, ReadStream(root, u"moving"));
  root = nullptr;
  EXPECT_EQ(expected, ReadStream(OpenOn(array), u"moving"));
}

// A large stream's growth reads as zeros, whether its new sectors lie past
// the file's end (the file is only lengthened) or inside it, where earlier
// data of the stream lay.
TEST(CompoundFile, GrownRegularStreamsReadZeros) {
  struct Step {
    uint64_t writeAt;  // a pattern of 5000 bytes written there first
    // Size set after the write. It may lie below writeAt, in which case nothing of the pattern is
    // left.
    uint64_t cut;
    uint64_t grown;
  };
  // The second row writes bytes 200000 to 204999 and cuts to 100000, so all 400000 bytes must read
  // as zeros. The third cuts 5000 to 4096 and grows by one: byte 4096 held pattern data before and
  // must now be zero, although the stream stays just large enough to keep its own sectors.
  const Step steps[] = {{0, 5000, 300000}, {200000, 100000, 400000}, {0, 4096, 4097}, {1000000, 1000000, 3000000}};
  for (const Step& step : steps) {
    auto array = MemoryBytes();
    auto root = CreateOn(array);
    ComPtr<IStream> stream;
    ASSERT_EQ(S_OK, root->CreateStream(u"large", kCreate, 0, 0, &stream));
    const std::vector<BYTE> bytes = Pattern(5000, 3);
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(step.writeAt);
    // Seeking past the end is allowed. The write then leaves a gap before the pattern, which also
    // has to read as zeros.
    ASSERT_EQ(S_OK, stream->Seek(at, STREAM_SEEK_SET, nullptr));
    ULONG done = 0;
    ASSERT_EQ(S_OK, stream->Write(bytes.data(), 5000, &done));
    ULARGE_INTEGER size;
    size.QuadPart = step.cut;
    ASSERT_EQ(S_OK, stream->SetSize(size));
    size.QuadPart = step.grown;
    ASSERT_EQ(S_OK, stream->SetSize(size));
    stream = nullptr;
    ASSERT_EQ(S_OK, root->Commit(STGC_DEFAULT));
    std::vector<BYTE> expected(step.writeAt + 5000, 0);
    std::copy(bytes.begin(), bytes.end(), expected.begin() + static_cast<ptrdiff_t>(step.writeAt));
    // The model is cut first and grown afterwards, as the stream was. Resizing straight to grown
    // would keep pattern bytes beyond the cut and expect the wrong data.
    expected.resize(step.cut);
    expected.resize(step.grown, 0);
    root = nullptr;
    EXPECT_EQ(expected, ReadStream(OpenOn(array), u"large")) << step.writeAt << " " << step.cut;
  }
}

TEST(CompoundFile, NestedStoragesDeletesAndRenames) {
  auto array = MemoryBytes();
  {
    auto root = CreateOn(array);
    ComPtr<IStorage> a, b;
    ASSERT_EQ(S_OK, root->CreateStorage(u"a", kCreate, 0, 0, &a));
    ASSERT_EQ(S_OK, a->CreateStorage(u"b", kCreate, 0, 0, &b));
    ASSERT_EQ(S_OK, WriteStream(b, u"deep", Pattern(5000, 1)));
    ASSERT_EQ(S_OK, WriteStream(a, u"gone", Pattern(9000, 2)));
    ASSERT_EQ(S_OK, WriteStream(a, u"small", Pattern(100, 3)));
    // Removes a 9000-byte stream while its siblings stay, so the listing and the reads after
    // reopening show whether the storage's directory was kept intact.
    ASSERT_EQ(S_OK, a->DestroyElement(u"gone"));
    ASSERT_EQ(S_OK, a->RenameElement(u"small", u"renamed"));
    // The longest name the format takes: 31 characters and a terminator fill the 32 places of a
    // directory entry.
    const std::u16string longest(31, u'x');
    ASSERT_EQ(S_OK, WriteStream(root, longest.c_str(), Pattern(10, 4)));
  }
  auto root = OpenOn(array);
  ComPtr<IStorage> a, b;
  ASSERT_EQ(S_OK, root->OpenStorage(u"A", nullptr, kReadWrite, nullptr, 0, &a));  // names ignore case
  ASSERT_EQ(S_OK, a->OpenStorage(u"b", nullptr, kReadWrite, nullptr, 0, &b));
  EXPECT_EQ(Pattern(5000, 1), ReadStream(b, u"deep"));
  EXPECT_EQ(Pattern(100, 3), ReadStream(a, u"renamed"));
  EXPECT_EQ((std::vector<std::u16string>{u"b", u"renamed"}), Names(a));
  EXPECT_EQ(Pattern(10, 4), ReadStream(root, std::u16string(31, u'x').c_str()));
  // Deleting a storage frees what it held; the file takes new data.
  b = nullptr;
  // The storage is destroyed with its stream "deep" still inside. Writing 20000 bytes next checks
  // that allocation still works after those sectors were given up.
  ASSERT_EQ(S_OK, a->DestroyElement(u"b"));
  ASSERT_EQ(S_OK, WriteStream(a, u"after", Pattern(20000, 5)));
  a = nullptr;
  // Released on its own line because OpenOn runs before an assignment replaces the old pointer.
  // Without this the file would be opened while the first root still held it.
  root = nullptr;
  root = OpenOn(array, kRead);
  ASSERT_EQ(S_OK, root->OpenStorage(u"a", nullptr, kRead, nullptr, 0, &a));
  EXPECT_EQ((std::vector<std::u16string>{u"after", u"renamed"}), Names(a));
  EXPECT_EQ(Pattern(20000, 5), ReadStream(a, u"after"));
}

TEST(CompoundFile, ElementsAreListedInTheFormatsNameOrder) {
  auto array = MemoryBytes();
  auto root = CreateOn(array);
  for (const char16_t* name : {u"bb", u"a", u"B", u"ccc", u"Ab", u"c"}) ASSERT_EQ(S_OK, WriteStream(root, name, {1}));
  // Shorter names come first, and names of one length compare without regard to case. So "c"
  // precedes "Ab" by length, and "a" precedes "B" although the code of 'B' is the smaller one.
  const std::vector<std::u16string> order = {u"a", u"B", u"c", u"Ab", u"bb", u"ccc"};
  EXPECT_EQ(order, Names(root));
  root = nullptr;
  EXPECT_EQ(order, Names(OpenOn(array)));
}

// One mode for opening an existing, closed stream, with the result it must give; what names the
// row in a failure message.
struct ModeCase {
  const char* what;
  DWORD mode;
  HRESULT expected;
};

TEST(CompoundFile, ElementModesAndNamesAreChecked) {
  auto array = MemoryBytes();
  auto root = CreateOn(array);
  ASSERT_EQ(S_OK, WriteStream(root, u"s", {1, 2, 3}));
  // The refused rows break one rule each: elements have no transactions of their own, must be
  // opened exclusively, and take no create flag when opened.
  const ModeCase cases[] = {
      {"transacted", kReadWrite | STGM_TRANSACTED, STG_E_INVALIDFLAG},
      {"not exclusive", STGM_READWRITE | STGM_SHARE_DENY_WRITE, STG_E_INVALIDFLAG},
      {"create flag on open", kReadWrite | STGM_CREATE, STG_E_INVALIDFLAG},
      {"read", kRead, S_OK},
  };
  for (const ModeCase& c : cases) {
    // Declared inside the loop so that a successful open is released before the next step. Held
    // any longer, it would make the read-write open below fail with access denied.
    ComPtr<IStream> stream;
    EXPECT_EQ(c.expected, root->OpenStream(u"s", nullptr, c.mode, 0, &stream)) << c.what;
  }
  ComPtr<IStream> stream, again;
  ASSERT_EQ(S_OK, root->OpenStream(u"s", nullptr, kReadWrite, 0, &stream));
  EXPECT_EQ(STG_E_ACCESSDENIED, root->OpenStream(u"s", nullptr, kRead, 0, &again));  // open twice
  EXPECT_EQ(STG_E_ACCESSDENIED, root->DestroyElement(u"s"));
  // The mode has no STGM_CREATE, so an existing name is an error here and is not replaced.
  EXPECT_EQ(STG_E_FILEALREADYEXISTS, root->CreateStream(u"s", kReadWrite, 0, 0, &again));
  EXPECT_EQ(STG_E_FILENOTFOUND, root->OpenStream(u"missing", nullptr, kRead, 0, &again));
  // One character more than the 31 that are accepted.
  EXPECT_EQ(STG_E_INVALIDNAME, root->CreateStream(std::u16string(32, u'x').c_str(), kCreate, 0, 0, &again));
  EXPECT_EQ(STG_E_INVALIDNAME, root->CreateStream(u"a/b", kCreate, 0, 0, &again));
  EXPECT_EQ(STG_E_INVALIDNAME, root->CreateStream(u"", kCreate, 0, 0, &again));
  stream = nullptr;
  root = nullptr;
  // A read-only root gives read-only elements.
  root = OpenOn(array, kRead);
  // The root's own mode limits its elements: asking for more access than the root has fails, even
  // though the stream exists and is closed.
  EXPECT_EQ(STG_E_ACCESSDENIED, root->OpenStream(u"s", nullptr, kReadWrite, 0, &stream));
  EXPECT_EQ(STG_E_ACCESSDENIED, root->CreateStream(u"t", kCreate, 0, 0, &stream));
  ASSERT_EQ(S_OK, root->OpenStream(u"s", nullptr, kRead, 0, &stream));
  ULONG done = 0;
  // Here the open succeeded, so the refusal has to come from the stream's own mode at the time of
  // the write.
  EXPECT_EQ(STG_E_ACCESSDENIED, stream->Write("x", 1, &done));
}

TEST(CompoundFile, ClonesShareTheStreamAndKeepItOpen) {
  auto array = MemoryBytes();
  auto root = CreateOn(array);
  ComPtr<IStream> stream, clone;
  ASSERT_EQ(S_OK, root->CreateStream(u"s", kCreate, 0, 0, &stream));
  ULONG done = 0;
  ASSERT_EQ(S_OK, stream->Write("abcdef", 6, &done));
  // A clone has its own seek position, which starts where the original stood, here at 6 after the
  // write. That is why the Seek to 0 is needed before reading.
  ASSERT_EQ(S_OK, stream->Clone(&clone));
  stream = nullptr;
  char buffer[8] = {};
  LARGE_INTEGER zero{};
  ASSERT_EQ(S_OK, clone->Seek(zero, STREAM_SEEK_SET, nullptr));
  // Asks for 8 bytes and gets 6: a short read at the end still returns S_OK, and only done tells
  // the length. The zeroed buffer supplies the terminator for the string comparison.
  ASSERT_EQ(S_OK, clone->Read(buffer, 8, &done));
  EXPECT_EQ(6u, done);
  EXPECT_STREQ("abcdef", buffer);
  ComPtr<IStream> again;
  // The first pointer is gone, but the clone still counts as an open stream, so the name stays
  // locked until the clone is released too.
  EXPECT_EQ(STG_E_ACCESSDENIED, root->OpenStream(u"s", nullptr, kRead, 0, &again));
  clone = nullptr;
  EXPECT_EQ(S_OK, root->OpenStream(u"s", nullptr, kRead, 0, &again));
}

TEST(CompoundFile, AStreamOutlivesItsStorageAndTheRoot) {
  auto array = MemoryBytes();
  // Declared outside the scope below so that it is the only object of the file left when root and
  // sub are released.
  ComPtr<IStream> stream;
  {
    auto root = CreateOn(array);
    ComPtr<IStorage> sub;
    ASSERT_EQ(S_OK, root->CreateStorage(u"sub", kCreate, 0, 0, &sub));
    ASSERT_EQ(S_OK, sub->CreateStream(u"s", kCreate, 0, 0, &stream));
  }
  const std::vector<BYTE> bytes = Pattern(7000, 3);
  ULONG done = 0;
  ASSERT_EQ(S_OK, stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &done));
  stream = nullptr;  // the last object: the file commits
  auto root = OpenOn(array);
  ComPtr<IStorage> sub;
  ASSERT_EQ(S_OK, root->OpenStorage(u"sub", nullptr, kRead, nullptr, 0, &sub));
  EXPECT_EQ(bytes, ReadStream(sub, u"s"));
}

TEST(CompoundFile, CopyToAndMoveElementTo) {
  auto array = MemoryBytes(), other = MemoryBytes();
  auto root = CreateOn(array), target = CreateOn(other);
  ComPtr<IStorage> sub;
  ASSERT_EQ(S_OK, root->CreateStorage(u"sub", kCreate, 0, 0, &sub));
  ASSERT_EQ(S_OK, WriteStream(sub, u"inner", Pattern(6000, 1)));
  sub = nullptr;
  ASSERT_EQ(S_OK, WriteStream(root, u"top", Pattern(100, 2)));
  // With no exclusions this copies both "sub", including its inner stream, and "top". The later
  // move therefore brings "top" to the target a second time, under the name "moved", and removes
  // it from root only.
  ASSERT_EQ(S_OK, root->CopyTo(0, nullptr, nullptr, target));
  ASSERT_EQ(S_OK, root->MoveElementTo(u"top", target, u"moved", STGMOVE_MOVE));
  EXPECT_EQ((std::vector<std::u16string>{u"sub"}), Names(root));
  // "moved" comes last because it is longer than the other two.
  EXPECT_EQ((std::vector<std::u16string>{u"sub", u"top", u"moved"}), Names(target));
  ASSERT_EQ(S_OK, target->OpenStorage(u"sub", nullptr, kRead, nullptr, 0, &sub));
  EXPECT_EQ(Pattern(6000, 1), ReadStream(sub, u"inner"));
  EXPECT_EQ(Pattern(100, 2), ReadStream(target, u"moved"));
}

TEST(CompoundFile, RootStatGivesNameAndMode) {
  auto array = MemoryBytes();
  auto root = CreateOn(array);
  STATSTG stat{};
  // STATFLAG_NONAME leaves pwcsName null, so there is no string for the caller to free.
  ASSERT_EQ(S_OK, root->Stat(&stat, STATFLAG_NONAME));
  EXPECT_EQ(nullptr, stat.pwcsName);
  EXPECT_EQ(static_cast<DWORD>(STGTY_STORAGE), stat.type);
  EXPECT_EQ(kCreate, stat.grfMode);
}

TEST(CompoundFile, TransactedAndDamagedModesAreRefused) {
  auto array = MemoryBytes();
  // The returned root is released at once, which leaves a valid, empty compound file in the array
  // for the checks below.
  CreateOn(array);
  ComPtr<IStorage> root;
  EXPECT_EQ(STG_E_INVALIDFLAG,
            StgOpenStorageOnILockBytes(array, nullptr, kReadWrite | STGM_TRANSACTED, nullptr, 0, &root));
  EXPECT_EQ(STG_E_INVALIDFLAG,
            StgOpenStorageOnILockBytes(array, nullptr, STGM_READWRITE | STGM_SHARE_DENY_NONE, nullptr, 0, &root));
  // Without STGM_CREATE the bytes already in the array are not overwritten.
  EXPECT_EQ(STG_E_FILEALREADYEXISTS, StgCreateDocfileOnILockBytes(array, kReadWrite, 0, &root));
  auto text = MemoryBytes({'n', 'o', 't', ' ', 'a', ' ', 'f', 'i', 'l', 'e'});
  EXPECT_EQ(STG_E_FILEALREADYEXISTS, StgOpenStorageOnILockBytes(text, nullptr, kRead, nullptr, 0, &root));
  // S_FALSE is a success code, so callers must compare with S_OK; SUCCEEDED would also accept the
  // text.
  EXPECT_EQ(S_FALSE, StgIsStorageILockBytes(text));
  EXPECT_EQ(S_OK, StgIsStorageILockBytes(array));
}

}  // namespace
}  // namespace storage_test
