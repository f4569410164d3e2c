/*
 * Builds and reads back a container of nested storages and streams whose blocks are linked through
 * a table. JssBuilder collects a tree of nodes; Build counts their blocks, sizes the table,
 * assigns blocks to chains and writes header, table, directories and content. ReadJss goes the
 * other way: header, table, free list, then the elements from the root down. On both sides blocks
 * count from 1, table entry b gives the block after b, and entry 0 heads the free list. In memory
 * -1 ends a chain; in the table that is an entry with all bits set.
 */
#include "testing/jss_builder.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>

#include "testing/zss_builder.h"

namespace sorv::testing {

namespace {

constexpr int kEntrySize = 128;
const char kSignature[] = "Zelmora Structured Storage\x1A";  // + its terminating zero: 28 bytes

// Width 8 is a case of its own because shifting a 64-bit value by 64 is undefined. Width 2 gives
// 0xFFFF.
uint64_t Mask(int32_t width) { return width >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * width)) - 1; }
// The all-ones value is the end mark, so the highest usable block is one below it: 254 for width
// 1.
int64_t MaxBlock(int32_t width) { return width >= 8 ? INT64_MAX : static_cast<int64_t>(Mask(width)) - 1; }

// Sizes are powers of two from 256 up: 256 gives 0x100, 512 gives 0x200 and 4096 gives 0x500.
// Another size gives 0.
uint32_t BlockSizeCode(int32_t blockSize) {
  for (uint32_t code = 1; code <= 0xD; ++code) {
    if ((int64_t{256} << (code - 1)) == blockSize) return code << 8;
  }
  return 0;
}

uint32_t WidthCode(int32_t width) { return width == 1 ? 0x1000 : width == 2 ? 0x2000 : 0x4000; }

// Fills all 64 bytes, with zeros after the name. A longer name is cut at 32 units, and one of
// exactly 32 has no terminator.
void PutName(std::vector<uint8_t>& bytes, int64_t offset, const std::u16string& name) {
  for (size_t c = 0; c < 32; ++c) PutLE(bytes, offset + 2 * c, c < name.size() ? name[c] : 0, 2);
}

}  // namespace

// With 512-byte blocks and width 4, a table block holds 128 entries, so entry 130 lies 8 bytes
// into the second one. An index past the table throws.
int64_t JssBuilder::Layout::TableEntryOffset(int64_t k) const {
  const int64_t perBlock = blockSize / entryWidth;
  return BlockOffset(tableBlocks.at(static_cast<size_t>(k / perBlock))) + (k % perBlock) * entryWidth;
}

JssBuilder::JssBuilder(int32_t blockSize, int32_t entryWidth, int32_t headerSize)
    : blockSize_(blockSize),
      entryWidth_(entryWidth),
      headerSize_(headerSize),
      rootFlags_(0x20001 | BlockSizeCode(blockSize) | WidthCode(entryWidth)) {
  // Node 0 is the root, so elements at the top level have parent 0.
  nodes_.push_back(Node());
}

int JssBuilder::AddStorage(int parent, const std::u16string& name, uint32_t flags) {
  Node node;
  node.parent = parent;
  node.name = name;
  node.flags = flags;
  nodes_.push_back(node);
  const int id = static_cast<int>(nodes_.size()) - 1;
  // The parent is looked up after push_back, which may have moved the nodes. Ids are positions in
  // nodes_ and stay valid because nothing is removed.
  nodes_.at(static_cast<size_t>(parent)).children.push_back(id);
  return id;
}

int JssBuilder::AddStream(int parent, const std::u16string& name, std::vector<uint8_t> data, int32_t identifier,
                          std::array<uint8_t, 24> properties, int64_t discarded, uint32_t flags) {
  // Starts as AddStorage does and then fills in the content. The reference is taken after the node
  // was added, for the same reason as there.
  const int id = AddStorage(parent, name, flags);
  Node& node = nodes_[static_cast<size_t>(id)];
  node.data = std::move(data);
  node.identifier = identifier;
  node.properties = properties;
  node.discarded = discarded;
  return id;
}

int JssBuilder::AddNested(int parent, const std::u16string& name, const JssBuilder& nested, uint32_t flags) {
  std::vector<uint8_t> data = nested.Build();
  // Offset 0x40 is where Build puts the root's record, so the inner root takes the name of the
  // stream that holds it.
  PutName(data, 0x40, name);
  return AddStream(parent, name, std::move(data), 0, {}, 0, flags);
}

