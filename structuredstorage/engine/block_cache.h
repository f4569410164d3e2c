// CBlockCache: the block numbers of one open element's chain, loaded from
// the table in pages of 1024 as positions are used, so that a seek and read
// does not walk the table from the chain's first block. Used under the
// element's lock only.
#pragma once

#include <vector>

#include "platform/hresult.h"

namespace zss {

class CBlockAllocationTable;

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
  // Known blocks from index i on.
  const LONGLONG* At(LONGLONG index) const noexcept { return blocks_.data() + index; }
  LONGLONG Known() const noexcept { return static_cast<LONGLONG>(blocks_.size()); }
  bool Ended() const noexcept { return ended_; }
  // The last block of the chain (loads all of it), or -1 when it is empty.
  HRESULT LastBlock(CBlockAllocationTable& table, LONGLONG* block);
  // The chain grew by these blocks at its end (the whole chain was known).
  void Append(const std::vector<LONGLONG>& blocks);
  // The chain was cut after `count` blocks.
  void Truncate(LONGLONG count) noexcept;

 private:
  LONGLONG first_ = -1;
  std::vector<LONGLONG> blocks_;
  bool ended_ = true;
};

}  // namespace zss
