// The bytes of containers: what the engine writes, checked field by field,
// and what the test builder writes, checked against bytes written out by
// hand, so that reader and writer cannot share a misreading.
#include <gtest/gtest.h>

#include "testing/zss_builder.h"
#include "storagecore/zss_format.h"
#include "zss_test_support.h"

namespace sorv::zss::test {
namespace {

using sorv::testing::GetEntry;
using sorv::testing::GetLE;
using sorv::testing::ZssBuilder;

std::string Signature(const std::vector<BYTE>& bytes) { return std::string(bytes.begin(), bytes.begin() + 28); }

TEST(ZssFormat, AFreshContainerWith256ByteBlocksIsHeaderAndOneTableBlock) {
  auto array = MemoryArray();
  {
    auto root = Create(array.get(), 0x24101);
    ASSERT_TRUE(root);
  }
  std::vector<BYTE> bytes = array->Bytes();
  ASSERT_EQ(512u, bytes.size());
  EXPECT_EQ(std::string("Zelmora Structured Storage\x1A\0", 28), Signature(bytes));
  EXPECT_EQ(0u, GetLE(bytes, 0x1C, 4));
  EXPECT_EQ(4u, GetLE(bytes, 0x20, 4));
  EXPECT_EQ(256u, GetLE(bytes, 0x24, 4));
  EXPECT_EQ(256u, GetLE(bytes, 0x28, 4));
  EXPECT_EQ(128u, GetLE(bytes, 0x2C, 4));
  EXPECT_EQ(1u, GetLE(bytes, 0x30, 8));
  EXPECT_EQ(0u, GetLE(bytes, 0x38, 8));
  // Root entry: "$Root$", the flags given, no chain, empty.
  const char16_t root[] = u"$Root$";
  for (int i = 0; i < 6; ++i) EXPECT_EQ(uint64_t(root[i]), GetLE(bytes, 0x40 + 2 * i, 2));
  EXPECT_EQ(0u, GetLE(bytes, 0x40 + 12, 2));
  EXPECT_EQ(0x24101u, GetLE(bytes, 0x80, 4));
  EXPECT_EQ(-1, GetEntry(bytes, 0x90, 8));
  EXPECT_EQ(0u, GetLE(bytes, 0x98, 8));
  EXPECT_EQ(0u, GetLE(bytes, 0xA0, 8));
  for (int i = 0xC0; i < 0x100; ++i) EXPECT_EQ(0, bytes[i]) << i;
  // Table: entry 0 = 2, entry 1 = -1, entries 2..62 = 3..63, entry 63 = -1.
  EXPECT_EQ(2, GetEntry(bytes, 256, 4));
  EXPECT_EQ(-1, GetEntry(bytes, 260, 4));
  for (int k = 2; k < 63; ++k) EXPECT_EQ(k + 1, GetEntry(bytes, 256 + 4 * k, 4)) << k;
  EXPECT_EQ(-1, GetEntry(bytes, 256 + 4 * 63, 4));
}

TEST(ZssFormat, LargeBlocksMakeTheHeaderAreaOneBlockOfZeros) {
  auto array = MemoryArray();
  Create(array.get(), zssFlags_CreateFile).reset();
  std::vector<BYTE> bytes = array->Bytes();
  ASSERT_EQ(16384u, bytes.size());
  EXPECT_EQ(8192u, GetLE(bytes, 0x28, 4));
  for (int i = 256; i < 8192; ++i) ASSERT_EQ(0, bytes[i]) << i;
  EXPECT_EQ(2, GetEntry(bytes, 8192, 4));
  EXPECT_EQ(-1, GetEntry(bytes, 8192 + 4 * 2047, 4));
}

TEST(ZssFormat, NarrowTablesNeverHoldNumbersTheirWidthCannotName) {
  // 1-byte entries name blocks up to 127: a 256-entry block leaves 128.. out.
  auto array = MemoryArray();
  Create(array.get(), zssFlags_BAT8 | zssFlags_BlockSize256 | 1).reset();
  std::vector<BYTE> bytes = array->Bytes();
  EXPECT_EQ(2, GetEntry(bytes, 256, 1));
  EXPECT_EQ(-1, GetEntry(bytes, 257, 1));
  for (int k = 2; k < 127; ++k) EXPECT_EQ(k + 1, GetEntry(bytes, 256 + k, 1)) << k;
  for (int k = 127; k < 256; ++k) EXPECT_EQ(-1, GetEntry(bytes, 256 + k, 1)) << k;
  // 2-byte entries with 128 KiB blocks: 65536 entries, the last name is 32767.
  auto wide = MemoryArray();
  Create(wide.get(), zssFlags_BAT16 | zssFlags_BlockSize128k | 1).reset();
  bytes = wide->Bytes();
  const int64_t table = 131072;
  EXPECT_EQ(32767, GetEntry(bytes, table + 2 * 32766, 2));
  for (int k = 32767; k < 65536; ++k) ASSERT_EQ(-1, GetEntry(bytes, table + 2 * k, 2)) << k;
}

TEST(ZssFormat, ElementsAreWrittenAsTheFormatSays) {
  auto array = MemoryArray();
  {
    auto root = Create(array.get(), 0x24101);
    CZssPtr<CStream> stream;
    ASSERT_EQ(S_OK, root->CreateStream(u"Data", zssFlags_CreateStream, &stream));
    CZssPtr<CStorage> storage;
    ASSERT_EQ(S_OK, root->CreateStorage(u"Sub", zssFlags_CreateStorage, &storage));
    std::vector<BYTE> content = Pattern(600);
    ASSERT_EQ(S_OK, WriteBytes(stream.get(), content));
    BYTE properties[24];
    for (int i = 0; i < 24; ++i) properties[i] = static_cast<BYTE>(0xA0 + i);
    ASSERT_EQ(S_OK, stream->SetProperties(0x4B524D54, properties));
    ASSERT_EQ(S_OK, stream->Discard(300));
  }
  std::vector<BYTE> bytes = array->Bytes();
  // Root directory: block 2 (the first allocation), two entries.
  EXPECT_EQ(2, GetEntry(bytes, 0x90, 8));
  EXPECT_EQ(256u, GetLE(bytes, 0x98, 8));
  const int64_t directory = 256 + (2 - 1) * 256;
  const char16_t name[] = u"Data";
  for (int i = 0; i < 4; ++i) EXPECT_EQ(uint64_t(name[i]), GetLE(bytes, directory + 2 * i, 2));
  EXPECT_EQ(0u, GetLE(bytes, directory + 8, 2));
  EXPECT_EQ(0x20002u, GetLE(bytes, directory + 0x40, 4));
  EXPECT_EQ(0x4B524D54u, GetLE(bytes, directory + 0x44, 4));
  EXPECT_EQ(0u, GetLE(bytes, directory + 0x48, 8));
  // Blocks 3, 4, 5 held the 600 bytes; discarding 300 freed block 3.
  EXPECT_EQ(4, GetEntry(bytes, directory + 0x50, 8));
  EXPECT_EQ(600u, GetLE(bytes, directory + 0x58, 8));
  EXPECT_EQ(300u, GetLE(bytes, directory + 0x60, 8));
  for (int i = 0; i < 24; ++i) EXPECT_EQ(0xA0 + i, bytes[directory + 0x68 + i]);
  const int64_t second = directory + 128;
  EXPECT_EQ(uint64_t('S'), GetLE(bytes, second, 2));
  EXPECT_EQ(0x20001u, GetLE(bytes, second + 0x40, 4));
  EXPECT_EQ(-1, GetEntry(bytes, second + 0x50, 8));
  EXPECT_EQ(0u, GetLE(bytes, second + 0x58, 8));
  // The table: chains 2 and 4 -> 5, block 3 back at the head of the free
  // list, which goes on with 6.
  EXPECT_EQ(-1, GetEntry(bytes, 256 + 4 * 2, 4));
  EXPECT_EQ(5, GetEntry(bytes, 256 + 4 * 4, 4));
  EXPECT_EQ(-1, GetEntry(bytes, 256 + 4 * 5, 4));
  EXPECT_EQ(3, GetEntry(bytes, 256, 4));
  EXPECT_EQ(6, GetEntry(bytes, 256 + 4 * 3, 4));
}

// The builder checked against bytes written out by hand: one 256-byte-block
// container with a 2-byte table and one stream "S" of 3 bytes.
TEST(ZssBuilderGolden, TheBuilderWritesTheBytesOfTheFormat) {
  ZssBuilder builder(256, 2);
  builder.AddStream(0, u"S", {0x11, 0x22, 0x33}, 7);
  ZssBuilder::Layout layout;
  std::vector<uint8_t> bytes = builder.Build(&layout);
  std::vector<uint8_t> expected(256 + 3 * 256, 0);
  auto put = [&](size_t offset, std::initializer_list<int> values) {
    for (int v : values) expected[offset++] = static_cast<uint8_t>(v);
  };
  put(0, {'Z', 'e', 'l', 'm', 'o', 'r', 'a', ' ', 'S', 't', 'r', 'u', 'c', 't', 'u', 'r', 'e', 'd', ' ', 'S', 't',
          'o', 'r', 'a', 'g', 'e', 0x1A, 0x00});
  put(0x20, {2, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 128, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0});
  put(0x40, {'$', 0, 'R', 0, 'o', 0, 'o', 0, 't', 0, '$', 0});
  put(0x80, {0x01, 0x21, 0x02, 0x00});                   // flags 0x22101
  put(0x90, {2, 0, 0, 0, 0, 0, 0, 0, 128, 0, 0, 0, 0, 0, 0, 0});  // first block 2, size 128
  // Table (block 1 at 256): entry 0 = 4 (first free), 1 = -1, 2 = -1, 3 = -1,
  // then the free list 4 -> 5 -> ... -> 127, 127 = -1.
  put(256, {4, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  for (int k = 4; k < 127; ++k) put(256 + 2 * k, {k + 1, 0});
  put(256 + 2 * 127, {0xFF, 0xFF});
  // Root directory (block 2 at 512): "S", flags 0x20002, id 7, first 3, size 3.
  put(512, {'S', 0});
  put(512 + 0x40, {0x02, 0x00, 0x02, 0x00, 7, 0, 0, 0});
  put(512 + 0x50, {3, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0});
  // Stream data (block 3 at 768).
  put(768, {0x11, 0x22, 0x33});
  EXPECT_EQ(expected, bytes);
  EXPECT_EQ((std::vector<int64_t>{1}), layout.tableBlocks);
  EXPECT_EQ((std::vector<int64_t>{3}), layout.chains[1]);
  EXPECT_EQ(512, layout.entryOffsets[1]);
  EXPECT_EQ(256 + 2 * 3, layout.TableEntryOffset(3));
}

TEST(ZssFormatParse, BlockSizeAndWidthCodes) {
  EXPECT_EQ(256, BlockSizeFromFlags(0));
  EXPECT_EQ(256, BlockSizeFromFlags(0x100));
  EXPECT_EQ(8192, BlockSizeFromFlags(0x600));
  EXPECT_EQ(262144, BlockSizeFromFlags(0xB00));
  EXPECT_EQ(256, BlockSizeFromFlags(0xC00));
  EXPECT_EQ(1, EntryWidthFromFlags(0x1000));
  EXPECT_EQ(2, EntryWidthFromFlags(0x2000));
  EXPECT_EQ(4, EntryWidthFromFlags(0x4000));
  EXPECT_EQ(4, EntryWidthFromFlags(0x3000));
  EXPECT_TRUE(IsPowerOfTwo(0x80000000u));
  EXPECT_FALSE(IsPowerOfTwo(0));
  EXPECT_FALSE(IsPowerOfTwo(768));
}

}  // namespace
}  // namespace sorv::zss::test
