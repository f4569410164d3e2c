// Opening a compound file: every count, sector number and chain of the
// header and tables is checked against the sectors the file holds before it
// is used, so a damaged file gives an error and never a hang or a large
// allocation beyond its own size.
#include <algorithm>
#include <set>

#include "platform/guard.h"
#include "storage/compound_file.h"

namespace platform::cfb {
namespace {

[[noreturn]] void Corrupt(const char16_t* what) {
  throw ComException(STG_E_DOCFILECORRUPT, std::u16string(u"Compound file: ") + what);
}

}  // namespace

void CompoundFile::Load() {
  STATSTG stat{};
  ThrowIfFailed(bytes_->Stat(&stat, STATFLAG_NONAME));
  fileSize_ = stat.cbSize.QuadPart;
  BYTE headerBytes[kHeaderSize] = {};
  ReadBytes(0, headerBytes, sizeof(headerBytes));
  header_ = ParseHeader(headerBytes);
  if (fileSize_ < kHeaderSize) Corrupt(u"the file is shorter than its header.");
  // Sectors that start inside the file (a last one cut short reads as zeros).
  const uint64_t ss = SectorSize();
  const uint64_t sectors = fileSize_ > ss ? (fileSize_ - ss + ss - 1) / ss : 0;
  const uint32_t present = static_cast<uint32_t>(std::min<uint64_t>(sectors, kMaxRegularSector));
  LoadFat(header_, present);
  LoadDirectory(present);
  LoadMiniStream(present);
  LoadTree();
  fat_.MarkCommitted();
  miniFat_.MarkCommitted();
}

void CompoundFile::LoadFat(const Header& header, uint32_t present) {
  if (header.fatSectors > present) Corrupt(u"the header counts more table sectors than the file holds.");
  if (header.difatSectors > present) Corrupt(u"the header counts more DIFAT sectors than the file holds.");
  const uint32_t perSector = SectorSize() / 4;
  std::vector<uint32_t>& fatList = tables_.fat;
  for (uint32_t i = 0; i < kHeaderDifatEntries && fatList.size() < header.fatSectors; ++i) {
    fatList.push_back(header.difat[i]);
  }
  std::vector<BYTE> sector(SectorSize());
  std::set<uint32_t> seen;
  uint32_t next = header.firstDifatSector;
  for (uint32_t i = 0; i < header.difatSectors && fatList.size() < header.fatSectors; ++i) {
    if (next >= present) Corrupt(u"a DIFAT sector lies outside the file.");
    if (!seen.insert(next).second) Corrupt(u"the DIFAT chain runs in a cycle.");
    tables_.difat.push_back(next);
    ReadBytes(SectorOffset(next), sector.data(), sector.size());
    for (uint32_t k = 0; k + 1 < perSector && fatList.size() < header.fatSectors; ++k) {
      fatList.push_back(Get32(sector.data() + 4 * k));
    }
    next = Get32(sector.data() + 4 * (perSector - 1));
  }
  if (fatList.size() < header.fatSectors) Corrupt(u"the DIFAT lists fewer table sectors than the header counts.");

  std::vector<uint32_t>& entries = fat_.Entries();
  entries.assign(static_cast<size_t>(header.fatSectors) * perSector, kFreeSector);
  for (size_t i = 0; i < fatList.size(); ++i) {
    if (fatList[i] >= present) Corrupt(u"a table sector lies outside the file.");
    ReadBytes(SectorOffset(fatList[i]), sector.data(), sector.size());
    for (uint32_t k = 0; k < perSector; ++k) entries[i * perSector + k] = Get32(sector.data() + 4 * k);
  }
  // Sectors past the end of the file hold nothing: free. The table's own
  // sectors are pinned by their marks whatever the file says, so that
  // nothing is written over them before the next commit has moved them.
  if (entries.size() > present) std::fill(entries.begin() + present, entries.end(), kFreeSector);
  for (uint32_t s : tables_.fat) {
    if (s < entries.size()) entries[s] = kFatSector;
  }
  for (uint32_t s : tables_.difat) {
    if (s < entries.size()) entries[s] = kDifatSector;
  }
}

void CompoundFile::LoadDirectory(uint32_t present) {
  fat_.WalkToEnd(header_.firstDirectorySector, present, &tables_.directory, u"the directory");
  if (tables_.directory.Empty()) Corrupt(u"the directory is empty.");
  const uint64_t perSector = SectorSize() / kEntrySize;
  const uint64_t count = tables_.directory.Length() * perSector;
  if (count >= kNoEntry) Corrupt(u"the directory is too large.");
  std::vector<BYTE> sector(SectorSize());
  elements_.resize(static_cast<size_t>(count));
  const bool version4 = header_.majorVersion == 4;
  for (uint64_t i = 0; i < tables_.directory.Length(); ++i) {
    uint32_t s = 0, following = 0;
    tables_.directory.Locate(i, &s, &following);
    ReadBytes(SectorOffset(s), sector.data(), sector.size());
    for (uint64_t k = 0; k < perSector; ++k) {
      Element& element = elements_[static_cast<size_t>(i * perSector + k)];
      if (!ParseEntry(sector.data() + k * kEntrySize, version4, &element.entry)) {
        element.entry = DirEntry();  // an unusable entry is left out (if the tree needs it, it fails)
        element.entry.type = 0xFF;
      }
    }
  }
  if (elements_[kRoot].entry.type != kRootEntry) Corrupt(u"the first directory entry is not the root.");
}

void CompoundFile::LoadMiniStream(uint32_t present) {
  if (header_.firstMiniFatSector != kEndOfChain || header_.miniFatSectors != 0) {
    fat_.WalkToEnd(header_.firstMiniFatSector, present, &tables_.miniFat, u"the mini table");
  }
  const uint32_t perSector = SectorSize() / 4;
  std::vector<uint32_t>& entries = miniFat_.Entries();
  entries.assign(static_cast<size_t>(tables_.miniFat.Length()) * perSector, kFreeSector);
  std::vector<BYTE> sector(SectorSize());
  for (uint64_t i = 0; i < tables_.miniFat.Length(); ++i) {
    uint32_t s = 0, following = 0;
    tables_.miniFat.Locate(i, &s, &following);
    ReadBytes(SectorOffset(s), sector.data(), sector.size());
    for (uint32_t k = 0; k < perSector; ++k) entries[i * perSector + k] = Get32(sector.data() + 4 * k);
  }
  // The mini stream is the root's data; the mini table covers exactly the
  // mini sectors it holds (entries for mini sectors past it are dropped).
  Element& root = elements_[kRoot];
  if (root.entry.size > MaxStreamSize()) Corrupt(u"the mini stream is larger than the format allows.");
  const uint64_t rootSectors = (root.entry.size + SectorSize() - 1) / SectorSize();
  fat_.Walk(root.entry.start, rootSectors, present, &root.chain, u"the mini stream");
  root.chainLoaded = true;
  const uint64_t miniSectors = root.entry.size / kMiniSectorSize;
  entries.resize(static_cast<size_t>(miniSectors), kFreeSector);
  root.entry.size = miniSectors * kMiniSectorSize;
}

void CompoundFile::LoadTree() {
  const uint32_t count = static_cast<uint32_t>(elements_.size());
  std::vector<bool> seen(count, false);
  seen[kRoot] = true;
  struct Pending {
    uint32_t storage;
    uint32_t depth;
  };
  std::vector<Pending> storages{{kRoot, 0}};
  std::vector<uint32_t> nodes;
  while (!storages.empty()) {
    const Pending current = storages.back();
    storages.pop_back();
    Element& storage = elements_[current.storage];
    nodes.assign(1, storage.entry.child);
    while (!nodes.empty()) {
      const uint32_t id = nodes.back();
      nodes.pop_back();
      if (id == kNoEntry) continue;
      if (id >= count) Corrupt(u"a directory link points past the directory.");
      if (seen[id]) Corrupt(u"the directory tree runs in a cycle.");
      seen[id] = true;
      Element& element = elements_[id];
      if (element.entry.type != kStorageEntry && element.entry.type != kStreamEntry) {
        Corrupt(u"the directory tree links an entry that is neither a storage nor a stream.");
      }
      element.parent = current.storage;
      storage.children.push_back(id);
      nodes.push_back(element.entry.left);
      nodes.push_back(element.entry.right);
      if (element.entry.type == kStorageEntry) {
        if (current.depth + 1 > kMaxNesting) Corrupt(u"storages nest too deep.");
        storages.push_back({id, current.depth + 1});
      }
    }
    std::sort(storage.children.begin(), storage.children.end(), [&](uint32_t a, uint32_t b) {
      return CompareNames(elements_[a].entry.name, elements_[b].entry.name) < 0;
    });
    for (size_t i = 1; i < storage.children.size(); ++i) {
      if (CompareNames(elements_[storage.children[i - 1]].entry.name, elements_[storage.children[i]].entry.name) ==
          0) {
        Corrupt(u"two elements of one storage have the same name.");
      }
    }
  }
  // Entries outside the tree are free for reuse.
  for (uint32_t id = 1; id < count; ++id) {
    if (!seen[id]) elements_[id] = Element();
  }
}

}  // namespace platform::cfb