// Throws length_error when the entry width cannot number the blocks needed. With layoutOut the
// caller also learns where chains, table and records landed, for example to alter single bytes.
std::vector<uint8_t> JssBuilder::Build(Layout* layoutOut) const {
  const int64_t bs = blockSize_;
  const int64_t perBlock = bs / entryWidth_;
  const uint64_t mask = Mask(entryWidth_);

  // Bytes each chain holds: a storage's directory, a stream's content from
  // the start of its first kept block.
  std::vector<int64_t> blockCount(nodes_.size(), 0);
  int64_t dataBlocks = 0;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    const Node& node = nodes_[i];
    // Whole discarded blocks are not stored. With 512-byte blocks, 1300 bytes discarded and 2000
    // in all, base is 1024 and the remaining 976 bytes take 2 blocks. node.data is still indexed
    // from 0, discarded part included.
    const int64_t base = node.discarded - node.discarded % bs;
    const int64_t bytes = IsStorage(i) ? static_cast<int64_t>(node.children.size()) * kEntrySize
                                       : static_cast<int64_t>(node.data.size()) - base;
    blockCount[i] = bytes > 0 ? (bytes + bs - 1) / bs : 0;
    dataBlocks += blockCount[i];
  }
  // The table takes blocks itself and so pushes the data up, which may call for a larger table;
  // hence the search upward from 1. With 256-byte blocks, width 4 and 63 data blocks, one table
  // block holds entries 0 to 63 but the data ends at block 64. Two table blocks move that end to
  // 65 and hold entries up to 127.
  int64_t tableBlocks = 1;
  int64_t start = 0;
  int64_t highest = 0;
  for (;; ++tableBlocks) {
    start = firstDataBlock_ > tableBlocks ? firstDataBlock_ : tableBlocks + 1;
    highest = dataBlocks > 0 ? start + dataBlocks - 1 : tableBlocks;
    if (highest > MaxBlock(entryWidth_)) throw std::length_error("the table cannot name that many blocks");
    if (tableBlocks * perBlock - 1 >= highest) break;
  }
  const int64_t entries = tableBlocks * perBlock;
  // The table can have more entries than the width can number: 512-byte blocks of width 1 hold 512
  // entries, but 254 is the last usable block.
  const int64_t limit = std::min(entries - 1, MaxBlock(entryWidth_));

  // The blocks the chains take, in turn or scattered over them.
  std::vector<int64_t> pool(static_cast<size_t>(dataBlocks));
  std::iota(pool.begin(), pool.end(), start);
  if (scattered_ && dataBlocks > 2) {
    // A stride with no common factor with the count reaches each slot once, so the result is a
    // permutation. For 5 blocks, stride 7 picks slots 2, 4, 1, 3, 0.
    int64_t stride = 7;
    while (std::gcd(stride, dataBlocks) != 1) stride += 2;
    std::vector<int64_t> scattered(pool.size());
    for (int64_t i = 0; i < dataBlocks; ++i) scattered[static_cast<size_t>(i)] = pool[static_cast<size_t>((i * stride + dataBlocks / 2) % dataBlocks)];
    pool = scattered;
  }
  std::vector<std::vector<int64_t>> chains(nodes_.size());
  size_t next = 0;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    // The counts add up to dataBlocks, the pool's size, so next stays in range.
    for (int64_t k = 0; k < blockCount[i]; ++k) chains[i].push_back(pool[next++]);
  }

  // The file ends with the highest block in use. Table entries beyond it describe free blocks that
  // the file does not contain yet.
  std::vector<uint8_t> bytes(static_cast<size_t>(headerSize_ + std::max(highest, tableBlocks) * bs), 0);
  Layout layout;
  layout.headerSize = headerSize_;
  layout.blockSize = bs;
  layout.entryWidth = entryWidth_;
  layout.entries = entries;
  for (int64_t b = 1; b <= tableBlocks; ++b) layout.tableBlocks.push_back(b);
  for (size_t i = 0; i < nodes_.size(); ++i) layout.chains[static_cast<int>(i)] = chains[i];

  std::copy(kSignature, kSignature + 28, bytes.begin());
  PutLE(bytes, 0x20, static_cast<uint32_t>(entryWidth_), 4);
  PutLE(bytes, 0x24, static_cast<uint32_t>(blockSize_), 4);
  PutLE(bytes, 0x28, static_cast<uint32_t>(headerSize_), 4);
  PutLE(bytes, 0x2C, kEntrySize, 4);
  // The table's first block, matching the numbering from 1 in layout.tableBlocks.
  PutLE(bytes, 0x30, 1, 8);

  // The table: its own chain, the elements' chains, the free list, and past
  // the width's limit the chain fill.
  std::vector<int64_t> table(static_cast<size_t>(entries), -1);
  std::vector<bool> used(static_cast<size_t>(entries), false);
  for (int64_t b = 1; b <= tableBlocks; ++b) {
    table[static_cast<size_t>(b)] = b < tableBlocks ? b + 1 : -1;
    used[static_cast<size_t>(b)] = true;
  }
  for (const std::vector<int64_t>& chain : chains) {
    for (size_t k = 0; k < chain.size(); ++k) {
      used[static_cast<size_t>(chain[k])] = true;
      table[static_cast<size_t>(chain[k])] = k + 1 < chain.size() ? chain[k + 1] : -1;
    }
  }
  // Links the unused blocks in rising order from entry 0. If blocks 1 to 3 are used and limit is
  // 5, entry 0 holds 4, entry 4 holds 5 and entry 5 ends the list. Gaps left by firstDataBlock_
  // land here too.
  int64_t previous = 0;
  for (int64_t b = 1; b <= limit; ++b) {
    if (used[static_cast<size_t>(b)]) continue;
    table[static_cast<size_t>(previous)] = b;
    table[static_cast<size_t>(b)] = -1;
    previous = b;
  }
  if (previous == 0) table[0] = -1;
  // These entries belong to no usable block. Their links are cut to the width when written: for
  // width 1, entry 255 gets 256 and is stored as 0.
  for (int64_t k = limit + 1; k < entries - 1; ++k) table[static_cast<size_t>(k)] = k + 1;
  for (int64_t k = 0; k < entries; ++k) {
    const int64_t value = table[static_cast<size_t>(k)];
    PutLE(bytes, layout.TableEntryOffset(k), value == -1 ? mask : static_cast<uint64_t>(value) & mask, entryWidth_);
  }

  // The root takes its name and flags from the builder, other nodes from themselves. The first
  // block is 8 bytes wide whatever the entry width, with -1 for an empty chain. The size includes
  // the discarded bytes, although their whole blocks are not stored.
  auto writeEntry = [&](int64_t offset, size_t i) {
    const Node& node = nodes_[i];
    PutName(bytes, offset, i == 0 ? rootName_ : node.name);
    PutLE(bytes, offset + 0x40, i == 0 ? rootFlags_ : node.flags, 4);
    PutLE(bytes, offset + 0x44, static_cast<uint32_t>(node.identifier), 4);
    PutLE(bytes, offset + 0x50, static_cast<uint64_t>(chains[i].empty() ? -1 : chains[i][0]), 8);
    const int64_t size = IsStorage(i) ? static_cast<int64_t>(node.children.size()) * kEntrySize
                                      : static_cast<int64_t>(node.data.size());
    PutLE(bytes, offset + 0x58, static_cast<uint64_t>(size), 8);
    PutLE(bytes, offset + 0x60, static_cast<uint64_t>(node.discarded), 8);
    std::copy(node.properties.begin(), node.properties.end(), bytes.begin() + offset + 0x68);
    layout.entryOffsets[static_cast<int>(i)] = offset;
  };
  // Turns a position counted from the chain's first kept block into a file offset. With 512-byte
  // blocks, position 1100 is byte 76 of the third block in the chain.
  auto chainOffset = [&](size_t i, int64_t position) {
    return layout.BlockOffset(chains[i][static_cast<size_t>(position / bs)]) + position % bs;
  };
  // The root's record sits in the header; other records lie in their parent's directory.
  writeEntry(0x40, 0);
  for (size_t i = 0; i < nodes_.size(); ++i) {
    const Node& node = nodes_[i];
    if (IsStorage(i)) {
      for (size_t c = 0; c < node.children.size(); ++c) {
        // Just the record's start is translated, which relies on block sizes being multiples of
        // 128, so that no record crosses into another block.
        writeEntry(chainOffset(i, static_cast<int64_t>(c) * kEntrySize), static_cast<size_t>(node.children[c]));
      }
    } else {
      const int64_t base = node.discarded - node.discarded % bs;
      // Goes byte by byte since neighbouring blocks of a chain may lie apart. Starting at base
      // also stores the discarded bytes that share the first kept block.
      for (int64_t p = base; p < static_cast<int64_t>(node.data.size()); ++p) {
        bytes[static_cast<size_t>(chainOffset(i, p - base))] = node.data[static_cast<size_t>(p)];
      }
    }
  }
  if (layoutOut) *layoutOut = layout;
  return bytes;
}

