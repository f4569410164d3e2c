// The block allocation table: allocation order, the sorted free list,
// growth, narrow tables, chain transfers, and failures that are reported.
#include <gtest/gtest.h>

#include <algorithm>

#include "storagecore/block_allocation_table.h"
#include "storagecore/memory_byte_array.h"
#include "storagecore/stream.h"
#include "testing/bytes.h"
#include "testing/storage_byte_arrays.h"
#include "testing/zss_builder.h"

namespace sorv::storage::test {
namespace {

using sorv::testing::CountingByteArray;
using sorv::testing::FaultyByteArray;
using sorv::testing::GetEntry;
using sorv::testing::Pattern;

// Creation flags: block size codes, table widths, a storage.
constexpr DWORD kBlocks256 = 0x100;
constexpr DWORD kBlocks4k = 0x500;
constexpr DWORD kWidth32 = 0x4000;
constexpr DWORD k256x4 = kBlocks256 | kWidth32 | kFlagTypeStorage;

CZssPtr<CMemoryByteArray> MemoryArray(std::vector<BYTE> bytes = {}) {
  return CZssPtr<CMemoryByteArray>(new CMemoryByteArray(std::move(bytes)));
}

CZssPtr<CMemoryByteArray> Formatted(DWORD flags = k256x4) {
  auto array = MemoryArray();
  EXPECT_EQ(S_OK, FormatPhysicalByteArray(array.get(), flags, 256));
  return array;
}

CZssPtr<CBlockAllocationTable> TableOn(CPhysicalByteArray* array) {
  CZssPtr<CBlockAllocationTable> table(new CBlockAllocationTable(array));
  EXPECT_TRUE(table->IsValid()) << std::hex << table->Error();
  return table;
}

std::vector<LONGLONG> Allocate(CBlockAllocationTable* table, LONGLONG chain, LONGLONG count, HRESULT expected = S_OK) {
  std::vector<LONGLONG> blocks;
  EXPECT_EQ(expected, table->AllocateBlocks(chain, count, &blocks));
  return blocks;
}

// An element's stream over the chain from firstBlock, holding `size` bytes:
// the path through which streams move their bytes.
CZssPtr<CStream> StreamOver(CBlockAllocationTable* table, LONGLONG firstBlock, LONGLONG size) {
  CZssPtr<CStorageEntry> entry(new CStorageEntry(table, kZssElementPolicy));
  entry->SetStoredFlags(kFlagTypeStream);
  entry->SetFirstBlock(firstBlock);
  entry->SetSize(size);
  CZssPtr<CStream> stream(new CStream());
  EXPECT_EQ(S_OK, stream->Open(nullptr, table, entry.get(), false));
  return stream;
}

std::vector<LONGLONG> FreeList(const std::vector<BYTE>& bytes, int width = 4, int limit = 1000) {
  std::vector<LONGLONG> list;
  LONGLONG block = GetEntry(bytes, 256, width);
  while (block != -1 && limit-- > 0) {
    list.push_back(block);
    // Only the first table block, at 256, in these small tests.
    block = GetEntry(bytes, 256 + block * width, width);
  }
  return list;
}

TEST(ZssTable, AllocationTakesTheLowestFreeBlocks) {
  auto array = Formatted();
  auto table = TableOn(array.get());
  EXPECT_EQ((std::vector<LONGLONG>{2}), Allocate(table.get(), -1, 1));
  EXPECT_EQ((std::vector<LONGLONG>{3}), Allocate(table.get(), -1, 1));
  ASSERT_EQ(S_OK, table->FreeBlocks(2, -1, nullptr));
  EXPECT_EQ((std::vector<LONGLONG>{2}), Allocate(table.get(), -1, 1));
  // Appending continues the chain with the next lowest blocks.
  EXPECT_EQ((std::vector<LONGLONG>{4, 5}), Allocate(table.get(), 3, 2));
  std::vector<LONGLONG> chain;
  bool ended = false;
  ASSERT_EQ(S_OK, table->GetChain(3, 10, &chain, &ended));
  EXPECT_TRUE(ended);
  EXPECT_EQ((std::vector<LONGLONG>{3, 4, 5}), chain);
}

TEST(ZssTable, FreedBlocksJoinTheFreeListInAscendingOrder) {
  for (auto order : {std::vector<LONGLONG>{9, 4, 7}, std::vector<LONGLONG>{4, 7, 9}, std::vector<LONGLONG>{7, 9, 4}}) {
    auto array = Formatted();
    {
      auto table = TableOn(array.get());
      for (int i = 0; i < 9; ++i) Allocate(table.get(), -1, 1);  // blocks 2..10
      for (LONGLONG block : order) ASSERT_EQ(S_OK, table->FreeBlocks(block, -1, nullptr));
      ASSERT_EQ(S_OK, table->Flush());
    }
    std::vector<LONGLONG> list = FreeList(array->Bytes());
    ASSERT_GE(list.size(), 4u);
    EXPECT_EQ((std::vector<LONGLONG>{4, 7, 9, 11}), std::vector<LONGLONG>(list.begin(), list.begin() + 4));
    EXPECT_EQ(56u, list.size());  // 4, 7, 9 and 11..63
  }
}

TEST(ZssTable, FreeingTheListedBlocksOfAChainKeepsItsFirstBlock) {
  auto array = Formatted();
  auto table = TableOn(array.get());
  std::vector<LONGLONG> chain = Allocate(table.get(), -1, 5);  // 2..6
  LONGLONG listed[] = {2, 4, 6};
  ASSERT_EQ(S_OK, table->FreeBlocks(2, 3, listed));
  std::vector<LONGLONG> rest;
  bool ended = false;
  ASSERT_EQ(S_OK, table->GetChain(2, 10, &rest, &ended));
  EXPECT_EQ((std::vector<LONGLONG>{2, 3, 5}), rest);
  EXPECT_EQ((std::vector<LONGLONG>{4, 6}), Allocate(table.get(), -1, 2));
}

TEST(ZssTable, AnExhaustedTableGrowsByOnePieceAtTheEndOfItsChain) {
  auto array = Formatted();
  {
    auto table = TableOn(array.get());
    std::vector<LONGLONG> all = Allocate(table.get(), -1, 62);
    EXPECT_EQ(2, all.front());
    EXPECT_EQ(63, all.back());
    EXPECT_EQ((std::vector<LONGLONG>{65}), Allocate(table.get(), -1, 1));
    EXPECT_EQ(128, table->Entries());
  }
  std::vector<BYTE> bytes = array->Bytes();
  EXPECT_EQ(64, GetEntry(bytes, 256 + 4 * 1, 4));  // the table chain: 1 -> 64
  const int64_t piece = 256 + 63 * 256;           // block 64
  EXPECT_EQ(-1, GetEntry(bytes, piece + 0, 4));     // entry 64
  EXPECT_EQ(-1, GetEntry(bytes, piece + 4, 4));     // entry 65: the new chain
  EXPECT_EQ(66, GetEntry(bytes, 256, 4));           // free list 66..127
  EXPECT_EQ(67, GetEntry(bytes, piece + 8, 4));
  EXPECT_EQ(-1, GetEntry(bytes, piece + 4 * 63, 4));
  // And it opens again with both pieces.
  auto reopened = TableOn(array.get());
  EXPECT_EQ(128, reopened->Entries());
}

TEST(ZssTable, ALargeAllocationGrowsSeveralPiecesAtOnce) {
  auto array = Formatted();
  auto table = TableOn(array.get());
  Allocate(table.get(), -1, 62);
  std::vector<LONGLONG> blocks = Allocate(table.get(), -1, 200);
  EXPECT_EQ(64 * 5, table->Entries());  // ceil(200 x 4 / 256) = 4 new pieces
  EXPECT_EQ(68, blocks.front());        // after the new table blocks 64..67
  EXPECT_EQ(267, blocks.back());
  LONGLONG size = 0;
  array->GetSize(&size);
  EXPECT_EQ(256 + 267 * 256, size);
}

// A table whose pieces lie in runs far into the array opens reading each
// run in one call, and the entries it reads are those written: the next
// blocks handed out are the same as from the table that wrote them.
TEST(ZssTable, ATableOpensReadingItsPiecesARunAtATime) {
  auto memory = Formatted();
  std::vector<LONGLONG> expected;
  {
    auto table = TableOn(memory.get());
    Allocate(table.get(), -1, 62);
    Allocate(table.get(), -1, 2000);
    Allocate(table.get(), -1, 2000);  // pieces past the bytes the open reads ahead
    ASSERT_EQ(64 * 65, table->Entries());
  }
  const std::vector<BYTE> written = memory->Bytes();
  {
    auto table = TableOn(MemoryArray(written).get());
    expected = Allocate(table.get(), 5, 300);
  }
  CZssPtr<CountingByteArray> array(new CountingByteArray(MemoryArray(written).get()));
  auto table = TableOn(array.get());
  EXPECT_EQ(64 * 65, table->Entries());
  // Past the bytes read ahead, the pieces come a run at a time, never a
  // block at a time.
  size_t farReads = 0;
  for (const auto& [offset, count] : array->reads) {
    if (offset < CBlockStore::kHeadBytes) continue;
    ++farReads;
    EXPECT_GT(count, 256) << offset;
  }
  EXPECT_GE(farReads, 1u);
  EXPECT_EQ(expected, Allocate(table.get(), 5, 300));
}

TEST(ZssTable, AllocatingNothingChangesNothing) {
  auto memory = Formatted();
  CZssPtr<CountingByteArray> array(new CountingByteArray(memory.get()));
  auto table = TableOn(array.get());
  array->writes.clear();
  EXPECT_TRUE(Allocate(table.get(), -1, 0).empty());
  EXPECT_TRUE(array->writes.empty());
  EXPECT_EQ(0, array->setSizes.load());
}

TEST(ZssTable, NarrowTablesRefuseBlocksTheyCannotName) {
  struct Case {
    DWORD flags;
    LONGLONG lastBlock;
  };
  for (Case c : {Case{kFlagWidth8 | kBlocks256 | kFlagTypeStorage, 127},
                 Case{kFlagWidth8 | kBlocks4k | kFlagTypeStorage, 127},
                 Case{kFlagWidth16 | kBlocks256 | kFlagTypeStorage, 32767}}) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.flags);
    auto array = Formatted(c.flags);
    LONGLONG highest = 0;
    {
      auto table = TableOn(array.get());
      for (;;) {
        std::vector<LONGLONG> blocks;
        HRESULT hr = table->AllocateBlocks(-1, 100, &blocks);
        if (FAILED(hr)) {
          EXPECT_EQ(CreationError_EngineObject, hr);
          EXPECT_TRUE(blocks.empty());
          break;
        }
        for (LONGLONG b : blocks) highest = std::max(highest, b);
      }
      // What is left still goes, one by one, up to the last nameable block.
      for (;;) {
        std::vector<LONGLONG> blocks;
        if (FAILED(table->AllocateBlocks(-1, 1, &blocks))) break;
        highest = std::max(highest, blocks[0]);
      }
    }
    EXPECT_EQ(c.lastBlock, highest);
    auto reopened = TableOn(array.get());
    std::vector<LONGLONG> none;
    EXPECT_EQ(CreationError_EngineObject, reopened->AllocateBlocks(-1, 1, &none));
  }
}

