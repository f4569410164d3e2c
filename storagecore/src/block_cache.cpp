/*
 * Keeps the part of a block chain read so far as extents, stretches of consecutive block numbers,
 * so that a position in the chain turns into a block number without another walk through the
 * table. Ensure reads further from the table, and must have covered a position before Block or
 * Runs is asked for it. Append and Truncate carry changes of the chain into the cache, and hint_
 * remembers the last extent found.
 */
#include "storagecore/block_cache.h"

#include <algorithm>
#include <new>

#include "platform/atl/exception.h"
#include "storagecore/storage_codes.h"

namespace sorv::storage {

void CBlockCache::Reset(LONGLONG firstBlock) noexcept {
  first_ = firstBlock;
  known_ = 0;
  // -1 means a chain without blocks: it counts as ended at once, so Ensure returns without asking
  // the table.
  ended_ = firstBlock == -1;
  extents_.clear();
  hint_ = 0;
}

void CBlockCache::Add(LONGLONG block) {
  if (!extents_.empty()) {
    Extent& last = extents_.back();
    if (last.block + last.count == block) {
      ++last.count;
      ++known_;
      return;
    }
  }
  // known_ is the new extent's index and goes up only after push_back, so if that throws, extents
  // and count still agree.
  extents_.push_back({known_, block, 1});
  ++known_;
}

HRESULT CBlockCache::Ensure(CBlockAllocationTable& table, LONGLONG count, LONGLONG* known) {
  HRESULT hr = ATL::ComGuard([&]() -> HRESULT {
    std::vector<LONGLONG> page;
    while (!ended_ && known_ < count) {
      if (known_ >= table.Entries()) return StorageError_NotStorageFile;  // longer than possible: it loops
      // Whole pages, at most 64 at a time, so that a looping chain is noticed
      // before it fills memory.
      LONGLONG wanted = std::min<LONGLONG>(((count - known_ + kPage - 1) / kPage) * kPage, 64 * kPage);
      page.clear();
      bool ended = false;
      if (known_ == 0) {
        const HRESULT listed = table.GetChain(first_, wanted, &page, &ended);
        if (FAILED(listed)) return listed;
        for (LONGLONG block : page) Add(block);
      } else {
        // Continue after the last known block: list it again and skip it.
        const Extent& last = extents_.back();
        const HRESULT listed = table.GetChain(last.block + last.count - 1, wanted + 1, &page, &ended);
        if (FAILED(listed)) return listed;
        for (size_t i = 1; i < page.size(); ++i) Add(page[i]);
      }
      ended_ = ended;
    }
    return S_OK;
  });
  if (FAILED(hr)) return hr;
  *known = known_;
  return S_OK;
}

// Needs at least one extent and an index of 0 or more. The hinted extent and the one after it are
// tried first, which serves sequential access.
size_t CBlockCache::Find(LONGLONG index) noexcept {
  if (hint_ < extents_.size()) {
    const Extent& e = extents_[hint_];
    if (index >= e.index && index < e.index + e.count) return hint_;
    if (hint_ + 1 < extents_.size()) {
      const Extent& next = extents_[hint_ + 1];
      if (index >= next.index && index < next.index + next.count) return ++hint_;
    }
  }
  auto it = std::upper_bound(extents_.begin(), extents_.end(), index,
                             [](LONGLONG value, const Extent& e) { return value < e.index; });
  // upper_bound gives the first extent that starts after index, so the one before it holds index:
  // with starts 0, 5 and 9, index 7 gives 2 - 1 = 1.
  hint_ = static_cast<size_t>(it - extents_.begin()) - 1;
  return hint_;
}

LONGLONG CBlockCache::Block(LONGLONG index) noexcept {
  const Extent& e = extents_[Find(index)];
  return e.block + (index - e.index);
}

// The result is runs_ itself, which the next call overwrites. Extents {0, 10, 4} and {4, 30, 6}
// with first 2 and count 5 give the runs {12, 2} and {30, 3}.
const std::vector<CBlockRun>& CBlockCache::Runs(LONGLONG first, LONGLONG count) {
  runs_.clear();
  size_t at = Find(first);
  LONGLONG index = first;
  const LONGLONG end = first + count;
  while (index < end && at < extents_.size()) {
    const Extent& e = extents_[at];
    LONGLONG take = std::min(end, e.index + e.count) - index;
    runs_.push_back({e.block + (index - e.index), take});
    index += take;
    ++at;
  }
  return runs_;
}

// The new blocks are numbered from known_ on, so the chain must be known to its end before this
// call.
void CBlockCache::Append(const std::vector<LONGLONG>& blocks) {
  if (blocks.empty()) return;
  if (known_ == 0) first_ = blocks.front();
  for (LONGLONG block : blocks) Add(block);
  ended_ = true;
}

void CBlockCache::Truncate(LONGLONG count) noexcept {
  if (count <= 0) {
    Reset(-1);
    return;
  }
  if (count < known_) {
    size_t at = Find(count - 1);
    extents_.resize(at + 1);
    // Cuts the extent that holds the new last block: one starting at index 4, with count 6, keeps
    // 6 - 4 = 2 blocks.
    extents_.back().count = count - extents_.back().index;
    known_ = count;
    hint_ = 0;
    ended_ = true;
  }
  // Not known that far: the chain is read again from the table when needed,
  // and the table ends it where it was cut.
}

}  // namespace sorv::storage
