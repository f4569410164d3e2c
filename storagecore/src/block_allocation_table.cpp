#include "storagecore/block_allocation_table.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "platform/atl/exception.h"
#include "storagecore/zss_diag.h"
#include "storagecore/storage_codes.h"

namespace sorv::storage {

namespace {

constexpr const char* kLogCategory = "zssBlockAllocationTable";
// The table never grows past this in memory (2^28 four-byte entries: 2 TiB
// of 8 KiB blocks), so that a write far beyond a stream's end, at a size a
// file made up, cannot exhaust memory.
constexpr LONGLONG kMaxTableBytes = LONGLONG{1} << 30;

}  // namespace

CBlockAllocationTable::CBlockAllocationTable(CPhysicalByteArray* byteArray, const ZssDialect& dialect) noexcept
    : dialect_(dialect) {
  ZssHeader header;
  error_ = blocks_.Open(byteArray, &header, dialect_);
  if (SUCCEEDED(error_)) {
    entryWidth_ = header.entryWidth;
    firstBatBlock_ = header.firstBatBlock;
    headerAccepted_ = true;
    error_ = Load();
    maxBlock_ = table_ ? table_->MaxBlock() : 0;  // fixed from here on
    NoteEntries();
  }
  valid_ = SUCCEEDED(error_);
  if (valid_) error_ = S_OK;
}

CBlockAllocationTable::~CBlockAllocationTable() = default;

bool CBlockAllocationTable::IsValid() const noexcept {
  CLockGuard guard(lock_);
  return valid_;
}

HRESULT CBlockAllocationTable::Error() const noexcept {
  CLockGuard guard(lock_);
  return error_;
}

void CBlockAllocationTable::SetFlushPolicy(FlushPolicy policy) noexcept {
  CLockGuard guard(lock_);
  flushPolicy_ = policy;
}

CBlockAllocationTable::FlushPolicy CBlockAllocationTable::GetFlushPolicy() const noexcept {
  CLockGuard guard(lock_);
  return flushPolicy_;
}

void CBlockAllocationTable::SetReadOnly(bool readOnly) noexcept {
  CLockGuard guard(lock_);
  readOnly_ = readOnly || damaged_;
}

bool CBlockAllocationTable::IsReadOnly() const noexcept {
  CLockGuard guard(lock_);
  return readOnly_;
}

LONGLONG CBlockAllocationTable::Entries() const noexcept {
  CLockGuard guard(lock_);
  return table_ ? table_->Entries() : 0;
}

bool CBlockAllocationTable::IsBlock(LONGLONG block) const noexcept {
  return block >= 1 && block < entries_.load(std::memory_order_acquire) && block <= maxBlock_;
}

void CBlockAllocationTable::NoteEntries() noexcept {
  entries_.store(table_ ? table_->Entries() : 0, std::memory_order_release);
}

bool CBlockAllocationTable::IsTableBlock(LONGLONG block) const noexcept {
  return std::binary_search(batSorted_.begin(), batSorted_.end(), block);
}

bool CBlockAllocationTable::IsElementBlock(LONGLONG block) const noexcept {
  return block >= 1 && block < table_->Entries() && block <= table_->MaxBlock() && !IsTableBlock(block);
}

void CBlockAllocationTable::NoteTableBlock(LONGLONG block) {
  batSorted_.insert(std::upper_bound(batSorted_.begin(), batSorted_.end(), block), block);
}

HRESULT CBlockAllocationTable::Writable() const noexcept {
  if (!valid_) return E_UNEXPECTED;
  if (readOnly_ || damaged_) return StateError_ReadOnly;
  return S_OK;
}

HRESULT CBlockAllocationTable::BeginChange() noexcept {
  const HRESULT hr = Writable();
  if (SUCCEEDED(hr)) directoryCopies_.reset();
  return hr;
}

void CBlockAllocationTable::KeepDirectoryCopies(std::shared_ptr<const DirectoryCopies> copies) {
  CLockGuard guard(lock_);
  directoryCopies_ = std::move(copies);
}

std::shared_ptr<const DirectoryCopies> CBlockAllocationTable::HeldDirectoryCopies() const {
  CLockGuard guard(lock_);
  return directoryCopies_;
}

// ---- Opening -----------------------------------------------------------------

HRESULT CBlockAllocationTable::Load() noexcept {
  HRESULT hr = CreateMultiBlockArray(entryWidth_, blocks_.BlockSize(), &table_, dialect_);
  if (FAILED(hr)) return hr;
  hr = LoadTable();
  if (FAILED(hr)) return hr;
  return ValidateTable();
}

HRESULT CBlockAllocationTable::LoadTable() noexcept {
  const LONGLONG maxBlock = table_->MaxBlock();
  const LONGLONG perPiece = table_->EntriesPerPiece();
  batChain_.clear();
  batSorted_.clear();
  // In a dialect that bounds it, the table chain is no longer than the
  // container can need: entries 0 (the free list's head) to the array's
  // last block, one the array holds only in part included. -1: unbounded.
  LONGLONG needed = -1;
  if (dialect_.tableChainBoundedByArray) {
    LONGLONG arraySize = 0, headerSize = 0;
    if (FAILED(blocks_.ByteArray()->GetSize(&arraySize)) || !blocks_.BlockOffset(1, &headerSize))
      return StorageError_NotStorageFile;
    const LONGLONG blockSize = blocks_.BlockSize();
    const LONGLONG arrayBlocks = std::max<LONGLONG>(0, (arraySize - headerSize + blockSize - 1) / blockSize);
    needed = std::max<LONGLONG>(1, (arrayBlocks + perPiece) / perPiece);
  }
  return ATL::ComGuard([&]() -> HRESULT {
    // A loop is found by meeting again a block remembered at steps 1, 2, 4,
    // 8, ... (Brent): within twice the chain's length, remembering one block.
    LONGLONG remembered = -1;
    size_t nextMark = 1;
    // The table's blocks mostly follow each other: they are read a run at a
    // time and taken from the run while the chain stays inside it.
    const LONGLONG blockSize = blocks_.BlockSize();
    const LONGLONG runBlocks = std::max<LONGLONG>(1, CBlockStore::kHeadBytes / blockSize);
    std::vector<BYTE> run;
    LONGLONG runFirst = 0, runCount = 0;
    LONGLONG block = firstBatBlock_;
    while (block != -1) {
      if (block < 1 || block > maxBlock) return StorageError_NotStorageFile;
      if (block == remembered) return StorageError_NotStorageFile;  // the chain loops
      if (static_cast<LONGLONG>(batChain_.size()) == needed) return StorageError_NotStorageFile;  // too long
      if (batChain_.size() + 1 == nextMark) {
        remembered = block;
        nextMark *= 2;
      }
      const LONGLONG piece = static_cast<LONGLONG>(batChain_.size());
      HRESULT hr = table_->SetSize((piece + 1) * blocks_.BlockSize());
      if (FAILED(hr)) return hr;
      CMBABlock* data = table_->GetBlock(piece);
      if (block < runFirst || block >= runFirst + runCount) {
        // No further ahead than the chain may still go.
        const LONGLONG left = needed < 0 ? runBlocks : needed - piece;
        runFirst = block;
        runCount = 0;
        if (left > 1) {
          run.resize(static_cast<size_t>(std::min(runBlocks, left) * blockSize));
          runCount = blocks_.ReadBlocks(block, std::min(runBlocks, left), run.data());
        }
      }
      if (block >= runFirst && block < runFirst + runCount) {
        std::memcpy(data->GetData(), run.data() + (block - runFirst) * blockSize, static_cast<size_t>(blockSize));
      } else {
        hr = blocks_.ReadBlock(block, data->GetData());
        if (FAILED(hr)) return hr;
      }
      data->dirty = false;
      batChain_.push_back(block);
      // The entry of a block whose piece is not loaded yet holds its chain
      // fill (block + 1), as a table that grew in one step leaves it.
      LONGLONG next = block < (piece + 1) * perPiece ? table_->GetAt(block) : block + 1;
      if (next < -1 && entryWidth_ <= 2) next = -1;
      block = next;
    }
    batSorted_ = batChain_;
    std::sort(batSorted_.begin(), batSorted_.end());
    return S_OK;
  });
}

HRESULT CBlockAllocationTable::ValidateTable() noexcept {
  const LONGLONG entries = table_->Entries();
  const LONGLONG limit = std::min(entries - 1, table_->MaxBlock());
  // Sets an entry without marking its piece for writing: a repair of what
  // was read, not a change.
  auto setQuietly = [&](LONGLONG index, LONGLONG value) {
    CMBABlock* piece = table_->GetBlock(index / table_->EntriesPerPiece());
    bool dirty = piece->dirty;
    table_->SetAt(index, value);
    piece->dirty = dirty;
  };
  const HRESULT hr = VisitTyped(*table_, [&](const auto& table) -> HRESULT {
    // Each part of the table read straight from its bytes: every entry is
    // looked at once per open.
    const LONGLONG perPart = table.EntriesPerPiece();
    for (LONGLONG part = 0, first = 0; first <= limit; ++part, first += perPart) {
      const BYTE* bytes = table.PieceBytes(part);
      const LONGLONG count = std::min(perPart, limit - first + 1);
      for (LONGLONG place = 0; place < count; ++place) {
        const LONGLONG value = table.EntryIn(bytes, place);
        if (value == -1) continue;
        if (value < -1 && entryWidth_ <= 2) {
          // A writer that filled a narrow table with numbers the width cannot
          // hold left these: they end their chain.
          setQuietly(first + place, -1);
          continue;
        }
        if (value < 1 || value > limit) return StorageError_NotStorageFile;
      }
    }
    return S_OK;
  });
  if (FAILED(hr)) return hr;
  if (!batSorted_.empty() && batSorted_.back() > limit) return StorageError_NotStorageFile;
  // The free list must not hand out table blocks. It is kept ascending; a
  // link that is not (left by an interrupted write) ends it here: the blocks
  // after it are lost to this session, never handed out twice.
  LONGLONG previous = 0;
  for (LONGLONG block = table_->GetAt(0); block != -1; block = table_->GetAt(block)) {
    if (block <= previous) {
      ZSS_LOG(kLogCategory, 0, "Free list cut after block %lld", static_cast<long long>(previous));
      setQuietly(previous, -1);
      break;
    }
    if (IsTableBlock(block)) return StorageError_NotStorageFile;
    previous = block;
  }
  return S_OK;
}

HRESULT CBlockAllocationTable::AcceptDamagedTable() noexcept {
  CLockGuard guard(lock_);
  if (valid_) return S_OK;
  if (!headerAccepted_ || !table_) return error_;
  // Pieces that were not loaded keep their chain fill, so that contiguous
  // chains still read back: as many as the array holds blocks (no more than
  // the table may ever hold), when its last byte can really be read.
  const LONGLONG perPiece = table_->EntriesPerPiece();
  const LONGLONG wanted = std::min((blocks_.BlocksAtOpen() + perPiece - 1) / perPiece,
                                   kMaxTableBytes / blocks_.BlockSize());
  if (wanted > table_->Pieces() && blocks_.LastByteReadable()) table_->SetSize(wanted * blocks_.BlockSize());
  NoteEntries();
  valid_ = true;
  damaged_ = true;
  readOnly_ = true;
  error_ = S_OK;
  return S_OK;
}

// ---- Changes and undo --------------------------------------------------------

template <class Change>
HRESULT CBlockAllocationTable::UndoableChange(Change&& change) noexcept {
  CLockGuard guard(lock_);
  HRESULT hr = BeginChange();
  if (FAILED(hr)) return hr;
  Undo undo = NewUndo();
  hr = ATL::ComGuard([&] { return change(&undo); });
  if (FAILED(hr)) Rollback(undo);
  return hr;
}

void CBlockAllocationTable::Set(LONGLONG index, LONGLONG value, Undo* undo) {
  undo->entries.emplace_back(index, table_->GetAt(index));
  table_->SetAt(index, value);
  dirty_ = true;
}

void CBlockAllocationTable::Rollback(const Undo& undo) noexcept {
  if (undo.entries.empty() && undo.pieces == table_->Pieces() && undo.batBlocks == batChain_.size()) return;
  for (auto it = undo.entries.rbegin(); it != undo.entries.rend(); ++it) table_->SetAt(it->first, it->second);
  table_->Truncate(undo.pieces);
  NoteEntries();
  if (batChain_.size() > undo.batBlocks) {
    batChain_.resize(undo.batBlocks);
    batSorted_ = batChain_;  // no allocation: it held more before
    std::sort(batSorted_.begin(), batSorted_.end());
  }
  dirty_ = true;  // what was restored must reach the file again
}

CBlockAllocationTable::Undo CBlockAllocationTable::NewUndo() const {
  Undo undo;
  undo.pieces = table_->Pieces();
  undo.batBlocks = batChain_.size();
  return undo;
}

HRESULT CBlockAllocationTable::ChainEnd(LONGLONG block, LONGLONG* last) const noexcept {
  const LONGLONG entries = table_->Entries();
  for (LONGLONG steps = 0; steps < entries; ++steps) {
    if (!IsElementBlock(block)) return StorageError_NotStorageFile;
    LONGLONG next = table_->GetAt(block);
    if (next == -1) {
      *last = block;
      return S_OK;
    }
    block = next;
  }
  return StorageError_NotStorageFile;  // longer than the table: it loops
}

HRESULT CBlockAllocationTable::CollectChain(LONGLONG firstBlock, std::vector<LONGLONG>* chain) const {
  const LONGLONG entries = table_->Entries();
  for (LONGLONG block = firstBlock; block != -1; block = table_->GetAt(block)) {
    if (!IsElementBlock(block)) return StorageError_NotStorageFile;
    if (static_cast<LONGLONG>(chain->size()) >= entries) return StorageError_NotStorageFile;
    chain->push_back(block);
  }
  return S_OK;
}

HRESULT CBlockAllocationTable::GrowTable(LONGLONG count, Undo* undo, LONGLONG* gained) {
  *gained = 0;
  // count more free blocks are wanted; the free list is walked to its end.
  const LONGLONG perPiece = table_->EntriesPerPiece();
  const LONGLONG maxBlock = table_->MaxBlock();
  LONGLONG tail = 0;
  for (LONGLONG block = table_->GetAt(0), steps = 0; block != -1; block = table_->GetAt(block)) {
    if (block < 1 || block >= table_->Entries() || ++steps > table_->Entries()) return StorageError_NotStorageFile;
    tail = block;
  }
  // No piece that holds only entries of blocks the width cannot name.
  const LONGLONG usefulPieces = maxBlock / perPiece + 1 - table_->Pieces();
  const LONGLONG pieces =
      std::min(std::max<LONGLONG>(1, (count + perPiece - 1) / perPiece), std::max<LONGLONG>(0, usefulPieces));
  const LONGLONG first = table_->Entries();
  LONGLONG newEntries;
  if (__builtin_mul_overflow(pieces, perPiece, &newEntries) || __builtin_add_overflow(newEntries, first, &newEntries)) {
    return CreationError_EngineObject;
  }
  if (newEntries > kMaxTableBytes / entryWidth_) return CreationError_EngineObject;
  const LONGLONG limit = std::min(newEntries - 1, maxBlock);
  const LONGLONG firstFree = first + pieces;
  // The new table blocks and at least one free block must be nameable.
  if (batChain_.empty()) return CreationError_EngineObject;
  if (firstFree > limit) {
    return dialect_.shortAllocationsAtLimit && limit == maxBlock ? S_FALSE : CreationError_EngineObject;
  }
  HRESULT hr = table_->SetSize(newEntries * entryWidth_);
  NoteEntries();
  if (FAILED(hr)) return hr;
  Set(limit, -1, undo);
  Set(first + pieces - 1, -1, undo);
  Set(batChain_.back(), first, undo);
  for (LONGLONG block = first; block < firstFree; ++block) {
    batChain_.push_back(block);
    NoteTableBlock(block);
  }
  Set(tail, firstFree, undo);
  *gained = limit - firstFree + 1;
  return S_OK;
}

// ---- Allocation and freeing ---------------------------------------------------

HRESULT CBlockAllocationTable::AllocateBlocks(LONGLONG chainBlock, LONGLONG count, std::vector<LONGLONG>* blocks,
                                              bool extendArray) {
  const size_t firstNew = blocks ? blocks->size() : 0;
  HRESULT hr = UndoableChange([&](Undo* undo) -> HRESULT {
    if (count < 0 || blocks == nullptr) return E_INVALIDARG;
    if (count == 0) return S_OK;
    if (count > table_->MaxBlock()) {
      if (!dialect_.shortAllocationsAtLimit) return CreationError_EngineObject;
      count = table_->MaxBlock();
    }
    LONGLONG last = -1;
    if (chainBlock != -1) {
      HRESULT result = ChainEnd(chainBlock, &last);
      if (FAILED(result)) return result;
    }
    const LONGLONG link = last;
    // Enough free blocks? Grow first, and write the growth before anything
    // points into it.
    LONGLONG available = 0;
    for (LONGLONG block = table_->GetAt(0); block != -1 && available < count; block = table_->GetAt(block)) {
      if (block < 1 || block >= table_->Entries()) return StorageError_NotStorageFile;
      ++available;
    }
    if (available < count) {
      const LONGLONG piecesBefore = table_->Pieces();
      while (available < count) {
        LONGLONG gained = 0;
        HRESULT result = GrowTable(count - available, undo, &gained);
        if (FAILED(result)) return result;
        if (result == S_FALSE) {
          count = available;  // the width names no further block: take what is free
          break;
        }
        available += gained;
      }
      if (table_->Pieces() > piecesBefore) {
        // The array reaches past the new table blocks and the blocks this
        // allocation takes before they are written (for a nested container,
        // that length is made durable first): a table in the file never
        // has more blocks than the array's blocks need, whatever write
        // fails after it.
        LONGLONG reach = batChain_.back();
        LONGLONG block = table_->GetAt(0);
        for (LONGLONG i = 0; i < count && block != -1; ++i, block = table_->GetAt(block)) {
          if (block < 1 || block >= table_->Entries()) return StorageError_NotStorageFile;
          reach = std::max(reach, block);
        }
        HRESULT result = blocks_.Cover(reach);
        if (SUCCEEDED(result) && flushPolicy_ != FlushPolicy::kManual) result = FlushLocked(-1);
        if (FAILED(result)) return result;
      }
      if (count == 0) return S_OK;
    }
    LONGLONG head = table_->GetAt(0);
    LONGLONG highest = 0;
    for (LONGLONG i = 0; i < count; ++i) {
      if (!(head >= 1 && head < table_->Entries() && head <= table_->MaxBlock())) return StorageError_NotStorageFile;
      LONGLONG block = head;
      head = table_->GetAt(block);
      blocks->push_back(block);
      if (last != -1) Set(last, block, undo);
      Set(block, -1, undo);
      last = block;
      highest = std::max(highest, block);
    }
    Set(0, head, undo);
    if (extendArray || blocks_.ByteArray()->GrowsOnlyBySetSize()) {
      HRESULT result = blocks_.Cover(highest);
      if (FAILED(result)) return result;
    }
    // The link from the existing chain is written last.
    if (flushPolicy_ == FlushPolicy::kManual) return S_OK;
    return FlushLocked(link == -1 ? -1 : link / table_->EntriesPerPiece());
  });
  if (FAILED(hr) && blocks) blocks->resize(firstNew);
  return hr;
}

HRESULT CBlockAllocationTable::CoverBlock(LONGLONG block) noexcept {
  CLockGuard guard(lock_);
  HRESULT hr = BeginChange();
  if (FAILED(hr)) return hr;
  return blocks_.Cover(block);
}

HRESULT CBlockAllocationTable::InsertFree(std::vector<LONGLONG> blocks, Undo* undo) {
  std::sort(blocks.begin(), blocks.end());
  if (std::adjacent_find(blocks.begin(), blocks.end()) != blocks.end()) return StorageError_NotStorageFile;
  const LONGLONG entries = table_->Entries();
  LONGLONG previous = 0;
  LONGLONG next = table_->GetAt(0);
  LONGLONG steps = 0;
  for (LONGLONG block : blocks) {
    while (next != -1 && next < block) {
      if (next < 1 || next >= entries || ++steps > entries) return StorageError_NotStorageFile;
      previous = next;
      next = table_->GetAt(next);
    }
    if (next == block) return StorageError_NotStorageFile;  // already free: chains overlap
    Set(block, next, undo);
    Set(previous, block, undo);
    previous = block;
  }
  return S_OK;
}

HRESULT CBlockAllocationTable::FreeAfterCut(std::vector<LONGLONG> blocks, Undo* undo) {
  // The cut reaches the file before the cut-out blocks join the free list.
  if (flushPolicy_ != FlushPolicy::kManual) {
    HRESULT hr = FlushLocked(-1);
    if (FAILED(hr)) return hr;
  }
  *undo = NewUndo();
  HRESULT hr = InsertFree(std::move(blocks), undo);
  return SUCCEEDED(hr) ? FlushAfterFree() : hr;
}

HRESULT CBlockAllocationTable::FlushAfterFree() noexcept {
  return flushPolicy_ == FlushPolicy::kAfterEveryChange ? FlushLocked(-1) : S_OK;
}

HRESULT CBlockAllocationTable::FreeBlocks(LONGLONG chainBlock, LONGLONG count, const LONGLONG* blocks) {
  return UndoableChange([&](Undo* undo) -> HRESULT {
    if (chainBlock == -1 || count == 0) return S_OK;
    if (count < -1 || (count > 0 && blocks == nullptr)) return E_INVALIDARG;
    if (count == -1) {
      std::vector<LONGLONG> chain;
      HRESULT hr = CollectChain(chainBlock, &chain);
      if (FAILED(hr)) return hr;
      hr = InsertFree(std::move(chain), undo);
      return SUCCEEDED(hr) ? FlushAfterFree() : hr;
    }
    std::vector<LONGLONG> chain;
    HRESULT hr = CollectChain(chainBlock, &chain);
    if (FAILED(hr)) return hr;
    std::unordered_set<LONGLONG> listed(blocks, blocks + count);
    std::vector<LONGLONG> freed;
    LONGLONG kept = chain[0];
    for (size_t i = 1; i < chain.size(); ++i) {
      if (listed.count(chain[i])) {
        Set(kept, i + 1 < chain.size() ? chain[i + 1] : -1, undo);
        Set(chain[i], -1, undo);
        freed.push_back(chain[i]);
      } else {
        kept = chain[i];
      }
    }
    if (freed.empty()) return S_OK;
    return FreeAfterCut(std::move(freed), undo);
  });
}

HRESULT CBlockAllocationTable::FreeChainAfter(LONGLONG lastKept) {
  return UndoableChange([&](Undo* undo) -> HRESULT {
    if (!IsElementBlock(lastKept)) return StorageError_NotStorageFile;
    LONGLONG next = table_->GetAt(lastKept);
    if (next == -1) return S_OK;
    std::vector<LONGLONG> tail;
    HRESULT hr = CollectChain(next, &tail);
    if (FAILED(hr)) return hr;
    Set(lastKept, -1, undo);
    return FreeAfterCut(std::move(tail), undo);
  });
}

HRESULT CBlockAllocationTable::FreeChainHead(LONGLONG firstBlock, LONGLONG count, LONGLONG* newFirst) {
  *newFirst = firstBlock;
  return UndoableChange([&](Undo* undo) -> HRESULT {
    if (count <= 0 || firstBlock == -1) return S_OK;
    std::vector<LONGLONG> head;
    const LONGLONG entries = table_->Entries();
    LONGLONG block = firstBlock;
    while (block != -1 && static_cast<LONGLONG>(head.size()) < count) {
      if (!IsElementBlock(block) || static_cast<LONGLONG>(head.size()) >= entries) return StorageError_NotStorageFile;
      head.push_back(block);
      block = table_->GetAt(block);
    }
    Set(head.back(), -1, undo);
    HRESULT hr = FreeAfterCut(std::move(head), undo);
    if (SUCCEEDED(hr)) *newFirst = block;
    return hr;
  });
}

// ---- Chains --------------------------------------------------------------------

HRESULT CBlockAllocationTable::CheckChain(LONGLONG firstBlock) {
  CLockGuard guard(lock_);
  if (!valid_) return E_UNEXPECTED;
  if (firstBlock == -1) return S_OK;
  LONGLONG last = 0;
  return ChainEnd(firstBlock, &last);
}

HRESULT CBlockAllocationTable::ClaimTableAndFreeList(std::vector<bool>* claimed) {
  CLockGuard guard(lock_);
  if (!valid_) return E_UNEXPECTED;
  const LONGLONG entries = table_->Entries();
  if (static_cast<LONGLONG>(claimed->size()) < entries) return E_INVALIDARG;
  for (LONGLONG block : batChain_) (*claimed)[static_cast<size_t>(block)] = true;
  // The free list is ascending (the open made it so), which bounds the walk.
  LONGLONG previous = 0;
  for (LONGLONG block = table_->GetAt(0); block != -1; block = table_->GetAt(block)) {
    if (block <= previous || block >= entries || (*claimed)[static_cast<size_t>(block)]) {
      return StorageError_NotStorageFile;
    }
    (*claimed)[static_cast<size_t>(block)] = true;
    previous = block;
  }
  return S_OK;
}

HRESULT CBlockAllocationTable::ClaimChain(LONGLONG firstBlock, std::vector<bool>* claimed,
                                          std::vector<LONGLONG>* blocks) {
  CLockGuard guard(lock_);
  if (!valid_) return E_UNEXPECTED;
  const LONGLONG entries = std::min(table_->Entries(), static_cast<LONGLONG>(claimed->size()));
  const LONGLONG maxBlock = table_->MaxBlock();
  return ATL::ComGuard([&]() -> HRESULT {
    return VisitTyped(*table_, [&](auto& table) -> HRESULT {
      // Chains lie mostly in few pieces: a piece is looked up only when the
      // chain moves on to another.
      LONGLONG piece = -1;
      const BYTE* pieceBytes = nullptr;
      // A block of the table's own chain is marked already: no separate test.
      for (LONGLONG block = firstBlock; block != -1;) {
        if (block < 1 || block >= entries || block > maxBlock || (*claimed)[static_cast<size_t>(block)]) {
          return StorageError_NotStorageFile;
        }
        (*claimed)[static_cast<size_t>(block)] = true;
        if (blocks) blocks->push_back(block);
        if (table.PieceOf(block) != piece) {
          piece = table.PieceOf(block);
          pieceBytes = table.PieceBytes(piece);
        }
        block = table.EntryIn(pieceBytes, table.PlaceIn(block));
      }
      return S_OK;
    });
  });
}

HRESULT CBlockAllocationTable::GetChain(LONGLONG firstBlock, LONGLONG count, std::vector<LONGLONG>* blocks,
                                        bool* ended) {
  CLockGuard guard(lock_);
  *ended = false;
  if (!valid_) return E_UNEXPECTED;
  return ATL::ComGuard([&]() -> HRESULT {
    LONGLONG block = firstBlock;
    for (LONGLONG i = 0; i < count; ++i) {
      if (block == -1) {
        *ended = true;
        return S_OK;
      }
      if (!IsElementBlock(block)) return StorageError_NotStorageFile;
      blocks->push_back(block);
      block = table_->GetAt(block);
    }
    *ended = block == -1;
    return S_OK;
  });
}

HRESULT CBlockAllocationTable::ReadRuns(const CBlockRun* runs, size_t runCount, LONG offsetInFirst, LONG count,
                                        void* buffer, LONG* done) {
  return blocks_.ReadRuns(runs, runCount, offsetInFirst, count, buffer, done);
}

HRESULT CBlockAllocationTable::WriteRuns(const CBlockRun* runs, size_t runCount, LONG offsetInFirst, LONG count,
                                         const void* buffer, LONG* done) {
  if (done) *done = 0;
  {
    CLockGuard guard(lock_);
    HRESULT hr = BeginChange();
    if (FAILED(hr)) return hr;
  }
  return blocks_.WriteRuns(runs, runCount, offsetInFirst, count, buffer, done);
}

// ---- Writing the table -----------------------------------------------------------

HRESULT CBlockAllocationTable::WritePiece(LONGLONG piece) noexcept {
  CMBABlock* data = table_->GetBlock(piece);
  if (!data || !data->dirty) return S_OK;
  if (piece >= static_cast<LONGLONG>(batChain_.size())) return E_UNEXPECTED;
  HRESULT hr = blocks_.WriteBlock(batChain_[static_cast<size_t>(piece)], data->GetData());
  if (FAILED(hr)) return hr;
  data->dirty = false;
  return S_OK;
}

HRESULT CBlockAllocationTable::FlushLocked(LONGLONG lastPiece) noexcept {
  if (!dirty_) return S_OK;
  HRESULT hr = BeginChange();
  if (FAILED(hr)) return hr;
  for (LONGLONG piece = table_->Pieces() - 1; piece >= 0; --piece) {
    if (piece == lastPiece) continue;
    hr = WritePiece(piece);
    if (FAILED(hr)) return hr;
  }
  if (lastPiece >= 0) {
    hr = WritePiece(lastPiece);
    if (FAILED(hr)) return hr;
  }
  dirty_ = false;
  return S_OK;
}

HRESULT CBlockAllocationTable::Flush() {
  CLockGuard guard(lock_);
  if (!dirty_) return S_OK;
  return FlushLocked(-1);
}

void CBlockAllocationTable::FinalRelease() noexcept {
  CLockGuard guard(lock_);
  if (valid_ && dirty_ && !readOnly_ && !damaged_) {
    HRESULT hr = FlushLocked(-1);
    if (FAILED(hr)) ZSS_LOG(kLogCategory, 2, "Writing the allocation table failed: 0x%x", static_cast<unsigned>(hr));
  }
}

HRESULT CBlockAllocationTable::ReadRootEntry(BYTE* entry) { return blocks_.ReadRootEntry(entry); }

HRESULT CBlockAllocationTable::WriteRootEntry(const BYTE* entry) {
  {
    CLockGuard guard(lock_);
    HRESULT hr = BeginChange();
    if (FAILED(hr)) return hr;
  }
  return blocks_.WriteRootEntry(entry);
}

}  // namespace sorv::storage
