/*
 * Keeps track of which blocks of the array follow one another: a table entry holds the number of
 * the next block in its chain, -1 ends a chain, and entry 0 heads the list of free blocks. The
 * constructor loads and checks the table; one that fails can still be opened read-only through
 * AcceptDamagedTable. Allocation and freeing change entries under lock_, note the old values in an
 * Undo, and flush pieces in a deliberate order. Data transfers turn chains into block lists and
 * those into runs before they reach byteArray_.
 */
#include "block_allocation_table.h"

#include <algorithm>
#include <new>
#include <unordered_set>

#include "zss_diag.h"
#include "zss_flags.h"

namespace sorv::zss {

namespace {

constexpr const char* kLogCategory = "zssBlockAllocationTable";
// The table never grows past this in memory (2^28 four-byte entries: 2 TiB
// of 8 KiB blocks), so that a write far beyond a stream's end, at a size a
// file made up, cannot exhaust memory.
constexpr LONGLONG kMaxTableBytes = LONGLONG{1} << 30;

}  // namespace

// A constructor cannot return an HRESULT, so the result of Load is kept for IsValid and Error.
// Success codes are flattened to S_OK.
CBlockAllocationTable::CBlockAllocationTable(CPhysicalByteArray* byteArray) noexcept : byteArray_(byteArray) {
  error_ = Load();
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

bool CBlockAllocationTable::IsDamaged() const noexcept {
  CLockGuard guard(lock_);
  return damaged_;
}

void CBlockAllocationTable::SetReadOnly(bool readOnly) noexcept {
  CLockGuard guard(lock_);
  // A damaged table stays read-only whatever the caller asks for, since writing it back would
  // store entries that were never validated.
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

// Entry 0 is the head of the free list, so block numbers start at 1. A number must lie inside the
// table as it is now and within what an entry can name.
bool CBlockAllocationTable::IsBlock(LONGLONG block) const noexcept {
  CLockGuard guard(lock_);
  return table_ && block >= 1 && block < table_->Entries() && block <= table_->MaxBlock();
}

// Block 1 starts right after the header. With a header of 1024 bytes and blocks of 8192, block 3
// starts at 1024 + 2 * 8192 = 17408. False means a number below 1 or an overflow, and *offset is
// then not to be used.
bool CBlockAllocationTable::BlockOffset(LONGLONG block, LONGLONG* offset) const noexcept {
  LONGLONG scaled;
  if (block < 1 || __builtin_mul_overflow(block - 1, static_cast<LONGLONG>(blockSize_), &scaled) ||
      __builtin_add_overflow(scaled, static_cast<LONGLONG>(headerSize_), offset)) {
    return false;
  }
  return true;
}

bool CBlockAllocationTable::IsTableBlock(LONGLONG block) const noexcept {
  return std::binary_search(batSorted_.begin(), batSorted_.end(), block);
}

// batChain_ holds the table blocks in piece order, batSorted_ the same numbers in ascending order
// for the binary search in IsTableBlock. Inserting can throw bad_alloc, so callers need a handler.
void CBlockAllocationTable::NoteTableBlock(LONGLONG block) {
  batSorted_.insert(std::upper_bound(batSorted_.begin(), batSorted_.end(), block), block);
}

// Reads the state without locking, so the caller must hold lock_.
HRESULT CBlockAllocationTable::Writable() const noexcept {
  if (!valid_) return E_UNEXPECTED;
  if (readOnly_ || damaged_) return ZSS_E_READ_ONLY;
  return S_OK;
}

// ---- Opening -----------------------------------------------------------------

HRESULT CBlockAllocationTable::Load() noexcept {
  if (!byteArray_) return StorageError_NotStorageFile;
  LONGLONG size = 0;
  if (FAILED(byteArray_->GetSize(&size)) || size < kHeaderBytes) return StorageError_NotStorageFile;
  BYTE header[kHeaderBytes];
  LONG got = 0;
  if (FAILED(byteArray_->ReadAt(0, header, kHeaderBytes, &got)) || got != kHeaderBytes) {
    return StorageError_NotStorageFile;
  }
  ZssHeader parsed;
  HRESULT hr = ParseHeader(header, size, &parsed);
  if (FAILED(hr)) return hr;
  entryWidth_ = parsed.entryWidth;
  blockSize_ = parsed.blockSize;
  headerSize_ = parsed.headerSize;
  firstBatBlock_ = parsed.firstBatBlock;
  hasStatistics_ = parsed.hasStatistics;
  // Set only once the sizes from the header are in place: AcceptDamagedTable relies on them when
  // the table itself turns out to be bad.
  headerAccepted_ = true;
  arraySize_ = size;
  // Only whole blocks count. With a header of 1024 and blocks of 8192, a size of 20000 leaves
  // 18976 bytes, which is 2 blocks.
  fileBlocks_ = (size - headerSize_) / blockSize_;
  hr = CreateMultiBlockArray(entryWidth_, blockSize_, &table_);
  if (FAILED(hr)) return hr;
  hr = LoadTable(size);
  if (FAILED(hr)) return hr;
  return ValidateTable();
}

HRESULT CBlockAllocationTable::LoadTable(LONGLONG arraySize) noexcept {
  const LONGLONG maxBlock = table_->MaxBlock();
  const LONGLONG perPiece = table_->EntriesPerPiece();
  try {
    std::unordered_set<LONGLONG> visited;
    batChain_.clear();
    batSorted_.clear();
    LONGLONG block = firstBatBlock_;
    // The table is stored in blocks that are chained through the table itself, so each piece must
    // be in memory before the next is looked up. With 2048 entries a piece, block 2048 holding
    // piece 1 has its own entry in that piece, readable as soon as the piece is loaded.
    while (block != -1) {
      if (block < 1 || block > maxBlock) return StorageError_NotStorageFile;
      if (block > fileBlocks_) return StorageError_PartMissing;  // past the end: a part file is missing
      if (!visited.insert(block).second) return StorageError_NotStorageFile;  // the chain loops
      const LONGLONG piece = static_cast<LONGLONG>(batChain_.size());
      HRESULT hr = table_->SetSize((piece + 1) * blockSize_);
      if (FAILED(hr)) return hr;
      CMBABlock* data = table_->GetBlock(piece);
      LONGLONG offset = 0;
      if (!BlockOffset(block, &offset)) return StorageError_NotStorageFile;
      LONG got = 0;
      hr = byteArray_->ReadAt(offset, data->GetData(), blockSize_, &got);
      // E_INVALIDARG is let through to the length test below, which tells a read past the end of
      // the array, a missing part, from a read that failed within it.
      if (FAILED(hr) && hr != E_INVALIDARG) return StorageError_NotStorageFile;
      if (got != blockSize_) {
        return offset + blockSize_ > arraySize ? StorageError_PartMissing : StorageError_NotStorageFile;
      }
      data->dirty = false;
      batChain_.push_back(block);
      NoteTableBlock(block);
      // The entry of a block whose piece is not loaded yet holds its chain
      // fill (block + 1), as a table that grew in one step leaves it.
      LONGLONG next = block < (piece + 1) * perPiece ? table_->GetAt(block) : block + 1;
      // In a narrow table other negative values also end the chain, as ValidateTable treats them
      // later.
      if (next < -1 && entryWidth_ <= 2) next = -1;
      block = next;
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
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
  // The loop starts at 0 to check the head of the free list too. A link of 0 is refused, because 0
  // is not a block and following it would lead into the free list.
  for (LONGLONG k = 0; k <= limit; ++k) {
    LONGLONG value = table_->GetAt(k);
    if (value == -1) continue;
    if (value < -1 && entryWidth_ <= 2) {
      // A writer that filled a narrow table with numbers the width cannot
      // hold left these: they end their chain.
      setQuietly(k, -1);
      continue;
    }
    if (value < 1 || value > limit) return StorageError_NotStorageFile;
  }
  std::vector<LONGLONG> bat(batChain_);
  std::sort(bat.begin(), bat.end());
  for (LONGLONG block : bat) {
    if (block > limit) return StorageError_NotStorageFile;
  }
  // The free list must not hand out table blocks. It is kept ascending; a
  // link that is not (left by an interrupted write) ends it here: the blocks
  // after it are lost to this session, never handed out twice.
  LONGLONG previous = 0;
  // Requiring ascending numbers also makes this walk end, since a loop would have to go back. For
  // the links 0, 5, 9, 7 the walk stops at 7 and entry 9 becomes -1, which keeps 5 and 9 free.
  for (LONGLONG block = table_->GetAt(0); block != -1; block = table_->GetAt(block)) {
    if (block <= previous) {
      ZSS_LOG(kLogCategory, 0, "Free list cut after block %lld", static_cast<long long>(previous));
      setQuietly(previous, -1);
      break;
    }
    if (std::binary_search(bat.begin(), bat.end(), block)) return StorageError_NotStorageFile;
    previous = block;
  }
  return S_OK;
}

HRESULT CBlockAllocationTable::AcceptDamagedTable() noexcept {
  CLockGuard guard(lock_);
  if (valid_) return S_OK;
  // Without an accepted header the block size is unknown and nothing can be read, so the error
  // from loading stands.
  if (!headerAccepted_ || !table_) return error_;
  // Pieces that were not loaded keep their chain fill, so that contiguous
  // chains still read back: as many as the array holds blocks, when its
  // last byte can really be read (a nested container's stream may claim a
  // size its chain does not have).
  LONGLONG perPiece = table_->EntriesPerPiece();
  // Rounded up, so that a partly used last piece counts: 5000 blocks at 2048 entries a piece need
  // 3 pieces.
  LONGLONG wanted = (fileBlocks_ + perPiece - 1) / perPiece;
  if (wanted > table_->Pieces()) {
    BYTE last = 0;
    LONG got = 0;
    if (arraySize_ > 0 && SUCCEEDED(byteArray_->ReadAt(arraySize_ - 1, &last, 1, &got)) && got == 1) {
      // A failure here is ignored: the table just stays shorter, and chains that leave it fail the
      // range checks.
      table_->SetSize(wanted * blockSize_);
    }
  }
  valid_ = true;
  damaged_ = true;
  readOnly_ = true;
  error_ = S_OK;
  return S_OK;
}

// ---- Changes and undo --------------------------------------------------------

void CBlockAllocationTable::Set(LONGLONG index, LONGLONG value, Undo* undo) {
  // The old value is saved before the entry changes. If saving throws, the table still matches
  // what the Undo describes.
  if (undo) undo->entries.emplace_back(index, table_->GetAt(index));
  table_->SetAt(index, value);
  dirty_ = true;
}

// Goes backwards so that an entry changed twice ends at its oldest value: if entry 7 went from 9
// to -1 and then to 12, it is set to -1 and then to 9. Truncate comes after the entries, because
// some of them may lie in the pieces it removes.
void CBlockAllocationTable::Rollback(const Undo& undo) noexcept {
  for (auto it = undo.entries.rbegin(); it != undo.entries.rend(); ++it) table_->SetAt(it->first, it->second);
  table_->Truncate(undo.pieces);
  if (batChain_.size() > undo.batBlocks) {
    batChain_.resize(undo.batBlocks);
    batSorted_ = batChain_;  // no allocation: it held more before
    std::sort(batSorted_.begin(), batSorted_.end());
  }
  dirty_ = true;  // what was restored must reach the file again
}

// Follows the chain to its last block, which may be block itself. A chain without a loop cannot
// have more blocks than the table has entries, so that number of steps bounds the walk. The caller
// holds lock_.
HRESULT CBlockAllocationTable::ChainEnd(LONGLONG block, LONGLONG* last) const noexcept {
  const LONGLONG entries = table_->Entries();
  const LONGLONG maxBlock = table_->MaxBlock();
  for (LONGLONG steps = 0; steps < entries; ++steps) {
    if (block < 1 || block >= entries || block > maxBlock || IsTableBlock(block)) return StorageError_NotStorageFile;
    LONGLONG next = table_->GetAt(block);
    if (next == -1) {
      *last = block;
      return S_OK;
    }
    block = next;
  }
  return StorageError_NotStorageFile;  // longer than the table: it loops
}

// Appends the whole chain, or nothing for -1. The size of the list bounds a looping chain. It can
// throw bad_alloc, so it is called inside a try block.
HRESULT CBlockAllocationTable::CollectChain(LONGLONG firstBlock, std::vector<LONGLONG>* chain) const {
  const LONGLONG entries = table_->Entries();
  const LONGLONG maxBlock = table_->MaxBlock();
  for (LONGLONG block = firstBlock; block != -1; block = table_->GetAt(block)) {
    if (block < 1 || block >= entries || block > maxBlock || IsTableBlock(block)) return StorageError_NotStorageFile;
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
  // With an empty free list tail stays 0, and the new blocks are then linked from the list head
  // itself.
  LONGLONG tail = 0;
  for (LONGLONG block = table_->GetAt(0), steps = 0; block != -1; block = table_->GetAt(block)) {
    if (block < 1 || block >= table_->Entries() || ++steps > table_->Entries()) return StorageError_NotStorageFile;
    tail = block;
  }
  const LONGLONG pieces = std::max<LONGLONG>(1, (count + perPiece - 1) / perPiece);
  // The new pieces are stored in the first blocks they describe. From 2048 entries, 2048 a piece
  // and count 100: one piece, kept in block 2048, blocks 2049 to 4095 become free, and gained is
  // 2047.
  const LONGLONG first = table_->Entries();
  LONGLONG newEntries;
  if (__builtin_mul_overflow(pieces, perPiece, &newEntries) || __builtin_add_overflow(newEntries, first, &newEntries)) {
    return ZSS_E_CANNOT_CREATE;
  }
  if (newEntries > kMaxTableBytes / entryWidth_) return ZSS_E_CANNOT_CREATE;
  const LONGLONG limit = std::min(newEntries - 1, maxBlock);
  const LONGLONG firstFree = first + pieces;
  // The new table blocks and at least one free block must be nameable.
  if (firstFree > limit || batChain_.empty()) return ZSS_E_CANNOT_CREATE;
  HRESULT hr = table_->SetSize(newEntries * entryWidth_);
  if (FAILED(hr)) return hr;
  // New entries already hold their chain fill, block + 1, so only the ends are set: the last free
  // block and the last new table block end their chains, the old table chain leads to first, and
  // the free list to firstFree. The free list stays ascending, as new numbers are higher than old
  // ones.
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
  CLockGuard guard(lock_);
  HRESULT hr = Writable();
  if (FAILED(hr)) return hr;
  if (count < 0 || blocks == nullptr) return E_INVALIDARG;
  if (count == 0) return S_OK;
  if (count > table_->MaxBlock()) return ZSS_E_CANNOT_CREATE;
  LONGLONG last = -1;
  // chainBlock may be any block of the chain; the new blocks go behind its last one.
  if (chainBlock != -1) {
    hr = ChainEnd(chainBlock, &last);
    if (FAILED(hr)) return hr;
  }
  const LONGLONG link = last;
  // The caller's list may already hold blocks, as WriteChain's does; on failure only those added
  // here are removed.
  const size_t firstNew = blocks->size();
  Undo undo = NewUndo();
  auto fail = [&](HRESULT error) {
    Rollback(undo);
    blocks->resize(firstNew);
    return error;
  };
  try {
    // Enough free blocks? Grow first, and write the growth before anything
    // points into it.
    LONGLONG available = 0;
    for (LONGLONG block = table_->GetAt(0); block != -1 && available < count; block = table_->GetAt(block)) {
      if (block < 1 || block >= table_->Entries()) return fail(StorageError_NotStorageFile);
      ++available;
    }
    if (available < count) {
      // One round can fall short, because the new table blocks take numbers from the new pieces.
      // Asking for 2048 at 2048 entries a piece gains 2047, and a second round supplies the last
      // one.
      while (available < count) {
        LONGLONG gained = 0;
        hr = GrowTable(count - available, &undo, &gained);
        if (FAILED(hr)) return fail(hr);
        available += gained;
      }
      // The array reaches past the new table blocks before they are
      // written (for a nested container, that length is made durable first).
      hr = ExtendArray(batChain_.back());
      if (FAILED(hr)) return fail(hr);
      // On disk the enlarged table is complete before an allocation uses it. A failure up to here
      // or later restores the old table in memory.
      hr = FlushLocked(-1);
      if (FAILED(hr)) return fail(hr);
    }
    LONGLONG head = table_->GetAt(0);
    LONGLONG highest = 0;
    // Blocks come off the head of the ascending free list, so the lowest numbers go first. With
    // free blocks 4, 6, 9 and a chain ending in 3, count 2 sets 3 to 4, 4 to 6, 6 to -1 and entry
    // 0 to 9.
    for (LONGLONG i = 0; i < count; ++i) {
      if (!(head >= 1 && head < table_->Entries() && head <= table_->MaxBlock())) {
        return fail(StorageError_NotStorageFile);
      }
      LONGLONG block = head;
      // The next free block must be read before the entry of this one is overwritten.
      head = table_->GetAt(block);
      blocks->push_back(block);
      if (last != -1) Set(last, block, &undo);
      Set(block, -1, &undo);
      last = block;
      highest = std::max(highest, block);
    }
    Set(0, head, &undo);
    if (extendArray || byteArray_->GrowsOnlyBySetSize()) {
      hr = ExtendArray(highest);
      if (FAILED(hr)) return fail(hr);
    }
  } catch (const std::bad_alloc&) {
    return fail(E_OUTOFMEMORY);
  }
  // The link from the existing chain is written last.
  hr = FlushLocked(link == -1 ? -1 : link / table_->EntriesPerPiece());
  if (FAILED(hr)) return fail(hr);
  return S_OK;
}

HRESULT CBlockAllocationTable::CoverBlock(LONGLONG block) noexcept {
  CLockGuard guard(lock_);
  HRESULT hr = Writable();
  if (FAILED(hr)) return hr;
  return ExtendArray(block);
}

HRESULT CBlockAllocationTable::ExtendArray(LONGLONG block) noexcept {
  LONGLONG required = 0;
  // The start of the following block is the end of this one, so required is the length that just
  // covers block.
  if (!BlockOffset(block + 1, &required)) return ZSS_E_CANNOT_CREATE;
  if (required <= arraySize_) return S_OK;
  // Writes of stream data lengthen the array without the table knowing: ask
  // it, so that setting the size never cuts what is there.
  LONGLONG actual = 0;
  if (SUCCEEDED(byteArray_->GetSize(&actual)) && actual >= required) {
    arraySize_ = actual;
    return S_OK;
  }
  HRESULT hr = byteArray_->SetSize(required);
  if (FAILED(hr)) return hr;
  arraySize_ = required;
  return S_OK;
}

// Merges the sorted blocks into the ascending free list in one pass. Inserting 6 and 7 into 4, 9
// gives 4, 6, 7, 9: next stays at 9 while previous moves from 4 to 6. Duplicates are refused
// before any change, but an overlap found later needs the caller's Rollback.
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

// Notes the sizes to return to, so it must be taken before the first change.
CBlockAllocationTable::Undo CBlockAllocationTable::NewUndo() const {
  Undo undo;
  undo.pieces = table_->Pieces();
  undo.batBlocks = batChain_.size();
  return undo;
}

// If the flush fails, undo still holds the cut and the caller's Rollback mends the chain. Once the
// cut is in the file, undo starts afresh, so a later failure takes back the free list only. The
// new free list waits in memory for the next flush.
HRESULT CBlockAllocationTable::FreeAfterCut(std::vector<LONGLONG> blocks, Undo* undo) {
  // The cut reaches the file before the cut-out blocks join the free list.
  HRESULT hr = FlushLocked(-1);
  if (FAILED(hr)) return hr;
  *undo = NewUndo();
  return InsertFree(std::move(blocks), undo);
}

HRESULT CBlockAllocationTable::FreeBlocks(LONGLONG chainBlock, LONGLONG count, const LONGLONG* blocks) {
  CLockGuard guard(lock_);
  HRESULT hr = Writable();
  if (FAILED(hr)) return hr;
  if (chainBlock == -1 || count == 0) return S_OK;
  if (count < -1 || (count > 0 && blocks == nullptr)) return E_INVALIDARG;
  Undo undo = NewUndo();
  try {
    std::vector<LONGLONG> freed;
    // A count of -1 frees the whole chain. Otherwise only listed blocks found in the chain are
    // freed, and numbers that are not in it are ignored.
    if (count == -1) {
      hr = CollectChain(chainBlock, &freed);
      if (FAILED(hr)) return hr;
      hr = InsertFree(std::move(freed), &undo);
    } else {
      std::vector<LONGLONG> chain;
      hr = CollectChain(chainBlock, &chain);
      if (FAILED(hr)) return hr;
      std::unordered_set<LONGLONG> listed(blocks, blocks + count);
      // The first block is kept even if it is listed, since the chain is known by it. CollectChain
      // has returned at least that one block.
      LONGLONG kept = chain[0];
      for (size_t i = 1; i < chain.size(); ++i) {
        if (listed.count(chain[i])) {
          // The last kept block is relinked past each cut one. For the chain 2, 5, 8, 9 with 5 and
          // 8 listed, entry 2 becomes 8 and then 9, while entries 5 and 8 become -1.
          Set(kept, i + 1 < chain.size() ? chain[i + 1] : -1, &undo);
          Set(chain[i], -1, &undo);
          freed.push_back(chain[i]);
        } else {
          kept = chain[i];
        }
      }
      if (freed.empty()) return S_OK;
      hr = FreeAfterCut(std::move(freed), &undo);
    }
  } catch (const std::bad_alloc&) {
    hr = E_OUTOFMEMORY;
  }
  if (FAILED(hr)) Rollback(undo);
  return hr;
}

HRESULT CBlockAllocationTable::FreeChainAfter(LONGLONG lastKept) {
  CLockGuard guard(lock_);
  HRESULT hr = Writable();
  if (FAILED(hr)) return hr;
  if (!(lastKept >= 1 && lastKept < table_->Entries() && lastKept <= table_->MaxBlock()) || IsTableBlock(lastKept)) {
    return StorageError_NotStorageFile;
  }
  LONGLONG next = table_->GetAt(lastKept);
  if (next == -1) return S_OK;
  Undo undo = NewUndo();
  try {
    std::vector<LONGLONG> tail;
    // The tail is collected before the cut, which overwrites the only link to it.
    hr = CollectChain(next, &tail);
    if (FAILED(hr)) return hr;
    Set(lastKept, -1, &undo);
    hr = FreeAfterCut(std::move(tail), &undo);
  } catch (const std::bad_alloc&) {
    hr = E_OUTOFMEMORY;
  }
  if (FAILED(hr)) Rollback(undo);
  return hr;
}

HRESULT CBlockAllocationTable::FreeChainHead(LONGLONG firstBlock, LONGLONG count, LONGLONG* newFirst) {
  CLockGuard guard(lock_);
  *newFirst = firstBlock;
  HRESULT hr = Writable();
  if (FAILED(hr)) return hr;
  if (count <= 0 || firstBlock == -1) return S_OK;
  Undo undo = NewUndo();
  try {
    std::vector<LONGLONG> head;
    const LONGLONG entries = table_->Entries();
    LONGLONG block = firstBlock;
    while (block != -1 && static_cast<LONGLONG>(head.size()) < count) {
      if (block < 1 || block >= entries || block > table_->MaxBlock() || IsTableBlock(block) ||
          static_cast<LONGLONG>(head.size()) >= entries) {
        return StorageError_NotStorageFile;
      }
      head.push_back(block);
      block = table_->GetAt(block);
    }
    // Only the freed part is cut; the rest of the chain keeps its links. For the chain 3, 4, 7 and
    // count 2, entry 4 becomes -1 and *newFirst 7. A count covering the chain gives -1. On failure
    // *newFirst stays firstBlock.
    Set(head.back(), -1, &undo);
    hr = FreeAfterCut(std::move(head), &undo);
    if (SUCCEEDED(hr)) *newFirst = block;
  } catch (const std::bad_alloc&) {
    hr = E_OUTOFMEMORY;
  }
  if (FAILED(hr)) Rollback(undo);
  return hr;
}

// ---- Chains --------------------------------------------------------------------

HRESULT CBlockAllocationTable::CheckChain(LONGLONG firstBlock) {
  CLockGuard guard(lock_);
  if (!valid_) return E_UNEXPECTED;
  if (firstBlock == -1) return S_OK;
  LONGLONG last = 0;
  return ChainEnd(firstBlock, &last);
}

// Appends up to count blocks; *ended tells whether the chain stops there. For the chain 4, 6 it is
// true with count 2 and false with count 1. ReadChain and WriteChain call this with lock_ held, so
// the lock must admit its owner again.
HRESULT CBlockAllocationTable::GetChain(LONGLONG firstBlock, LONGLONG count, std::vector<LONGLONG>* blocks,
                                        bool* ended) {
  CLockGuard guard(lock_);
  *ended = false;
  if (!valid_) return E_UNEXPECTED;
  const LONGLONG entries = table_->Entries();
  const LONGLONG maxBlock = table_->MaxBlock();
  LONGLONG block = firstBlock;
  try {
    for (LONGLONG i = 0; i < count; ++i) {
      if (block == -1) {
        *ended = true;
        return S_OK;
      }
      if (block < 1 || block >= entries || block > maxBlock || IsTableBlock(block)) {
        return StorageError_NotStorageFile;
      }
      blocks->push_back(block);
      block = table_->GetAt(block);
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  *ended = block == -1;
  return S_OK;
}

HRESULT CBlockAllocationTable::Transfer(const CBlockRun* runs, size_t runCount, LONG offsetInFirst, LONG count,
                                        BYTE* buffer, bool write, LONG* done) {
  *done = 0;
  LONG total = 0;
  LONGLONG inBlock = offsetInFirst;
  for (size_t i = 0; total < count && i < runCount; ++i) {
    // A run is moved in one call, and only the first has an offset. With blocks of 8192, runs of 3
    // and 1 blocks, offset 1000 and count 30000, the calls move 23576 and 6424 bytes.
    LONGLONG want = std::min<LONGLONG>(runs[i].count * blockSize_ - inBlock, count - total);
    LONGLONG offset = 0;
    if (runs[i].count < 1 || !BlockOffset(runs[i].block, &offset) ||
        __builtin_add_overflow(offset, inBlock, &offset)) {
      *done = total;
      return StorageError_NotStorageFile;
    }
    LONG moved = 0;
    HRESULT hr = write ? byteArray_->WriteAt(offset, buffer + total, static_cast<LONG>(want), &moved)
                       : byteArray_->ReadAt(offset, buffer + total, static_cast<LONG>(want), &moved);
    total += moved;
    if (FAILED(hr)) {
      *done = total;
      // For a read, E_INVALIDARG is taken to mean that the block lies past the end of the array,
      // so it is reported as a missing part.
      return !write && hr == E_INVALIDARG ? StorageError_PartMissing : hr;
    }
    if (moved < want) {
      *done = total;
      return write ? STG_E_WRITEFAULT : StorageError_PartMissing;
    }
    inBlock = 0;
  }
  *done = total;
  // Runs that end before the bytes do leave a write unfinished.
  if (write && total < count) return STG_E_WRITEFAULT;
  // A read whose runs end early succeeds, and *done tells how much arrived.
  return S_OK;
}

HRESULT CBlockAllocationTable::TransferBlocks(const LONGLONG* blocks, size_t blockCount, LONG offsetInFirst,
                                              LONG count, BYTE* buffer, bool write, LONG* done) {
  *done = 0;
  std::vector<CBlockRun> runs;
  try {
    // Neighbouring numbers join into one run, which saves calls to the array: blocks 4, 5, 6, 9
    // become the runs 4 to 6 and 9.
    for (size_t i = 0; i < blockCount; ++i) {
      if (!runs.empty() && runs.back().block + runs.back().count == blocks[i]) {
        ++runs.back().count;
      } else {
        runs.push_back({blocks[i], 1});
      }
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return Transfer(runs.data(), runs.size(), offsetInFirst, count, buffer, write, done);
}

HRESULT CBlockAllocationTable::ReadBlocks(const LONGLONG* blocks, size_t blockCount, LONG offsetInFirst, LONG count,
                                          void* buffer, LONG* done) {
  if (done) *done = 0;
  // The offset must fall in the first block; for a larger one the caller drops leading blocks
  // first, as ReadChain does.
  if (count < 0 || offsetInFirst < 0 || offsetInFirst >= blockSize_) return E_INVALIDARG;
  LONG moved = 0;
  HRESULT hr = TransferBlocks(blocks, blockCount, offsetInFirst, count, static_cast<BYTE*>(buffer), false, &moved);
  if (done) *done = moved;
  return hr;
}

HRESULT CBlockAllocationTable::WriteBlocks(const LONGLONG* blocks, size_t blockCount, LONG offsetInFirst,
                                           LONG count, const void* buffer, LONG* done) {
  if (done) *done = 0;
  {
    // The lock covers the state check only and is released before the transfer, so slow writes do
    // not hold up users of the table.
    CLockGuard guard(lock_);
    HRESULT hr = Writable();
    if (FAILED(hr)) return hr;
  }
  if (count < 0 || offsetInFirst < 0 || offsetInFirst >= blockSize_) return E_INVALIDARG;
  LONG moved = 0;
  HRESULT hr = TransferBlocks(blocks, blockCount, offsetInFirst, count,
                              static_cast<BYTE*>(const_cast<void*>(buffer)), true, &moved);
  if (done) *done = moved;
  return hr;
}

HRESULT CBlockAllocationTable::ReadRuns(const CBlockRun* runs, size_t runCount, LONG offsetInFirst, LONG count,
                                        void* buffer, LONG* done) {
  if (done) *done = 0;
  if (count < 0 || offsetInFirst < 0 || offsetInFirst >= blockSize_) return E_INVALIDARG;
  LONG moved = 0;
  HRESULT hr = Transfer(runs, runCount, offsetInFirst, count, static_cast<BYTE*>(buffer), false, &moved);
  if (done) *done = moved;
  return hr;
}

HRESULT CBlockAllocationTable::WriteRuns(const CBlockRun* runs, size_t runCount, LONG offsetInFirst, LONG count,
                                         const void* buffer, LONG* done) {
  if (done) *done = 0;
  {
    CLockGuard guard(lock_);
    HRESULT hr = Writable();
    if (FAILED(hr)) return hr;
  }
  if (count < 0 || offsetInFirst < 0 || offsetInFirst >= blockSize_) return E_INVALIDARG;
  LONG moved = 0;
  HRESULT hr = Transfer(runs, runCount, offsetInFirst, count, static_cast<BYTE*>(const_cast<void*>(buffer)), true,
                        &moved);
  if (done) *done = moved;
  return hr;
}

HRESULT CBlockAllocationTable::ReadChain(LONGLONG firstBlock, LONGLONG offset, LONG count, void* buffer,
                                         LONG* done) {
  if (done) *done = 0;
  if (count < 0 || offset < 0) return E_INVALIDARG;
  if (count == 0 || firstBlock == -1) return S_OK;
  std::vector<LONGLONG> list;
  {
    CLockGuard guard(lock_);
    if (!valid_) return E_UNEXPECTED;
    LONGLONG block = firstBlock;
    for (LONGLONG steps = 0; offset >= blockSize_; ++steps) {
      if (steps >= table_->Entries() || !(block >= 1 && block < table_->Entries())) return StorageError_NotStorageFile;
      LONGLONG next = table_->GetAt(block);
      if (next == -1) return S_OK;  // the chain ends before the offset
      block = next;
      offset -= blockSize_;
    }
    bool ended = false;
    // The block count rounds up over the offset: with blocks of 8192, offset 1000 and count 8192
    // touch 2 blocks.
    HRESULT hr = GetChain(block, (offset + count - 1) / blockSize_ + 1, &list, &ended);
    if (FAILED(hr)) return hr;
  }
  // A chain that is shorter than the request limits the read to what it holds.
  LONGLONG available = static_cast<LONGLONG>(list.size()) * blockSize_ - offset;
  LONG moved = 0;
  HRESULT hr = TransferBlocks(list.data(), list.size(), static_cast<LONG>(offset),
                        static_cast<LONG>(std::min<LONGLONG>(count, available)), static_cast<BYTE*>(buffer), false,
                        &moved);
  if (done) *done = moved;
  return hr;
}

HRESULT CBlockAllocationTable::WriteChain(LONGLONG firstBlock, LONGLONG offset, LONG count, const void* buffer,
                                          LONG* done) {
  if (done) *done = 0;
  if (count < 0 || offset < 0) return E_INVALIDARG;
  if (count == 0) return S_OK;
  if (firstBlock == -1) return E_INVALIDARG;  // a chain must exist to be written
  std::vector<LONGLONG> list;
  {
    CLockGuard guard(lock_);
    HRESULT hr = Writable();
    if (FAILED(hr)) return hr;
    LONGLONG block = firstBlock;
    for (LONGLONG steps = 0; offset >= blockSize_; ++steps) {
      if (steps >= table_->Entries() || !(block >= 1 && block < table_->Entries())) return StorageError_NotStorageFile;
      LONGLONG next = table_->GetAt(block);
      // Here block remains the last block and offset may still be a block size or more. With
      // blocks of 8192, offset 20000 and count 100, needed is 3: two blocks are allocated, start
      // is 2, and the data goes in at 3616 of the third.
      if (next == -1) break;  // the rest is a gap to allocate
      block = next;
      offset -= blockSize_;
    }
    const LONGLONG needed = (offset + count - 1) / blockSize_ + 1;
    bool ended = false;
    hr = GetChain(block, needed, &list, &ended);
    if (FAILED(hr)) return hr;
    if (static_cast<LONGLONG>(list.size()) < needed) {
      hr = AllocateBlocks(block, needed - static_cast<LONGLONG>(list.size()), &list);
      if (FAILED(hr)) return hr;
    }
  }
  const size_t start = static_cast<size_t>(offset / blockSize_);
  LONG moved = 0;
  HRESULT hr = TransferBlocks(list.data() + start, list.size() - start, static_cast<LONG>(offset % blockSize_), count,
                        static_cast<BYTE*>(const_cast<void*>(buffer)), true, &moved);
  if (done) *done = moved;
  return hr;
}

// ---- Writing the table -----------------------------------------------------------

HRESULT CBlockAllocationTable::WritePiece(LONGLONG piece) noexcept {
  CMBABlock* data = table_->GetBlock(piece);
  if (!data || !data->dirty) return S_OK;
  LONGLONG offset = 0;
  if (piece >= static_cast<LONGLONG>(batChain_.size()) || !BlockOffset(batChain_[static_cast<size_t>(piece)], &offset)) {
    return E_UNEXPECTED;
  }
  LONG put = 0;
  HRESULT hr = byteArray_->WriteAt(offset, data->GetData(), blockSize_, &put);
  if (SUCCEEDED(hr) && put != blockSize_) hr = STG_E_WRITEFAULT;
  if (FAILED(hr)) return hr;
  // Cleared only after the whole piece was written, so a failed write is tried again by the next
  // flush.
  data->dirty = false;
  arraySize_ = std::max(arraySize_, offset + blockSize_);
  return S_OK;
}

// Pieces go out from the highest down, so piece 0 with the head of the free list follows the
// pieces it may lead to. A lastPiece is held back to the end: of 4 pieces with lastPiece 2 the
// order is 3, 1, 0, 2. dirty_ stays set on any failure.
HRESULT CBlockAllocationTable::FlushLocked(LONGLONG lastPiece) noexcept {
  if (!dirty_) return S_OK;
  HRESULT hr = Writable();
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
    // There is no caller to return the error to, so it is logged.
    if (FAILED(hr)) ZSS_LOG(kLogCategory, 2, "Writing the allocation table failed: 0x%x", static_cast<unsigned>(hr));
  }
}

// The root entry sits at a fixed offset of the array, outside the table, and is read afresh on
// each call. Without an array entry is left untouched.
HRESULT CBlockAllocationTable::ReadRootEntry(BYTE* entry) {
  if (!byteArray_) return S_OK;
  LONG got = 0;
  HRESULT hr = byteArray_->ReadAt(kOffsetRootEntry, entry, kEntryBytes, &got);
  if (FAILED(hr) || got != kEntryBytes) return StorageError_NotStorageFile;
  return S_OK;
}

HRESULT CBlockAllocationTable::WriteRootEntry(const BYTE* entry) {
  if (!byteArray_) return S_OK;
  {
    CLockGuard guard(lock_);
    HRESULT hr = Writable();
    if (FAILED(hr)) return hr;
  }
  LONG put = 0;
  HRESULT hr = byteArray_->WriteAt(kOffsetRootEntry, entry, kEntryBytes, &put);
  if (SUCCEEDED(hr) && put != kEntryBytes) hr = STG_E_WRITEFAULT;
  return hr;
}

}  // namespace sorv::zss
