// CBlockCache: where the blocks of one open element's chain lie, loaded
// from the table in pages of up to 1024 blocks as positions are used, so
// that a seek and read does not walk the table from the chain's first block.
// The chain is kept as runs of consecutive blocks (a stream written in one
// piece is a few runs), which keeps lookups in the processor's cache. Used
// under the element's lock only.
#pragma once

#include <vector>

#include "storagecore/block_allocation_table.h"

namespace sorv::storage {

class CBlockCache {
 public:
  static constexpr LONGLONG kPage = 1024;

  // Starts over for the chain that begins at firstBlock (-1: none).
  void Reset(LONGLONG firstBlock) noexcept;
  // Makes the first `count` blocks of the chain known, as far as the chain
  // goes. *known receives how many are known now (fewer than count only when
  // the chain ends). A chain longer than the table has entries (a loop) or a
  // link that names no block gives StorageError_NotStorageFile.
  HRESULT Ensure(CBlockAllocationTable& table, LONGLONG count, LONGLONG* known);
  LONGLONG Known() const noexcept { return known_; }
  bool Ended() const noexcept { return ended_; }
  // The block at chain index `index` (< Known()).
  LONGLONG Block(LONGLONG index) noexcept;
  // The runs that hold chain indices [first, first + count) (all known), in
  // chain order; valid until the next call.
  const std::vector<CBlockRun>& Runs(LONGLONG first, LONGLONG count);
  // The chain grew by these blocks at its end (the whole chain was known).
  void Append(const std::vector<LONGLONG>& blocks);
  // The chain was cut after `count` blocks.
  void Truncate(LONGLONG count) noexcept;

 private:
  struct Extent {
    LONGLONG index;  // chain index of its first block
    LONGLONG block;  // its first block
    LONGLONG count;
  };
  void Add(LONGLONG block);
  size_t Find(LONGLONG index) noexcept;

  LONGLONG first_ = -1;
  LONGLONG known_ = 0;
  bool ended_ = true;
  std::vector<Extent> extents_;
  size_t hint_ = 0;
  std::vector<CBlockRun> runs_;
};

}  // namespace sorv::storage
