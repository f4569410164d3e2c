// Commit: the directory, the mini table, the table and the DIFAT are written
// to sectors the last commit does not use, then the header, which alone
// switches the file from the old tables to the new ones.
#include <algorithm>
#include <cstring>

#include "platform/guard.h"
#include "storage/compound_file.h"

namespace platform::cfb {
namespace {

// Links the sorted children lo..hi-1 into a balanced tree and returns its
// top. Nodes on the deepest level of an incomplete tree are red, all others
// black: every path from the top then passes the same number of black nodes,
// and no red node has a red child (red nodes have no children), so the tree
// is a valid red-black tree in the format's name order.
uint32_t BuildTree(const std::vector<uint32_t>& children, size_t lo, size_t hi, uint32_t depth, uint32_t redDepth,
                   std::vector<DirEntry>& entries) {
  if (lo >= hi) return kNoEntry;
  const size_t mid = lo + (hi - lo) / 2;
  DirEntry& node = entries[children[mid]];
  node.left = BuildTree(children, lo, mid, depth + 1, redDepth, entries);
  node.right = BuildTree(children, mid + 1, hi, depth + 1, redDepth, entries);
  node.color = depth == redDepth ? kRed : kBlack;
  return children[mid];
}

// The depth of the deepest level of a balanced tree of n nodes (0-based),
// and whether that level is full.
void TreeShape(size_t n, uint32_t* deepest, bool* full) {
  uint32_t levels = 0;
  size_t capacity = 0;
  while (capacity < n) {
    capacity = capacity * 2 + 1;
    ++levels;
  }
  *deepest = levels == 0 ? 0 : levels - 1;
  *full = capacity == n;
}

}  // namespace

void CompoundFile::InitializeEmpty() {
  header_ = Header();
  std::fill(header_.difat.begin(), header_.difat.end(), kFreeSector);
  Element root;
  root.entry.name = u"Root Entry";
  root.entry.type = kRootEntry;
  root.entry.start = kEndOfChain;
  root.chainLoaded = true;
  elements_.assign(1, std::move(root));
  fileSize_ = 0;
  changed_ = true;
}

std::vector<BYTE> CompoundFile::DirectoryBytes() {
  std::vector<DirEntry> entries;
  entries.reserve(elements_.size());
  for (const Element& element : elements_) {
    entries.push_back(element.entry);
    DirEntry& entry = entries.back();
    entry.left = entry.right = entry.child = kNoEntry;
    entry.color = kBlack;
    if (entry.type == kStorageEntry) entry.start = 0, entry.size = 0;
  }
  for (size_t id = 0; id < elements_.size(); ++id) {
    const std::vector<uint32_t>& children = elements_[id].children;
    if (children.empty()) continue;
    uint32_t deepest = 0;
    bool full = false;
    TreeShape(children.size(), &deepest, &full);
    const uint32_t redDepth = (full || deepest == 0) ? UINT32_MAX : deepest;
    entries[id].child = BuildTree(children, 0, children.size(), 0, redDepth, entries);
  }
  const size_t perSector = SectorSize() / kEntrySize;
  const size_t count = (entries.size() + perSector - 1) / perSector * perSector;
  std::vector<BYTE> bytes(count * kEntrySize, 0);
  DirEntry unused;
  for (size_t i = 0; i < count; ++i) WriteEntry(i < entries.size() ? entries[i] : unused, &bytes[i * kEntrySize]);
  return bytes;
}

void CompoundFile::WriteSectors(const std::vector<uint32_t>& sectors, const std::vector<BYTE>& bytes) {
  const size_t ss = SectorSize();
  size_t i = 0;
  while (i < sectors.size()) {
    size_t n = 1;
    while (i + n < sectors.size() && sectors[i + n] == sectors[i] + n) ++n;
    WriteBytes(SectorOffset(sectors[i]), &bytes[i * ss], n * ss);
    i += n;
  }
}

void CompoundFile::Commit() {
  if (!changed_) {
    ThrowIfFailed(bytes_->Flush());
    return;
  }
  EnsureMiniContainer();
  const AllocationTable fatBefore = fat_;
  const TableSectors tablesBefore = tables_;
  try {
    const uint32_t ss = SectorSize();
    const uint32_t perSector = ss / 4;
    // The old tables are free from now on, but stay pinned until this
    // commit is done.
    for (uint32_t s : tables_.fat) fat_.Free(s);
    for (uint32_t s : tables_.difat) fat_.Free(s);
    fat_.Cut(&tables_.directory, 0);
    fat_.Cut(&tables_.miniFat, 0);

    const std::vector<BYTE> directory = DirectoryBytes();
    std::vector<BYTE> miniTable;
    if (miniFat_.Size() > 0) {
      const size_t count = (miniFat_.Size() + perSector - 1) / perSector * perSector;
      miniTable.assign(count * 4, 0xFF);
      for (uint32_t i = 0; i < miniFat_.Size(); ++i) Put32(&miniTable[4 * i], miniFat_.Entries()[i]);
    }

    // The table's sectors first (sized as if the directory and the mini
    // table were to come after the table's end; a sector too many is
    // harmless), then the directory and the mini table, then more table
    // sectors should those have grown it further.
    TableSectors fresh;
    auto sizeTables = [&](uint64_t coming) {
      for (;;) {
        const uint64_t fatNeeded = (static_cast<uint64_t>(fat_.Size()) + coming + perSector - 1) / perSector;
        const uint64_t difatNeeded =
            fatNeeded > kHeaderDifatEntries ? (fatNeeded - kHeaderDifatEntries + perSector - 2) / (perSector - 1) : 0;
        if (fresh.fat.size() < fatNeeded) {
          fresh.fat.push_back(fat_.AllocateOne(kFatSector, kMaxRegularSector));
        } else if (fresh.difat.size() < difatNeeded) {
          fresh.difat.push_back(fat_.AllocateOne(kDifatSector, kMaxRegularSector));
        } else {
          return;
        }
      }
    };
    sizeTables((directory.size() + miniTable.size()) / ss);
    fat_.Extend(&fresh.directory, directory.size() / ss, kMaxRegularSector);
    fat_.Extend(&fresh.miniFat, miniTable.size() / ss, kMaxRegularSector);
    sizeTables(0);

    // The table and the DIFAT, as bytes.
    std::vector<BYTE> table(fresh.fat.size() * ss, 0xFF);
    for (uint32_t i = 0; i < fat_.Size(); ++i) Put32(&table[4 * static_cast<size_t>(i)], fat_.Entries()[i]);
    std::vector<BYTE> difat(fresh.difat.size() * ss, 0xFF);
    for (size_t i = kHeaderDifatEntries; i < fresh.fat.size(); ++i) {
      const size_t k = i - kHeaderDifatEntries;
      Put32(&difat[(k / (perSector - 1)) * ss + 4 * (k % (perSector - 1))], fresh.fat[i]);
    }
    for (size_t d = 0; d < fresh.difat.size(); ++d) {
      Put32(&difat[d * ss + 4 * (perSector - 1)], d + 1 < fresh.difat.size() ? fresh.difat[d + 1] : kEndOfChain);
    }
    auto chainSectors = [](const Chain& chain) {
      std::vector<uint32_t> sectors;
      for (const Chain::Run& run : chain.Runs()) {
        for (uint32_t k = 0; k < run.count; ++k) sectors.push_back(run.first + k);
      }
      return sectors;
    };

    // Everything the file's tables list is whole in the file.
    uint32_t last = 0;
    for (uint32_t s = 0; s < fat_.Size(); ++s) {
      if (fat_.Entries()[s] != kFreeSector) last = s + 1;
    }
    WriteSectors(chainSectors(fresh.directory), directory);
    WriteSectors(chainSectors(fresh.miniFat), miniTable);
    WriteSectors(fresh.fat, table);
    WriteSectors(fresh.difat, difat);
    const uint64_t wholeSize = SectorOffset(last);
    if (fileSize_ < wholeSize) {
      ULARGE_INTEGER size;
      size.QuadPart = wholeSize;
      ThrowIfFailed(bytes_->SetSize(size));
      fileSize_ = wholeSize;
    }

    Header header = header_;
    header.fatSectors = static_cast<uint32_t>(fresh.fat.size());
    std::fill(header.difat.begin(), header.difat.end(), kFreeSector);
    for (size_t i = 0; i < fresh.fat.size() && i < kHeaderDifatEntries; ++i) header.difat[i] = fresh.fat[i];
    header.difatSectors = static_cast<uint32_t>(fresh.difat.size());
    header.firstDifatSector = fresh.difat.empty() ? kEndOfChain : fresh.difat.front();
    header.firstDirectorySector = fresh.directory.First();
    header.directorySectors = header.majorVersion == 4 ? static_cast<uint32_t>(fresh.directory.Length()) : 0;
    header.miniFatSectors = static_cast<uint32_t>(fresh.miniFat.Length());
    header.firstMiniFatSector = fresh.miniFat.Empty() ? kEndOfChain : fresh.miniFat.First();
    BYTE headerBytes[kHeaderSize];
    WriteHeader(header, headerBytes);
    WriteBytes(0, headerBytes, sizeof(headerBytes));
    if (fileSize_ < SectorSize()) {
      // A version 4 header fills a whole sector.
      ULARGE_INTEGER size;
      size.QuadPart = SectorSize();
      ThrowIfFailed(bytes_->SetSize(size));
      fileSize_ = SectorSize();
    }
    header_ = header;
    tables_ = std::move(fresh);
  } catch (...) {
    fat_ = fatBefore;
    tables_ = tablesBefore;
    throw;
  }
  fat_.MarkCommitted();
  miniFat_.MarkCommitted();
  changed_ = false;
  ThrowIfFailed(bytes_->Flush());
}

}  // namespace platform::cfb
