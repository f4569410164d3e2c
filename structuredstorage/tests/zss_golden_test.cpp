// Containers written by the independent builder open and read back exactly:
// every block size and table width, chains that are not contiguous,
// discarded heads, nested containers, names of 32 characters.
#include <gtest/gtest.h>

#include "com_physical_byte_array.h"
#include "testing/zss_builder.h"
#include "zss_test_support.h"

namespace sorv::zss::test {
namespace {

using sorv::testing::ZssBuilder;

// One stream as it is handed to the builder and as the engine must report it. `data` is the whole
// content with the discarded head included, so a read can return just the part from `discarded`
// on.
struct Described {
  std::u16string name;
  std::vector<BYTE> data;
  LONG identifier;
  std::array<uint8_t, 24> properties;
  LONGLONG discarded;
};

// Fills 24 bytes that count up from seed * 31, cut to eight bits: seed 1 starts at 31, seed 9 at
// 279 - 256 = 23. The seeds 1 to 9 used below start at different bytes, so properties taken from
// the wrong entry show up.
std::array<uint8_t, 24> Properties(int seed) {
  std::array<uint8_t, 24> p;
  for (int i = 0; i < 24; ++i) p[i] = static_cast<uint8_t>(seed * 31 + i);
  return p;
}

// Compares one element with its description by index, then opens it by the name just checked.
// Indexes count from 1 within a storage. A failed ASSERT leaves this helper but not the test that
// called it.
void ExpectStream(CStorage* storage, LONG index, const Described& d) {
  std::u16string name;
  DWORD flags = 0;
  LONGLONG size = 0, discarded = 0;
  ASSERT_EQ(S_OK, storage->GetElementInfo(index, &name, &flags, &size, &discarded));
  EXPECT_EQ(d.name, name);
  EXPECT_EQ(DWORD(2), flags & zssFlags_TypeMask);
  // The reported size still counts the discarded bytes; they are not subtracted.
  EXPECT_EQ(static_cast<LONGLONG>(d.data.size()), size);
  EXPECT_EQ(d.discarded, discarded);
  LONG identifier = 0;
  BYTE properties[24];
  ASSERT_EQ(S_OK, storage->GetElementProperties(index, &identifier, properties));
  EXPECT_EQ(d.identifier, identifier);
  EXPECT_EQ(0, memcmp(d.properties.data(), properties, 24));
  CZssPtr<CStream> stream;
  ASSERT_EQ(S_OK, storage->OpenStream(name.c_str(), zssFlags_OpenStreamReadOnly, &stream));
  // Starts as a failure, so a result that is never set cannot pass for success.
  HRESULT hr = E_FAIL;
  std::vector<BYTE> read = ReadRest(stream.get(), d.discarded, &hr);
  EXPECT_EQ(S_OK, hr);
  // For "AllGone" the discarded count equals the size, so the expected rest is empty and the read
  // must still end with S_OK.
  EXPECT_EQ(std::vector<BYTE>(d.data.begin() + d.discarded, d.data.end()), read);
}

struct Geometry {
  int32_t blockSize;
  int32_t width;
  bool interleaved;
};

// googletest finds this by argument-dependent lookup and uses it to describe the parameter of a
// failing case instead of dumping its bytes.
void PrintTo(const Geometry& g, std::ostream* out) {
  *out << "block " << g.blockSize << ", width " << g.width << (g.interleaved ? ", interleaved" : "");
}

class ZssGoldenTest : public ::testing::TestWithParam<Geometry> {};

// Builds one container per geometry, opens it read-only and walks it from the root down through
// two levels of storages, comparing each stream with what was put in.
TEST_P(ZssGoldenTest, BuiltContainersReadBackExactly) {
  const Geometry g = GetParam();
  ZssBuilder builder(g.blockSize, g.width);
  builder.SetInterleaved(g.interleaved);
  const int small = g.width == 1 ? 1 : 4;  // 1-byte tables name 127 blocks at most
  // The sizes sit around block borders. With 256-byte blocks and small = 4, "Blocks" is 1024 bytes
  // and fills its last block exactly, "Odd" is 1041 and spills 17 bytes into a fifth, and
  // "Discarded" is 1285 with 259 gone, so reading starts 3 bytes into the second block.
  std::vector<Described> streams = {
      {u"Empty", {}, 0, Properties(1), 0},
      {u"One", Pattern(1, 2), 0x4154414D, Properties(2), 0},
      {u"Blocks", Pattern(static_cast<size_t>(g.blockSize) * small, 3), 7, Properties(3), 0},
      {u"Odd", Pattern(static_cast<size_t>(g.blockSize) * small + 17, 4), -5, Properties(4), 0},
      {u"Discarded", Pattern(static_cast<size_t>(g.blockSize) * (small + 1) + 5, 5), 9, Properties(5),
       g.blockSize + 3},
      {u"AllGone", Pattern(static_cast<size_t>(g.blockSize) * 2, 6), 0, Properties(6), g.blockSize * 2},
      {u"abcdefghijklmnopqrstuvwxyz012345", Pattern(100, 7), 1, Properties(7), 0},  // 32 characters
  };
  // The order of adding fixes the element index: streams[i] must come back as element i + 1.
  // Parent 0 is the root.
  for (const Described& d : streams) {
    builder.AddStream(0, d.name, d.data, d.identifier, d.properties, d.discarded);
  }
  // Added after the streams, so it is the last element of the root. Its number serves as the
  // parent for what goes inside, and those inner elements do not count towards the root's 7 + 1.
  int system = builder.AddStorage(0, u"System");
  builder.AddStream(system, u"RecordingInfo.xml", Pattern(3000, 8), 0, Properties(8), 0);
  int deeper = builder.AddStorage(system, u"Deeper");
  builder.AddStream(deeper, u"Leaf", Pattern(10, 9), 0, Properties(9), 0);

  auto array = MemoryArray(builder.Build());
  HRESULT hr = E_FAIL;
  auto root = Open(array.get(), true, &hr);
  ASSERT_EQ(S_OK, hr);
  LONG count = 0;
  ASSERT_EQ(S_OK, root->GetElementCount(&count));
  ASSERT_EQ(static_cast<LONG>(streams.size()) + 1, count);
  for (size_t i = 0; i < streams.size(); ++i) ExpectStream(root.get(), static_cast<LONG>(i) + 1, streams[i]);
  CZssPtr<CStorage> storage;
  ASSERT_EQ(S_OK, root->OpenStorage(u"System", zssFlags_OpenStorage, &storage));
  // Numbering starts again at 1 in each storage's own directory. The 3000 bytes need 12 blocks of
  // 256 but fit in one of 8192.
  ExpectStream(storage.get(), 1, {u"RecordingInfo.xml", Pattern(3000, 8), 0, Properties(8), 0});
  CZssPtr<CStorage> inner;
  ASSERT_EQ(S_OK, storage->OpenStorage(u"Deeper", zssFlags_OpenStorage, &inner));
  ExpectStream(inner.get(), 1, {u"Leaf", Pattern(10, 9), 0, Properties(9), 0});
}

// Covers the widths 1, 2, 4 and 8 and block sizes from 256 bytes to 1 MiB; the header checks in
// the hostile tests refuse 128 bytes and 2 MiB.
INSTANTIATE_TEST_SUITE_P(Geometries, ZssGoldenTest,
                         ::testing::Values(Geometry{256, 4, false}, Geometry{256, 4, true}, Geometry{512, 2, true},
                                           Geometry{256, 1, false}, Geometry{256, 1, true},
                                           Geometry{1024, 8, true}, Geometry{8192, 4, false},
                                           Geometry{65536, 2, false}, Geometry{1 << 20, 4, true}));

TEST(ZssGolden, AContainerWrittenByTheBuilderCanBeChangedByTheEngine) {
  ZssBuilder builder(512, 4);
  builder.SetInterleaved(true);
  builder.AddStream(0, u"a", Pattern(2000, 1));
  builder.AddStream(0, u"b", Pattern(2000, 2));
  auto array = MemoryArray(builder.Build());
  {
    // This scope releases the stream and the root before the container is opened again. No Flush
    // is called, so the changes must have reached the array by then.
    auto root = Open(array.get());
    CZssPtr<CStream> a;
    ASSERT_EQ(S_OK, root->OpenStream(u"a", zssFlags_OpenStream, &a));
    // 2000 bytes fill three blocks of 512 and 464 bytes of a fourth, so the append has to finish a
    // block the builder wrote before it takes new ones.
    a->Seek(0, zssSeekFlags_End, nullptr);
    ASSERT_EQ(S_OK, WriteBytes(a.get(), Pattern(5000, 3)));
    // "b" is removed while "a" is still open with its lengthened chain.
    ASSERT_EQ(S_OK, root->DestroyElement(u"b"));
  }
  auto root = Open(array.get(), true);
  CZssPtr<CStream> a;
  ASSERT_EQ(S_OK, root->OpenStream(u"a", zssFlags_OpenStream, &a));
  std::vector<BYTE> expected = Pattern(2000, 1);
  std::vector<BYTE> more = Pattern(5000, 3);
  expected.insert(expected.end(), more.begin(), more.end());
  EXPECT_EQ(expected, ReadRest(a.get()));
}

TEST(ZssGolden, NestedContainersFromTheBuilderOpenAsStorages) {
  // The inner container has a block size of its own, 256 against 4096 outside; 777 bytes take
  // three of its blocks and 9 bytes of a fourth.
  ZssBuilder inner(256, 4);
  inner.AddStream(0, u"deep", Pattern(777, 4));
  ZssBuilder outer(4096, 4);
  outer.AddNested(0, u"nested", inner);
  auto array = MemoryArray(outer.Build());
  auto root = Open(array.get(), true);
  ASSERT_TRUE(root);
  CZssPtr<CStorage> nested;
  ASSERT_EQ(S_OK, root->OpenStorage(u"nested", zssFlags_OpenStorage, &nested));
  CZssPtr<CStream> deep;
  ASSERT_EQ(S_OK, nested->OpenStream(u"deep", zssFlags_OpenStream, &deep));
  EXPECT_EQ(Pattern(777, 4), ReadRest(deep.get()));
}

TEST(ZssGolden, AClientsByteArrayCarriesAContainer) {
  // The test keeps this reference until Release near the end, so the bytes outlast each wrapper
  // and the second block can read what the first one wrote.
  ClientByteArray* client = new ClientByteArray();
  {
    CZssPtr<CComPhysicalByteArray> array(new CComPhysicalByteArray(client));
    auto root = Create(array.get(), zssFlags_CreateSmallFile);
    CZssPtr<CStream> stream;
    ASSERT_EQ(S_OK, root->CreateStream(u"s", zssFlags_CreateStream, &stream));
    ASSERT_EQ(S_OK, WriteBytes(stream.get(), Pattern(5000)));
  }
  {
    CZssPtr<CComPhysicalByteArray> array(new CComPhysicalByteArray(client));
    auto root = Open(array.get(), true);
    ASSERT_TRUE(root);
    CZssPtr<CStream> stream;
    ASSERT_EQ(S_OK, root->OpenStream(u"s", zssFlags_OpenStream, &stream));
    EXPECT_EQ(Pattern(5000), ReadRest(stream.get()));
  }
  // A client that reports more bytes than it was asked for is not believed.
  client->Lie();
  CZssPtr<CComPhysicalByteArray> array(new CComPhysicalByteArray(client));
  // Starts as S_OK, so the refusal has to set the error itself. The same client opened without
  // trouble a moment ago.
  HRESULT hr = S_OK;
  EXPECT_FALSE(Open(array.get(), true, &hr));
  EXPECT_EQ(StorageError_NotStorageFile, hr);
  client->Release();
  // Without a client interface every call fails.
  CComPhysicalByteArray none(nullptr);
  LONGLONG size = 0;
  EXPECT_EQ(E_FAIL, none.GetSize(&size));
}

}  // namespace
}  // namespace sorv::zss::test
