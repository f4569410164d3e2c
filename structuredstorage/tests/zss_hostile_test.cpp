// Damaged and hostile containers: every check of the header, the table and
// the entries gives its error (never a crash, a hang or a huge allocation),
// and recovery opens what it can, read-only, writing nothing.
#include <gtest/gtest.h>

#include <functional>

#include "testing/zss_builder.h"
#include "zss_test_support.h"

namespace sorv::zss::test {
namespace {

using sorv::testing::GetLE;
using sorv::testing::PutLE;
using sorv::testing::ZssBuilder;

using Bytes = std::vector<BYTE>;
using Damage = std::function<void(Bytes&, const ZssBuilder::Layout&)>;

// A container with two streams, a storage and a table of two pieces.
Bytes Sample(ZssBuilder::Layout* layout, int32_t blockSize = 256) {
  // The builder numbers nodes in the order they are added, and the tests look them up by these
  // numbers in the layout: 0 is the root, 1 "first", 2 "second", 3 "storage", 4 "inside", 5 "big".
  // The index within the root is something else: "big" is its fourth element.
  ZssBuilder builder(blockSize, 4);
  builder.AddStream(0, u"first", Pattern(3000, 1), 5);
  builder.AddStream(0, u"second", Pattern(700, 2));
  int storage = builder.AddStorage(0, u"storage");
  builder.AddStream(storage, u"inside", Pattern(100, 3));
  // With 4-byte entries a 256-byte table block describes 64 blocks. "big" takes 64 by itself and
  // "first" another 12, so one table block cannot be enough.
  builder.AddStream(0, u"big", Pattern(static_cast<size_t>(blockSize) * 64, 4));  // a second table block
  return builder.Build(layout);
}

// Opens a private copy of the bytes for reading and writing and returns just the result; the root
// is dropped at once. The access mode matters, since chains that share blocks are refused here but
// accepted by a read-only open.
HRESULT OpenResult(const Bytes& bytes, bool recovery = false) {
  auto array = MemoryArray(bytes);
  HRESULT hr = E_FAIL;
  Open(array.get(), false, &hr, recovery);
  return hr;
}

// One way to damage the sample and the result that opening it without recovery must give.
struct Case {
  const char* what;
  Damage damage;
  HRESULT expected;
  bool tableDamage = false;  // the header is sound: recovery opens it
};

// Changes one header field at a time in a fresh copy of the sample. Values the format cannot hold
// must give NotStorageFile, while a sound header whose blocks are not in the file gives
// PartMissing.
TEST(ZssHostile, HeaderChecksRefuseWhatTheFormatCannotBe) {
  ZssBuilder::Layout layout;
  const Bytes sample = Sample(&layout);
  ASSERT_EQ(2u, layout.tableBlocks.size());
  // The fields are the table width at 0x20, block size at 0x24, header area at 0x28, entry size at
  // 0x2C and first table block at 0x30. Block 1000000 could exist in a longer file, so it counts
  // as missing; 2^62 times 256 does not even fit in 64 bits, so it is refused. Likewise 200 bytes
  // are no header, but 256 are a whole one with nothing behind it.
  const Case cases[] = {
      {"shorter than a header", [](Bytes& b, auto&) { b.resize(200); }, StorageError_NotStorageFile},
      {"empty", [](Bytes& b, auto&) { b.clear(); }, StorageError_NotStorageFile},
      {"width 0", [](Bytes& b, auto&) { PutLE(b, 0x20, 0, 4); }, StorageError_NotStorageFile},
      {"width 3", [](Bytes& b, auto&) { PutLE(b, 0x20, 3, 4); }, StorageError_NotStorageFile},
      {"width 16", [](Bytes& b, auto&) { PutLE(b, 0x20, 16, 4); }, StorageError_NotStorageFile},
      {"width -4", [](Bytes& b, auto&) { PutLE(b, 0x20, 0xFFFFFFFC, 4); }, StorageError_NotStorageFile},
      {"block size 0", [](Bytes& b, auto&) { PutLE(b, 0x24, 0, 4); }, StorageError_NotStorageFile},
      {"block size 768", [](Bytes& b, auto&) { PutLE(b, 0x24, 768, 4); }, StorageError_NotStorageFile},
      {"block size 128", [](Bytes& b, auto&) { PutLE(b, 0x24, 128, 4); }, StorageError_NotStorageFile},
      {"block size 2 MiB", [](Bytes& b, auto&) { PutLE(b, 0x24, 2 << 20, 4); }, StorageError_NotStorageFile},
      {"block size 2^31", [](Bytes& b, auto&) { PutLE(b, 0x24, 0x80000000u, 4); }, StorageError_NotStorageFile},
      {"header area 255", [](Bytes& b, auto&) { PutLE(b, 0x28, 255, 4); }, StorageError_NotStorageFile},
      {"header area 0", [](Bytes& b, auto&) { PutLE(b, 0x28, 0, 4); }, StorageError_NotStorageFile},
      {"header area negative", [](Bytes& b, auto&) { PutLE(b, 0x28, 0xFFFFFF00u, 4); }, StorageError_NotStorageFile},
      {"header area past the end", [](Bytes& b, auto&) { PutLE(b, 0x28, static_cast<uint32_t>(b.size() + 1), 4); },
       StorageError_NotStorageFile},
      {"entry size 64", [](Bytes& b, auto&) { PutLE(b, 0x2C, 64, 4); }, StorageError_NotStorageFile},
      {"first table block 0", [](Bytes& b, auto&) { PutLE(b, 0x30, 0, 8); }, StorageError_NotStorageFile},
      {"first table block -5", [](Bytes& b, auto&) { PutLE(b, 0x30, static_cast<uint64_t>(-5), 8); },
       StorageError_NotStorageFile},
      {"first table block past the end", [](Bytes& b, auto&) { PutLE(b, 0x30, 1000000, 8); },
       StorageError_PartMissing},
      {"first table block huge", [](Bytes& b, auto&) { PutLE(b, 0x30, uint64_t{1} << 62, 8); },
       StorageError_NotStorageFile, true},
      {"only the header", [](Bytes& b, auto&) { b.resize(256); }, StorageError_PartMissing},
  };
  for (const Case& c : cases) {
    // Each case starts from the undamaged bytes, so one case's damage never leaks into the next.
    Bytes bytes = sample;
    c.damage(bytes, layout);
    EXPECT_EQ(c.expected, OpenResult(bytes)) << c.what;
    // Recovery cannot help a header that is not one.
    if (c.expected == StorageError_NotStorageFile) {
      // The huge first table block is the one case marked tableDamage: the plain open refuses it,
      // yet recovery must open it. The PartMissing cases are not tried with recovery here.
      EXPECT_EQ(c.tableDamage ? S_OK : c.expected, OpenResult(bytes, true)) << c.what;
    }
  }
  // Flipping one bit always changes the byte, and one byte at a time is changed, so a comparison
  // that skipped any of the first 28 would let a case through.
  for (int i = 0; i < 28; ++i) {
    Bytes bytes = sample;
    bytes[i] ^= 0x20;
    EXPECT_EQ(StorageError_NotStorageFile, OpenResult(bytes)) << "signature byte " << i;
  }
  // The untouched sample opens, so the refusals above come from the damage and not from the
  // sample.
  EXPECT_EQ(S_OK, OpenResult(sample));
}

// Damages the table itself: its own chain of blocks, single entries, and the head of the free
// list.
TEST(ZssHostile, TableChecksRefuseLoopsAndNumbersOutOfRange) {
  ZssBuilder::Layout layout;
  const Bytes sample = Sample(&layout);
  // The table's own blocks form a chain in the table. Here it runs from block 1 to this one, so
  // writing 1 into this block's entry closes a loop.
  const int64_t secondTable = layout.tableBlocks[1];
  // Gives the place in the file of block k's entry, which holds the number of the block that
  // follows k in its chain. Entry 0 belongs to no chain and holds the head of the free list.
  auto entry = [](const ZssBuilder::Layout& l, int64_t k) { return l.TableEntryOffset(k); };
  // As with the header, a link to 100000 may be a part that is missing, while 0 and -7 can never
  // name a block. `entries` is the smallest number too large for the table, since entries count
  // from 0. A free list that starts at a table block would hand that block out and let stream data
  // overwrite the table.
  const Case cases[] = {
      {"table chain loops", [&](Bytes& b, auto& l) { PutLE(b, entry(l, secondTable), 1, 4); },
       StorageError_NotStorageFile},
      {"table chain points at itself", [&](Bytes& b, auto& l) { PutLE(b, entry(l, 1), 1, 4); },
       StorageError_NotStorageFile},
      {"table chain leaves the file", [&](Bytes& b, auto& l) { PutLE(b, entry(l, 1), 100000, 4); },
       StorageError_PartMissing},
      {"table chain to block 0", [&](Bytes& b, auto& l) { PutLE(b, entry(l, 1), 0, 4); },
       StorageError_NotStorageFile},
      {"table chain to -7", [&](Bytes& b, auto& l) { PutLE(b, entry(l, 1), static_cast<uint32_t>(-7), 4); },
       StorageError_NotStorageFile},
      {"an entry holds 0", [&](Bytes& b, auto& l) { PutLE(b, entry(l, l.chains.at(1)[0]), 0, 4); },
       StorageError_NotStorageFile},
      {"an entry holds -2", [&](Bytes& b, auto& l) { PutLE(b, entry(l, l.chains.at(1)[0]), 0xFFFFFFFE, 4); },
       StorageError_NotStorageFile},
      {"an entry names no block", [&](Bytes& b, auto& l) { PutLE(b, entry(l, 5), static_cast<uint32_t>(l.entries), 4); },
       StorageError_NotStorageFile},
      {"the free list hands out the table", [&](Bytes& b, auto& l) { PutLE(b, entry(l, 0), static_cast<uint32_t>(secondTable), 4); },
       StorageError_NotStorageFile},
      {"a table block cut short", [&](Bytes& b, auto& l) { b.resize(l.BlockOffset(secondTable) + 10); },
       StorageError_PartMissing},
  };
  for (const Case& c : cases) {
    Bytes bytes = sample;
    c.damage(bytes, layout);
    EXPECT_EQ(c.expected, OpenResult(bytes)) << c.what;
  }
}

// Damages the root's record and the entry of "first", one field at a time.
TEST(ZssHostile, EntryChecksRefuseImpossibleElements) {
  ZssBuilder::Layout layout;
  const Bytes sample = Sample(&layout);
  // Within an entry the type is at +0x40, the first block at +0x50, the size at +0x58 and the
  // discarded count at +0x60. The root's record starts at 0x40 in the header, so its type, first
  // block and size are at 0x80, 0x90 and 0x98.
  const int64_t first = layout.entryOffsets.at(1);
  // "first" holds 3000 bytes, so 3001 discarded is the first impossible count; discarding exactly
  // the whole size is legal. The directory size of 2^40 must be checked against the chain before
  // anything is allocated by it.
  const Case cases[] = {
      {"root without a type", [](Bytes& b, auto&) { PutLE(b, 0x80, 0x20000, 4); }, StorageError_NotStorageFile},
      {"root as a stream", [](Bytes& b, auto&) { PutLE(b, 0x80, 0x20002, 4); }, StorageError_NotStorageFile},
      {"root chain at 0", [](Bytes& b, auto&) { PutLE(b, 0x90, 0, 8); }, StorageError_NotStorageFile},
      {"root chain beyond the table", [](Bytes& b, auto&) { PutLE(b, 0x90, 1 << 20, 8); },
       StorageError_NotStorageFile},
      {"root directory size negative", [](Bytes& b, auto&) { PutLE(b, 0x98, static_cast<uint64_t>(-128), 8); },
       StorageError_NotStorageFile},
      {"element type 5", [&](Bytes& b, auto&) { PutLE(b, first + 0x40, 5, 4); }, StorageError_NotStorageFile},
      {"element chain at -3", [&](Bytes& b, auto&) { PutLE(b, first + 0x50, static_cast<uint64_t>(-3), 8); },
       StorageError_NotStorageFile},
      {"element size negative", [&](Bytes& b, auto&) { PutLE(b, first + 0x58, static_cast<uint64_t>(-1), 8); },
       StorageError_NotStorageFile},
      {"discarded beyond the size", [&](Bytes& b, auto&) { PutLE(b, first + 0x60, 3001, 8); },
       StorageError_NotStorageFile},
      {"discarded negative", [&](Bytes& b, auto&) { PutLE(b, first + 0x60, static_cast<uint64_t>(-1), 8); },
       StorageError_NotStorageFile},
      // The root directory claims far more than its chain holds.
      {"directory larger than its chain", [](Bytes& b, auto&) { PutLE(b, 0x98, uint64_t{1} << 40, 8); },
       StorageError_NotStorageFile},
  };
  for (const Case& c : cases) {
    Bytes bytes = sample;
    c.damage(bytes, layout);
    EXPECT_EQ(c.expected, OpenResult(bytes)) << c.what;
  }
}

TEST(ZssHostile, ChainsThatShareABlockAreRefusedWhenTheContainerOpens) {
  // Mended: these opened, and a write or free through one chain changed the
  // other (a block of the free list handed out while a stream still held it,
  // a freed chain freed again through its second owner).
  ZssBuilder::Layout layout;
  const Bytes sample = Sample(&layout);
  const std::vector<int64_t>& first = layout.chains.at(1);   // "first": 3000 bytes, 12 blocks
  const std::vector<int64_t>& second = layout.chains.at(2);  // "second": 700 bytes, 3 blocks
  const int64_t firstEntry = layout.entryOffsets.at(1), secondEntry = layout.entryOffsets.at(2);
  const int64_t bigEntry = layout.entryOffsets.at(5), storageEntry = layout.entryOffsets.at(3);
  // Makes `to` the block after `from` by rewriting from's table entry; the 4 is the table width
  // Sample uses.
  auto link = [&](Bytes& b, int64_t from, int64_t to) {
    PutLE(b, layout.TableEntryOffset(from), static_cast<uint64_t>(to), 4);
  };
  // Points an entry at another chain but leaves its size alone, so size and chain may no longer
  // agree.
  auto startAt = [](Bytes& b, int64_t entry, int64_t block) { PutLE(b, entry + 0x50, static_cast<uint64_t>(block), 8); };
  // Damage that leaves each number in range, so that only comparing the chains with one another
  // can find it.
  struct Sharing {
    const char* what;
    std::function<void(Bytes&)> damage;
    const char16_t* unreadable;  // a stream whose chain recovery refuses to follow (nullptr: none)
  };
  // In each case some block gains a second way in. When the last block of "first" links to
  // first[5], that block follows both first[4] and first[11]; when "second" is linked to first[4],
  // that one follows first[3] and the end of "second".
  const Sharing cases[] = {
      {"a stream's chain loops back to its start", [&](Bytes& b) { link(b, first.back(), first[0]); }, nullptr},
      {"a stream's chain loops into its middle", [&](Bytes& b) { link(b, first.back(), first[5]); }, nullptr},
      {"two streams name one chain", [&](Bytes& b) { startAt(b, bigEntry, second[0]); }, nullptr},
      {"a stream starts inside another", [&](Bytes& b) { startAt(b, bigEntry, first[3]); }, nullptr},
      {"two chains merge", [&](Bytes& b) { link(b, second.back(), first[4]); }, nullptr},
      {"a chain runs into the free list",
       [&](Bytes& b) { link(b, second.back(), static_cast<int64_t>(GetLE(b, layout.TableEntryOffset(0), 4))); },
       nullptr},
      {"a chain runs into the table's chain", [&](Bytes& b) { link(b, second.back(), layout.tableBlocks[1]); },
       u"second"},
      {"a chain runs into the table's first block", [&](Bytes& b) { link(b, second.back(), layout.tableBlocks[0]); },
       u"second"},
      {"a stream starts at the table's first block", [&](Bytes& b) { startAt(b, secondEntry, layout.tableBlocks[0]); },
       u"second"},
      {"a storage lists the root", [&](Bytes& b) {
         // The root's first block and its size are both copied, so the storage has a consistent
         // directory: the root's own, which lists the storage again.
         startAt(b, storageEntry, static_cast<int64_t>(GetLE(b, 0x90, 8)));
         PutLE(b, storageEntry + 0x58, GetLE(b, 0x98, 8), 8);
       }, nullptr},
      {"an element of a storage starts at the storage's directory",
       [&](Bytes& b) { startAt(b, layout.entryOffsets.at(4), layout.chains.at(3)[0]); }, nullptr},
      {"a stream's chain is the root directory", [&](Bytes& b) { startAt(b, firstEntry, layout.chains.at(0)[0]); },
       nullptr},
  };
  for (const Sharing& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bytes = sample;
    c.damage(bytes);
    // This open asks for write access, and that is what makes the sharing a reason to refuse.
    EXPECT_EQ(StorageError_NotStorageFile, OpenResult(bytes));
    // Opened for reading only, nothing can be written through the shared
    // blocks: the container opens as it is (a reader falls back to this),
    // and every walk it makes stays bounded.
    {
      auto readArray = MemoryArray(bytes);
      HRESULT readHr = E_FAIL;
      auto readRoot = Open(readArray.get(), true, &readHr);
      EXPECT_EQ(S_OK, readHr);
      // A plain if rather than an ASSERT, so that a failed read-only open does not keep the
      // recovery checks below from running.
      if (readRoot) {
        EXPECT_FALSE(readRoot->IsRecovered());
        CZssPtr<CStream> stream;
        // The result of the read is left open, as it differs with the damage. What must hold is
        // the bound: 65536 bytes are asked for, and no more than the 3000 of the entry's size may
        // come back.
        if (SUCCEEDED(readRoot->OpenStream(u"first", zssFlags_OpenStreamReadOnly, &stream))) {
          std::vector<BYTE> buffer(1 << 16);
          LONG got = 0;
          stream->Read(buffer.data(), static_cast<LONG>(buffer.size()), &got);
          EXPECT_LE(got, 3000);
        }
      }
    }
    // Recovery opens it read-only; reads stop at the size (a loop is not
    // followed further) and never take bytes of the table.
    auto array = MemoryArray(bytes);
    HRESULT hr = E_FAIL;
    auto root = Open(array.get(), false, &hr, true);
    ASSERT_EQ(S_OK, hr);
    ASSERT_TRUE(root->IsRecovered());
    // These are the cases that lead "second" into the table's blocks. In two of them its 700 bytes
    // lie wholly in the three blocks before the bad link, and the read is still expected to fail.
    if (c.unreadable) {
      CZssPtr<CStream> stream;
      ASSERT_EQ(S_OK, root->OpenStream(c.unreadable, zssFlags_OpenStream, &stream));
      std::vector<BYTE> buffer(1 << 20);
      LONG got = 0;
      stream->Seek(0, zssSeekFlags_Begin, nullptr);
      EXPECT_EQ(StorageError_NotStorageFile, stream->Read(buffer.data(), static_cast<LONG>(buffer.size()), &got));
    }
  }
  EXPECT_EQ(S_OK, OpenResult(sample));
}

// A stream's size is not held against its chain when the container opens, unlike the root
// directory's, so the lie must come out when the stream is read.
TEST(ZssHostile, StreamsWhoseSizesLieFailTheirReads) {
  ZssBuilder::Layout layout;
  Bytes bytes = Sample(&layout);
  // "first" and "second" claim sizes far beyond their chains.
  PutLE(bytes, layout.entryOffsets.at(1) + 0x58, uint64_t{1} << 40, 8);
  // 100000 bytes would need 391 blocks; the chain has 3.
  PutLE(bytes, layout.entryOffsets.at(2) + 0x58, 100000, 8);
  auto array = MemoryArray(bytes);
  auto root = Open(array.get());
  ASSERT_TRUE(root);
  CZssPtr<CStream> stream;
  ASSERT_EQ(S_OK, root->OpenStream(u"first", zssFlags_OpenStream, &stream));
  std::vector<BYTE> buffer(1 << 20);
  LONG got = 0;
  // The position lies inside the claimed size of 2^40 but would be in block 2^31 of a chain of 12.
  // The walk has to stop where the chain ends.
  stream->Seek(LONGLONG{1} << 39, zssSeekFlags_Begin, nullptr);
  EXPECT_EQ(StorageError_NotStorageFile, stream->Read(buffer.data(), 1000, &got));
  stream.reset();
  ASSERT_EQ(S_OK, root->OpenStream(u"second", zssFlags_OpenStream, &stream));
  EXPECT_EQ(StorageError_NotStorageFile, stream->Read(buffer.data(), static_cast<LONG>(buffer.size()), &got));
  // 768 and not the 700 bytes once stored: with the size overwritten, nothing tells where the
  // content ends in the third block.
  EXPECT_EQ(3 * 256, got);  // what the chain holds
  stream.reset();
  // Removing the element must work although its size does not match the blocks it has to give
  // back.
  EXPECT_EQ(S_OK, root->DestroyElement(u"second"));
}

TEST(ZssHostile, AStorageWhoseDirectoryIsAnOpenAncestorsIsRefused) {
  // Mended: such a storage opened, so the container showed an endless tree
  // (/outer/outer/...) that a client walking it never finished, every call
  // answering S_OK. Now the container does not open (two entries name one
  // chain), and when recovery opens it, the storage does not.
  ZssBuilder builder(256, 4);
  // The nodes are 1 "outer", 2 "data", 3 "inner" and 4 "beside"; "inner" lies within "outer".
  const int outer = builder.AddStorage(0, u"outer");
  builder.AddStream(outer, u"data", Pattern(300, 1));
  const int inner = builder.AddStorage(outer, u"inner");
  builder.AddStorage(0, u"beside");
  ZssBuilder::Layout layout;
  const Bytes sample = builder.Build(&layout);
  // The directory record (first block, size) of a node: the root's is in
  // the header.
  auto record = [&](int node) { return node == 0 ? int64_t{0x40} : layout.entryOffsets.at(node); };
  struct LoopCase {
    const char* what;
    int damaged;  // the storage entry that takes another's directory
    int target;   // whose directory it takes
    std::vector<const char16_t*> path;  // opened in turn; the last one is refused
  };
  const LoopCase cases[] = {
      {"the root's directory", outer, 0, {u"outer"}},
      {"its parent's directory", inner, outer, {u"outer", u"inner"}},
      {"its grandparent's directory", inner, 0, {u"outer", u"inner"}},
  };
  for (const LoopCase& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bytes = sample;
    // First block and size are copied together, so the stolen directory is consistent in itself
    // and cannot be refused for a wrong size.
    for (int field : {0x50, 0x58}) {
      PutLE(bytes, record(c.damaged) + field, GetLE(bytes, record(c.target) + field, 8), 8);
    }
    EXPECT_EQ(StorageError_NotStorageFile, OpenResult(bytes));
    auto array = MemoryArray(bytes);
    auto root = Open(array.get(), true, nullptr, true);
    ASSERT_TRUE(root);
    // Keeps a reference to each storage on the path, so the ancestors are still open when the last
    // one is tried.
    std::vector<CZssPtr<CStorage>> open = {CZssPtr<CStorage>(root.get())};
    for (size_t i = 0; i < c.path.size(); ++i) {
      CZssPtr<CStorage> next;
      // Recovery is asked for at each step, which shows that it does not override this refusal.
      const HRESULT hr = open.back()->OpenStorage(c.path[i], zssFlags_OpenStorageReadOnly | zssFlags_TryRecovery, &next);
      // The steps before the last must succeed: for the path outer, inner the first storage opens
      // and just the second is refused.
      if (i + 1 < c.path.size()) {
        ASSERT_EQ(S_OK, hr);
        open.push_back(next);
      } else {
        EXPECT_EQ(StorageError_NotStorageFile, hr);
        EXPECT_FALSE(next);
      }
    }
  }
  // The same storages open where nothing is damaged.
  auto array = MemoryArray(sample);
  auto root = Open(array.get(), true);
  CZssPtr<CStorage> outerStorage, innerStorage;
  ASSERT_EQ(S_OK, root->OpenStorage(u"outer", zssFlags_OpenStorageReadOnly, &outerStorage));
  ASSERT_EQ(S_OK, outerStorage->OpenStorage(u"inner", zssFlags_OpenStorageReadOnly, &innerStorage));
}

TEST(ZssHostile, ANameOf32CharactersWithoutTerminatorIsRead) {
  ZssBuilder builder(256, 4);
  const std::u16string name = u"0123456789abcdefghijklmnopqrstuv";
  ASSERT_EQ(32u, name.size());
  builder.AddStream(0, name, Pattern(5));
  ZssBuilder::Layout layout;
  Bytes bytes = builder.Build(&layout);
  // 32 characters of two bytes fill the 64-byte name field, the last one at offset 62. The type
  // follows directly at 0x40, so a reader that looks for a terminating zero would run on into it.
  EXPECT_EQ(uint64_t('v'), GetLE(bytes, layout.entryOffsets.at(1) + 62, 2));
  auto array = MemoryArray(bytes);
  auto root = Open(array.get());
  std::u16string read;
  ASSERT_EQ(S_OK, root->GetElementInfo(1, &read, nullptr, nullptr, nullptr));
  EXPECT_EQ(name, read);
  CZssPtr<CStream> stream;
  ASSERT_EQ(S_OK, root->OpenStream(name.c_str(), zssFlags_OpenStream, &stream));
  EXPECT_EQ(Pattern(5), ReadRest(stream.get()));
}

TEST(ZssHostile, AFreeListThatIsNotAscendingIsCutNotFollowed) {
  ZssBuilder builder(256, 4);
  builder.AddStream(0, u"data", Pattern(2000));
  ZssBuilder::Layout layout;
  Bytes bytes = builder.Build(&layout);
  // The free list 12 -> 13 -> ... is bent back to the data's first block.
  const int64_t head = static_cast<int64_t>(GetLE(bytes, layout.TableEntryOffset(0), 4));
  // The list now leads from its head to a block "data" still owns. The link goes down to a lower
  // number, which breaks the ascending order of a free list and marks the place to cut it.
  PutLE(bytes, layout.TableEntryOffset(head), static_cast<uint64_t>(layout.chains.at(1)[0]), 4);
  auto array = MemoryArray(bytes);
  {
    // Opens for writing and without recovery: a bent free list is no reason to refuse the
    // container.
    auto root = Open(array.get());
    ASSERT_TRUE(root);
    CZssPtr<CStream> other;
    ASSERT_EQ(S_OK, root->CreateStream(u"other", zssFlags_CreateStream, &other));
    // 5000 bytes need 20 blocks. If the list were followed, the second block handed out would be
    // the first one of "data", and the final comparison would fail.
    ASSERT_EQ(S_OK, WriteBytes(other.get(), Pattern(5000, 9)));
  }
  auto root = Open(array.get(), true);
  CZssPtr<CStream> data;
  ASSERT_EQ(S_OK, root->OpenStream(u"data", zssFlags_OpenStream, &data));
  EXPECT_EQ(Pattern(2000), ReadRest(data.get()));
  CZssPtr<CStream> other;
  ASSERT_EQ(S_OK, root->OpenStream(u"other", zssFlags_OpenStream, &other));
  EXPECT_EQ(Pattern(5000, 9), ReadRest(other.get()));
}

// Damages the table and the directory at once, then checks that recovery still serves the sound
// streams, refuses each attempt to change something and leaves the bytes alone.
TEST(ZssHostile, RecoveryOpensADamagedContainerReadOnlyAndWritesNothing) {
  ZssBuilder::Layout layout;
  Bytes bytes = Sample(&layout);
  // One table entry out of range (in the second table block) and one
  // directory entry with an impossible type.
  PutLE(bytes, layout.TableEntryOffset(layout.entries - 3), static_cast<uint64_t>(layout.entries + 10), 4);
  PutLE(bytes, layout.entryOffsets.at(2) + 0x40, 9, 4);
  EXPECT_EQ(StorageError_NotStorageFile, OpenResult(bytes));
  auto memory = MemoryArray(bytes);
  // Sits between the engine and the memory and counts writes and size changes, so even a write of
  // identical bytes would be noticed.
  CZssPtr<CountingByteArray> array(new CountingByteArray(memory.get()));
  {
    HRESULT hr = E_FAIL;
    auto root = Open(array.get(), false, &hr, true);  // asked for read/write
    ASSERT_EQ(S_OK, hr);
    ASSERT_TRUE(root->IsRecovered());
    DWORD flags = 0;
    root->GetInfo(nullptr, nullptr, nullptr, &flags);
    // The root must report the access it really grants, not the read/write access that was asked
    // for.
    EXPECT_EQ(DWORD(zssFlags_AccessReadOnly), flags & zssFlags_AccessMask);
    LONG count = 0;
    root->GetElementCount(&count);
    // The root had four elements: "first", "second", "storage" and "big". "inside" belongs to the
    // storage and is not counted.
    EXPECT_EQ(3, count);  // "second" is left out
    CZssPtr<CStream> stream;
    ASSERT_EQ(S_OK, root->OpenStream(u"first", zssFlags_OpenStream, &stream));
    EXPECT_EQ(Pattern(3000, 1), ReadRest(stream.get()));
    EXPECT_EQ(ZSS_E_READ_ONLY, WriteBytes(stream.get(), Pattern(1)));
    EXPECT_EQ(ZSS_E_READ_ONLY, stream->SetSize(1));
    stream.reset();
    CZssPtr<CStream> created;
    EXPECT_EQ(ZSS_E_READ_ONLY, root->CreateStream(u"new", zssFlags_CreateStream, &created));
    // Flush succeeds because there is nothing to write; it is not one of the calls that report
    // read-only.
    EXPECT_EQ(S_OK, root->Flush());
  }
  // Checked after the scope has released the root, so anything written while closing would count
  // too.
  EXPECT_TRUE(array->writes.empty());
  EXPECT_EQ(0, array->setSizes.load());
  EXPECT_EQ(bytes, memory->Bytes());
}

TEST(ZssHostile, RecoveryReadsWhatATruncatedFileStillHolds) {
  ZssBuilder builder(256, 4);
  builder.AddStream(0, u"early", Pattern(500, 1));
  builder.AddStream(0, u"late", Pattern(20000, 2));
  ZssBuilder::Layout layout;
  Bytes bytes = builder.Build(&layout);
  // Cuts the file right before the eleventh block of "late", leaving 10 of its 79 blocks.
  bytes.resize(static_cast<size_t>(layout.BlockOffset(layout.chains.at(2)[10])));
  auto array = MemoryArray(bytes);
  HRESULT hr = E_FAIL;
  // Recovery is not asked for: missing stream data alone does not keep a container from opening,
  // even for writing.
  auto root = Open(array.get(), false, &hr, false);
  ASSERT_EQ(S_OK, hr);  // the table and directories are all there
  CZssPtr<CStream> early;
  ASSERT_EQ(S_OK, root->OpenStream(u"early", zssFlags_OpenStream, &early));
  EXPECT_EQ(Pattern(500, 1), ReadRest(early.get()));
  CZssPtr<CStream> late;
  ASSERT_EQ(S_OK, root->OpenStream(u"late", zssFlags_OpenStream, &late));
  HRESULT readResult = S_OK;
  // Returns the bytes read before the failure and passes the error out separately, so both can be
  // checked.
  std::vector<BYTE> got = ReadRest(late.get(), 0, &readResult);
  EXPECT_EQ(StorageError_PartMissing, readResult);
  const std::vector<BYTE> content = Pattern(20000, 2);
  // Ten whole blocks make 2560 bytes; what lies before the cut must arrive in full despite the
  // error.
  EXPECT_EQ(std::vector<BYTE>(content.begin(), content.begin() + 10 * 256), got);
}

TEST(ZssHostile, ANestedContainerIsRecoveredWhenTheCallerAsks) {
  ZssBuilder inner(256, 4);
  inner.AddStream(0, u"deep", Pattern(600, 4));
  ZssBuilder::Layout innerLayout;
  Bytes innerBytes = inner.Build(&innerLayout);
  // The entry number is valid, as a table block of 256 bytes has 64 entries, but its value names
  // no block. "deep" still reads back whole, so its chain does not depend on this entry.
  PutLE(innerBytes, innerLayout.TableEntryOffset(40), 100000, 4);  // out of range
  ZssBuilder outer(512, 4);
  // The inner bytes had to be damaged after they were built, so they go in as an ordinary stream;
  // the flag marks it as one that holds a container.
  outer.AddStream(0, u"nested", innerBytes, 0, {}, 0, zssFlags_CreateStorageOnStream);
  auto array = MemoryArray(outer.Build());
  auto root = Open(array.get());
  CZssPtr<CStorage> nested;
  // The outer container is sound and opens normally. The nested one gets the same checks as a
  // container in a file of its own, so without the recovery flag it is refused.
  EXPECT_EQ(StorageError_NotStorageFile, root->OpenStorage(u"nested", zssFlags_OpenStorage, &nested));
  ASSERT_EQ(S_OK, root->OpenStorage(u"nested", zssFlags_OpenStorage | zssFlags_TryRecovery, &nested));
  CZssPtr<CStream> deep;
  ASSERT_EQ(S_OK, nested->OpenStream(u"deep", zssFlags_OpenStream, &deep));
  EXPECT_EQ(Pattern(600, 4), ReadRest(deep.get()));
  CZssPtr<CStream> created;
  // The outer container is open for writing, but that does not carry over to a nested one that was
  // recovered.
  EXPECT_EQ(ZSS_E_READ_ONLY, nested->CreateStream(u"x", zssFlags_CreateStream, &created));
}

}  // namespace
}  // namespace sorv::zss::test