TEST(ZssTable, ChainRunsMoveWithOneCallEach) {
  auto memory = Formatted();
  CZssPtr<CountingByteArray> array(new CountingByteArray(memory.get()));
  auto table = TableOn(array.get());
  Allocate(table.get(), -1, 3);                    // 2, 3, 4
  std::vector<LONGLONG> chain = Allocate(table.get(), -1, 3);  // 5, 6, 7
  Allocate(table.get(), -1, 4);                    // 8..11
  Allocate(table.get(), 5, 1);                     // 12 ends the chain 5, 6, 7, 12
  auto stream = StreamOver(table.get(), 5, 4 * 256);
  std::vector<BYTE> data = Pattern(4 * 256);
  LONG done = 0;
  ASSERT_EQ(S_OK, stream->Write(data.data(), 4 * 256, &done));
  EXPECT_EQ(4 * 256, done);
  array->reads.clear();
  std::vector<BYTE> read(3 * 256);
  stream->Seek(100, kSeekBegin, nullptr);
  ASSERT_EQ(S_OK, stream->Read(read.data(), 3 * 256, &done));
  EXPECT_EQ(3 * 256, done);
  ASSERT_EQ(2u, array->reads.size());
  EXPECT_EQ(256 + 4 * 256 + 100, array->reads[0].offset);
  EXPECT_EQ(3 * 256 - 100, array->reads[0].count);
  EXPECT_EQ(256 + 11 * 256, array->reads[1].offset);
  EXPECT_EQ(100, array->reads[1].count);
  EXPECT_EQ(std::vector<BYTE>(data.begin() + 100, data.begin() + 100 + 3 * 256), read);
  // A read past the chain's end gets what the chain holds.
  stream->Seek(3 * 256, kSeekBegin, nullptr);
  ASSERT_EQ(S_OK, stream->Read(read.data(), 1000, &done));
  EXPECT_EQ(256, done);
}

