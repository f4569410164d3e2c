// Compound files written byte by byte from the format's description,
// independently of the platform's engine: golden files, fuzz seeds, and
// the valid files that hostile tests damage field by field. Also writes a
// tree as folders and files, for `gsf createole`.
//
// Layout of a built file (sector numbers from 0): the table (FAT) sectors,
// then the DIFAT sectors, the directory, the mini table, the mini stream,
// then each large stream in one run, in the order of the tree. Directory
// trees are balanced in the format's name order, all black.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/types.h"

namespace sorv::testing {

// A stream (storage == false) or a storage and what it holds.
struct CfbNode {
  std::u16string name;
  bool storage = false;
  std::vector<BYTE> data;
  std::vector<CfbNode> children;
};

struct CfbOptions {
  uint16_t version = 3;  // 3: 512-byte sectors, 4: 4096-byte sectors
  // Table sectors added beyond those needed (all free), to build a DIFAT
  // without a large file.
  uint32_t extraFatSectors = 0;
};

// Where the built file keeps its tables (sector numbers; 0xFFFFFFFE none).
struct CfbLayout {
  uint32_t sectorSize = 512;
  std::vector<uint32_t> fatSectors;
  std::vector<uint32_t> difatSectors;
  uint32_t directorySector = 0;    // the first; the directory is one run
  uint32_t directorySectors = 0;
  uint32_t miniFatSector = 0xFFFFFFFE;
  uint32_t miniStreamSector = 0xFFFFFFFE;
  // File offsets, for damaging fields.
  size_t SectorOffset(uint32_t sector) const { return (static_cast<size_t>(sector) + 1) * sectorSize; }
  size_t EntryOffset(uint32_t id) const {
    return SectorOffset(directorySector) + static_cast<size_t>(id) * 128;
  }
};

// Builds the file. Directory ids: the root 0, then the nodes depth-first in
// the order given (a storage before its children).
std::vector<BYTE> BuildCompoundFile(const std::vector<CfbNode>& root, const CfbOptions& options = {},
                                    CfbLayout* layout = nullptr);

// A few files of several shapes (version 3 and 4, mini and large streams,
// nested storages, a DIFAT), by name, as fuzz seeds and test inputs.
std::vector<std::pair<std::string, std::vector<BYTE>>> CfbSeeds();

// Writes the nodes as files and folders under `folder` (names in UTF-8).
void WriteCfbTree(const std::string& folder, const std::vector<CfbNode>& nodes);

}  // namespace sorv::testing
