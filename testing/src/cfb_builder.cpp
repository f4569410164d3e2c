// The compound file format written out by hand (see cfb_builder.h).
#include "testing/cfb_builder.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/utf.h"
#include "testing/bytes.h"

namespace sorv::testing {
namespace {

constexpr uint32_t kFree = 0xFFFFFFFF, kEnd = 0xFFFFFFFE, kFat = 0xFFFFFFFD, kDifat = 0xFFFFFFFC;
constexpr uint32_t kNone = 0xFFFFFFFF;

void Put16(std::vector<BYTE>& b, size_t at, uint16_t v) {
  b[at] = static_cast<BYTE>(v);
  b[at + 1] = static_cast<BYTE>(v >> 8);
}
void Put32(std::vector<BYTE>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<BYTE>(v >> (8 * i));
}

struct Entry {
  std::u16string name;
  BYTE type = 0;
  uint32_t left = kNone, right = kNone, child = kNone;
  uint32_t start = 0;
  uint64_t size = 0;
  const std::vector<BYTE>* data = nullptr;
  std::vector<uint32_t> children;
};

// Shorter first, then by ASCII upper case (the builder's names are ASCII
// apart from the first unit of property set names).
bool Before(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return a.size() < b.size();
  for (size_t i = 0; i < a.size(); ++i) {
    const char16_t x = (a[i] >= u'a' && a[i] <= u'z') ? a[i] - 32 : a[i];
    const char16_t y = (b[i] >= u'a' && b[i] <= u'z') ? b[i] - 32 : b[i];
    if (x != y) return x < y;
  }
  return false;
}

void Flatten(const std::vector<CfbNode>& nodes, uint32_t parent, std::vector<Entry>& entries) {
  for (const CfbNode& node : nodes) {
    const uint32_t id = static_cast<uint32_t>(entries.size());
    entries.emplace_back();
    entries[id].name = node.name;
    entries[id].type = node.storage ? 1 : 2;
    entries[id].data = &node.data;
    entries[id].size = node.storage ? 0 : node.data.size();
    entries[parent].children.push_back(id);
    if (node.storage) Flatten(node.children, id, entries);
  }
}

uint32_t Link(std::vector<Entry>& entries, const std::vector<uint32_t>& sorted, size_t lo, size_t hi) {
  if (lo >= hi) return kNone;
  const size_t mid = (lo + hi) / 2;
  entries[sorted[mid]].left = Link(entries, sorted, lo, mid);
  entries[sorted[mid]].right = Link(entries, sorted, mid + 1, hi);
  return sorted[mid];
}

uint32_t Sectors(uint64_t bytes, uint32_t size) { return static_cast<uint32_t>((bytes + size - 1) / size); }

}  // namespace

std::vector<BYTE> BuildCompoundFile(const std::vector<CfbNode>& root, const CfbOptions& options, CfbLayout* layout) {
  const uint32_t ss = options.version == 4 ? 4096 : 512;
  const uint32_t perSector = ss / 4;
  std::vector<Entry> entries(1);
  entries[0].name = u"Root Entry";
  entries[0].type = 5;
  Flatten(root, 0, entries);
  for (Entry& entry : entries) {
    std::vector<uint32_t> sorted = entry.children;
    std::sort(sorted.begin(), sorted.end(), [&](uint32_t a, uint32_t b) { return Before(entries[a].name, entries[b].name); });
    entry.child = Link(entries, sorted, 0, sorted.size());
  }
  // Mini streams packed in the mini stream, 64 bytes a mini sector.
  uint32_t miniSectors = 0;
  for (size_t id = 1; id < entries.size(); ++id) {
    Entry& entry = entries[id];
    if (entry.type != 2) continue;
    if (entry.size == 0) {
      entry.start = kEnd;
    } else if (entry.size < 4096) {
      entry.start = miniSectors;
      miniSectors += Sectors(entry.size, 64);
    }
  }
  const uint32_t directorySectors = Sectors(entries.size() * 128, ss);
  const uint32_t miniFatSectors = Sectors(miniSectors * 4ull, ss);
  const uint32_t miniStreamSectors = Sectors(miniSectors * 64ull, ss);
  uint32_t bigSectors = 0;
  for (size_t id = 1; id < entries.size(); ++id) {
    if (entries[id].type == 2 && entries[id].size >= 4096) bigSectors += Sectors(entries[id].size, ss);
  }
  const uint32_t rest = directorySectors + miniFatSectors + miniStreamSectors + bigSectors;
  uint32_t fat = 1, difat = 0;
  for (;;) {
    const uint32_t needFat = Sectors(static_cast<uint64_t>(fat) + difat + rest, perSector) + options.extraFatSectors;
    const uint32_t needDifat = needFat > 109 ? Sectors(needFat - 109, perSector - 1) : 0;
    if (needFat == fat && needDifat == difat) break;
    fat = needFat;
    difat = needDifat;
  }
  CfbLayout local;
  CfbLayout& where = layout ? *layout : local;
  where = CfbLayout();
  where.sectorSize = ss;
  uint32_t next = 0;
  for (uint32_t i = 0; i < fat; ++i) where.fatSectors.push_back(next++);
  for (uint32_t i = 0; i < difat; ++i) where.difatSectors.push_back(next++);
  where.directorySector = next;
  where.directorySectors = directorySectors;
  next += directorySectors;
  if (miniFatSectors) where.miniFatSector = next;
  next += miniFatSectors;
  if (miniStreamSectors) where.miniStreamSector = next;
  next += miniStreamSectors;
  const uint32_t total = next + bigSectors;

  std::vector<uint32_t> table(static_cast<size_t>(fat) * perSector, kFree);
  auto chain = [&](uint32_t first, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) table[first + i] = i + 1 < count ? first + i + 1 : kEnd;
  };
  for (uint32_t s : where.fatSectors) table[s] = kFat;
  for (uint32_t s : where.difatSectors) table[s] = kDifat;
  chain(where.directorySector, directorySectors);
  if (miniFatSectors) chain(where.miniFatSector, miniFatSectors);
  if (miniStreamSectors) chain(where.miniStreamSector, miniStreamSectors);
  entries[0].start = miniStreamSectors ? where.miniStreamSector : kEnd;
  entries[0].size = miniSectors * 64ull;
  std::vector<uint32_t> miniTable(static_cast<size_t>(miniFatSectors) * perSector, kFree);
  std::vector<BYTE> file((static_cast<size_t>(total) + 1) * ss, 0);
  for (size_t id = 1; id < entries.size(); ++id) {
    Entry& entry = entries[id];
    if (entry.type != 2 || entry.size == 0) continue;
    if (entry.size < 4096) {
      const uint32_t count = Sectors(entry.size, 64);
      for (uint32_t i = 0; i < count; ++i) miniTable[entry.start + i] = i + 1 < count ? entry.start + i + 1 : kEnd;
      const size_t at = where.SectorOffset(where.miniStreamSector) + entry.start * 64ull;
      std::memcpy(&file[at], entry.data->data(), entry.data->size());
    } else {
      entry.start = next;
      const uint32_t count = Sectors(entry.size, ss);
      chain(next, count);
      std::memcpy(&file[where.SectorOffset(next)], entry.data->data(), entry.data->size());
      next += count;
    }
  }

