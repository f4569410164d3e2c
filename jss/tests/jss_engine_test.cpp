// The Jss element layer: the engine's rules and edge cases for streams and
// storages, and the faults the engine answers instead of damaging a file
// (read-only objects and containers, null results, several objects on one
// stream, failed writes).
#include <functional>

#include "jss_test_support.h"
#include "testing/zss_builder.h"

namespace sorv::jss::test {
namespace {

using sorv::testing::GetLE;
using sorv::testing::ReadJss;


// A new container in memory: 256-byte blocks, 4-byte entries.
class JssEngine : public ::testing::Test {
 protected:
  // Every test starts from a new, empty container that is open for writing and whose root no one
  // else holds. A failed creation ends SetUp fatally, and the test body is then not run.
  void SetUp() override { ASSERT_EQ(S_OK, CreateRootStorage(array_.get(), 0x24101, &root_)); }

  // The file as the independent reader sees it after a flush.
  JssImage Flushed() {
    // EXPECT and not ASSERT, because the fatal form returns without a value and so cannot stand in
    // a function that returns an image. The reader parses the raw bytes without the engine, so an
    // error the engine makes both in writing and in reading still shows.
    EXPECT_EQ(S_OK, root_->Flush());
    return ReadJss(BytesOf(array_.get()));
  }
  // Closes the root and opens the file again.
  void Reopen(bool readOnly = false) {
    // The close writes the root entry into array_, so it has to come before the bytes are opened
    // again. The tests release their own streams and storages before they call this.
    root_.reset();
    HRESULT hr = E_FAIL;
    // Opening for writing refuses chains that share a block, which makes a plain Reopen() at the
    // end of a test a check of the whole allocation. With readOnly set that check does not run.
    root_ = OpenBytes(array_.get(), readOnly, &hr);
    // A failure here leaves only this helper. The test goes on after the call, with whatever root_
    // then holds.
    ASSERT_EQ(S_OK, hr);
  }
  // Null stands for the root. The count starts at -1 so that a call that fails to set it cannot
  // pass for an empty storage.
  LONG Count(CStorage* storage = nullptr) {
    LONG count = -1;
    EXPECT_EQ(S_OK, (storage ? storage : root_.get())->GetElementCount(&count));
    return count;
  }
  // Indexes start at 1. The three results that are not wanted are passed as null, which
  // GetElementInfo accepts.
  std::u16string NameAt(LONG index) {
    std::u16string name;
    EXPECT_EQ(S_OK, root_->GetElementInfo(index, &name, nullptr, nullptr, nullptr));
    return name;
  }

