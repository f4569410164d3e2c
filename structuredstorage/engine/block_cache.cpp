#include "block_cache.h"

#include <algorithm>
#include <new>

#include "block_allocation_table.h"
#include "zss_flags.h"

namespace zss {

void CBlockCache::Reset(LONGLONG firstBlock) noexcept {
  first_ = firstBlock;
  blocks_.clear();
  ended_ = firstBlock == -1;
}

HRESULT CBlockCache::Ensure(CBlockAllocationTable& table, LONGLONG count, LONGLONG* known) {
  try {
    while (!ended_ && Known() < count) {
      if (Known() >= table.Entries()) return StorageError_NotStorageFile;  // longer than possible: it loops
      // Whole pages, at most 64 at a time, so that a looping chain is noticed
      // before it fills memory.
      LONGLONG page = std::min<LONGLONG>(((count - Known() + kPage - 1) / kPage) * kPage, 64 * kPage);
      if (blocks_.empty()) {
        bool ended = false;
        HRESULT hr = table.GetChain(first_, page, &blocks_, &ended);
        if (FAILED(hr)) return hr;
        ended_ = ended;
      } else {
        // Continue after the last known block: list it again and drop it.
        std::vector<LONGLONG> more;
        bool ended = false;
        HRESULT hr = table.GetChain(blocks_.back(), page + 1, &more, &ended);
        if (FAILED(hr)) return hr;
        blocks_.insert(blocks_.end(), more.begin() + 1, more.end());
        ended_ = ended;
      }
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  *known = Known();
  return S_OK;
}

HRESULT CBlockCache::LastBlock(CBlockAllocationTable& table, LONGLONG* block) {
  *block = -1;
  LONGLONG known = 0;
  while (!ended_) {
    HRESULT hr = Ensure(table, Known() + kPage, &known);
    if (FAILED(hr)) return hr;
  }
  if (!blocks_.empty()) *block = blocks_.back();
  return S_OK;
}

void CBlockCache::Append(const std::vector<LONGLONG>& blocks) {
  if (blocks.empty()) return;
  if (blocks_.empty()) first_ = blocks.front();
  blocks_.insert(blocks_.end(), blocks.begin(), blocks.end());
  ended_ = true;
}

void CBlockCache::Truncate(LONGLONG count) noexcept {
  if (count <= 0) {
    Reset(-1);
    return;
  }
  if (count < Known()) blocks_.resize(static_cast<size_t>(count));
  ended_ = count <= Known();
}

}  // namespace zss