  // Header.
  const BYTE signature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::memcpy(file.data(), signature, 8);
  Put16(file, 24, 0x3E);
  Put16(file, 26, options.version);
  Put16(file, 28, 0xFFFE);
  Put16(file, 30, options.version == 4 ? 12 : 9);
  Put16(file, 32, 6);
  Put32(file, 40, options.version == 4 ? directorySectors : 0);
  Put32(file, 44, fat);
  Put32(file, 48, where.directorySector);
  Put32(file, 56, 4096);
  Put32(file, 60, miniFatSectors ? where.miniFatSector : kEnd);
  Put32(file, 64, miniFatSectors);
  Put32(file, 68, difat ? where.difatSectors[0] : kEnd);
  Put32(file, 72, difat);
  for (uint32_t i = 0; i < 109; ++i) Put32(file, 76 + 4 * i, i < fat ? where.fatSectors[i] : kFree);
  // DIFAT sectors: the table sectors past the first 109, then the next.
  for (uint32_t d = 0; d < difat; ++d) {
    const size_t at = where.SectorOffset(where.difatSectors[d]);
    for (uint32_t k = 0; k < perSector - 1; ++k) {
      const size_t index = 109 + static_cast<size_t>(d) * (perSector - 1) + k;
      Put32(file, at + 4 * k, index < fat ? where.fatSectors[index] : kFree);
    }
    Put32(file, at + 4 * (perSector - 1), d + 1 < difat ? where.difatSectors[d + 1] : kEnd);
  }
  for (size_t i = 0; i < table.size(); ++i) Put32(file, where.SectorOffset(where.fatSectors[i / perSector]) + 4 * (i % perSector), table[i]);
  for (size_t i = 0; i < miniTable.size(); ++i) {
    Put32(file, where.SectorOffset(where.miniFatSector + static_cast<uint32_t>(i / perSector)) + 4 * (i % perSector), miniTable[i]);
  }
  // Directory: unused entries are zero but for their links.
  const size_t slots = static_cast<size_t>(directorySectors) * (ss / 128);
  for (size_t id = 0; id < slots; ++id) {
    const size_t at = where.EntryOffset(static_cast<uint32_t>(id));
    if (id >= entries.size()) {
      Put32(file, at + 68, kNone);
      Put32(file, at + 72, kNone);
      Put32(file, at + 76, kNone);
      continue;
    }
    const Entry& entry = entries[id];
    for (size_t i = 0; i < entry.name.size(); ++i) Put16(file, at + 2 * i, entry.name[i]);
    Put16(file, at + 64, static_cast<uint16_t>(2 * (entry.name.size() + 1)));
    file[at + 66] = entry.type;
    file[at + 67] = 1;  // black
    Put32(file, at + 68, entry.left);
    Put32(file, at + 72, entry.right);
    Put32(file, at + 76, entry.child);
    Put32(file, at + 116, entry.type == 1 ? 0 : entry.start);
    Put32(file, at + 120, static_cast<uint32_t>(entry.size));
    Put32(file, at + 124, static_cast<uint32_t>(entry.size >> 32));
  }
  return file;
}