  // Declared before root_, so it exists when SetUp builds the root on it and is released after
  // root_, whose close still writes.
  CZssPtr<CMemoryByteArray> array_ = Memory();
  CZssPtr<CRootStorage> root_;
};

// Each call breaks a rule on a root that holds two elements, the stream "S" at index 1 and the
// storage "D" at index 2. Index 3 is therefore the first one past the count. A refusal must come
// with its own code, hand out no object and create nothing.
TEST_F(JssEngine, CallsAreRefusedWithTheCodeOfTheirFirstFailingCheck) {
  NewStream(root_.get(), u"S", Pattern(10, 1));
  CZssPtr<CStorage> d;
  ASSERT_EQ(S_OK, root_->CreateStorage(u"D", jssFlags_CreateStorage, &d));
  // An open storage answers StorageError_InUse to a rename. D is released so that this code cannot
  // stand in for the one the rename cases expect.
  d.reset();
  CZssPtr<CStream> stream;
  CZssPtr<CStorage> storage;
  BYTE properties[24] = {};
  LONG count = 0;
  struct Case {
    const char* what;
    std::function<HRESULT(CStorage*)> call;
    HRESULT expected;
  };
  // The lambdas share the result pointers declared above by reference, so an object handed out by
  // mistake in one case would be seen right after that call. In the case with 0x40000 the bit that
  // lets CreateStream replace a stream does not let it replace a storage.
  const Case cases[] = {
      {"CreateStorage null name", [&](CStorage* s) { return s->CreateStorage(nullptr, jssFlags_CreateStorage, &storage); }, ArgumentError_NullName},
      {"CreateStream null name", [&](CStorage* s) { return s->CreateStream(nullptr, jssFlags_CreateStream, &stream); }, ArgumentError_NullName},
      {"OpenStorage null name", [&](CStorage* s) { return s->OpenStorage(nullptr, jssFlags_OpenStorage, &storage); }, ArgumentError_NullName},
      {"OpenStream null name", [&](CStorage* s) { return s->OpenStream(nullptr, jssFlags_OpenStream, &stream); }, ArgumentError_NullName},
      {"DestroyElement null name", [&](CStorage* s) { return s->DestroyElement(nullptr); }, ArgumentError_NullName},
      {"RenameElement null name", [&](CStorage* s) { return s->RenameElement(nullptr, u"X"); }, ArgumentError_NullName},
      {"RenameElement null new name", [&](CStorage* s) { return s->RenameElement(u"S", nullptr); }, ArgumentError_NullName},
      {"GetElementCount null", [&](CStorage* s) { return s->GetElementCount(nullptr); }, ArgumentError_NullName},
      {"CreateStorage empty name", [&](CStorage* s) { return s->CreateStorage(u"", jssFlags_CreateStorage, &storage); }, StorageError_EmptyName},
      {"CreateStream empty name", [&](CStorage* s) { return s->CreateStream(u"", jssFlags_CreateStream, &stream); }, StorageError_EmptyName},
      {"OpenStorage empty name", [&](CStorage* s) { return s->OpenStorage(u"", jssFlags_OpenStorage, &storage); }, StorageError_EmptyName},
      {"RenameElement empty new name", [&](CStorage* s) { return s->RenameElement(u"S", u""); }, StorageError_EmptyName},
      {"CreateStorage null result", [&](CStorage* s) { return s->CreateStorage(u"N", jssFlags_CreateStorage, nullptr); }, ArgumentError_NullOutPointer},
      {"CreateStream null result", [&](CStorage* s) { return s->CreateStream(u"N", jssFlags_CreateStream, nullptr); }, ArgumentError_NullOutPointer},
      {"OpenStorage null result", [&](CStorage* s) { return s->OpenStorage(u"D", jssFlags_OpenStorage, nullptr); }, ArgumentError_NullOutPointer},
      {"OpenStream null result", [&](CStorage* s) { return s->OpenStream(u"S", jssFlags_OpenStream, nullptr); }, ArgumentError_NullOutPointer},
      {"CreateStorage existing", [&](CStorage* s) { return s->CreateStorage(u"S", jssFlags_CreateStorage, &storage); }, StorageError_AlreadyExists},
      {"CreateStream existing", [&](CStorage* s) { return s->CreateStream(u"S", jssFlags_CreateStream, &stream); }, StorageError_AlreadyExists},
      {"CreateStream replacing a storage", [&](CStorage* s) { return s->CreateStream(u"D", jssFlags_CreateStream | 0x40000, &stream); }, StorageError_AlreadyExists},
      {"RenameElement onto an element", [&](CStorage* s) { return s->RenameElement(u"D", u"S"); }, StorageError_AlreadyExists},
      {"OpenStorage of a stream", [&](CStorage* s) { return s->OpenStorage(u"S", jssFlags_OpenStorage, &storage); }, StorageError_NotFound},
      {"OpenStream of a storage", [&](CStorage* s) { return s->OpenStream(u"D", jssFlags_OpenStream, &stream); }, StorageError_NotFound},
      {"OpenStream missing", [&](CStorage* s) { return s->OpenStream(u"X", jssFlags_OpenStream, &stream); }, StorageError_NotFound},
      {"DestroyElement missing", [&](CStorage* s) { return s->DestroyElement(u"X"); }, StorageError_NotFound},
      {"RenameElement missing", [&](CStorage* s) { return s->RenameElement(u"X", u"Y"); }, StorageError_NotFound},
      {"GetElementInfo 0", [&](CStorage* s) { return s->GetElementInfo(0, nullptr, nullptr, nullptr, nullptr); }, StorageError_BadIndex},
      {"GetElementInfo past the count", [&](CStorage* s) { return s->GetElementInfo(3, nullptr, nullptr, nullptr, nullptr); }, StorageError_BadIndex},
      {"GetElementProperties 0", [&](CStorage* s) { return s->GetElementProperties(0, nullptr, properties); }, StorageError_BadIndex},
      {"SetElementProperties past the count", [&](CStorage* s) { return s->SetElementProperties(3, 1, properties); }, StorageError_BadIndex},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, c.call(root_.get())) << c.what;
    EXPECT_EQ(nullptr, stream.get()) << c.what;
    EXPECT_EQ(nullptr, storage.get()) << c.what;
    // The cases run one after another on the same root. A call that did create an element would
    // shift the indexes and names the later cases rely on, so the count is checked after each one.
    ASSERT_EQ(S_OK, root_->GetElementCount(&count));
    EXPECT_EQ(2, count) << c.what << ": nothing is created";
  }
}

TEST_F(JssEngine, NamesAreExactCutTo31UnitsAndMayRepeatWithTheDuplicateBit) {
  CZssPtr<CStorage> a, again, other;
  ASSERT_EQ(S_OK, root_->CreateStorage(u"A", jssFlags_CreateStorage, &a));
  EXPECT_EQ(StorageError_AlreadyExists, root_->CreateStorage(u"A", jssFlags_CreateStorage, &again));
  // The same call with the bit 0x10 added succeeds where the one before it was refused, and a
  // second "A" now stands behind the first.
  ASSERT_EQ(S_OK, root_->CreateStorage(u"A", jssFlags_CreateStorage | 0x10, &again));
  EXPECT_EQ(2, Count());
  ASSERT_EQ(S_OK, root_->OpenStorage(u"A", jssFlags_OpenStorage, &other));
  // The first "A" is still held in a, and a storage that is open is handed out again as the same
  // object. Comparing pointers therefore tells which of the two equal names was found.
  EXPECT_EQ(a.get(), other.get());  // lookups find the first
  NewStream(root_.get(), u"Data");
  NewStream(root_.get(), u"data");  // names compare case-sensitively
  const std::u16string longName = u"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd";  // 40 units
  NewStream(root_.get(), longName.c_str(), Pattern(5, 1));
  CZssPtr<CStream> s;
  // The lookup compares the name as given, not cut. All 40 units differ from the 31 stored ones,
  // which end in "Z01234", so the stream is found only under its cut name.
  EXPECT_EQ(StorageError_NotFound, root_->OpenStream(longName.c_str(), jssFlags_OpenStream, &s));
  EXPECT_EQ(Pattern(5, 1), ReadAll(Open(root_.get(), longName.substr(0, 31).c_str()).get()));
  NewStream(root_.get(), longName.c_str());  // a second element with the same stored name
  // Two "A", "Data" and "data" take the indexes 1 to 4, so the two long names are 5 and 6.
  EXPECT_EQ(longName.substr(0, 31), NameAt(5));
  EXPECT_EQ(longName.substr(0, 31), NameAt(6));
}

TEST_F(JssEngine, ReplacingAStreamEmptiesItForEveryObjectOpenOnIt) {
  CZssPtr<CStream> old = NewStream(root_.get(), u"S", Pattern(1000, 1));
  const BYTE properties[24] = {9, 8, 7};
  ASSERT_EQ(S_OK, old->SetProperties(42, properties));
  // The stream gets a discarded count and properties first, so that the replacement can be seen to
  // reset the one and keep the other. Of its four blocks the discard frees the first, and
  // replacing has to free the remaining three.
  ASSERT_EQ(S_OK, old->Discard(300));
  CZssPtr<CStream> replaced;
  ASSERT_EQ(S_OK, root_->CreateStream(u"S", jssFlags_CreateStream | 0x40000, &replaced));
  LONGLONG size = -1, discarded = -1;
  ASSERT_EQ(S_OK, replaced->GetInfo(&size, &discarded, nullptr, nullptr));
  EXPECT_EQ(0, size);
  EXPECT_EQ(0, discarded);  // nothing discarded any more
  LONG identifier = 0;
  BYTE kept[24] = {};
  ASSERT_EQ(S_OK, replaced->GetProperties(&identifier, kept));
  EXPECT_EQ(42, identifier);
  EXPECT_EQ(7, kept[2]);
  // The old object sees the empty stream; what it writes goes to a new
  // chain, not into freed blocks.
  LONG put = 0;
  ASSERT_EQ(S_OK, old->Write(Pattern(600, 2).data(), 600, &put));
  EXPECT_EQ(Pattern(600, 2), ReadAll(replaced.get()));
  const JssImage image = Flushed();
  // 600 bytes take three blocks of 256. The chain starts three below the first free block: if it
  // is k, k+1, k+2, the free list begins at k+3. A block leaked by the replacement, or still
  // listed as free while in use, would upset this.
  EXPECT_EQ(3u, image.At({u"S"}).chain.size());
  EXPECT_EQ(image.At({u"S"}).chain.front(), image.freeList.front() - 3);
  // Both objects go before the reopen, so that nothing of the old container is still open when its
  // bytes are read again.
  old.reset();
  replaced.reset();
  Reopen();  // opened for writing: no two chains share a block
}

TEST_F(JssEngine, TwoObjectsOnOneStreamShareItsChain) {
  CZssPtr<CStream> a = NewStream(root_.get(), u"S", Pattern(5 * 256, 1));
  CZssPtr<CStream> b = Open(root_.get(), u"S");
  // The size drops from 1280 to 256 through b alone, while a keeps its position at 1280, now far
  // past the end.
  ASSERT_EQ(S_OK, b->SetSize(256));  // frees four blocks a's position lies past
  LONG put = 0;
  // The write must not reach the blocks b has just freed. The stream grows again from 256 to 1280
  // + 100 = 1380 bytes, and b sees the new size because both objects work on one stream state.
  ASSERT_EQ(S_OK, a->Write(Pattern(100, 2).data(), 100, &put));  // at position 1280
  LONGLONG size = 0;
  ASSERT_EQ(S_OK, b->GetSize(&size));
  EXPECT_EQ(1380, size);
  Bytes expected = Pattern(256, 1);
  expected.resize(1280);
  // A stream grown by a gap reads its gap as what its blocks hold.
  Bytes read(1380);
  LONG got = 0;
  // Only the bytes from 1280 on are compared, since the content of the gap from 256 to 1279 is not
  // defined.
  ASSERT_EQ(S_OK, b->Seek(1280, jssSeek_Begin, nullptr));
  ASSERT_EQ(S_OK, b->Read(read.data(), 100, &got));
  EXPECT_EQ(Pattern(100, 2), Bytes(read.begin(), read.begin() + 100));
  // b discards through a block a still reads from: a follows.
  ASSERT_EQ(S_OK, b->Discard(300));
  // 300 is the first byte that is kept, so this read is the lowest one allowed. The block with
  // bytes 0 to 255 has left the chain, and a has to count its blocks from the new start.
  ASSERT_EQ(S_OK, a->Seek(300, jssSeek_Begin, nullptr));
  ASSERT_EQ(S_OK, a->Read(read.data(), 10, &got));
  EXPECT_EQ(10, got);
  a.reset();
  b.reset();
  Reopen();
}

TEST_F(JssEngine, SeekOriginsSizesAndNegativeCountsMoveThePositionAsDocumented) {
  CZssPtr<CStream> s = NewStream(root_.get(), u"S", Pattern(100, 1));
  LONGLONG position = 0;
  // From the end the offset counts backwards: 100 - 10 = 90. A positive offset moves towards the
  // start, unlike with the usual file functions.
  ASSERT_EQ(S_OK, s->Seek(10, jssSeek_End, &position));
  EXPECT_EQ(90, position);
  ASSERT_EQ(S_OK, s->Seek(5, jssSeek_Current, &position));
  EXPECT_EQ(95, position);
  // An unknown origin is no error. The offset 7 is ignored and the position still reported.
  ASSERT_EQ(S_OK, s->Seek(7, 9, &position));  // another origin leaves it
  EXPECT_EQ(95, position);
  // A read at the size gives nothing; a negative count reads nothing.
  Bytes buffer(50);
  LONG got = -1;
  ASSERT_EQ(S_OK, s->Seek(100, jssSeek_Begin, nullptr));
  // The count is preset to -1 because a read at the end also answers S_OK: only a count set to 0
  // shows that the end was reached. Loops that read to the end rely on it.
  EXPECT_EQ(S_OK, s->Read(buffer.data(), 50, &got));
  EXPECT_EQ(0, got);
  ASSERT_EQ(S_OK, s->Seek(0, jssSeek_Begin, nullptr));
  got = -1;
  EXPECT_EQ(S_OK, s->Read(buffer.data(), -5, &got));
  EXPECT_EQ(0, got);
  // A new stream restarts at 0, whatever its position.
  CZssPtr<CStream> fresh = NewStream(root_.get(), u"F");
  // Seeking past the end of an empty stream is accepted, but the first write then goes to 0. The
  // position afterwards is 10, not 60, and no gap of 50 bytes appears.
  ASSERT_EQ(S_OK, fresh->Seek(50, jssSeek_Begin, nullptr));
  LONG put = 0;
  ASSERT_EQ(S_OK, fresh->Write(Pattern(10, 2).data(), 10, &put));
  ASSERT_EQ(S_OK, fresh->Seek(0, jssSeek_Current, &position));
  EXPECT_EQ(10, position);
  EXPECT_EQ(Pattern(10, 2), ReadAll(fresh.get()));
  // SetSize moves a position past the new end to it.
  ASSERT_EQ(S_OK, s->Seek(90, jssSeek_Begin, nullptr));
  // The position 90 lies past the new size of 40 and is pulled back to it.
  ASSERT_EQ(S_OK, s->SetSize(40));
  ASSERT_EQ(S_OK, s->Seek(0, jssSeek_Current, &position));
  EXPECT_EQ(40, position);
  ASSERT_EQ(S_OK, s->SetSize(-3));  // a negative size is 0
  LONGLONG size = -1;
  ASSERT_EQ(S_OK, s->GetSize(&size));
  EXPECT_EQ(0, size);
}

TEST_F(JssEngine, DiscardingFreesWholeBlocksAndKeepsPositions) {
  CZssPtr<CStream> s = NewStream(root_.get(), u"S", Pattern(1000, 1));
  ASSERT_EQ(S_OK, s->Seek(500, jssSeek_Begin, nullptr));
  // 1000 bytes take four blocks. Discarding 300 frees only the first (300 / 256 = 1); the second
  // holds 44 discarded bytes but also live ones, so it stays.
  ASSERT_EQ(S_OK, s->Discard(300));
  LONGLONG position = 0, size = 0, discarded = 0;
  ASSERT_EQ(S_OK, s->Seek(0, jssSeek_Current, &position));
  EXPECT_EQ(500, position);
  ASSERT_EQ(S_OK, s->GetInfo(&size, &discarded, nullptr, nullptr));
  // Discarding does not renumber the stream: the size stays 1000 and positions still count from
  // the original start. What can be read are the bytes 300 to 999.
  EXPECT_EQ(1000, size);
  EXPECT_EQ(300, discarded);
  const Bytes pattern = Pattern(1000, 1);
  EXPECT_EQ(Bytes(pattern.begin() + 300, pattern.end()), ReadAll(s.get()));
  Bytes buffer(10);
  LONG got = 0;
  // The seek to the last discarded byte succeeds, and only the access is refused. Byte 299 lies in
  // a block that is still in the chain, so the refusal goes by the discarded count and not by
  // whole blocks.
  ASSERT_EQ(S_OK, s->Seek(299, jssSeek_Begin, nullptr));
  EXPECT_EQ(StorageError_InDiscarded, s->Read(buffer.data(), 10, &got));
  EXPECT_EQ(StorageError_InDiscarded, s->Write(buffer.data(), 10, &got));
  EXPECT_EQ(3u, Flushed().At({u"S"}).chain.size());  // the first of four blocks is free
  // Cut below the discarded count: nothing is left and nothing discarded
  // past the end.
  ASSERT_EQ(S_OK, s->SetSize(100));
  ASSERT_EQ(S_OK, s->GetInfo(&size, &discarded, nullptr, nullptr));
  EXPECT_EQ(100, size);
  // The discarded count may not exceed the size, a rule that opening a container enforces as well.
  // It falls from 300 to 100 here, or the reopen below would refuse the entry.
  EXPECT_EQ(100, discarded);
  s.reset();
  Reopen();
}

TEST_F(JssEngine, DestroyingMovesTheLastEntryAndFreesEveryBlock) {
  // The root has no elements yet. This number is the measure for the block count at the end.
  const size_t freeAtStart = Flushed().freeList.size();
  NewStream(root_.get(), u"one", Pattern(10, 1));
  NewStream(root_.get(), u"two", Pattern(10, 2));
  NewStream(root_.get(), u"three", Pattern(10, 3));
  // The last entry takes the freed place, so "one", "two", "three" becomes "three", "two". Indexes
  // do not survive a destroy, and a loop that destroys by rising index would skip elements.
  ASSERT_EQ(S_OK, root_->DestroyElement(u"one"));
  EXPECT_EQ(u"three", NameAt(1));
  EXPECT_EQ(u"two", NameAt(2));
  CZssPtr<CStorage> tree;
  ASSERT_EQ(S_OK, root_->CreateStorage(u"tree", jssFlags_CreateStorage, &tree));
  NewStream(tree.get(), u"a", Pattern(3000, 4));
  NewStream(tree.get(), u"b", Pattern(700, 5));
  CZssPtr<CStorage> sub;
  ASSERT_EQ(S_OK, tree->CreateStorage(u"sub", jssFlags_CreateStorage, &sub));
  NewStream(sub.get(), u"c", Pattern(300, 6));
  // A storage that is open can be neither destroyed nor renamed, since its object would be left
  // pointing at a changed or freed entry. Both calls have to leave the tree intact for the destroy
  // that follows.
  EXPECT_EQ(StorageError_InUse, root_->DestroyElement(u"tree"));
  EXPECT_EQ(StorageError_InUse, root_->RenameElement(u"tree", u"x"));
  sub.reset();
  tree.reset();
  // One call frees the whole tree: 12 blocks for "a", 3 for "b", 2 for "c", and the directories of
  // "tree" and "sub".
  ASSERT_EQ(S_OK, root_->DestroyElement(u"tree"));
  ASSERT_EQ(S_OK, root_->DestroyElement(u"two"));
  ASSERT_EQ(S_OK, root_->DestroyElement(u"three"));
  const JssImage image = Flushed();
  // The root may keep directory blocks after its elements are gone, so its chain is added to the
  // free list. A block lost on the way makes the sum too small, and one freed twice can make it
  // too large.
  EXPECT_EQ(freeAtStart, image.freeList.size() + image.root.chain.size());
}

TEST_F(JssEngine, AStorageIsOneObjectWhoseAccessItsFirstOpenerChose) {
  CZssPtr<CStorage> made;
  ASSERT_EQ(S_OK, root_->CreateStorage(u"D", jssFlags_CreateStorage, &made));
  // The object made by CreateStorage is writable. It has to go first, or the read-only open below
  // would only get that object again.
  made.reset();
  CZssPtr<CStorage> first, second;
  ASSERT_EQ(S_OK, root_->OpenStorage(u"D", jssFlags_OpenStorageReadOnly, &first));
  ASSERT_EQ(S_OK, root_->OpenStorage(u"D", jssFlags_OpenStorage, &second));
  EXPECT_EQ(first.get(), second.get());
  CZssPtr<CStream> s;
  // The second open asked for write access and got S_OK, but what counts is the access of the
  // object that was already open. A caller learns this only at the first change it tries.
  EXPECT_EQ(StateError_ReadOnly, second->CreateStream(u"x", jssFlags_CreateStream, &s));
  CZssPtr<CStorage> inner;
  ASSERT_EQ(S_OK, root_->OpenStorage(u"D", jssFlags_OpenStorage, &inner));  // the same read-only object
  const BYTE bytes[24] = {};
  EXPECT_EQ(StateError_ReadOnly, inner->CreateStorage(u"y", jssFlags_CreateStorage, &made));
  EXPECT_EQ(StateError_ReadOnly, inner->SetProperties(1, bytes));
  EXPECT_EQ(StateError_ReadOnly, inner->SetSize(0));
  EXPECT_EQ(StateError_ReadOnly, inner->Discard(1));
  inner.reset();
  first.reset();
  second.reset();
  // Released, it opens anew with the flags of the next call.
  ASSERT_EQ(S_OK, root_->OpenStorage(u"D", jssFlags_OpenStorage, &first));
  EXPECT_EQ(S_OK, first->CreateStream(u"x", jssFlags_CreateStream, &s));
  // Read-only is not inherited: a stream opened read/write from a storage
  // opened read-only writes.
  s.reset();
  // No object of "D" may be left, so that the next call is its first opener again and its
  // read-only flag takes effect.
  first.reset();
  ASSERT_EQ(S_OK, root_->OpenStorage(u"D", jssFlags_OpenStorageReadOnly, &first));
  CZssPtr<CStream> writable = Open(first.get(), u"x");
  const BYTE properties[24] = {};
  LONG put = 0;
  EXPECT_EQ(S_OK, writable->Write(Pattern(5, 1).data(), 5, &put));
  // A storage open read-only refuses to destroy, rename or change its
  // elements.
  EXPECT_EQ(StateError_ReadOnly, first->DestroyElement(u"x"));
  EXPECT_EQ(StateError_ReadOnly, first->RenameElement(u"x", u"z"));
  EXPECT_EQ(StateError_ReadOnly, first->SetElementProperties(1, 1, properties));
  // The stream "x" is still open for writing in writable. Streams, unlike storages, get an object
  // for each open, and each has its own access.
  CZssPtr<CStream> readOnly = Open(first.get(), u"x", jssFlags_OpenStreamReadOnly);
  EXPECT_EQ(StateError_ReadOnly, readOnly->Write(Pattern(5, 1).data(), 5, &put));
  EXPECT_EQ(StateError_ReadOnly, readOnly->SetSize(0));
  EXPECT_EQ(StateError_ReadOnly, readOnly->Discard(1));
  EXPECT_EQ(StateError_ReadOnly, readOnly->SetProperties(1, properties));
}

TEST_F(JssEngine, AReadOnlyContainerRefusesEveryChangeAndWritesNothing) {
  NewStream(root_.get(), u"S", Pattern(700, 1));
  CZssPtr<CStorage> d;
  ASSERT_EQ(S_OK, root_->CreateStorage(u"D", jssFlags_CreateStorage, &d));
  NewStream(d.get(), u"inner", Pattern(10, 2));
  d.reset();
  Reopen(true);
  // Taken after the read-only open, so the comparison at the end covers the calls, the flush and
  // the close. A close after a writable open would write the root entry.
  const Bytes before = BytesOf(array_.get());
  CZssPtr<CStream> s = Open(root_.get(), u"S");  // read/write flags: the container decides
  CZssPtr<CStorage> storage;
  ASSERT_EQ(S_OK, root_->OpenStorage(u"D", jssFlags_OpenStorage, &storage));
  CZssPtr<CStream> made;
  CZssPtr<CStorage> madeStorage;
  const BYTE properties[24] = {1};
  LONG put = 0;
  struct Case {
    const char* what;
    std::function<HRESULT()> call;
  };
  // The names, sizes and indexes are ones a writable container would accept: "S" has 700 bytes, so
  // SetSize(10) and Discard(300) are in range. Nothing but the read-only state can cause the
  // refusal.
  const Case cases[] = {
      {"DestroyElement", [&] { return root_->DestroyElement(u"S"); }},
      {"DestroyElement inside", [&] { return storage->DestroyElement(u"inner"); }},
      {"RenameElement", [&] { return root_->RenameElement(u"S", u"T"); }},
      {"CreateStream", [&] { return root_->CreateStream(u"N", jssFlags_CreateStream, &made); }},
      {"CreateStream inside", [&] { return storage->CreateStream(u"N", jssFlags_CreateStream, &made); }},
      {"CreateStorage", [&] { return root_->CreateStorage(u"N", jssFlags_CreateStorage, &madeStorage); }},
      {"SetElementProperties", [&] { return root_->SetElementProperties(1, 5, properties); }},
      {"SetProperties of the root", [&] { return root_->SetProperties(5, properties); }},
      {"Write", [&] { return s->Write(properties, 10, &put); }},
      {"SetSize", [&] { return s->SetSize(10); }},
      {"Discard", [&] { return s->Discard(300); }},
      {"SetProperties", [&] { return s->SetProperties(5, properties); }},
  };
  for (const Case& c : cases) EXPECT_EQ(StateError_ReadOnly, c.call()) << c.what;
  EXPECT_EQ(S_OK, root_->Flush());
  s.reset();
  storage.reset();
  // The root is closed before the comparison, because the close is the last chance for a write.
  root_.reset();
  EXPECT_EQ(before, BytesOf(array_.get()));
}

TEST_F(JssEngine, ManualModeWritesNothingUntilTheFlush) {
  NewStream(root_.get(), u"S", Pattern(10, 1));
  ASSERT_EQ(S_OK, root_->Flush());
  // "S" is flushed before manual mode begins, so this state is complete and differs from later
  // ones only by what manual mode lets through.
  const Bytes before = BytesOf(array_.get());
  root_->SetManualFlush(true);
  CZssPtr<CStream> t = NewStream(root_.get(), u"T", Pattern(3000, 2));
  CZssPtr<CStorage> d;
  ASSERT_EQ(S_OK, root_->CreateStorage(u"D", jssFlags_CreateStorage, &d));
  EXPECT_TRUE(d->ManualFlush());  // new storages take the flag
  const Bytes during = BytesOf(array_.get());
  // The new stream's data went out; the directory and table did not.
  EXPECT_EQ(Bytes(before.begin(), before.begin() + 768), Bytes(during.begin(), during.begin() + 768));
  // 768 bytes are the header area of 256 and the first two blocks. The independent reader still
  // finds "S" alone: new data that no directory names does not disturb the old container.
  EXPECT_EQ(1u, ReadJss(during).root.children.size());
  t.reset();
  d.reset();
  const JssImage image = Flushed();
  EXPECT_EQ(3u, image.root.children.size());
  EXPECT_EQ(Pattern(3000, 2), image.At({u"T"}).data);
}

// Destroying empties plain storages level by level, each holding its lock:
// past 32 levels it stops with an error, and what is left is a valid
// container.
TEST_F(JssEngine, DestroyingATreeDeeperThan32LevelsStopsCleanly) {
  {
    // This scope releases every level before the destroy, which would otherwise answer
    // StorageError_InUse. The loop makes 40 levels, well past the limit of 32.
    CZssPtr<CStorage> level = root_;
    for (int depth = 0; depth < 40; ++depth) {
      CZssPtr<CStorage> next;
      ASSERT_EQ(S_OK, level->CreateStorage(u"L", jssFlags_CreateStorage, &next));
      level = next;
    }
    NewStream(level.get(), u"deepest", Pattern(10, 1));
  }
  EXPECT_EQ(StorageError_NotStorageFile, root_->DestroyElement(u"L"));
  // The destroy gave up partway, so some of the tree may be gone. Opening for writing shows that
  // no block ended up in two chains, and "L" must still be there to open.
  Reopen();
  CZssPtr<CStorage> first;
  EXPECT_EQ(S_OK, root_->OpenStorage(u"L", jssFlags_OpenStorage, &first));
}

TEST_F(JssEngine, NestedContainersOpenOnlyOverAContainer) {
  CZssPtr<CStorage> nested;
  ASSERT_EQ(S_OK, root_->CreateStorage(u"N", jssFlags_CreateStorageOnStream, &nested));
  NewStream(nested.get(), u"inside", Pattern(2000, 1));
  // Closed first, so that the next open reads the inner container from the stream and does not
  // just get the same object back.
  nested.reset();
  CZssPtr<CStorage> again;
  ASSERT_EQ(S_OK, root_->OpenStorage(u"N", jssFlags_OpenStorage, &again));
  EXPECT_EQ(Pattern(2000, 1), ReadAll(Open(again.get(), u"inside").get()));
  again.reset();
  NewStream(root_.get(), u"plain", Pattern(600, 2));
  // A stream whose flags say "storage on a stream" but hold no container.
  CZssPtr<CStream> fake;
  ASSERT_EQ(S_OK, root_->CreateStream(u"fake", jssFlags_CreateStream, &fake));
  LONG put = 0;
  // 600 bytes are more than a header needs, so the refusal further down comes from the content and
  // not from a stream that is too short.
  ASSERT_EQ(S_OK, fake->Write(Pattern(600, 3).data(), 600, &put));
  fake.reset();
  Reopen();
  // Mark "fake" (the third record) a storage on a stream in the directory
  // and open it.
  const JssImage image = Flushed();
  // The flush gave the place of the record, and the close then puts the last state into the array.
  // The bytes are copied only after that.
  root_.reset();
  Bytes bytes = BytesOf(array_.get());
  ASSERT_EQ(u"fake", image.root.children.at(2).name);
  // Records take 128 bytes, two to a block, so the third is the first of the second block in the
  // root's chain. Block k starts at 256 + (k - 1) * 256: were it block 5, the record would be at
  // 1280.
  const int64_t record = 256 + (image.root.chain.at(1) - 1) * 256;  // records 3 and 4 are in the second block
  sorv::testing::PutLE(bytes, record + 0x40, 0x24103, 4);
  CZssPtr<CMemoryByteArray> damaged = Memory(bytes);
  HRESULT hr = E_FAIL;
  CZssPtr<CRootStorage> opened = OpenBytes(damaged.get(), true, &hr);
  // The container itself opens, since the content of a nested one is looked at only when that
  // element is opened. The damage stays confined to "fake".
  ASSERT_EQ(S_OK, hr);
  CZssPtr<CStorage> notAContainer;
  EXPECT_EQ(StorageError_NotStorageFile, opened->OpenStorage(u"fake", jssFlags_OpenStorage, &notAContainer));
  EXPECT_EQ(nullptr, notAContainer.get());
}

TEST_F(JssEngine, TheRootEntryIsWrittenBackAtCloseChangedOrNot) {
  root_.reset();
  CZssPtr<CFaultyArray> array(new CFaultyArray(BytesOf(array_.get())));
  CZssPtr<CRootStorage> root;
  ASSERT_EQ(S_OK, OpenRootStorage(array.get(), false, &root));
  root.reset();
  // Exactly one write, at the start of the root entry in the header area. Opening writes nothing,
  // and the close writes neither table nor directory when nothing has changed.
  EXPECT_EQ((std::vector<LONGLONG>{0x40}), array->writtenAt);
}

// Every write of a sequence of changes fails in turn (and every one after
// it): each call answers S_OK or a failure, and what is left opens for
// writing (no two chains share a block) with its elements readable.
TEST(JssFaults, AFailedWriteIsReportedAndLeavesAValidContainer) {
  JssBuilder builder(256, 4);
  builder.AddStream(0, u"old", Pattern(900, 1));
  const Bytes start = builder.Build();
  for (long failAt = 0; failAt < 40; ++failAt) {
    SCOPED_TRACE(failAt);
    CZssPtr<CFaultyArray> array(new CFaultyArray(start));
    {
      CZssPtr<CRootStorage> root;
      ASSERT_EQ(S_OK, OpenRootStorage(array.get(), false, &root));
      // Armed after the open, so that the failures fall on the changes below.
      array->failAt = failAt;
      bool failed = false;
      // A write fault is the one failure allowed. Another code, such as "old" not being found,
      // would mean that an earlier failed call had damaged the state in memory.
      auto note = [&](HRESULT hr) {
        EXPECT_TRUE(hr == S_OK || hr == STG_E_WRITEFAULT) << std::hex << hr;
        failed = failed || FAILED(hr);
      };
      CZssPtr<CStream> s;
      note(root->CreateStream(u"new", jssFlags_CreateStream, &s));
      if (s) {
        LONG put = 0;
        note(s->Write(Pattern(2000, 2).data(), 2000, &put));
        // 2000 bytes take eight blocks and 700 take three, so the cut frees five and the table
        // changes in both directions.
        note(s->SetSize(700));
      }
      CZssPtr<CStorage> d;
      note(root->CreateStorage(u"dir", jssFlags_CreateStorage, &d));
      note(root->DestroyElement(u"old"));
      note(root->Flush());
      // From 30 on no call may fail, which shows that the loop's range reaches past the last write
      // of the sequence. If the engine comes to need more writes, this fails and the range has to
      // grow.
      if (failAt >= 30) {
        EXPECT_FALSE(failed);  // the sequence needs fewer writes
      }
    }
    // Copied after the root has closed, as the close writes too, and into an array without faults,
    // so that the reopen shows only what was left behind.
    CZssPtr<CMemoryByteArray> after = Memory(array->Contents());
    HRESULT hr = E_FAIL;
    CZssPtr<CRootStorage> reopened = OpenBytes(after.get(), false, &hr);
    ASSERT_EQ(S_OK, hr);
    LONG count = 0;
    ASSERT_EQ(S_OK, reopened->GetElementCount(&count));
    for (LONG i = 1; i <= count; ++i) {
      std::u16string name;
      DWORD flags = 0;
      ASSERT_EQ(S_OK, reopened->GetElementInfo(i, &name, &flags, nullptr, nullptr));
      if (flags & jssType_Stream) {
        CZssPtr<CStream> s = Open(reopened.get(), name.c_str(), jssFlags_OpenStreamReadOnly);
        Bytes bytes(4096);
        LONG got = 0;
        // 4096 is more than the longest stream here, so one read takes all of it. A size that its
        // chain does not hold would answer with an error. The content is not compared, because
        // "new" may be half written.
        EXPECT_EQ(S_OK, s->Read(bytes.data(), 4096, &got)) << platform::ToUtf8(name);
      }
    }
  }
}

// A write that grows the table by several blocks at once fails at each of
// its writes in turn: the array already reaches every block the grown
// table lists when the table is written, so what is left opens, with the
// older stream whole.
TEST(JssFaults, AWriteFailingAfterTheTableGrewLeavesAContainerThatOpens) {
  JssBuilder builder(256, 4);
  builder.AddStream(0, u"old", Pattern(900, 1));
  const Bytes start = builder.Build();
  // 192 blocks of data. A table block names 256 / 4 = 64 blocks, so with "old" and the directory
  // added the table needs four.
  const Bytes big = Pattern(3 * 64 * 256, 2);  // more blocks than two table blocks name
  size_t mostTableBlocksLeft = 0;
  for (long failAt = 0; failAt < 12; ++failAt) {
    SCOPED_TRACE(failAt);
    CZssPtr<CFaultyArray> array(new CFaultyArray(start));
    {
      CZssPtr<CRootStorage> root;
      ASSERT_EQ(S_OK, OpenRootStorage(array.get(), false, &root));
      array->failAt = failAt;
      CZssPtr<CStream> s;
      // The results are not checked, since most runs are meant to fail here. What counts is the
      // state left in the array.
      if (SUCCEEDED(root->CreateStream(u"new", jssFlags_CreateStream, &s))) {
        LONG put = 0;
        s->Write(big.data(), static_cast<LONG>(big.size()), &put);
      }
    }
    const Bytes left = array->Contents();
    // The largest table seen over all runs is kept, to prove at the end that some runs got as far
    // as writing the grown table. Without it the test could pass with every failure falling before
    // the growth.
    mostTableBlocksLeft = std::max(mostTableBlocksLeft, ReadJss(left).tableBlocks.size());
    CZssPtr<CMemoryByteArray> after = Memory(left);
    HRESULT hr = E_FAIL;
    CZssPtr<CRootStorage> reopened = OpenBytes(after.get(), false, &hr);
    ASSERT_EQ(S_OK, hr);
    CZssPtr<CStream> old = Open(reopened.get(), u"old", jssFlags_OpenStreamReadOnly);
    EXPECT_EQ(Pattern(900, 1), ReadAll(old.get()));
  }
  EXPECT_GE(mostTableBlocksLeft, 4u);  // the table grew by more than one block
}

}  // namespace
}  // namespace sorv::jss::test
