// The Jss container format: new containers byte for byte against the
// independent builder, files the builder writes read back exactly, and what
// the engine writes checked by the builder's reader (allocation order, the
// ascending free list, table growth, the end of a 1-byte table).
#include <numeric>

#include "jss_test_support.h"
#include "testing/zss_builder.h"

namespace sorv::jss::test {
namespace {

using sorv::testing::GetLE;
using sorv::testing::ReadJss;


// ---- New containers ----------------------------------------------------------

struct EmptyCase {
  DWORD flags;
  int32_t blockSize;
  int32_t width;
  size_t fileSize;
};

void PrintTo(const EmptyCase& c, std::ostream* out) {
  *out << "flags 0x" << std::hex << c.flags << std::dec << ", block " << c.blockSize << ", width " << c.width
       << ", file " << c.fileSize;
}

class JssEmptyContainer : public ::testing::TestWithParam<EmptyCase> {};

TEST_P(JssEmptyContainer, IsTheHeaderAndOneTableBlockAsTheBuilderWritesIt) {
  const EmptyCase& c = GetParam();
  CZssPtr<CMemoryByteArray> array = Memory();
  CZssPtr<CRootStorage> root;
  ASSERT_EQ(S_OK, CreateRootStorage(array.get(), c.flags, &root));
  root.reset();
  const Bytes written = BytesOf(array.get());
  ASSERT_EQ(c.fileSize, written.size());
  JssBuilder builder(c.blockSize, c.width);
  builder.SetRootFlags(c.flags);
  EXPECT_EQ(builder.Build(), written);
  // Entry 0 = 2 (the free list), entry 1 = the end (block 1 is the table).
  EXPECT_EQ(2u, GetLE(written, 256, c.width));
  EXPECT_EQ(c.width == 1 ? 0xFFu : c.width == 2 ? 0xFFFFu : 0xFFFFFFFFu, GetLE(written, 256 + c.width, c.width));
  EXPECT_EQ(c.flags, GetLE(written, 0x80, 4));  // the root's flags as given
  EXPECT_EQ(256u, GetLE(written, 0x28, 4));     // header area 256 whatever the block size
}

INSTANTIATE_TEST_SUITE_P(
    Flags, JssEmptyContainer,
    ::testing::Values(EmptyCase{0x24601, 8192, 4, 8448}, EmptyCase{0x24201, 512, 4, 768},
                      EmptyCase{0x24501, 4096, 4, 4352}, EmptyCase{0x24001, 256, 4, 512},
                      EmptyCase{0x24101, 256, 4, 512}, EmptyCase{0x24E01, 256, 4, 512}, EmptyCase{0x24F01, 256, 4, 512},
                      EmptyCase{0x24C01, 524288, 4, 524544}, EmptyCase{0x24D01, 1048576, 4, 1048832},
                      EmptyCase{0x21101, 256, 1, 512}, EmptyCase{0x21201, 512, 1, 768}, EmptyCase{0x22101, 256, 2, 512},
                      EmptyCase{0x28201, 512, 4, 768},
                      // type bits are not forced: a root "stream" stays one
                      EmptyCase{0x24602, 8192, 4, 8448}, EmptyCase{0x4600, 8192, 4, 8448}));

TEST(JssNested, AStorageOnAStreamIsA512ByteContainerNamedAfterItsElement) {
  CZssPtr<CMemoryByteArray> array = Memory();
  CZssPtr<CRootStorage> root;
  ASSERT_EQ(S_OK, CreateRootStorage(array.get(), jssFlags_CreateFile, &root));
  CZssPtr<CStorage> nested;
  ASSERT_EQ(S_OK, root->CreateStorage(u"Inner", jssFlags_CreateStorageOnStream, &nested));
  nested.reset();
  CZssPtr<CStream> raw = Open(root.get(), u"Inner", jssFlags_OpenStreamReadOnly);
  JssBuilder expected(256, 4);
  expected.SetRootName(u"Inner");
  expected.SetRootFlags(jssFlags_CreateStorageOnStream);
  EXPECT_EQ(expected.Build(), ReadAll(raw.get()));
  DWORD flags = 0;
  ASSERT_EQ(S_OK, root->GetElementInfo(1, nullptr, &flags, nullptr, nullptr));
  EXPECT_EQ(static_cast<DWORD>(jssFlags_CreateStorageOnStream), flags);
}

// ---- Files the builder writes --------------------------------------------------

struct TreeCase {
  const char* name;
  int32_t blockSize;
  int32_t width;
  int32_t headerSize;
  int64_t firstDataBlock;
  bool scattered;
};

void Fill(JssBuilder& builder, int32_t blockSize) {
  std::array<uint8_t, 24> properties;
  std::iota(properties.begin(), properties.end(), uint8_t{1});
  builder.AddStream(0, u"RecordingInfo.xml", Pattern(700, 1), 0x4F464E49, properties);
  builder.AddStream(0, u"Data", Pattern(static_cast<size_t>(blockSize) * 3 + 11, 2), 0x4154414D, {}, blockSize + 5);
  const int system = builder.AddStorage(0, u"System");
  builder.AddStream(system, u"Info", Pattern(90, 3));
  builder.AddStream(system, u"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", Pattern(40, 4));  // 32 units, no terminator
  const int cache = builder.AddStorage(system, u"Cache", 0x20005);                  // type 5
  builder.AddStream(cache, u"Cached", Pattern(300, 5), 0, {}, 0, 0x20006);          // type 6
  builder.AddStream(0, u"Empty", {});
  JssBuilder inner(256, 4);
  inner.AddStream(0, u"Leaf", Pattern(600, 6));
  builder.AddNested(0, u"Nested", inner, 0x24107);  // type 7
}

class JssBuiltFile : public ::testing::TestWithParam<TreeCase> {};

TEST_P(JssBuiltFile, ReadsBackExactly) {
  const TreeCase& c = GetParam();
  JssBuilder builder(c.blockSize, c.width, c.headerSize);
  builder.SetFirstDataBlock(c.firstDataBlock);
  builder.SetScattered(c.scattered);
  builder.SetRootFlags(0x2460A);  // stored verbatim, whatever its type
  Fill(builder, c.blockSize);
  const Bytes bytes = builder.Build();
  const JssImage image = ReadJss(bytes);
  for (bool readOnly : {true, false}) {
    CZssPtr<CMemoryByteArray> array = Memory(bytes);
    HRESULT hr = E_FAIL;
    CZssPtr<CRootStorage> root = OpenBytes(array.get(), readOnly, &hr);
    ASSERT_EQ(S_OK, hr);
    DWORD flags = 0;
    ASSERT_EQ(S_OK, root->GetInfo(nullptr, nullptr, nullptr, &flags));
    EXPECT_EQ(0x2460Au, flags);
    ExpectSameTree(root.get(), image.root);
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, JssBuiltFile,
                         ::testing::Values(TreeCase{"plain_512_4", 512, 4, 256, 0, false},
                                           TreeCase{"scattered_256_4", 256, 4, 256, 0, true},
                                           TreeCase{"byte_table_above_127", 256, 1, 256, 130, true},
                                           TreeCase{"short_table_above_32767", 256, 2, 256, 32770, true},
                                           TreeCase{"not_a_power_of_two", 3000, 4, 256, 0, true},
                                           TreeCase{"header_area_of_the_other_writer", 4096, 4, 4096, 0, false},
                                           TreeCase{"eight_byte_table", 512, 8, 256, 0, true},
                                           TreeCase{"one_mebibyte_blocks", 1 << 20, 4, 256, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The table holds entries 0 to the file's last block: a file whose last
// block is a multiple of the entries per table block needs one table block
// more than that multiple, and opens with it.
TEST(JssBuiltFiles, ATableThatHoldsTheLastBlockOpens) {
  constexpr int64_t kPerTableBlock = 256 / 4;
  for (int64_t last : {2 * kPerTableBlock - 1, 2 * kPerTableBlock, 2 * kPerTableBlock + 1}) {
    SCOPED_TRACE(last);
    const Bytes data = Pattern(10 * 256, 1);  // ten blocks, and one of the root directory
    JssBuilder builder(256, 4);
    builder.AddStream(0, u"S", data);
    builder.SetFirstDataBlock(last - 10);
    JssBuilder::Layout layout;
    const Bytes bytes = builder.Build(&layout);
    ASSERT_EQ(static_cast<size_t>(256 + last * 256), bytes.size());
    ASSERT_EQ(static_cast<size_t>((last + 1 + kPerTableBlock - 1) / kPerTableBlock), layout.tableBlocks.size());
    for (bool readOnly : {true, false}) {
      CZssPtr<CMemoryByteArray> array = Memory(bytes);
      HRESULT hr = E_FAIL;
      CZssPtr<CRootStorage> root = OpenBytes(array.get(), readOnly, &hr);
      ASSERT_EQ(S_OK, hr);
      CZssPtr<CStream> s = Open(root.get(), u"S", jssFlags_OpenStreamReadOnly);
      EXPECT_EQ(data, ReadAll(s.get()));
    }
  }
}

// ---- What the engine writes ----------------------------------------------------

TEST(JssWrites, AllocateTheLowestFreeBlocksInOrderAndKeepTheFreeListAscending) {
  CZssPtr<CMemoryByteArray> array = Memory();
  CZssPtr<CRootStorage> root;
  ASSERT_EQ(S_OK, CreateRootStorage(array.get(), 0x24101, &root));
  // The root directory takes block 2; a stream of three blocks 3, 4, 5.
  CZssPtr<CStream> a = NewStream(root.get(), u"A", Pattern(3 * 256, 1));
  CZssPtr<CStream> b = NewStream(root.get(), u"B", Pattern(2 * 256, 2));
  a.reset();
  b.reset();
  ASSERT_EQ(S_OK, root->Flush());
  JssImage image = ReadJss(BytesOf(array.get()));
  EXPECT_EQ((std::vector<int64_t>{2}), image.root.chain);
  EXPECT_EQ((std::vector<int64_t>{3, 4, 5}), image.At({u"A"}).chain);
  EXPECT_EQ((std::vector<int64_t>{6, 7}), image.At({u"B"}).chain);
  // Freeing in any order keeps the free list ascending; the next allocation
  // takes the lowest.
  ASSERT_EQ(S_OK, root->DestroyElement(u"B"));
  CZssPtr<CStream> a2 = Open(root.get(), u"A");
  ASSERT_EQ(S_OK, a2->SetSize(256));
  ASSERT_EQ(S_OK, root->Flush());  // directories reach the file at a flush
  image = ReadJss(BytesOf(array.get()));
  EXPECT_TRUE(std::is_sorted(image.freeList.begin(), image.freeList.end()));
  EXPECT_EQ(4, image.freeList.front());
  CZssPtr<CStream> c = NewStream(root.get(), u"C", Pattern(10, 3));
  c.reset();
  a2.reset();
  root.reset();
  image = ReadJss(BytesOf(array.get()));
  EXPECT_EQ((std::vector<int64_t>{4}), image.At({u"C"}).chain);
  EXPECT_EQ((std::vector<int64_t>{3}), image.At({u"A"}).chain);
  EXPECT_EQ(Pattern(10, 3), image.At({u"C"}).data);
}

TEST(JssWrites, TheTableGrowsByABlockThatJoinsItsChain) {
  // 256-byte blocks, 4-byte entries: 64 entries per table block. The
  // directory takes block 2; blocks 3 to 63 fill the first table block.
  CZssPtr<CMemoryByteArray> array = Memory();
  CZssPtr<CRootStorage> root;
  ASSERT_EQ(S_OK, CreateRootStorage(array.get(), 0x24101, &root));
  CZssPtr<CStream> s = NewStream(root.get(), u"S", Pattern(61 * 256, 1));
  LONG put = 0;
  ASSERT_EQ(S_OK, s->Write(Pattern(10, 2).data(), 10, &put));
  s.reset();
  root.reset();
  const JssImage image = ReadJss(BytesOf(array.get()));
  EXPECT_EQ((std::vector<int64_t>{1, 64}), image.tableBlocks);
  EXPECT_EQ(65, image.At({u"S"}).chain.back());
  EXPECT_EQ(66, image.freeList.front());
  EXPECT_EQ(127, image.freeList.back());
}

TEST(JssWrites, AOneByteTableStopsAtBlock254AndTheWriteComesUpShort) {
  CZssPtr<CMemoryByteArray> array = Memory();
  CZssPtr<CRootStorage> root;
  ASSERT_EQ(S_OK, CreateRootStorage(array.get(), 0x21101, &root));  // 256-byte blocks, 1-byte table
  CZssPtr<CStream> s = NewStream(root.get(), u"S");
  const Bytes data = Pattern(300 * 256, 1);
  LONG put = 0;
  ASSERT_EQ(S_OK, s->Write(data.data(), static_cast<LONG>(data.size()), &put));
  EXPECT_EQ(252 * 256, put);  // blocks 3 to 254: the directory has block 2
  // The table can hand out nothing more: a stream without blocks cannot
  // start, and a directory that needs another block cannot grow.
  CZssPtr<CStream> t = NewStream(root.get(), u"T");  // its record fits the directory's block
  put = -1;
  EXPECT_EQ(STG_E_MEDIUMFULL, t->Write(data.data(), 10, &put));
  EXPECT_EQ(0, put);
  CZssPtr<CStream> more;
  EXPECT_EQ(STG_E_MEDIUMFULL, root->CreateStream(u"U", jssFlags_CreateStream, &more));
  EXPECT_EQ(nullptr, more.get());
  LONG count = 0;
  ASSERT_EQ(S_OK, root->GetElementCount(&count));
  EXPECT_EQ(2, count);
  t.reset();
  s.reset();
  root.reset();
  const JssImage image = ReadJss(BytesOf(array.get()));
  EXPECT_TRUE(image.freeList.empty());
  const JssImage::Element& stream = image.At({u"S"});
  EXPECT_EQ(252u, stream.chain.size());
  EXPECT_EQ(254, stream.chain.back());
  EXPECT_EQ(Bytes(data.begin(), data.begin() + 252 * 256), stream.data);
  EXPECT_EQ(2u, image.root.children.size());
}

// A 2-byte table names blocks up to 65534; it grows no table block that
// would hold only entries past that, so the file it leaves opens.
TEST(JssWrites, ATwoByteTableGrowsNoBlockPastItsLastNameableBlock) {
  CZssPtr<CMemoryByteArray> array = Memory();
  CZssPtr<CRootStorage> root;
  ASSERT_EQ(S_OK, CreateRootStorage(array.get(), 0x22101, &root));  // 256-byte blocks, 2-byte table
  CZssPtr<CStream> s = NewStream(root.get(), u"S");
  const Bytes chunk = Pattern(300 * 256, 1);  // each write grows the table by more than one block
  for (LONG put = static_cast<LONG>(chunk.size()); put == static_cast<LONG>(chunk.size());)
    ASSERT_EQ(S_OK, s->Write(chunk.data(), static_cast<LONG>(chunk.size()), &put));
  s.reset();
  root.reset();
  const Bytes bytes = BytesOf(array.get());
  const JssImage image = ReadJss(bytes);
  EXPECT_EQ(static_cast<size_t>(65534 / 128 + 1), image.tableBlocks.size());
  EXPECT_TRUE(image.freeList.empty());
  HRESULT hr = E_FAIL;
  CZssPtr<CMemoryByteArray> again = Memory(bytes);
  EXPECT_TRUE(OpenBytes(again.get(), false, &hr));
  EXPECT_EQ(S_OK, hr);
}

}  // namespace
}  // namespace sorv::jss::test
