// Storages and streams: creating, opening, destroying, renaming and
// describing elements; positions, gaps, sizes and the discarded head;
// read-only elements; the element-in-use rule.
#include <gtest/gtest.h>

#include "zss_test_support.h"

namespace sorv::zss::test {
namespace {


// Checks storages and streams on a container held in memory. SetUp creates a new root storage on
// the array, NewStream adds a stream with given bytes, and Reopen drops the root and opens the
// same array again, so that what a test then sees was read back from the container's bytes. An
// element stays in use while a reference to it is held, which is why tests close streams and
// storages by scopes or reset before they open, rename or destroy them. Names lists the root's
// entries in directory order and so shows how creating and destroying arrange them.
class ZssStorageTest : public ::testing::Test {
 protected:
  // The block arithmetic of the tests rests on the 4 KiB blocks chosen here: 10000 bytes, for
  // example, take three of them.
  void SetUp() override { root_ = Create(array_.get(), zssFlags_BlockSize4k | zssFlags_BAT32 | 1); }
  // A caller that ignores the result releases the stream at once, which leaves the element closed
  // and free to be opened or destroyed.
  CZssPtr<CStream> NewStream(const char16_t* name, const std::vector<BYTE>& content = {}) {
    CZssPtr<CStream> stream;
    EXPECT_EQ(S_OK, root_->CreateStream(name, zssFlags_CreateStream, &stream));
    if (!content.empty()) {
      EXPECT_EQ(S_OK, WriteBytes(stream.get(), content));
    }
    return stream;
  }
  // Closes everything and opens the container again.
  void Reopen(bool readOnly = false) {
    // Has to go first: in the assignment below, Open runs before the old root is released, and two
    // roots would then be on one array.
    root_.reset();
    HRESULT hr = E_FAIL;
    root_ = Open(array_.get(), readOnly, &hr);
    // A failure here leaves this helper but not the calling test, which runs on.
    ASSERT_EQ(S_OK, hr);
  }
  std::vector<std::u16string> Names() {
    LONG count = 0;
    root_->GetElementCount(&count);
    std::vector<std::u16string> names;
    // Element indexes start at 1, and the count is the last valid one.
    for (LONG i = 1; i <= count; ++i) {
      std::u16string name;
      root_->GetElementInfo(i, &name, nullptr, nullptr, nullptr);
      names.push_back(name);
    }
    return names;
  }

