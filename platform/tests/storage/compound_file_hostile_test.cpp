// Damaged compound files: one row per damaged field of the header, the
// tables (FAT, DIFAT, mini FAT), the directory and the chains. Each gives
// its error when the file opens or when the damaged element does, never a
// crash, a hang or an allocation beyond the file's size (the sanitizer runs
// and the fuzz target check the rest); what is sound stays readable.
#include <gtest/gtest.h>

#include <functional>

#include "storage/storage_test_support.h"
#include "testing/bytes.h"
#include "testing/cfb_builder.h"

namespace storage_test {
namespace {

using sorv::testing::CfbLayout;
using sorv::testing::CfbNode;
using sorv::testing::Pattern;
using Bytes = std::vector<BYTE>;

uint32_t Get32(const Bytes& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<BYTE>(v >> (8 * i));
}

// Ids: root 0, big 1, small 2, sub 3, inner 4.
Bytes Sample(CfbLayout* layout, uint32_t extraFatSectors = 0) {
  const std::vector<CfbNode> tree = {{u"big", false, Pattern(6000, 1), {}},
                                     {u"small", false, Pattern(100, 2), {}},
                                     {u"sub", true, {}, {{u"inner", false, Pattern(200, 3), {}}}}};
  sorv::testing::CfbOptions options;
  options.extraFatSectors = extraFatSectors;
  return sorv::testing::BuildCompoundFile(tree, options, layout);
}

// Where the table entry of a sector lies.
size_t FatEntry(const CfbLayout& l, uint32_t sector) {
  return l.SectorOffset(l.fatSectors[sector / 128]) + 4 * (sector % 128);
}
uint32_t StartOf(const Bytes& b, const CfbLayout& l, uint32_t id) { return Get32(b, l.EntryOffset(id) + 116); }

// Opens the file and reads everything in it; the first failure, or S_OK.
HRESULT OpenAndWalk(const Bytes& bytes) {
  auto array = MemoryBytes(bytes);
  ComPtr<IStorage> root;
  HRESULT hr = StgOpenStorageOnILockBytes(array, nullptr, kRead, nullptr, 0, &root);
  if (FAILED(hr)) return hr;
  for (const char16_t* name : {u"big", u"small"}) {
    ReadStream(root, name, &hr);
    if (FAILED(hr)) return hr;
  }
  ComPtr<IStorage> sub;
  if (FAILED(hr = root->OpenStorage(u"sub", nullptr, kRead, nullptr, 0, &sub))) return hr;
  ReadStream(sub, u"inner", &hr);
  return hr;
}

struct Case {
  const char* what;
  std::function<void(Bytes&, const CfbLayout&)> damage;
  HRESULT expected;
};

void Check(const Bytes& sample, const CfbLayout& layout, const std::vector<Case>& cases) {
  ASSERT_EQ(S_OK, OpenAndWalk(sample));
  for (const Case& c : cases) {
    Bytes bytes = sample;
    c.damage(bytes, layout);
    EXPECT_EQ(c.expected, OpenAndWalk(bytes)) << c.what;
  }
}

TEST(CompoundFileHostile, HeaderFields) {
  CfbLayout layout;
  const Bytes sample = Sample(&layout);
  Check(sample, layout, {
      {"empty", [](Bytes& b, auto&) { b.clear(); }, STG_E_FILEALREADYEXISTS},
      {"signature", [](Bytes& b, auto&) { b[7] = 0; }, STG_E_FILEALREADYEXISTS},
      {"cut inside the header", [](Bytes& b, auto&) { b.resize(300); }, STG_E_DOCFILECORRUPT},
      {"byte order", [](Bytes& b, auto&) { b[28] = 0xFF; }, STG_E_INVALIDHEADER},
      {"version 5", [](Bytes& b, auto&) { b[26] = 5; }, STG_E_INVALIDHEADER},
      {"version 3 with 4096-byte sectors", [](Bytes& b, auto&) { b[30] = 12; }, STG_E_INVALIDHEADER},
      {"sector shift 31", [](Bytes& b, auto&) { b[30] = 31; }, STG_E_INVALIDHEADER},
      {"mini sector shift", [](Bytes& b, auto&) { b[32] = 7; }, STG_E_INVALIDHEADER},
      {"mini stream cutoff", [](Bytes& b, auto&) { Put32(b, 56, 0x10000000); }, STG_E_INVALIDHEADER},
      {"no table sectors", [](Bytes& b, auto&) { Put32(b, 44, 0); }, STG_E_DOCFILECORRUPT},
      {"table sectors past the file", [](Bytes& b, auto&) { Put32(b, 44, 0x7FFFFFFF); }, STG_E_DOCFILECORRUPT},
      {"DIFAT sectors past the file", [](Bytes& b, auto&) { Put32(b, 72, 0xFFFFFFF0); }, STG_E_DOCFILECORRUPT},
      {"table sector out of range", [](Bytes& b, auto&) { Put32(b, 76, 0x00FFFFFF); }, STG_E_DOCFILECORRUPT},
      {"table sector 'free'", [](Bytes& b, auto&) { Put32(b, 76, 0xFFFFFFFF); }, STG_E_DOCFILECORRUPT},
      {"directory out of range", [](Bytes& b, auto&) { Put32(b, 48, 0x00FFFFFF); }, STG_E_DOCFILECORRUPT},
      {"directory 'end of chain'", [](Bytes& b, auto&) { Put32(b, 48, 0xFFFFFFFE); }, STG_E_DOCFILECORRUPT},
      {"mini table out of range", [](Bytes& b, auto&) { Put32(b, 60, 0x00FFFFFF); }, STG_E_DOCFILECORRUPT},
      {"unused high half of a v3 size",
       [](Bytes& b, const CfbLayout& l) { b[l.EntryOffset(2) + 127] = 0x55; }, S_OK},
  });
}

TEST(CompoundFileHostile, TablesAndChains) {
  CfbLayout layout;
  const Bytes sample = Sample(&layout);
  Check(sample, layout, {
      {"directory chain in a cycle",
       [](Bytes& b, const CfbLayout& l) { Put32(b, FatEntry(l, l.directorySector), l.directorySector); },
       STG_E_DOCFILECORRUPT},
      {"directory chain into free space",
       [](Bytes& b, const CfbLayout& l) { Put32(b, FatEntry(l, l.directorySector), 0x3000); }, STG_E_DOCFILECORRUPT},
      {"mini table chain in a cycle",
       [](Bytes& b, const CfbLayout& l) { Put32(b, FatEntry(l, l.miniFatSector), l.miniFatSector); },
       STG_E_DOCFILECORRUPT},
      {"mini stream larger than its chain",
       [](Bytes& b, const CfbLayout& l) { Put32(b, l.EntryOffset(0) + 120, 0x7FFFFF00); }, STG_E_DOCFILECORRUPT},
      {"mini stream chain broken",
       [](Bytes& b, const CfbLayout& l) { Put32(b, FatEntry(l, l.miniStreamSector), 0xFFFFFFFF); },
       STG_E_DOCFILECORRUPT},
      {"large stream larger than its chain",
       [](Bytes& b, const CfbLayout& l) { Put32(b, l.EntryOffset(1) + 120, 0x40000000); }, STG_E_DOCFILECORRUPT},
      {"large stream larger than the format allows",
       [](Bytes& b, const CfbLayout& l) {
         b[l.EntryOffset(1) + 123] = 0xFF;  // 0xFFxxxxxx bytes, past 2^31
       },
       STG_E_DOCFILECORRUPT},
      {"large stream chain in a cycle",
       [](Bytes& b, const CfbLayout& l) {
         const uint32_t start = StartOf(b, l, 1);
         Put32(b, FatEntry(l, start + 3), start + 1);
       },
       STG_E_DOCFILECORRUPT},
      {"large stream chain out of range",
       [](Bytes& b, const CfbLayout& l) { Put32(b, FatEntry(l, StartOf(b, l, 1)), 0x7FFFFFF0); },
       STG_E_DOCFILECORRUPT},
      {"large stream starts at a table sector",
       [](Bytes& b, const CfbLayout& l) { Put32(b, l.EntryOffset(1) + 116, l.fatSectors[0]); }, STG_E_DOCFILECORRUPT},
      {"small stream chain in a cycle",
       [](Bytes& b, const CfbLayout& l) {
         const uint32_t start = StartOf(b, l, 2);
         Put32(b, l.SectorOffset(l.miniFatSector) + 4 * start, start);
       },
       STG_E_DOCFILECORRUPT},
      {"small stream starts past the mini stream",
       [](Bytes& b, const CfbLayout& l) { Put32(b, l.EntryOffset(2) + 116, 100000); }, STG_E_DOCFILECORRUPT},
      {"file cut short", [](Bytes& b, const CfbLayout& l) { b.resize(l.SectorOffset(l.miniStreamSector)); },
       STG_E_DOCFILECORRUPT},
  });
}

TEST(CompoundFileHostile, SizesOfAVersion4File) {
  CfbLayout layout;
  const std::vector<CfbNode> tree = {{u"s", false, Pattern(100, 1), {}}, {u"t", false, Pattern(9000, 2), {}}};
  sorv::testing::CfbOptions options;
  options.version = 4;
  const Bytes sample = sorv::testing::BuildCompoundFile(tree, options, &layout);
  auto walk = [](const Bytes& bytes) {
    auto array = MemoryBytes(bytes);
    ComPtr<IStorage> root;
    HRESULT hr = StgOpenStorageOnILockBytes(array, nullptr, kRead, nullptr, 0, &root);
    if (SUCCEEDED(hr)) ReadStream(root, u"s", &hr);
    if (SUCCEEDED(hr)) ReadStream(root, u"t", &hr);
    return hr;
  };
  ASSERT_EQ(S_OK, walk(sample));
  // Sizes near 2^64 must not wrap when counted in sectors.
  for (uint32_t id : {0u, 1u, 2u}) {
    Bytes bytes = sample;
    Put32(bytes, layout.EntryOffset(id) + 120, 0xFFFFFFC0);
    Put32(bytes, layout.EntryOffset(id) + 124, 0xFFFFFFFF);
    EXPECT_EQ(STG_E_DOCFILECORRUPT, walk(bytes)) << "entry " << id;
  }
}

TEST(CompoundFileHostile, DifatChains) {
  CfbLayout layout;
  const Bytes sample = Sample(&layout, 300);  // 301 table sectors: two DIFAT sectors
  ASSERT_EQ(2u, layout.difatSectors.size());
  Check(sample, layout, {
      {"DIFAT in a cycle",
       [](Bytes& b, const CfbLayout& l) {
         Put32(b, l.SectorOffset(l.difatSectors[0]) + 508, l.difatSectors[0]);
       },
       STG_E_DOCFILECORRUPT},
      {"DIFAT out of range",
       [](Bytes& b, const CfbLayout& l) { Put32(b, l.SectorOffset(l.difatSectors[0]) + 508, 0x00FFFFFF); },
       STG_E_DOCFILECORRUPT},
      {"DIFAT ends early", [](Bytes& b, const CfbLayout& l) { Put32(b, 72, 1); }, STG_E_DOCFILECORRUPT},
      {"DIFAT lists a sector out of range",
       [](Bytes& b, const CfbLayout& l) { Put32(b, l.SectorOffset(l.difatSectors[1]), 0x00FFFFFF); },
       STG_E_DOCFILECORRUPT},
  });
}

TEST(CompoundFileHostile, DirectoryEntries) {
  CfbLayout layout;
  const Bytes sample = Sample(&layout);
  Check(sample, layout, {
      {"root is a stream", [](Bytes& b, const CfbLayout& l) { b[l.EntryOffset(0) + 66] = 2; }, STG_E_DOCFILECORRUPT},
      {"tree in a cycle",
       [](Bytes& b, const CfbLayout& l) {
         const uint32_t top = Get32(b, l.EntryOffset(0) + 76);
         Put32(b, l.EntryOffset(top) + 68, top);
       },
       STG_E_DOCFILECORRUPT},
      {"child of a storage is its parent",
       [](Bytes& b, const CfbLayout& l) { Put32(b, l.EntryOffset(3) + 76, 0); }, STG_E_DOCFILECORRUPT},
      {"link past the directory",
       [](Bytes& b, const CfbLayout& l) { Put32(b, l.EntryOffset(0) + 76, 0x10000); }, STG_E_DOCFILECORRUPT},
      {"linked entry unused", [](Bytes& b, const CfbLayout& l) { b[l.EntryOffset(4) + 66] = 0; },
       STG_E_DOCFILECORRUPT},
      {"linked entry of type 9", [](Bytes& b, const CfbLayout& l) { b[l.EntryOffset(4) + 66] = 9; },
       STG_E_DOCFILECORRUPT},
      {"name length odd", [](Bytes& b, const CfbLayout& l) { b[l.EntryOffset(2) + 64] = 7; }, STG_E_DOCFILECORRUPT},
      {"name length past the field", [](Bytes& b, const CfbLayout& l) { b[l.EntryOffset(2) + 64] = 200; },
       STG_E_DOCFILECORRUPT},
      {"two elements of one name",
       [](Bytes& b, const CfbLayout& l) {
         // "small" becomes "SUB" beside the storage "sub".
         const size_t at = l.EntryOffset(2);
         const char16_t name[] = u"SUB";
         for (int i = 0; i < 4; ++i) b[at + 2 * i] = static_cast<BYTE>(name[i]), b[at + 2 * i + 1] = 0;
         b[at + 64] = 8;
       },
       STG_E_DOCFILECORRUPT},
  });
}

TEST(CompoundFileHostile, ADamagedStreamLeavesTheRestReadable) {
  CfbLayout layout;
  Bytes bytes = Sample(&layout);
  Put32(bytes, layout.EntryOffset(1) + 120, 0x40000000);  // "big" claims 1 GiB
  auto array = MemoryBytes(bytes);
  ComPtr<IStorage> root;
  ASSERT_EQ(S_OK, StgOpenStorageOnILockBytes(array, nullptr, kReadWrite, nullptr, 0, &root));
  HRESULT hr = S_OK;
  ReadStream(root, u"big", &hr);
  EXPECT_EQ(STG_E_DOCFILECORRUPT, hr);
  EXPECT_EQ(Pattern(100, 2), ReadStream(root, u"small"));
  // Writing still works, and what was written reads back after a commit.
  ASSERT_EQ(S_OK, WriteStream(root, u"new", Pattern(10000, 4)));
  ASSERT_EQ(S_OK, root->DestroyElement(u"big"));  // its chain cannot be freed; it stays allocated
  root = nullptr;
  ASSERT_EQ(S_OK, StgOpenStorageOnILockBytes(array, nullptr, kRead, nullptr, 0, &root));
  EXPECT_EQ(Pattern(10000, 4), ReadStream(root, u"new"));
  EXPECT_EQ((std::vector<std::u16string>{u"new", u"sub", u"small"}), Names(root));
}

}  // namespace
}  // namespace storage_test