// ---- Reading ----------------------------------------------------------------

namespace {

// Decodes elements while ReadJss fills the image. It refers to both arguments without owning them,
// and image.table must be complete before ReadRecord, because Fill follows chains through it. Bad
// input ends in an exception.
struct Reader {
  const std::vector<uint8_t>& bytes;
  JssImage& image;
  int64_t blocksInFile = 0;

  static void Fail(const char* what) { throw std::runtime_error(what); }

  // Blocks start right behind the header: with a 256-byte header and 512-byte blocks, block 3 is
  // at 256 + 2 * 512 = 1280.
  int64_t Offset(int64_t block) const {
    if (block < 1 || block > blocksInFile) Fail("block outside the file");
    return image.headerSize + (block - 1) * image.blockSize;
  }

  // p must point into `bytes`, since its offset is found by subtraction.
  int64_t Entry(const uint8_t* p) const {
    const uint64_t value = GetLE(bytes, p - bytes.data(), image.entryWidth);
    return value == Mask(image.entryWidth) ? -1 : static_cast<int64_t>(value);
  }

  // An element from its 128-byte record, with its chain, data or elements.
  JssImage::Element ReadRecord(const std::vector<uint8_t>& record, int depth) {
    JssImage::Element e;
    for (int c = 0; c < 32; ++c) {
      const char16_t unit = static_cast<char16_t>(GetLE(record, 2 * c, 2));
      // The name ends at a zero or after 32 units, matching PutName.
      if (unit == 0) break;
      e.name.push_back(unit);
    }
    e.flags = static_cast<uint32_t>(GetLE(record, 0x40, 4));
    e.identifier = static_cast<int32_t>(GetLE(record, 0x44, 4));
    e.firstBlock = static_cast<int64_t>(GetLE(record, 0x50, 8));
    e.size = static_cast<int64_t>(GetLE(record, 0x58, 8));
    e.discarded = static_cast<int64_t>(GetLE(record, 0x60, 8));
    std::copy(record.begin() + 0x68, record.begin() + 0x80, e.properties.begin());
    // A size with its top bit set reads as negative and is refused. Keeping discarded within size
    // gives Fill a valid range to read.
    if (e.size < 0 || e.discarded < 0 || e.discarded > e.size) Fail("bad size");
    Fill(e, depth);
    return e;
  }

