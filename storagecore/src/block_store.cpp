/*
 * Turns block numbers into byte offsets and moves blocks, runs of blocks and the root entry
 * between memory and the byte array. Open must succeed first, as it sets the sizes the other
 * methods reckon with. It also keeps the first bytes of the array in head_; reads that lie wholly
 * within its valid part are copied from there, and writes shorten that part before they reach the
 * array. growth_ keeps Cover from resizing the array while WriteRuns is writing.
 */
#include "storagecore/block_store.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#include "storagecore/storage_codes.h"

namespace sorv::storage {

HRESULT CBlockStore::Open(CPhysicalByteArray* byteArray, ZssHeader* header, const ZssDialect& dialect) noexcept {
  byteArray_ = byteArray;
  if (!byteArray_) return StorageError_NotStorageFile;
  LONGLONG size = 0;
  if (FAILED(byteArray_->GetSize(&size)) || size < kHeaderBytes) return StorageError_NotStorageFile;
  // One read for the header and what lies after it; without memory for
  // that, or where bytes after the header cannot be read, the header alone.
  const LONG ahead = static_cast<LONG>(std::min<LONGLONG>(size, kHeadBytes));
  head_.reset(new (std::nothrow) BYTE[static_cast<size_t>(ahead)]);
  LONG got = 0;
  if (head_ && (FAILED(byteArray_->ReadAt(0, head_.get(), ahead, &got)) || got < kHeaderBytes)) head_.reset();
  BYTE headerOnly[kHeaderBytes];
  BYTE* bytes = head_ ? head_.get() : headerOnly;
  if (!head_ && (FAILED(byteArray_->ReadAt(0, headerOnly, kHeaderBytes, &got)) || got != kHeaderBytes)) {
    return StorageError_NotStorageFile;
  }
  // A short read is enough as long as it holds the header: only the bytes that arrived count as
  // valid.
  if (head_) headValid_.store(got);
  HRESULT hr = ParseHeader(bytes, size, header, dialect);
  if (FAILED(hr)) return hr;
  // This copy is separate from head_, so it outlasts CutHead and DropHead and serves ReadRootEntry
  // until the first WriteRootEntry.
  std::memcpy(rootEntryAtOpen_, bytes + kOffsetRootEntry, kEntryBytes);
  rootEntryKept_ = true;
  blockSize_ = header->blockSize;
  headerSize_ = header->headerSize;
  arraySize_ = size;
  // The division drops a partial block at the end: 10000 bytes with a 512-byte header and
  // 4096-byte blocks count as 2 blocks.
  blocksAtOpen_ = (size - headerSize_) / blockSize_;
  return S_OK;
}

// Blocks are numbered from 1 and start after the header: with a 512-byte header and 4096-byte
// blocks, block 3 starts at 2 * 4096 + 512 = 8704. False means a number below 1 or an offset that
// overflows.
bool CBlockStore::BlockOffset(LONGLONG block, LONGLONG* offset) const noexcept {
  LONGLONG scaled;
  return block >= 1 && !__builtin_mul_overflow(block - 1, static_cast<LONGLONG>(blockSize_), &scaled) &&
         !__builtin_add_overflow(scaled, static_cast<LONGLONG>(headerSize_), offset);
}

HRESULT CBlockStore::ReadBlock(LONGLONG block, BYTE* data) noexcept {
  if (block > blocksAtOpen_) return StorageError_PartMissing;  // past the end: a part file is missing
  LONGLONG offset = 0;
  if (!BlockOffset(block, &offset)) return StorageError_NotStorageFile;
  if (ReadHead(offset, data, blockSize_)) return S_OK;
  LONG got = 0;
  HRESULT hr = byteArray_->ReadAt(offset, data, blockSize_, &got);
  // E_INVALIDARG goes on to the length test, which tells a block that reaches past the end of the
  // array from one that merely could not be read.
  if (FAILED(hr) && hr != E_INVALIDARG) return StorageError_NotStorageFile;
  if (got != blockSize_) return offset + blockSize_ > arraySize_ ? StorageError_PartMissing : StorageError_NotStorageFile;
  return S_OK;
}

// Returns how many whole blocks were read, with 0 for any failure, so a caller has to compare the
// result with what it asked for.
LONGLONG CBlockStore::ReadBlocks(LONGLONG first, LONGLONG count, BYTE* data) noexcept {
  // Clips the request to the blocks counted at open: with 10 of them, first 8 and count 5 leave 3.
  count = std::min(count, blocksAtOpen_ - first + 1);
  LONGLONG offset = 0;
  if (count <= 0 || !BlockOffset(first, &offset) || count > std::numeric_limits<LONG>::max() / blockSize_) return 0;
  const LONG bytes = static_cast<LONG>(count * blockSize_);
  if (ReadHead(offset, data, bytes)) return count;
  LONG got = 0;
  if (FAILED(byteArray_->ReadAt(offset, data, bytes, &got)) || got < 0) return 0;
  return got / blockSize_;
}

HRESULT CBlockStore::WriteBlock(LONGLONG block, const BYTE* data) noexcept {
  LONGLONG offset = 0;
  if (!BlockOffset(block, &offset)) return E_UNEXPECTED;
  // The cut comes before the write, so that later reads of these bytes go to the array and not to
  // the old copy.
  CutHead(offset);
  LONG put = 0;
  HRESULT hr = byteArray_->WriteAt(offset, data, blockSize_, &put);
  if (SUCCEEDED(hr) && put != blockSize_) hr = STG_E_WRITEFAULT;
  if (FAILED(hr)) return hr;
  arraySize_ = std::max(arraySize_, offset + blockSize_);
  return S_OK;
}

HRESULT CBlockStore::Cover(LONGLONG block) noexcept {
  LONGLONG required = 0;
  // The start of the next block is the end of this one, and so the size the array must have.
  if (!BlockOffset(block + 1, &required)) return CreationError_EngineObject;
  if (required <= arraySize_) return S_OK;
  // Writes of stream data lengthen the array without the store knowing: ask
  // it, so that setting the size never cuts what is there. No run is
  // written between the question and the growth.
  std::unique_lock guard(growth_);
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

bool CBlockStore::LastByteReadable() noexcept {
  BYTE last = 0;
  LONG got = 0;
  return arraySize_ > 0 && SUCCEEDED(byteArray_->ReadAt(arraySize_ - 1, &last, 1, &got)) && got == 1;
}

// Moves count bytes through the runs in order. With a 512-byte header, 4096-byte blocks, runs {3,
// 2} and {9, 1}, offset 100 and count 10000, the first run gives 8092 bytes from 8804 and the
// second the other 1908 from 33280.
HRESULT CBlockStore::Transfer(const CBlockRun* runs, size_t runCount, LONG offsetInFirst, LONG count, BYTE* buffer,
                              bool write, LONG* done) const noexcept {
  *done = 0;
  if (count < 0 || offsetInFirst < 0 || offsetInFirst >= blockSize_) return E_INVALIDARG;
  LONG total = 0;
  LONGLONG inBlock = offsetInFirst;
  for (size_t i = 0; total < count && i < runCount; ++i) {
    LONGLONG want = std::min<LONGLONG>(runs[i].count * blockSize_ - inBlock, count - total);
    LONGLONG offset = 0;
    if (runs[i].count < 1 || !BlockOffset(runs[i].block, &offset) || __builtin_add_overflow(offset, inBlock, &offset)) {
      *done = total;
      return StorageError_NotStorageFile;
    }
    LONG moved = 0;
    HRESULT hr = S_OK;
    if (write) {
      CutHead(offset);
      hr = byteArray_->WriteAt(offset, buffer + total, static_cast<LONG>(want), &moved);
    } else if (ReadHead(offset, buffer + total, want)) {
      moved = static_cast<LONG>(want);
    } else {
      hr = byteArray_->ReadAt(offset, buffer + total, static_cast<LONG>(want), &moved);
    }
    // Counted before the failure test, so *done includes what a failed or short call still moved.
    total += moved;
    if (FAILED(hr)) {
      *done = total;
      return !write && hr == E_INVALIDARG ? StorageError_PartMissing : hr;
    }
    if (moved < want) {
      *done = total;
      return write ? STG_E_WRITEFAULT : StorageError_PartMissing;
    }
    // Only the first run is entered part of the way in; the later ones start at their first byte.
    inBlock = 0;
  }
  *done = total;
  // Runs that end before the bytes do leave a write unfinished.
  if (write && total < count) return STG_E_WRITEFAULT;
  // A read whose runs end early also succeeds, so its caller must look at *done to see how much
  // arrived.
  return S_OK;
}

HRESULT CBlockStore::ReadRuns(const CBlockRun* runs, size_t runCount, LONG offsetInFirst, LONG count, void* buffer,
                              LONG* done) const noexcept {
  LONG moved = 0;
  HRESULT hr = Transfer(runs, runCount, offsetInFirst, count, static_cast<BYTE*>(buffer), false, &moved);
  if (done) *done = moved;
  return hr;
}

HRESULT CBlockStore::WriteRuns(const CBlockRun* runs, size_t runCount, LONG offsetInFirst, LONG count,
                               const void* buffer, LONG* done) const noexcept {
  LONG moved = 0;
  // Shared, so that several writers of runs can work at once while Cover, which takes the lock
  // alone, waits.
  std::shared_lock guard(growth_);
  // Transfer only reads from the buffer when it writes.
  HRESULT hr = Transfer(runs, runCount, offsetInFirst, count, static_cast<BYTE*>(const_cast<void*>(buffer)), true,
                        &moved);
  if (done) *done = moved;
  return hr;
}

HRESULT CBlockStore::ReadRootEntry(BYTE* entry) noexcept {
  if (rootEntryKept_) {
    std::memcpy(entry, rootEntryAtOpen_, kEntryBytes);
    return S_OK;
  }
  LONG got = 0;
  HRESULT hr = byteArray_->ReadAt(kOffsetRootEntry, entry, kEntryBytes, &got);
  if (FAILED(hr) || got != kEntryBytes) return StorageError_NotStorageFile;
  return S_OK;
}

HRESULT CBlockStore::WriteRootEntry(const BYTE* entry) noexcept {
  // Given up before the write: even if that fails, the next ReadRootEntry asks the array and not
  // the old copy.
  rootEntryKept_ = false;
  CutHead(kOffsetRootEntry);
  LONG put = 0;
  HRESULT hr = byteArray_->WriteAt(kOffsetRootEntry, entry, kEntryBytes, &put);
  if (SUCCEEDED(hr) && put != kEntryBytes) hr = STG_E_WRITEFAULT;
  return hr;
}

void CBlockStore::DropHead() noexcept {
  // Zero is stored before the buffer goes, so a ReadHead that starts after it returns false
  // without touching head_.
  headValid_.store(0);
  head_.reset();
}

bool CBlockStore::ReadHead(LONGLONG offset, void* buffer, LONGLONG count) const noexcept {
  // All or nothing: with 1000 valid bytes, offset 900 and count 100 fit, but count 101 returns
  // false and the caller reads the array. Subtracting offset, instead of adding it to count,
  // avoids an overflow.
  if (offset < 0 || count <= 0 || count > headValid_.load(std::memory_order_acquire) - offset) return false;
  std::memcpy(buffer, head_.get() + offset, static_cast<size_t>(count));
  return true;
}

void CBlockStore::CutHead(LONGLONG offset) const noexcept {
  LONGLONG valid = headValid_.load(std::memory_order_acquire);
  // A failed exchange loads the current value into valid, so the loop stops once another thread
  // has cut as low or lower. The limit only goes down here: a cut at 5000 takes 8000 to 5000 but
  // leaves 3000 alone.
  while (offset < valid && !headValid_.compare_exchange_weak(valid, std::max<LONGLONG>(offset, 0))) {
  }
}

}  // namespace sorv::storage