namespace {

// A summary information set in code page 1252: a title (VT_LPSTR), a page
// count (VT_I4) and a vector of two strings.
std::vector<BYTE> SummarySet() {
  std::vector<BYTE> set = {0xFE, 0xFF, 0, 0, 6, 0, 2, 0};
  set.resize(24, 0);
  set.insert(set.end(), {1, 0, 0, 0, 0xE0, 0x85, 0x9F, 0xF2, 0xF9, 0x4F, 0x68, 0x10,
                         0xAB, 0x91, 0x08, 0x00, 0x2B, 0x27, 0xB3, 0xD9, 48, 0, 0, 0});
  const std::vector<BYTE> section = {
      88, 0, 0, 0, 4, 0, 0, 0,        // size, four properties
      1, 0, 0, 0, 40, 0, 0, 0,        // code page
      2, 0, 0, 0, 48, 0, 0, 0,        // title
      14, 0, 0, 0, 60, 0, 0, 0,       // page count
      32, 0, 0, 0, 68, 0, 0, 0,       // vector
      2, 0, 0, 0, 0xE4, 0x04, 0, 0,   // VT_I2 1252
      30, 0, 0, 0, 4, 0, 0, 0, 'M', 0xE4, 'x', 0,
      3, 0, 0, 0, 7, 0, 0, 0,
      30, 0x10, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 'a', 0, 0, 0, 2, 0, 0, 0, 'b', 0, 0, 0};
  set.insert(set.end(), section.begin(), section.end());
  return set;
}

}  // namespace

std::vector<std::pair<std::string, std::vector<BYTE>>> CfbSeeds() {
  std::vector<CfbNode> typical = {
      {u"Data", true, {}, {{u"ChGroup1", true, {}, {{u"MuxData02", false, Pattern(6000, 1), {}},
                                                     {u"MuxData500", false, Pattern(300, 2), {}}}},
                           {u"Info", false, Pattern(100, 3), {}}}},
      {u"Display Setup", true, {}, {{u"PageSetup 1", false, Pattern(40, 4), {}}}},
      {u"empty", false, {}, {}},
      {u"\005SummaryInformation", false, SummarySet(), {}},
  };
  std::vector<std::pair<std::string, std::vector<BYTE>>> seeds;
  seeds.emplace_back("empty_v3.cfb", BuildCompoundFile({}));
  seeds.emplace_back("typical_v3.cfb", BuildCompoundFile(typical));
  CfbOptions v4;
  v4.version = 4;
  seeds.emplace_back("typical_v4.cfb", BuildCompoundFile(typical, v4));
  CfbOptions difat;
  difat.extraFatSectors = 110;
  seeds.emplace_back("difat_v3.cfb", BuildCompoundFile({{u"s", false, Pattern(5000, 5), {}}}, difat));
  return seeds;
}

void WriteCfbTree(const std::string& folder, const std::vector<CfbNode>& nodes) {
  std::filesystem::create_directories(folder);
  for (const CfbNode& node : nodes) {
    const std::string path = folder + "/" + platform::ToUtf8(node.name);
    if (node.storage) {
      WriteCfbTree(path, node.children);
    } else {
      WriteFileBytes(path, node.data);
    }
  }
}

}  // namespace sorv::testing