TEST(ZssTable, AChainWriteStopsAtTheRunThatFailsAndSaysSo) {
  auto memory = Formatted();
  {
    auto setup = TableOn(memory.get());
    Allocate(setup.get(), -1, 3);  // 2, 3, 4
    Allocate(setup.get(), -1, 2);  // 5, 6
    Allocate(setup.get(), 2, 1);   // chain 2, 3, 4, 7: runs 2..4 and 7
  }
  for (LONG failAt : {1, 2}) {
    CZssPtr<FaultyByteArray> failing(new FaultyByteArray(memory.get(), failAt, false, FaultyByteArray::Count::kWrites));
    auto table = TableOn(failing.get());
    std::vector<BYTE> data = Pattern(4 * 256, failAt);
    LONG done = -1;
    EXPECT_EQ(STG_E_WRITEFAULT, StreamOver(table.get(), 2, 4 * 256)->Write(data.data(), 4 * 256, &done));
    EXPECT_EQ(failAt == 1 ? 0 : 3 * 256, done);
  }
}

TEST(ZssTable, AFailedTableWriteIsReportedUndoneAndTriedAgain) {
  auto memory = Formatted();
  {
    CZssPtr<FaultyByteArray> failing(new FaultyByteArray(memory.get(), 1, false, FaultyByteArray::Count::kWrites));
    auto table = TableOn(failing.get());
    // Allocation extends the array and writes the table at once: the failed
    // extension undoes it.
    std::vector<LONGLONG> blocks;
    EXPECT_EQ(STG_E_MEDIUMFULL, table->AllocateBlocks(-1, 2, &blocks));
    EXPECT_TRUE(blocks.empty());
    EXPECT_EQ((std::vector<LONGLONG>{2, 3}), Allocate(table.get(), -1, 2));
  }
  CZssPtr<FaultyByteArray> failing(new FaultyByteArray(memory.get(), 1, false, FaultyByteArray::Count::kWrites));
  auto table = TableOn(failing.get());
  ASSERT_EQ(S_OK, table->FreeBlocks(2, -1, nullptr));
  // A free is written by the next flush; a flush that fails says so and
  // keeps what it could not write.
  EXPECT_EQ(STG_E_WRITEFAULT, table->Flush());
  EXPECT_EQ(4, GetEntry(memory->Bytes(), 256, 4));
  EXPECT_EQ(S_OK, table->Flush());
  EXPECT_EQ(2, GetEntry(memory->Bytes(), 256, 4));
}