  // Reads the chain and then the content by type. ReadRecord and Fill call each other, one level
  // deeper for each nested storage.
  void Fill(JssImage::Element& e, int depth) {
    e.chain = image.Chain(e.firstBlock);
    const int64_t base = e.discarded - e.discarded % image.blockSize;
    // Undoes Build's chainOffset. A chain too short for the size is an error, but bytes missing at
    // the end of the file read as 0.
    auto byteAt = [&](int64_t position) {
      const size_t index = static_cast<size_t>((position - base) / image.blockSize);
      if (index >= e.chain.size()) Fail("chain shorter than the size");
      const int64_t at = Offset(e.chain[index]) + (position - base) % image.blockSize;
      return at < static_cast<int64_t>(bytes.size()) ? bytes[static_cast<size_t>(at)] : uint8_t{0};
    };
    // The low two bits give the type: 1 is a storage, and a set second bit is a stream. With both
    // clear, just the chain is read.
    if ((e.flags & 3) == 1) {
      // Stops a directory that lists itself, which would otherwise recurse without end.
      if (depth > 64) Fail("storages nested too deep");
      std::vector<uint8_t> directory;
      for (int64_t p = 0; p < e.size; ++p) directory.push_back(byteAt(p));
      // An incomplete record at the end is ignored: a size of 300 gives two.
      for (size_t r = 0; r + kEntrySize <= directory.size(); r += kEntrySize) {
        std::vector<uint8_t> record(directory.begin() + static_cast<std::ptrdiff_t>(r),
                                    directory.begin() + static_cast<std::ptrdiff_t>(r + kEntrySize));
        e.children.push_back(ReadRecord(record, depth + 1));
      }
    } else if (e.flags & 2) {
      // data starts at the discarded position, so it holds size - discarded bytes, unlike the
      // builder's data, which starts at 0.
      for (int64_t p = e.discarded; p < e.size; ++p) e.data.push_back(byteAt(p));
    }
  }
};

}  // namespace

