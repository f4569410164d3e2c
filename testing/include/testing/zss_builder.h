// Writes the bytes of a ZSS container from a description (header fields,
// storages, streams with their contents, identifiers, properties and
// discarded heads, nested containers, a statistics record), without using
// the container engine, so that tests of the engine can check its reading
// against an independent writer. Tests damage the bytes afterwards with the
// positions the layout reports.
//
// Layout: the table occupies blocks 1..T (T as small as the content
// allows), the chains follow in element order (root directory first, then
// depth first), each contiguous unless interleaving is asked for; every
// block the table can name and no chain uses is on the free list, in
// ascending order. The file ends with the last used block.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sorv::testing {

class ZssBuilder {
 public:
  // blockSize: a power of two from 256; entryWidth 1, 2, 4 or 8; headerSize
  // 0 means the larger of 256 and the block size.
  explicit ZssBuilder(int32_t blockSize = 512, int32_t entryWidth = 4, int32_t headerSize = 0);

  // Node 0 is the root storage. The Add functions return the new node.
  int AddStorage(int parent, const std::u16string& name, uint32_t flags = 0x20001);
  int AddStream(int parent, const std::u16string& name, std::vector<uint8_t> data, int32_t identifier = 0,
                std::array<uint8_t, 24> properties = {}, int64_t discarded = 0, uint32_t flags = 0x20002);
  // A storage on a stream holding the container `nested` builds.
  int AddNested(int parent, const std::u16string& name, const ZssBuilder& nested, uint32_t flags = 0x24103);

  // The flags of the root entry (default 0x24601 with this builder's codes).
  void SetRootFlags(uint32_t flags) { rootFlags_ = flags; }
  // Lays the chains out one block of each in turn, so that no chain is
  // contiguous.
  void SetInterleaved(bool interleaved) { interleaved_ = interleaved; }
  // Adds the "ZSSSTATS" marker and the 13 fields of the statistics record at
  // offset 256 (the header area must be at least 512 bytes).
  void SetStatistics(const std::array<int64_t, 13>& fields);

  struct Layout {
    int64_t headerSize = 0;
    int64_t blockSize = 0;
    int32_t entryWidth = 0;
    int64_t entries = 0;                           // table entries
    std::vector<int64_t> tableBlocks;              // the table's chain
    std::map<int, std::vector<int64_t>> chains;    // node -> its chain (0: root directory)
    std::map<int, int64_t> entryOffsets;           // node -> file offset of its 128-byte entry
    // File offset of table entry k.
    int64_t TableEntryOffset(int64_t k) const;
    // File offset of block b.
    int64_t BlockOffset(int64_t b) const { return headerSize + (b - 1) * blockSize; }
  };

  // The container's bytes; *layout (may be null) receives where things are.
  std::vector<uint8_t> Build(Layout* layout = nullptr) const;

 private:
  struct Node {
    int parent = -1;
    std::u16string name;
    uint32_t flags = 0;
    int32_t identifier = 0;
    std::array<uint8_t, 24> properties = {};
    int64_t discarded = 0;
    std::vector<uint8_t> data;  // a stream's whole content (the discarded head included)
    std::vector<int> children;
  };

  int32_t blockSize_;
  int32_t entryWidth_;
  int32_t headerSize_;
  uint32_t rootFlags_;
  bool interleaved_ = false;
  bool statistics_ = false;
  std::array<int64_t, 13> statisticsFields_ = {};
  std::vector<Node> nodes_;
};

// Little-endian access to container bytes, for tests.
void PutLE(std::vector<uint8_t>& bytes, int64_t offset, uint64_t value, int width);
uint64_t GetLE(const std::vector<uint8_t>& bytes, int64_t offset, int width);
// A signed table entry of `width` bytes (sign-extended).
int64_t GetEntry(const std::vector<uint8_t>& bytes, int64_t offset, int width);

}  // namespace sorv::testing
