// Writes and reads the bytes of Jss containers without using the container
// engine, so that tests of the Jss engine can check its reading against an
// independent writer and its writing against an independent reader
// (docs/jss-format.md). Tests damage built bytes afterwards with the
// positions the layout reports.
//
// Layout of what JssBuilder writes: the header (header area 256 bytes
// unless asked otherwise, whatever the block size); the table in blocks
// 1..T (T as small as the content allows); the chains of the elements from
// a first data block on (by default T + 1; later to use block numbers above
// 127 or 32767), root directory first, then depth first, each contiguous,
// or scattered over the blocks they take; every other block the table can
// name on the free list, ascending. Entries are unsigned: all bits one ends
// a chain, so a w-byte table names blocks up to 2^(8w) - 2; entries past
// that hold the chain fill k + 1 cut to the width, the table's last entry
// the end marker, as the Jss writer leaves them. The file ends with the
// last used block (a new container: header area and table block 1).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sorv::testing {

class JssBuilder {
 public:
  // blockSize: a multiple of entryWidth (1, 2, 4 or 8), any size from 256;
  // headerSize: the header area (256 as the Jss writer stores it).
  explicit JssBuilder(int32_t blockSize = 512, int32_t entryWidth = 4, int32_t headerSize = 256);

  // Node 0 is the root storage. The Add functions return the new node; the
  // element type is flags & 3 (1 storage, 2 stream, 3 storage on a stream),
  // the other bits are stored as given (types 5 to 7 too). Names are stored
  // with up to 32 units (32: no terminator).
  int AddStorage(int parent, const std::u16string& name, uint32_t flags = 0x20001);
  int AddStream(int parent, const std::u16string& name, std::vector<uint8_t> data, int32_t identifier = 0,
                std::array<uint8_t, 24> properties = {}, int64_t discarded = 0, uint32_t flags = 0x20002);
  // A storage on a stream holding the container `nested` builds, its root
  // entry named after the element.
  int AddNested(int parent, const std::u16string& name, const JssBuilder& nested, uint32_t flags = 0x24103);

  // The flags of the root entry, stored verbatim (default 0x20001 with this
  // builder's block size and width codes where they have one).
  void SetRootFlags(uint32_t flags) { rootFlags_ = flags; }
  // The root entry's name (default "$Root$").
  void SetRootName(const std::u16string& name) { rootName_ = name; }
  // The first block the chains use (blocks below it, past the table, stay
  // free); 0: right after the table.
  void SetFirstDataBlock(int64_t block) { firstDataBlock_ = block; }
  // Scatters every chain over the blocks the chains take (no chain is
  // contiguous or ascending).
  void SetScattered(bool scattered) { scattered_ = scattered; }

  struct Layout {
    int64_t headerSize = 0;
    int64_t blockSize = 0;
    int32_t entryWidth = 0;
    int64_t entries = 0;                         // table entries
    std::vector<int64_t> tableBlocks;            // the table's chain
    std::map<int, std::vector<int64_t>> chains;  // node -> its chain (0: root directory)
    std::map<int, int64_t> entryOffsets;         // node -> file offset of its 128-byte entry
    int64_t TableEntryOffset(int64_t k) const;
    int64_t BlockOffset(int64_t b) const { return headerSize + (b - 1) * blockSize; }
  };

  // The container's bytes; *layout (may be null) receives where things are.
  // Throws std::length_error when the table's width cannot name the blocks.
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
  bool IsStorage(size_t node) const { return node == 0 || (nodes_[node].flags & 3) == 1; }

  int32_t blockSize_;
  int32_t entryWidth_;
  int32_t headerSize_;
  uint32_t rootFlags_;
  std::u16string rootName_ = u"$Root$";
  int64_t firstDataBlock_ = 0;
  bool scattered_ = false;
  std::vector<Node> nodes_;
};

// A Jss container as an independent reader sees it. Every walk is bounded;
// damage throws std::runtime_error.
struct JssImage {
  int32_t entryWidth = 0;
  int32_t blockSize = 0;
  int32_t headerSize = 0;
  int64_t firstTableBlock = 0;
  std::vector<int64_t> table;        // every entry; the end marker as -1
  std::vector<int64_t> tableBlocks;  // the table's chain
  std::vector<int64_t> freeList;     // from entry 0 on

  struct Element {
    std::u16string name;
    uint32_t flags = 0;
    int32_t identifier = 0;
    int64_t firstBlock = -1;
    int64_t size = 0;
    int64_t discarded = 0;
    std::array<uint8_t, 24> properties = {};
    std::vector<int64_t> chain;
    std::vector<uint8_t> data;      // a stream's bytes from the discarded count to the size
    std::vector<Element> children;  // a plain storage's elements
  };
  Element root;

  // The blocks of the chain from first (-1: none).
  std::vector<int64_t> Chain(int64_t first) const;
  // The element at a path of names from the root.
  const Element& At(const std::vector<std::u16string>& path) const;
};

JssImage ReadJss(const std::vector<uint8_t>& bytes);

}  // namespace sorv::testing
