// Damaged Jss containers: every damaged header field, loops in the table,
// the free list and the chains, entries 0 and 1 and numbers out of range,
// cross-linked chains, impossible sizes, unterminated names, a storage
// whose chain is its parent's, a nested container that is none. Each gives
// a defined result within a second, opened read-only or for writing and
// walked to the end, and nothing of the file changes that the walk did not
// write itself (a read-only walk writes nothing).
#include <chrono>
#include <functional>

#include "jss_test_support.h"
#include "testing/hang_limit.h"
#include "testing/zss_builder.h"

namespace sorv::jss::test {
namespace {

using sorv::testing::PutLE;
using Layout = JssBuilder::Layout;
using Damage = std::function<void(Bytes&, const Layout&)>;


// Nodes of the sample: 1 "first", 2 "second", 3 "storage", 4 "inside",
// 5 "big", 6 "nested". 256-byte blocks with 4-byte entries: the table has
// two blocks.
Bytes Sample(Layout* layout) {
  JssBuilder builder(256, 4);
  builder.AddStream(0, u"first", Pattern(3000, 1), 5);
  builder.AddStream(0, u"second", Pattern(700, 2), 0, {}, 300);
  const int storage = builder.AddStorage(0, u"storage");
  builder.AddStream(storage, u"inside", Pattern(100, 3));
  builder.AddStream(0, u"big", Pattern(256 * 64, 4));
  JssBuilder inner(256, 4);
  inner.AddStream(0, u"leaf", Pattern(400, 5));
  builder.AddNested(0, u"nested", inner);
  return builder.Build(layout);
}

// Walks everything: every storage (nested ones too), every stream read to
// its end. The first failure, or S_OK.
HRESULT Walk(CStorage* storage, int depth = 0) {
  HRESULT first = S_OK;
  auto note = [&](HRESULT hr) {
    if (FAILED(hr) && SUCCEEDED(first)) first = hr;
  };
  LONG count = 0;
  note(storage->GetElementCount(&count));
  for (LONG i = 1; i <= count; ++i) {
    std::u16string name;
    DWORD flags = 0;
    LONGLONG size = 0, discarded = 0;
    note(storage->GetElementInfo(i, &name, &flags, &size, &discarded));
    if ((flags & jssType_Storage) && depth < 8) {
      CZssPtr<CStorage> child;
      HRESULT hr = storage->OpenStorage(name.c_str(), jssFlags_OpenStorageReadOnly, &child);
      note(hr);
      if (child) note(Walk(child.get(), depth + 1));
    }
    if (flags & jssType_Stream) {
      CZssPtr<CStream> stream;
      note(storage->OpenStream(name.c_str(), jssFlags_OpenStreamReadOnly, &stream));
      if (!stream) continue;
      Bytes buffer(65536);
      note(stream->Seek(discarded, jssSeek_Begin, nullptr));
      for (LONG got = 1; got > 0;) {
        HRESULT hr = stream->Read(buffer.data(), static_cast<LONG>(buffer.size()), &got);
        note(hr);
        if (FAILED(hr)) break;
      }
    }
  }
  return first;
}

struct Outcome {
  HRESULT open = E_FAIL;  // of the open
  HRESULT walk = E_FAIL;  // of the walk, when it opened
};

// Opens the bytes read-only or for writing and walks them; the bytes must
// not change, and it must all end within the hang limit.
Outcome OpenAndWalk(const Bytes& bytes, bool readOnly, const char* what) {
  const auto start = std::chrono::steady_clock::now();
  CZssPtr<CMemoryByteArray> array = Memory(bytes);
  Outcome outcome;
  {
    CZssPtr<CRootStorage> root = OpenBytes(array.get(), readOnly, &outcome.open);
    outcome.walk = root ? Walk(root.get()) : outcome.open;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, sorv::testing::kHangLimit) << what;
  // A walk writes nothing but the root entry at close, unchanged.
  EXPECT_EQ(bytes, BytesOf(array.get())) << what;
  return outcome;
}

constexpr HRESULT kNotStorage = StorageError_NotStorageFile;

struct Case {
  const char* what;
  Damage damage;
  HRESULT readOnlyOpen;   // opened read-only: the open's result
  HRESULT readOnlyWalk;   // and the walk's first failure
  HRESULT writableOpen;   // opened for writing: the open's result
};

void Check(const Case* cases, size_t count) {
  Layout layout;
  const Bytes sample = Sample(&layout);
  for (size_t i = 0; i < count; ++i) {
    const Case& c = cases[i];
    Bytes bytes = sample;
    c.damage(bytes, layout);
    const Outcome readOnly = OpenAndWalk(bytes, true, c.what);
    EXPECT_EQ(c.readOnlyOpen, readOnly.open) << c.what;
    EXPECT_EQ(c.readOnlyWalk, readOnly.walk) << c.what;
    const Outcome writable = OpenAndWalk(bytes, false, c.what);
    EXPECT_EQ(c.writableOpen, writable.open) << c.what;
  }
}

TEST(JssDamage, TheSampleOpensAndWalks) {
  Layout layout;
  const Bytes sample = Sample(&layout);
  ASSERT_EQ(2u, layout.tableBlocks.size());
  EXPECT_EQ(S_OK, OpenAndWalk(sample, true, "sample").walk);
  EXPECT_EQ(S_OK, OpenAndWalk(sample, false, "sample").walk);
}

TEST(JssDamage, EveryHeaderFieldIsChecked) {
  auto field = [](int offset, uint64_t value, int width) {
    return [=](Bytes& b, const Layout&) { PutLE(b, offset, value, width); };
  };
  const Case cases[] = {
      {"shorter than a header", [](Bytes& b, auto&) { b.resize(200); }, kNotStorage, kNotStorage, kNotStorage},
      {"empty", [](Bytes& b, auto&) { b.clear(); }, kNotStorage, kNotStorage, kNotStorage},
      {"only the header", [](Bytes& b, auto&) { b.resize(256); }, kNotStorage, kNotStorage, kNotStorage},
      {"signature", [](Bytes& b, auto&) { b[7] ^= 0x20; }, kNotStorage, kNotStorage, kNotStorage},
      {"signature terminator", [](Bytes& b, auto&) { b[27] = 1; }, kNotStorage, kNotStorage, kNotStorage},
      {"width 0", field(0x20, 0, 4), kNotStorage, kNotStorage, kNotStorage},
      {"width 3", field(0x20, 3, 4), kNotStorage, kNotStorage, kNotStorage},
      {"width 16", field(0x20, 16, 4), kNotStorage, kNotStorage, kNotStorage},
      {"block size 0", field(0x24, 0, 4), kNotStorage, kNotStorage, kNotStorage},
      {"block size negative", field(0x24, 0xFFFFFF00u, 4), kNotStorage, kNotStorage, kNotStorage},
      {"block size above 1 MiB", field(0x24, (1 << 20) + 4, 4), kNotStorage, kNotStorage, kNotStorage},
      {"block size not a multiple of the width", field(0x24, 258, 4), kNotStorage, kNotStorage, kNotStorage},
      {"header area below 256", field(0x28, 255, 4), kNotStorage, kNotStorage, kNotStorage},
      {"header area negative", field(0x28, 0xFFFFFF00u, 4), kNotStorage, kNotStorage, kNotStorage},
      {"header area past the end", [](Bytes& b, auto&) { PutLE(b, 0x28, b.size() + 1, 4); }, kNotStorage, kNotStorage,
       kNotStorage},
      {"first table block 0", field(0x30, 0, 8), kNotStorage, kNotStorage, kNotStorage},
      {"first table block negative", field(0x30, static_cast<uint64_t>(-5), 8), kNotStorage, kNotStorage, kNotStorage},
      {"first table block past the end", field(0x30, 100000, 8), kNotStorage, kNotStorage, kNotStorage},
      // Not read by this dialect.
      {"entry size 64", field(0x2C, 64, 4), S_OK, S_OK, S_OK},
      {"statistics marker", [](Bytes& b, auto&) { std::copy_n("ZSSSTATS", 8, b.begin() + 0x38); }, S_OK, S_OK, S_OK},
  };
  Check(cases, std::size(cases));
}

TEST(JssDamage, TableLoopsAndNumbersOutOfRangeAreRefused) {
  auto entry = [](int64_t k, uint64_t value) {
    return [=](Bytes& b, const Layout& l) { PutLE(b, l.TableEntryOffset(k), value, 4); };
  };
  Layout layout;
  const Bytes sample = Sample(&layout);
  const int64_t secondTable = layout.tableBlocks[1];
  const std::vector<int64_t>& first = layout.chains.at(1);
  const int64_t freeHead = layout.chains.at(6).back() + 1;
  // The file ends with the last used block; one more still fits the table.
  ASSERT_EQ(layout.BlockOffset(freeHead), static_cast<int64_t>(sample.size()));
  ASSERT_LT(freeHead + 1, layout.entries);
  const Case cases[] = {
      {"table chain loops", entry(secondTable, 1), kNotStorage, kNotStorage, kNotStorage},
      {"table chain points at itself (entry 1)", entry(1, 1), kNotStorage, kNotStorage, kNotStorage},
      {"table chain leaves the file (entry 1)", entry(1, 100000), kNotStorage, kNotStorage, kNotStorage},
      {"table chain to block 0", entry(1, 0), kNotStorage, kNotStorage, kNotStorage},
      {"entry 0 hands out the table", entry(0, static_cast<uint64_t>(secondTable)), kNotStorage, kNotStorage,
       kNotStorage},
      {"entry 0 out of range", entry(0, static_cast<uint64_t>(layout.entries + 5)), kNotStorage, kNotStorage,
       kNotStorage},
      {"an entry holds 0", entry(first[0], 0), kNotStorage, kNotStorage, kNotStorage},
      {"an entry names no block", entry(first[0], static_cast<uint64_t>(layout.entries)), kNotStorage, kNotStorage,
       kNotStorage},
      {"a table block cut short", [&](Bytes& b, auto& l) { b.resize(l.BlockOffset(secondTable) + 10); }, kNotStorage,
       kNotStorage, kNotStorage},
      // A third table block, though the file's blocks fit the entries of
      // two: the block after the file's last, appended and taken off the
      // free list, all its entries end markers.
      {"a table chain longer than the file needs",
       [&](Bytes& b, const Layout& l) {
         b.resize(b.size() + static_cast<size_t>(l.blockSize), 0xFF);
         PutLE(b, l.TableEntryOffset(0), static_cast<uint64_t>(freeHead + 1), 4);
         PutLE(b, l.TableEntryOffset(freeHead), 0xFFFFFFFFu, 4);
         PutLE(b, l.TableEntryOffset(secondTable), static_cast<uint64_t>(freeHead), 4);
       },
       kNotStorage, kNotStorage, kNotStorage},
      // A free list that stops ascending is cut there: its rest is lost,
      // never handed out twice.
      {"free list loops", entry(freeHead + 3, static_cast<uint64_t>(freeHead)), S_OK, S_OK, S_OK},
      // A chain that loops reads no further than its size asks (a read-only
      // open walks no chain it does not read); opened for writing, the
      // shared-block check refuses it.
      {"a stream's chain loops", entry(first.back(), static_cast<uint64_t>(first[2])), S_OK, S_OK, kNotStorage},
      {"a chain runs into the free list", entry(first.back(), static_cast<uint64_t>(freeHead)), S_OK, S_OK,
       kNotStorage},
      // A chain that reaches a table block is damage wherever it is met.
      {"a chain runs into the table", entry(first.back(), static_cast<uint64_t>(secondTable)), S_OK, kNotStorage,
       kNotStorage},
  };
  Check(cases, std::size(cases));
}

TEST(JssDamage, EntriesThatCannotBeAreRefused) {
  Layout layout;
  Sample(&layout);
  auto at = [](int node, int offset, uint64_t value, int width) {
    return [=](Bytes& b, const Layout& l) { PutLE(b, l.entryOffsets.at(node) + offset, value, width); };
  };
  const std::vector<int64_t>& first = layout.chains.at(1);
  const std::vector<int64_t>& root = layout.chains.at(0);
  const Case cases[] = {
      // The root opens as a storage whatever its type.
      {"root of type 0", at(0, 0x40, 0x24100, 4), S_OK, S_OK, S_OK},
      {"root chain at 0", at(0, 0x50, 0, 8), kNotStorage, kNotStorage, kNotStorage},
      {"root chain beyond the table", at(0, 0x50, 1 << 20, 8), kNotStorage, kNotStorage, kNotStorage},
      {"root size negative", at(0, 0x58, static_cast<uint64_t>(-128), 8), kNotStorage, kNotStorage, kNotStorage},
      {"root discarded past its size", at(0, 0x60, 1 << 20, 8), kNotStorage, kNotStorage, kNotStorage},
      {"root directory discarded", at(0, 0x60, 128, 8), kNotStorage, kNotStorage, kNotStorage},
      {"element of type 0", at(1, 0x40, 0x20000, 4), kNotStorage, kNotStorage, kNotStorage},
      {"element of type 4", at(1, 0x40, 0x20004, 4), kNotStorage, kNotStorage, kNotStorage},
      {"element of type 8", at(1, 0x40, 0x20008, 4), kNotStorage, kNotStorage, kNotStorage},
      {"element chain at 0", at(1, 0x50, 0, 8), kNotStorage, kNotStorage, kNotStorage},
      {"element chain beyond the table", at(1, 0x50, static_cast<uint64_t>(layout.entries), 8), kNotStorage,
       kNotStorage, kNotStorage},
      {"element chain at -2", at(1, 0x50, static_cast<uint64_t>(-2), 8), kNotStorage, kNotStorage, kNotStorage},
      {"size negative", at(1, 0x58, static_cast<uint64_t>(-1), 8), kNotStorage, kNotStorage, kNotStorage},
      {"discarded negative", at(2, 0x60, static_cast<uint64_t>(-1), 8), kNotStorage, kNotStorage, kNotStorage},
      {"discarded past the size", at(2, 0x60, 701, 8), kNotStorage, kNotStorage, kNotStorage},
      // A size its chain does not hold reads short, and says so.
      {"size past the chain", at(1, 0x58, 3000 + 5 * 256, 8), S_OK, kNotStorage, S_OK},
      // A name of 32 units has no terminator: it is read as 32 units.
      {"unterminated name", [](Bytes& b, const Layout& l) {
         for (int c = 0; c < 32; ++c) PutLE(b, l.entryOffsets.at(2) + 2 * c, u'a' + c % 26, 2);
       }, S_OK, S_OK, S_OK},
      // Chains that lead where they cannot: opened for writing, the check
      // that no two chains share a block refuses them.
      {"two entries name one chain", at(2, 0x50, static_cast<uint64_t>(first[0]), 8), S_OK, S_OK, kNotStorage},
      {"a chain starts inside another", at(2, 0x50, static_cast<uint64_t>(first[1]), 8), S_OK, S_OK, kNotStorage},
      {"a storage whose chain is its parent's", at(3, 0x50, static_cast<uint64_t>(root[0]), 8), S_OK, kNotStorage,
       kNotStorage},
      {"a storage that lists itself", [&](Bytes& b, const Layout& l) {
         // "inside" becomes a storage on the chain of "storage".
         PutLE(b, l.entryOffsets.at(4) + 0x40, 0x20001, 4);
         PutLE(b, l.entryOffsets.at(4) + 0x50, static_cast<uint64_t>(l.chains.at(3)[0]), 8);
         PutLE(b, l.entryOffsets.at(4) + 0x58, 128, 8);
       }, S_OK, kNotStorage, kNotStorage},
      {"a garbage nested header", [](Bytes& b, const Layout& l) {
         const int64_t at = l.BlockOffset(l.chains.at(6)[0]);
         for (int i = 0x20; i < 0x40; ++i) b[static_cast<size_t>(at + i)] = 0xA5;
       }, S_OK, kNotStorage, S_OK},
  };
  Check(cases, std::size(cases));
}

// Cross-linked chains followed by DestroyElement: a container opened for
// writing refuses the links at open; opened read-only, the destroy is
// refused. Either way nothing is freed twice and the bytes stay.
TEST(JssDamage, CrossLinkedChainsAreNeverFreedTwice) {
  Layout layout;
  Bytes bytes = Sample(&layout);
  PutLE(bytes, layout.entryOffsets.at(2) + 0x50, static_cast<uint64_t>(layout.chains.at(1)[1]), 8);
  for (bool readOnly : {false, true}) {
    CZssPtr<CMemoryByteArray> array = Memory(bytes);
    HRESULT hr = E_FAIL;
    CZssPtr<CRootStorage> root = OpenBytes(array.get(), readOnly, &hr);
    if (!readOnly) {
      EXPECT_EQ(kNotStorage, hr);
      continue;
    }
    ASSERT_EQ(S_OK, hr);
    EXPECT_EQ(StateError_ReadOnly, root->DestroyElement(u"first"));
    EXPECT_EQ(StateError_ReadOnly, root->DestroyElement(u"second"));
    root.reset();
    EXPECT_EQ(bytes, BytesOf(array.get()));
  }
  // The table itself refuses to free a block that is free already (a chain
  // crossing into the free list), and its state stays as it was.
  Bytes crossed = Sample(&layout);
  const int64_t freeHead = layout.chains.at(6).back() + 1;
  PutLE(crossed, layout.TableEntryOffset(layout.chains.at(1).back()), static_cast<uint64_t>(freeHead), 4);
  CZssPtr<CMemoryByteArray> array = Memory(crossed);
  CZssPtr<CBlockAllocationTable> table(new CBlockAllocationTable(array.get(), storage::kJssDialect));
  ASSERT_TRUE(table->IsValid());
  table->SetFlushPolicy(CBlockAllocationTable::FlushPolicy::kAfterEveryChange);
  EXPECT_EQ(kNotStorage, table->FreeBlocks(layout.chains.at(1)[0], -1, nullptr));
  std::vector<LONGLONG> blocks;
  ASSERT_EQ(S_OK, table->AllocateBlocks(-1, 2, &blocks));
  EXPECT_EQ(freeHead, blocks[0]);  // handed out once, from the free list
  EXPECT_EQ(freeHead + 1, blocks[1]);
}

}  // namespace
}  // namespace sorv::jss::test