std::vector<int64_t> JssImage::Chain(int64_t first) const {
  std::vector<int64_t> chain;
  for (int64_t block = first; block != -1; block = table[static_cast<size_t>(block)]) {
    // Block 0 is refused because entry 0 heads the free list. A chain with more links than the
    // table has entries must have repeated one. A first block of -1 gives an empty chain.
    if (block < 1 || block >= static_cast<int64_t>(table.size())) throw std::runtime_error("link outside the table");
    if (chain.size() >= table.size()) throw std::runtime_error("the chain loops");
    chain.push_back(block);
  }
  return chain;
}

// An empty path gives the root, and among equal names the first one wins. The reference points
// into this image and is valid no longer than it.
const JssImage::Element& JssImage::At(const std::vector<std::u16string>& path) const {
  const Element* at = &root;
  for (const std::u16string& name : path) {
    auto it = std::find_if(at->children.begin(), at->children.end(), [&](const Element& e) { return e.name == name; });
    if (it == at->children.end()) throw std::runtime_error("no element of that name");
    at = &*it;
  }
  return *at;
}

JssImage ReadJss(const std::vector<uint8_t>& bytes) {
  JssImage image;
  // The minimum of 256 bytes covers the fixed fields and the root's record, which ends at 0xC0.
  if (bytes.size() < 256 || !std::equal(kSignature, kSignature + 28, bytes.begin())) {
    throw std::runtime_error("not a container");
  }
  image.entryWidth = static_cast<int32_t>(GetLE(bytes, 0x20, 4));
  image.blockSize = static_cast<int32_t>(GetLE(bytes, 0x24, 4));
  image.headerSize = static_cast<int32_t>(GetLE(bytes, 0x28, 4));
  image.firstTableBlock = static_cast<int64_t>(GetLE(bytes, 0x30, 8));
  const int32_t w = image.entryWidth;
  // Checked before use: the width divides the block size below, and the even division keeps an
  // entry from crossing a block end.
  if ((w != 1 && w != 2 && w != 4 && w != 8) || image.blockSize < 256 || image.blockSize % w != 0 ||
      image.headerSize < 256 || image.headerSize > static_cast<int64_t>(bytes.size())) {
    throw std::runtime_error("bad header");
  }
  Reader reader{bytes, image};
  // A last block may end early: bytes past the file's end were never written.
  reader.blocksInFile = (static_cast<int64_t>(bytes.size()) - image.headerSize + image.blockSize - 1) / image.blockSize;
  const int64_t perBlock = image.blockSize / w;
  // The link to the next table block stands in the table being read. If that entry is not loaded
  // yet, the next block in the file is taken: with 64 entries per block and a table starting at
  // block 70, entry 70 is still unread after the first block, so 71 follows.
  for (int64_t block = image.firstTableBlock; block != -1;) {
    // More table blocks than the file has blocks means that one was repeated.
    if (static_cast<int64_t>(image.tableBlocks.size()) >= reader.blocksInFile) throw std::runtime_error("table loops");
    const int64_t offset = reader.Offset(block);
    image.tableBlocks.push_back(block);
    for (int64_t k = 0; k < perBlock; ++k) image.table.push_back(reader.Entry(bytes.data() + offset + k * w));
    block = block < static_cast<int64_t>(image.table.size()) ? image.table[static_cast<size_t>(block)] : block + 1;
  }
  // A link past the table makes `at` throw, and a list longer than the table must loop.
  for (int64_t block = image.table.at(0); block != -1; block = image.table.at(static_cast<size_t>(block))) {
    if (image.freeList.size() >= image.table.size()) throw std::runtime_error("free list loops");
    image.freeList.push_back(block);
  }
  std::vector<uint8_t> rootRecord(bytes.begin() + 0x40, bytes.begin() + 0xC0);
  image.root = reader.ReadRecord(rootRecord, 0);
  // The root opens as a storage whatever its type.
  if ((image.root.flags & 3) != 1) {
    image.root.children.clear();
    image.root.data.clear();
    // Fills a copy marked as a storage and takes just its children, so the image keeps the flags
    // found in the file. What the first reading took as stream data was dropped above.
    JssImage::Element root = image.root;
    root.flags = (root.flags & ~3u) | 1u;
    reader.Fill(root, 0);
    image.root.children = root.children;
  }
  return image;
}

}  // namespace sorv::testing