  // Declared before root_ and therefore destroyed after it, so the array is still there while the
  // root closes.
  CZssPtr<CMemoryByteArray> array_ = MemoryArray();
  CZssPtr<CRootStorage> root_;
};

TEST_F(ZssStorageTest, StreamsKeepTheirBytesIdentifiersAndPropertiesAcrossAReopen) {
  // Takes 25 blocks (24 * 4096 = 98304), so the stream's chain of blocks must survive the reopen
  // too.
  std::vector<BYTE> content = Pattern(100000);
  BYTE properties[24];
  // Gives 24 different bytes, 0 to 161, so a shifted or partial copy would not compare equal.
  for (int i = 0; i < 24; ++i) properties[i] = static_cast<BYTE>(i * 7);
  {
    CZssPtr<CStream> stream = NewStream(u"RecordingInfo.xml", content);
    ASSERT_EQ(S_OK, stream->SetProperties(0x4154414D, properties));
  }
  Reopen();
  CZssPtr<CStream> stream;
  ASSERT_EQ(S_OK, root_->OpenStream(u"RecordingInfo.xml", zssFlags_OpenStream, &stream));
  EXPECT_EQ(content, ReadRest(stream.get()));
  LONG identifier = 0;
  BYTE read[24] = {};
  ASSERT_EQ(S_OK, stream->GetProperties(&identifier, read));
  EXPECT_EQ(0x4154414D, identifier);
  EXPECT_EQ(0, memcmp(properties, read, 24));
  LONG index_identifier = 0;
  // The parent gives the same properties by index, with no need to go through the stream object.
  ASSERT_EQ(S_OK, root_->GetElementProperties(1, &index_identifier, read));
  EXPECT_EQ(0x4154414D, index_identifier);
}

TEST_F(ZssStorageTest, NestedStoragesAndElementInformation) {
  CZssPtr<CStorage> system;
  ASSERT_EQ(S_OK, root_->CreateStorage(u"System", zssFlags_CreateStorage, &system));
  CZssPtr<CStream> info;
  ASSERT_EQ(S_OK, system->CreateStream(u"Info", zssFlags_CreateStream, &info));
  ASSERT_EQ(S_OK, WriteBytes(info.get(), Pattern(10)));
  std::u16string name;
  DWORD flags = 0;
  LONGLONG size = -1, discarded = -1;
  ASSERT_EQ(S_OK, root_->GetElementInfo(1, &name, &flags, &size, &discarded));
  EXPECT_EQ(u"System", name);
  EXPECT_EQ(DWORD(0x20001), flags);  // open read/write
  // The stream is released before the storage that contains it, and both before the reopen, so the
  // next flags are those of a closed element.
  info.reset();
  system.reset();
  Reopen();
  ASSERT_EQ(S_OK, root_->GetElementInfo(1, &name, &flags, &size, &discarded));
  EXPECT_EQ(DWORD(0x00001), flags);  // closed: no access bits
  ASSERT_EQ(S_OK, root_->OpenStorage(u"System", zssFlags_OpenStorageReadOnly, &system));
  ASSERT_EQ(S_OK, system->GetElementInfo(1, &name, &flags, &size, &discarded));
  EXPECT_EQ(u"Info", name);
  EXPECT_EQ(10, size);
  EXPECT_EQ(0, discarded);
  // The storage has one element, so 1 is the valid index, and 0 and 2 are refused on either side
  // of it.
  EXPECT_EQ(StorageError_BadIndex, system->GetElementInfo(0, &name, &flags, &size, &discarded));
  EXPECT_EQ(StorageError_BadIndex, system->GetElementInfo(2, &name, &flags, &size, &discarded));
  EXPECT_EQ(StorageError_BadIndex, system->GetElementProperties(2, nullptr, nullptr));
  // Opened read-only, the storage opens its elements read-only.
  ASSERT_EQ(S_OK, system->OpenStream(u"Info", zssFlags_OpenStream, &info));
  // The stream was opened with the ordinary flag and the open succeeded; the limit comes from the
  // storage above it and shows at the first change.
  EXPECT_EQ(ZSS_E_READ_ONLY, WriteBytes(info.get(), Pattern(1)));
  ASSERT_EQ(S_OK, system->GetElementInfo(1, nullptr, &flags, nullptr, nullptr));
  // Compared with 0x20001 above, 0x10000 stands for read-only access in place of 0x20000, and the
  // 2 for a stream in place of a storage.
  EXPECT_EQ(DWORD(0x10002), flags);
}

TEST_F(ZssStorageTest, ArgumentChecksComeInTheirOrder) {
  CZssPtr<CStream> stream;
  CZssPtr<CStorage> storage;
  EXPECT_EQ(ZSS_E_NULL_NAME, root_->CreateStream(nullptr, zssFlags_CreateStream, &stream));
  EXPECT_EQ(StorageError_EmptyName, root_->CreateStream(u"", zssFlags_CreateStream, &stream));
  // Nothing is created when there is no place for the result: the name x is still free when
  // NewStream takes it below.
  EXPECT_EQ(ZSS_E_NULL_RESULT, root_->CreateStream(u"x", zssFlags_CreateStream, nullptr));
  EXPECT_EQ(ZSS_E_NULL_RESULT, root_->CreateStorage(u"x", zssFlags_CreateStorage, nullptr));
  EXPECT_EQ(ZSS_E_NULL_RESULT, root_->OpenStorage(u"x", zssFlags_OpenStorage, nullptr));
  EXPECT_EQ(ZSS_E_NULL_NAME, root_->OpenStorage(nullptr, zssFlags_OpenStorage, &storage));
  // No element x exists yet, so the new name is checked before the old one is looked up.
  EXPECT_EQ(ZSS_E_NULL_NAME, root_->RenameElement(u"x", nullptr));
  EXPECT_EQ(StorageError_EmptyName, root_->RenameElement(u"x", u""));
  LONG* nullCount = nullptr;
  // A null count pointer gives the code for a null name, not the one for a null result.
  EXPECT_EQ(ZSS_E_NULL_NAME, root_->GetElementCount(nullCount));
  NewStream(u"x");
  EXPECT_EQ(StorageError_AlreadyExists, root_->CreateStream(u"x", zssFlags_CreateStream, &stream));
  EXPECT_EQ(StorageError_AlreadyExists, root_->CreateStorage(u"x", zssFlags_CreateStorage, &storage));
  // A lookup for a storage does not accept a stream of that name, and says not found rather than
  // naming the other kind.
  EXPECT_EQ(StorageError_NotFound, root_->OpenStorage(u"x", zssFlags_OpenStorage, &storage));  // a stream
  EXPECT_EQ(StorageError_NotFound, root_->OpenStream(u"y", zssFlags_OpenStream, &stream));
  EXPECT_EQ(StorageError_NotFound, root_->DestroyElement(u"y"));
  EXPECT_EQ(StorageError_NotFound, root_->RenameElement(u"y", u"z"));
  // Here y is missing and x is taken. The taken name is reported, so the order is new name first,
  // then the element to rename.
  EXPECT_EQ(StorageError_AlreadyExists, root_->RenameElement(u"y", u"x"));
  // The bit 0x10 lets a storage share a name; lookups find the first.
  ASSERT_EQ(S_OK, root_->CreateStorage(u"x", zssFlags_CreateStorage | 0x10, &storage));
  storage.reset();
  // The stream x stands before the storage x, so the search by name ends at the stream and the
  // storage is not reached.
  EXPECT_EQ(StorageError_NotFound, root_->OpenStorage(u"x", zssFlags_OpenStorage, &storage));
  ASSERT_EQ(S_OK, root_->OpenStream(u"x", zssFlags_OpenStream, &stream));
}

TEST_F(ZssStorageTest, AnOpenElementIsInUseUntilItsLastReferenceGoes) {
  CZssPtr<CStream> first = NewStream(u"s");
  CZssPtr<CStream> second;
  EXPECT_EQ(StorageError_InUse, root_->OpenStream(u"s", zssFlags_OpenStream, &second));
  EXPECT_EQ(StorageError_InUse, root_->DestroyElement(u"s"));
  EXPECT_EQ(StorageError_InUse, root_->RenameElement(u"s", u"t"));
  // A second reference to the same stream object, not a second open, so the in-use rule does not
  // refuse it.
  CZssPtr<CStream> copy = first;
  first.reset();
  // Releasing first changes nothing, as copy still keeps the stream open.
  EXPECT_EQ(StorageError_InUse, root_->OpenStream(u"s", zssFlags_OpenStream, &second));
  copy.reset();
  EXPECT_EQ(S_OK, root_->OpenStream(u"s", zssFlags_OpenStream, &second));
  second.reset();
  CZssPtr<CStorage> storage;
  ASSERT_EQ(S_OK, root_->CreateStorage(u"d", zssFlags_CreateStorage, &storage));
  CZssPtr<CStorage> again;
  // The rule holds for storages as well, even though it is the same parent that asks.
  EXPECT_EQ(StorageError_InUse, root_->OpenStorage(u"d", zssFlags_OpenStorage, &again));
}

TEST_F(ZssStorageTest, LongNamesAreCutTo31Characters) {
  const std::u16string longName = u"abcdefghijklmnopqrstuvwxyz0123456789";
  // Of the 36 characters the 26 letters and the digits 0 to 4 remain.
  const std::u16string cut = longName.substr(0, 31);
  CZssPtr<CStream> stream;
  ASSERT_EQ(S_OK, root_->CreateStream(longName.c_str(), zssFlags_CreateStream, &stream));
  stream.reset();
  EXPECT_EQ(std::vector<std::u16string>{cut}, Names());
  // The name asked for is not cut, so its 36 characters do not match the 31 that are stored.
  EXPECT_EQ(StorageError_NotFound, root_->OpenStream(longName.c_str(), zssFlags_OpenStream, &stream));
  EXPECT_EQ(StorageError_NotFound, root_->DestroyElement(longName.c_str()));
  // For the same reason the check for an existing name finds nothing, and a second entry with the
  // same cut name is made.
  ASSERT_EQ(S_OK, root_->CreateStream(longName.c_str(), zssFlags_CreateStream, &stream));
  stream.reset();
  EXPECT_EQ((std::vector<std::u16string>{cut, cut}), Names());
  // By the cut name an entry is found; with two of the same name a lookup takes the first.
  EXPECT_EQ(S_OK, root_->OpenStream(cut.c_str(), zssFlags_OpenStream, &stream));
}

TEST_F(ZssStorageTest, DestroyingMovesTheLastEntryIntoThePlaceAndFreesEverything) {
  NewStream(u"one", Pattern(5000));
  NewStream(u"two", Pattern(5000, 2));
  NewStream(u"three", Pattern(5000, 3));
  {
    CZssPtr<CStorage> storage;
    ASSERT_EQ(S_OK, root_->CreateStorage(u"tree", zssFlags_CreateStorage, &storage));
    CZssPtr<CStorage> inner;
    ASSERT_EQ(S_OK, storage->CreateStorage(u"inner", zssFlags_CreateStorage, &inner));
    CZssPtr<CStream> deep;
    ASSERT_EQ(S_OK, inner->CreateStream(u"deep", zssFlags_CreateStream, &deep));
    ASSERT_EQ(S_OK, WriteBytes(deep.get(), Pattern(20000)));
  }
  LONGLONG sizeBefore = 0;
  array_->GetSize(&sizeBefore);
  // The order is one, two, three, tree. The last entry, tree, moves into the first place and the
  // others stay where they are.
  ASSERT_EQ(S_OK, root_->DestroyElement(u"one"));
  EXPECT_EQ((std::vector<std::u16string>{u"tree", u"two", u"three"}), Names());
  // Now tree is in the first place and three is last, so three moves there. The inner storage and
  // its stream are freed along with tree.
  ASSERT_EQ(S_OK, root_->DestroyElement(u"tree"));
  EXPECT_EQ((std::vector<std::u16string>{u"three", u"two"}), Names());
  // The freed blocks are used again before the file grows.
  NewStream(u"new", Pattern(25000));
  LONGLONG sizeAfter = 0;
  array_->GetSize(&sizeAfter);
  // The 25000 bytes need 7 blocks. Destroying one gave back 2 for its 5000 bytes, and deep gave
  // back 5 for its 20000, so the file need not grow.
  EXPECT_EQ(sizeBefore, sizeAfter);
  Reopen();
  EXPECT_EQ((std::vector<std::u16string>{u"three", u"two", u"new"}), Names());
  CZssPtr<CStream> two;
  ASSERT_EQ(S_OK, root_->OpenStream(u"two", zssFlags_OpenStream, &two));
  // The stream that did not move while its neighbours were destroyed must still have its own
  // bytes, not those of a reused block.
  EXPECT_EQ(Pattern(5000, 2), ReadRest(two.get()));
}

TEST_F(ZssStorageTest, RenamingKeepsTheContent) {
  NewStream(u"old", Pattern(300));
  ASSERT_EQ(S_OK, root_->RenameElement(u"old", u"new"));
  Reopen();
  CZssPtr<CStream> stream;
  // The old name is gone from the directory, not kept beside the new one.
  EXPECT_EQ(StorageError_NotFound, root_->OpenStream(u"old", zssFlags_OpenStream, &stream));
  ASSERT_EQ(S_OK, root_->OpenStream(u"new", zssFlags_OpenStream, &stream));
  EXPECT_EQ(Pattern(300), ReadRest(stream.get()));
}

TEST_F(ZssStorageTest, SeekingAndWritingPastTheEndFillsAGap) {
  CZssPtr<CStream> stream = NewStream(u"s");
  LONGLONG position = -1;
  // Seeking past the end of an empty stream is allowed; the stream grows when the write comes.
  ASSERT_EQ(S_OK, stream->Seek(3 * 4096, zssSeekFlags_Begin, &position));
  ASSERT_EQ(S_OK, WriteBytes(stream.get(), Pattern(10)));
  LONGLONG size = 0;
  stream->GetInfo(&size, nullptr, nullptr, nullptr);
  // The size is the end of the write, 12288 + 10 = 12298, so the skipped blocks count as part of
  // the stream.
  EXPECT_EQ(3 * 4096 + 10, size);
  EXPECT_EQ(Pattern(10), ReadRest(stream.get(), 3 * 4096));
  // From the end the offset counts backwards: a positive 100 gives 12298 - 100 = 12198.
  ASSERT_EQ(S_OK, stream->Seek(100, zssSeekFlags_End, &position));
  EXPECT_EQ(3 * 4096 + 10 - 100, position);
  // From the current position the offset keeps its sign: 12198 - 50 = 12148.
  ASSERT_EQ(S_OK, stream->Seek(-50, zssSeekFlags_Current, &position));
  EXPECT_EQ(3 * 4096 + 10 - 150, position);
  ASSERT_EQ(S_OK, stream->Seek(7, 99, &position));  // an unknown origin leaves it
  EXPECT_EQ(3 * 4096 + 10 - 150, position);
  // Adding the largest number to 12148 would overflow, so the call is refused instead of wrapping
  // to a negative position.
  EXPECT_EQ(E_INVALIDARG, stream->Seek(INT64_MAX, zssSeekFlags_Current, &position));
  // Reading at or past the end gives nothing and succeeds.
  BYTE byte;
  // Starts at 7 so that the 0 expected below must have been set by Read.
  LONG got = 7;
  stream->Seek(0, zssSeekFlags_End, nullptr);
  EXPECT_EQ(S_OK, stream->Read(&byte, 1, &got));
  EXPECT_EQ(0, got);
}

TEST_F(ZssStorageTest, SetSizeGrowsCutsAndEmptiesTheChain) {
  const std::vector<BYTE> content = Pattern(20000);
  CZssPtr<CStream> stream = NewStream(u"s", content);
  // Cuts the chain from five blocks to two, with the new end inside the second.
  ASSERT_EQ(S_OK, stream->SetSize(5000));
  EXPECT_EQ(std::vector<BYTE>(content.begin(), content.begin() + 5000), ReadRest(stream.get()));
  ASSERT_EQ(S_OK, stream->SetSize(9000));
  LONGLONG size = 0;
  stream->GetInfo(&size, nullptr, nullptr, nullptr);
  EXPECT_EQ(9000, size);
  EXPECT_EQ(9000u, ReadRest(stream.get()).size());
  ASSERT_EQ(S_OK, stream->SetSize(0));
  // With size 0 even the first block is given up, and -1 stands for a stream without blocks.
  EXPECT_EQ(-1, stream->Entry()->FirstBlock());
  // The position still stands where the earlier reading left it. Without this seek the write would
  // begin far out and leave a gap before the three bytes.
  stream->Seek(0, zssSeekFlags_Begin, nullptr);
  ASSERT_EQ(S_OK, WriteBytes(stream.get(), Pattern(3, 9)));
  // The first write to an emptied stream begins a new chain.
  EXPECT_NE(-1, stream->Entry()->FirstBlock());
  EXPECT_EQ(Pattern(3, 9), ReadRest(stream.get()));
}

TEST_F(ZssStorageTest, SetSizeNearTheLargestNumberFailsAndKeepsTheStream) {
  const std::vector<BYTE> content = Pattern(100);
  CZssPtr<CStream> stream = NewStream(u"s", content);
  // The first two would overflow when rounded up to whole blocks: INT64_MAX - 10 + 4095 is past
  // the largest number. The others can be rounded, but no such chain can be made.
  for (LONGLONG size : {INT64_MAX, INT64_MAX - 10, INT64_MAX / 2 + 1, LONGLONG{1} << 62}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(ZSS_E_CANNOT_CREATE, stream->SetSize(size));
    LONGLONG now = 0;
    stream->GetInfo(&now, nullptr, nullptr, nullptr);
    // A refused size must leave the recorded size as it was; otherwise later reads would run past
    // the blocks the stream has.
    EXPECT_EQ(100, now);
    EXPECT_EQ(content, ReadRest(stream.get()));
  }
  // A size recorded near the largest number (as a file may claim) is cut.
  stream->Entry()->SetSize(INT64_MAX);
  // This is a cut, if by one byte, so it needs no new blocks and succeeds where growing to such a
  // size fails.
  ASSERT_EQ(S_OK, stream->SetSize(INT64_MAX - 1));
  ASSERT_EQ(S_OK, stream->SetSize(100));
  EXPECT_EQ(content, ReadRest(stream.get()));
}

TEST_F(ZssStorageTest, DiscardingFreesWholeHeadBlocksAndKeepsPositions) {
  std::vector<BYTE> content = Pattern(10000);
  CZssPtr<CStream> stream = NewStream(u"s", content);
  const LONGLONG firstBefore = stream->Entry()->FirstBlock();
  // Byte 5000 lies in the second block (4096 to 8191), so just the first block can be freed, and
  // the stream now starts at another one.
  ASSERT_EQ(S_OK, stream->Discard(5000));
  EXPECT_NE(firstBefore, stream->Entry()->FirstBlock());
  LONGLONG size = 0, discarded = 0;
  stream->GetInfo(&size, &discarded, nullptr, nullptr);
  // Size and positions still count from the original start, so offset 5000 means the same byte as
  // before.
  EXPECT_EQ(10000, size);
  EXPECT_EQ(5000, discarded);
  BYTE byte;
  LONG got = 0;
  // The last discarded byte; the next position, 5000, is the first that can be read.
  stream->Seek(4999, zssSeekFlags_Begin, nullptr);
  EXPECT_EQ(StorageError_InDiscarded, stream->Read(&byte, 1, &got));
  EXPECT_EQ(std::vector<BYTE>(content.begin() + 5000, content.end()), ReadRest(stream.get(), 5000));
  // Writing into the discarded head is refused; after it works as before.
  stream->Seek(100, zssSeekFlags_Begin, nullptr);
  EXPECT_EQ(StorageError_InDiscarded, WriteBytes(stream.get(), Pattern(1)));
  stream.reset();
  Reopen();
  ASSERT_EQ(S_OK, root_->OpenStream(u"s", zssFlags_OpenStream, &stream));
  // A new stream object starts at 0, inside the discarded head.
  EXPECT_EQ(StorageError_InDiscarded, stream->Read(&byte, 1, &got));
  // The discarded length was stored with the stream, so after the reopen the remaining bytes are
  // still found at their old positions.
  EXPECT_EQ(std::vector<BYTE>(content.begin() + 5000, content.end()), ReadRest(stream.get(), 5000));
  // More than is left clamps to the size.
  ASSERT_EQ(S_OK, stream->Discard(1 << 30));
  stream->GetInfo(&size, &discarded, nullptr, nullptr);
  // Of the requested 1 << 30 bytes the stream can give up 10000, so the discarded length stops at
  // the size.
  EXPECT_EQ(10000, discarded);
  stream->Seek(9999, zssSeekFlags_Begin, nullptr);
  EXPECT_EQ(StorageError_InDiscarded, stream->Read(&byte, 1, &got));
  // The end, 10000, is also where the discarded part ends. It is not inside it, so a stream
  // discarded whole can still be appended to.
  stream->Seek(0, zssSeekFlags_End, nullptr);
  ASSERT_EQ(S_OK, WriteBytes(stream.get(), Pattern(5000, 4)));
  EXPECT_EQ(Pattern(5000, 4), ReadRest(stream.get(), 10000));
}

TEST_F(ZssStorageTest, GrowingTheFileForNewBlocksNeverCutsDataWrittenBeyondThem) {
  // Data writes lengthen the file by themselves; a later allocation that
  // lengthens it for blocks below the end must not cut it back.
  const std::vector<BYTE> content = Pattern(90000);
  // Fills 22 blocks, with the end of the data inside the last one.
  CZssPtr<CStream> data = NewStream(u"data", content);
  // Nine whole blocks lie below 40000 (9 * 4096 = 36864), and the 30000 bytes below need eight.
  ASSERT_EQ(S_OK, data->Discard(40000));  // frees head blocks below the end
  CZssPtr<CStream> grown = NewStream(u"grown");
  ASSERT_EQ(S_OK, grown->SetSize(30000));  // takes them, and extends the file for them
  // Checked up to the last byte, because a file cut back to the end of the reused blocks would
  // lose the tail of this stream.
  EXPECT_EQ(std::vector<BYTE>(content.begin() + 40000, content.end()), ReadRest(data.get(), 40000));
  data.reset();
  grown.reset();
  Reopen(true);
  ASSERT_EQ(S_OK, root_->OpenStream(u"data", zssFlags_OpenStream, &data));
  EXPECT_EQ(std::vector<BYTE>(content.begin() + 40000, content.end()), ReadRest(data.get(), 40000));
}

TEST_F(ZssStorageTest, GrowingByResizeInsideAWrittenBlockReadsBackAsZeros) {
  // A write that ends inside a new last block leaves the file short of that
  // block's end; growing the stream by SetSize inside the block must still
  // read back what was written followed by zeros, now and after reopening.
  const std::vector<BYTE> content = Pattern(100);
  CZssPtr<CStream> s = NewStream(u"s", content);
  // Both 100 and 250 lie in the first block, so no block is added and just the size changes.
  ASSERT_EQ(S_OK, s->SetSize(250));
  std::vector<BYTE> expected = content;
  expected.resize(250, 0);
  // The bytes from 100 to 249 were never written, yet they must be delivered as zeros rather than
  // end the read early.
  EXPECT_EQ(expected, ReadRest(s.get(), 0));
  s.reset();
  Reopen(true);
  ASSERT_EQ(S_OK, root_->OpenStream(u"s", zssFlags_OpenStream, &s));
  EXPECT_EQ(expected, ReadRest(s.get(), 0));
}

TEST_F(ZssStorageTest, ReadOnlyElementsRefuseEveryChange) {
  NewStream(u"s", Pattern(100));
  Reopen(true);
  CZssPtr<CStream> stream;
  // Asks for read/write access in a read-only container. The open succeeds and the changes are
  // what is refused.
  ASSERT_EQ(S_OK, root_->OpenStream(u"s", zssFlags_OpenStream, &stream));
  BYTE properties[24] = {};
  EXPECT_EQ(ZSS_E_READ_ONLY, WriteBytes(stream.get(), Pattern(1)));
  EXPECT_EQ(ZSS_E_READ_ONLY, stream->SetSize(0));
  EXPECT_EQ(ZSS_E_READ_ONLY, stream->Discard(10));
  EXPECT_EQ(ZSS_E_READ_ONLY, stream->SetProperties(1, properties));
  CZssPtr<CStream> created;
  CZssPtr<CStorage> storage;
  EXPECT_EQ(ZSS_E_READ_ONLY, root_->CreateStream(u"t", zssFlags_CreateStream, &created));
  EXPECT_EQ(ZSS_E_READ_ONLY, root_->CreateStorage(u"t", zssFlags_CreateStorage, &storage));
  // The stream s is still open here, yet the answer is read-only and not in use, so the access is
  // checked first.
  EXPECT_EQ(ZSS_E_READ_ONLY, root_->DestroyElement(u"s"));
  EXPECT_EQ(ZSS_E_READ_ONLY, root_->RenameElement(u"s", u"t"));
  EXPECT_EQ(ZSS_E_READ_ONLY, root_->SetElementProperties(1, 1, properties));
  // Reading still works, and the refused calls have changed nothing.
  EXPECT_EQ(Pattern(100), ReadRest(stream.get()));
  DWORD flags = 0;
  root_->GetInfo(nullptr, nullptr, nullptr, &flags);
  EXPECT_EQ(DWORD(zssFlags_AccessReadOnly), flags & zssFlags_AccessMask);
  // A read-only stream inside a read/write container.
  Reopen(false);
  // Here the container itself may be written; the flag limits this one stream.
  ASSERT_EQ(S_OK, root_->OpenStream(u"s", zssFlags_OpenStreamReadOnly, &stream));
  EXPECT_EQ(ZSS_E_READ_ONLY, stream->SetSize(1));
  EXPECT_EQ(ZSS_E_READ_ONLY, stream->Discard(1));
}

TEST_F(ZssStorageTest, ElementPropertiesReachTheFileWithTheNextDirectoryWrite) {
  NewStream(u"s");
  BYTE properties[24];
  for (int i = 0; i < 24; ++i) properties[i] = static_cast<BYTE>(200 - i);
  // Changes the entry in memory, so the storage is dirty until the directory is written.
  ASSERT_EQ(S_OK, root_->SetElementProperties(1, 77, properties));
  EXPECT_TRUE(root_->IsDirty());
  // Writes the directory, which clears the dirty state; the reopen below then shows that the
  // properties got there.
  ASSERT_EQ(S_OK, root_->Flush());
  EXPECT_FALSE(root_->IsDirty());
  Reopen();
  LONG identifier = 0;
  BYTE read[24];
  ASSERT_EQ(S_OK, root_->GetElementProperties(1, &identifier, read));
  EXPECT_EQ(77, identifier);
  EXPECT_EQ(0, memcmp(properties, read, 24));
}

TEST_F(ZssStorageTest, AStorageOnAStreamIsANestedContainer) {
  {
    CZssPtr<CStorage> nested;
    // The new storage is a container of its own whose bytes are kept in a stream of the root.
    ASSERT_EQ(S_OK, root_->CreateStorage(u"nested", zssFlags_CreateStorageOnStream, &nested));
    CZssPtr<CStorage> inner;
    ASSERT_EQ(S_OK, nested->CreateStorage(u"inner", zssFlags_CreateStorage, &inner));
    CZssPtr<CStream> data;
    ASSERT_EQ(S_OK, inner->CreateStream(u"data", zssFlags_CreateStream, &data));
    ASSERT_EQ(S_OK, WriteBytes(data.get(), Pattern(70000)));
    CZssPtr<CStorage> deeper;
    // Puts a container inside the nested one, so its blocks pass through two layers before they
    // reach the array.
    ASSERT_EQ(S_OK, nested->CreateStorage(u"deeper", zssFlags_CreateStorageOnStream, &deeper));
    CZssPtr<CStream> leaf;
    ASSERT_EQ(S_OK, deeper->CreateStream(u"leaf", zssFlags_CreateStream, &leaf));
    ASSERT_EQ(S_OK, WriteBytes(leaf.get(), Pattern(3000, 5)));
  }
  Reopen();
  DWORD flags = 0;
  ASSERT_EQ(S_OK, root_->GetElementInfo(1, nullptr, &flags, nullptr, nullptr));
  // The access bits are clear because nothing holds the element after the reopen.
  EXPECT_EQ(DWORD(0x4103), flags);
  {
    CZssPtr<CStorage> nested;
    // Opened with the ordinary flag: that this storage lies on a stream is known from its stored
    // flags, not from the caller.
    ASSERT_EQ(S_OK, root_->OpenStorage(u"nested", zssFlags_OpenStorage, &nested));
    CZssPtr<CStorage> inner;
    ASSERT_EQ(S_OK, nested->OpenStorage(u"inner", zssFlags_OpenStorage, &inner));
    CZssPtr<CStream> data;
    ASSERT_EQ(S_OK, inner->OpenStream(u"data", zssFlags_OpenStream, &data));
    EXPECT_EQ(Pattern(70000), ReadRest(data.get()));
    CZssPtr<CStorage> deeper;
    ASSERT_EQ(S_OK, nested->OpenStorage(u"deeper", zssFlags_OpenStorage, &deeper));
    CZssPtr<CStream> leaf;
    ASSERT_EQ(S_OK, deeper->OpenStream(u"leaf", zssFlags_OpenStream, &leaf));
    EXPECT_EQ(Pattern(3000, 5), ReadRest(leaf.get()));
  }
  // Opened as a stream, its bytes are the nested container's.
  CZssPtr<CStream> raw;
  ASSERT_EQ(S_OK, root_->OpenStream(u"nested", zssFlags_OpenStreamReadOnly, &raw));
  std::vector<BYTE> bytes = ReadRest(raw.get());
  // Must hold before the indexing below, so it ends the test instead of just reporting.
  ASSERT_GE(bytes.size(), 512u);
  // The first 27 bytes are 26 characters of text and the byte 0x1A.
  EXPECT_EQ(std::string("Zelmora Structured Storage\x1A"), std::string(bytes.begin(), bytes.begin() + 27));
  // Joins two bytes, low one first, into a 16-bit number: 0x00 and 0x01 give 256.
  EXPECT_EQ(256u, bytes[0x24] | bytes[0x25] << 8);
  // While open as a stream it cannot be opened as a storage.
  CZssPtr<CStorage> nested;
  EXPECT_EQ(StorageError_InUse, root_->OpenStorage(u"nested", zssFlags_OpenStorage, &nested));
  // Without this the destroy below would find the element in use.
  raw.reset();
  // Destroying it frees the whole nested container.
  ASSERT_EQ(S_OK, root_->DestroyElement(u"nested"));
  EXPECT_TRUE(Names().empty());
}

TEST_F(ZssStorageTest, ANestedContainerThatDoesNotOpenGivesItsError) {
  {
    CZssPtr<CStream> fake;
    ASSERT_EQ(S_OK, root_->CreateStream(u"fake", zssFlags_CreateStream, &fake));
    // These bytes do not begin with a container's signature, so the failure comes from the content
    // and not from the flags set below.
    ASSERT_EQ(S_OK, WriteBytes(fake.get(), Pattern(1000)));
    // Mark it as a storage on a stream.
    fake->Entry()->SetStoredFlags(zssFlags_CreateStorageOnStream);
  }
  CZssPtr<CStorage> storage;
  // The outer open passes on what the nested container reported, not an error of its own.
  EXPECT_EQ(StorageError_NotStorageFile, root_->OpenStorage(u"fake", zssFlags_OpenStorage, &storage));
  // Asking for recovery does not help, as there is no container to recover.
  EXPECT_EQ(StorageError_NotStorageFile,
            root_->OpenStorage(u"fake", zssFlags_OpenStorage | zssFlags_TryRecovery, &storage));
}

TEST_F(ZssStorageTest, AStorageOnAStreamInAReadOnlyContainerIsReadOnly) {
  {
    CZssPtr<CStorage> nested;
    ASSERT_EQ(S_OK, root_->CreateStorage(u"nested", zssFlags_CreateStorageOnStream, &nested));
  }
  Reopen(true);
  CZssPtr<CStorage> nested;
  // The request is for read/write access and succeeds.
  ASSERT_EQ(S_OK, root_->OpenStorage(u"nested", zssFlags_OpenStorage, &nested));
  CZssPtr<CStream> stream;
  // The outer container's read-only state reaches through the stream into the nested one, so it
  // refuses new elements.
  EXPECT_EQ(ZSS_E_READ_ONLY, nested->CreateStream(u"x", zssFlags_CreateStream, &stream));
}

}  // namespace
}  // namespace sorv::zss::test