TEST(ZssTable, AReadOnlyTableChangesNothing) {
  auto memory = Formatted();
  CZssPtr<CountingByteArray> array(new CountingByteArray(memory.get()));
  auto table = TableOn(array.get());
  table->SetReadOnly(true);
  array->writes.clear();
  std::vector<LONGLONG> blocks;
  EXPECT_EQ(StateError_ReadOnly, table->AllocateBlocks(-1, 1, &blocks));
  EXPECT_EQ(StateError_ReadOnly, table->FreeBlocks(1, -1, nullptr));
  BYTE entry[128] = {};
  EXPECT_EQ(StateError_ReadOnly, table->WriteRootEntry(entry));
  LONG done;
  EXPECT_EQ(StateError_ReadOnly, table->WriteRuns(nullptr, 0, 0, 0, entry, &done));
  table.reset();
  EXPECT_TRUE(array->writes.empty());
}

// The root entry comes from the header the open read, without a read of
// its own, until it is written; then it reads back as written.
TEST(ZssTable, TheRootEntryReadsFromTheHeaderUntilItIsWritten) {
  auto memory = Formatted();
  CZssPtr<CountingByteArray> array(new CountingByteArray(memory.get()));
  auto table = TableOn(array.get());
  array->reads.clear();
  BYTE entry[128] = {};
  ASSERT_EQ(S_OK, table->ReadRootEntry(entry));
  EXPECT_TRUE(array->reads.empty());
  const std::vector<BYTE> header = memory->Bytes();
  EXPECT_TRUE(std::equal(entry, entry + 128, header.begin() + 0x40));
  const std::vector<BYTE> written = Pattern(128);
  ASSERT_EQ(S_OK, table->WriteRootEntry(written.data()));
  ASSERT_EQ(S_OK, table->ReadRootEntry(entry));
  EXPECT_TRUE(std::equal(entry, entry + 128, written.begin()));
}

TEST(ZssTable, TwoByteEntriesOfAllOnesEndTheirChain) {
  sorv::testing::ZssBuilder builder(256, 2);
  builder.AddStream(0, u"s", Pattern(600));
  sorv::testing::ZssBuilder::Layout layout;
  std::vector<BYTE> bytes = builder.Build(&layout);
  const std::vector<int64_t>& chain = layout.chains[1];
  ASSERT_EQ(3u, chain.size());
  EXPECT_EQ(0xFFFFu, sorv::testing::GetLE(bytes, layout.TableEntryOffset(chain.back()), 2));
  auto array = MemoryArray(bytes);
  auto table = TableOn(array.get());
  std::vector<LONGLONG> listed;
  bool ended = false;
  ASSERT_EQ(S_OK, table->GetChain(chain[0], 10, &listed, &ended));
  EXPECT_TRUE(ended);
  EXPECT_EQ(3u, listed.size());
}

}  // namespace
}  // namespace sorv::storage::test
