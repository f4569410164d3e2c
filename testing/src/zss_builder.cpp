#include "testing/zss_builder.h"

#include <algorithm>
#include <stdexcept>

namespace sorv::testing {

namespace {

constexpr int kEntrySize = 128;
const char kSignature[] = "Zelmora Structured Storage\x1A";  // + its terminating zero: 28 bytes

int64_t MaxBlock(int32_t width) {
  switch (width) {
    case 1: return 127;
    case 2: return 32767;
    case 4: return 0x7FFFFFFF;
    default: return INT64_MAX;
  }
}

uint32_t BlockSizeCode(int32_t blockSize) {
  uint32_t code = 1;
  while ((256 << (code - 1)) < blockSize && code < 0xB) ++code;
  return code << 8;
}

uint32_t WidthCode(int32_t width) { return width == 1 ? 0x1000 : width == 2 ? 0x2000 : 0x4000; }

}  // namespace

void PutLE(std::vector<uint8_t>& bytes, int64_t offset, uint64_t value, int width) {
  if (offset < 0 || static_cast<size_t>(offset) + width > bytes.size()) throw std::out_of_range("PutLE");
  for (int i = 0; i < width; ++i) bytes[static_cast<size_t>(offset) + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t GetLE(const std::vector<uint8_t>& bytes, int64_t offset, int width) {
  if (offset < 0 || static_cast<size_t>(offset) + width > bytes.size()) throw std::out_of_range("GetLE");
  uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | bytes[static_cast<size_t>(offset) + i];
  return value;
}

int64_t GetEntry(const std::vector<uint8_t>& bytes, int64_t offset, int width) {
  uint64_t value = GetLE(bytes, offset, width);
  if (width < 8 && (value >> (8 * width - 1)) & 1) value |= ~uint64_t{0} << (8 * width);
  return static_cast<int64_t>(value);
}

int64_t ZssBuilder::Layout::TableEntryOffset(int64_t k) const {
  const int64_t perBlock = blockSize / entryWidth;
  return BlockOffset(tableBlocks.at(static_cast<size_t>(k / perBlock))) + (k % perBlock) * entryWidth;
}

ZssBuilder::ZssBuilder(int32_t blockSize, int32_t entryWidth, int32_t headerSize)
    : blockSize_(blockSize),
      entryWidth_(entryWidth),
      headerSize_(headerSize > 0 ? headerSize : std::max(256, blockSize)),
      rootFlags_(0x20001 | BlockSizeCode(blockSize) | WidthCode(entryWidth)) {
  Node root;
  root.name = u"$Root$";
  nodes_.push_back(root);
}

int ZssBuilder::AddStorage(int parent, const std::u16string& name, uint32_t flags) {
  Node node;
  node.parent = parent;
  node.name = name;
  node.flags = flags;
  nodes_.push_back(node);
  int id = static_cast<int>(nodes_.size()) - 1;
  nodes_.at(static_cast<size_t>(parent)).children.push_back(id);
  return id;
}

int ZssBuilder::AddStream(int parent, const std::u16string& name, std::vector<uint8_t> data, int32_t identifier,
                          std::array<uint8_t, 24> properties, int64_t discarded, uint32_t flags) {
  int id = AddStorage(parent, name, flags);
  Node& node = nodes_[static_cast<size_t>(id)];
  node.data = std::move(data);
  node.identifier = identifier;
  node.properties = properties;
  node.discarded = discarded;
  return id;
}

int ZssBuilder::AddNested(int parent, const std::u16string& name, const ZssBuilder& nested, uint32_t flags) {
  return AddStream(parent, name, nested.Build(), 0, {}, 0, flags);
}

void ZssBuilder::SetStatistics(const std::array<int64_t, 13>& fields) {
  statistics_ = true;
  statisticsFields_ = fields;
}

std::vector<uint8_t> ZssBuilder::Build(Layout* layoutOut) const {
  const int64_t bs = blockSize_;
  const int64_t perBlock = bs / entryWidth_;
  const int64_t maxBlock = MaxBlock(entryWidth_);

  // Bytes each node's chain holds: a stream's content from the start of its
  // first kept block, a storage's directory.
  std::vector<int64_t> chainBytes(nodes_.size(), 0);
  for (size_t i = 0; i < nodes_.size(); ++i) {
    const Node& node = nodes_[i];
    bool isStorage = i == 0 || (node.flags & 0xF) == 1;
    if (isStorage) {
      chainBytes[i] = static_cast<int64_t>(node.children.size()) * kEntrySize;
    } else {
      int64_t base = node.discarded - node.discarded % bs;
      chainBytes[i] = static_cast<int64_t>(node.data.size()) - base;
    }
  }
  std::vector<int64_t> blockCount(nodes_.size());
  int64_t dataBlocks = 0;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    blockCount[i] = chainBytes[i] > 0 ? (chainBytes[i] + bs - 1) / bs : 0;
    dataBlocks += blockCount[i];
  }
  int64_t tableBlocks = 1;
  while (tableBlocks * perBlock < tableBlocks + dataBlocks + 2) ++tableBlocks;
  const int64_t entries = tableBlocks * perBlock;
  const int64_t limit = std::min(entries - 1, maxBlock);
  if (tableBlocks + dataBlocks >= limit) throw std::length_error("the table cannot name that many blocks");

  // Hand out blocks after the table, contiguous or in turns.
  std::vector<std::vector<int64_t>> chains(nodes_.size());
  int64_t next = tableBlocks + 1;
  if (interleaved_) {
    for (bool more = true; more;) {
      more = false;
      for (size_t i = 0; i < nodes_.size(); ++i) {
        if (static_cast<int64_t>(chains[i].size()) < blockCount[i]) {
          chains[i].push_back(next++);
          more = true;
        }
      }
    }
  } else {
    for (size_t i = 0; i < nodes_.size(); ++i) {
      for (int64_t k = 0; k < blockCount[i]; ++k) chains[i].push_back(next++);
    }
  }
  const int64_t lastUsed = next - 1;

  std::vector<uint8_t> bytes(static_cast<size_t>(headerSize_ + lastUsed * bs), 0);
  Layout layout;
  layout.headerSize = headerSize_;
  layout.blockSize = bs;
  layout.entryWidth = entryWidth_;
  layout.entries = entries;
  for (int64_t b = 1; b <= tableBlocks; ++b) layout.tableBlocks.push_back(b);
  for (size_t i = 0; i < nodes_.size(); ++i) layout.chains[static_cast<int>(i)] = chains[i];

  // Header.
  std::copy(kSignature, kSignature + 28, bytes.begin());
  PutLE(bytes, 0x20, static_cast<uint32_t>(entryWidth_), 4);
  PutLE(bytes, 0x24, static_cast<uint32_t>(blockSize_), 4);
  PutLE(bytes, 0x28, static_cast<uint32_t>(headerSize_), 4);
  PutLE(bytes, 0x2C, kEntrySize, 4);
  PutLE(bytes, 0x30, 1, 8);
  if (statistics_) {
    std::copy_n("ZSSSTATS", 8, bytes.begin() + 0x38);
    for (int i = 0; i < 13; ++i) PutLE(bytes, 256 + 8 * i, static_cast<uint64_t>(statisticsFields_[i]), 8);
  }

  // Table: the table chain, the element chains, the free list.
  std::vector<int64_t> table(static_cast<size_t>(entries), -1);
  for (int64_t b = 1; b < tableBlocks; ++b) table[static_cast<size_t>(b)] = b + 1;
  std::vector<bool> used(static_cast<size_t>(entries), false);
  for (int64_t b = 1; b <= tableBlocks; ++b) used[static_cast<size_t>(b)] = true;
  for (const std::vector<int64_t>& chain : chains) {
    for (size_t k = 0; k < chain.size(); ++k) {
      used[static_cast<size_t>(chain[k])] = true;
      table[static_cast<size_t>(chain[k])] = k + 1 < chain.size() ? chain[k + 1] : -1;
    }
  }
  int64_t previous = 0;
  for (int64_t b = 1; b <= limit; ++b) {
    if (used[static_cast<size_t>(b)]) continue;
    table[static_cast<size_t>(previous)] = b;
    table[static_cast<size_t>(b)] = -1;
    previous = b;
  }
  if (previous == 0) table[0] = -1;
  for (int64_t k = 0; k < entries; ++k) {
    PutLE(bytes, layout.TableEntryOffset(k), static_cast<uint64_t>(table[static_cast<size_t>(k)]), entryWidth_);
  }

  // Entries and contents.
  auto writeEntry = [&](int64_t offset, size_t i) {
    const Node& node = nodes_[i];
    for (size_t c = 0; c < node.name.size() && c < 32; ++c) PutLE(bytes, offset + 2 * c, node.name[c], 2);
    PutLE(bytes, offset + 0x40, i == 0 ? rootFlags_ : node.flags, 4);
    PutLE(bytes, offset + 0x44, static_cast<uint32_t>(node.identifier), 4);
    PutLE(bytes, offset + 0x50, static_cast<uint64_t>(chains[i].empty() ? -1 : chains[i][0]), 8);
    int64_t size = (i == 0 || (node.flags & 0xF) == 1) ? chainBytes[i] : static_cast<int64_t>(node.data.size());
    PutLE(bytes, offset + 0x58, static_cast<uint64_t>(size), 8);
    PutLE(bytes, offset + 0x60, static_cast<uint64_t>(node.discarded), 8);
    std::copy(node.properties.begin(), node.properties.end(), bytes.begin() + offset + 0x68);
    layout.entryOffsets[static_cast<int>(i)] = offset;
  };
  auto chainOffset = [&](size_t i, int64_t position) {
    return layout.BlockOffset(chains[i][static_cast<size_t>(position / bs)]) + position % bs;
  };
  writeEntry(0x40, 0);
  for (size_t i = 0; i < nodes_.size(); ++i) {
    const Node& node = nodes_[i];
    bool isStorage = i == 0 || (node.flags & 0xF) == 1;
    if (isStorage) {
      for (size_t c = 0; c < node.children.size(); ++c) {
        writeEntry(chainOffset(i, static_cast<int64_t>(c) * kEntrySize), static_cast<size_t>(node.children[c]));
      }
    } else {
      int64_t base = node.discarded - node.discarded % bs;
      for (int64_t p = base; p < static_cast<int64_t>(node.data.size()); ++p) {
        bytes[static_cast<size_t>(chainOffset(i, p - base))] = node.data[static_cast<size_t>(p)];
      }
    }
  }
  if (layoutOut) *layoutOut = layout;
  return bytes;
}

}  // namespace sorv::testing
