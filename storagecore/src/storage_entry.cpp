/*
 * Keeps one element's record (name, flags, size, discarded count, first block) in memory and turns
 * byte positions in the element into runs of blocks in a shared allocation table. Reads, writes
 * and resizes first make the cached block chain cover the blocks they touch; a write or a growth
 * appends blocks where the chain is too short. Changes to the record mark the entry dirty, and a
 * saver pairs Encode with ClearDirty so that an edit made in between is not lost. The entry's lock
 * guards the record, the cache and the open count together.
 */
#include "storagecore/storage_entry.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/atl/exception.h"
#include "storagecore/storage.h"

namespace sorv::storage {

// A null table gives a block size of 1, so the divisions by blockSize_ stay defined. The value -1
// stands for an element without blocks, here and in record_.firstBlock.
CStorageEntry::CStorageEntry(CBlockAllocationTable* table, const ElementPolicy& policy) noexcept
    : policy_(policy), table_(table), blockSize_(table ? table->BlockSize() : 1) {
  cache_.Reset(-1);
}

CStorageEntry::~CStorageEntry() = default;

HRESULT CStorageEntry::Decode(const BYTE* record, bool isRoot) {
  ZssEntryRecord read;
  // Decoding goes into a local, so a record that fails to decode leaves the entry as it was.
  HRESULT hr = DecodeEntryRecord(record, *table_, isRoot, &read);
  if (FAILED(hr)) return hr;
  // No lock: no other thread holds the entry yet.
  record_ = read;
  dirty_ = false;
  cache_.Reset(record_.firstBlock);
  return S_OK;
}

// Copies the record and its change count under one lock. The caller hands the count back to
// ClearDirty, which uses it to tell whether the copy is still current.
void CStorageEntry::Encode(BYTE* record, ULONGLONG* generation) const {
  CLockGuard guard(lock_);
  EncodeEntryRecord(record_, record);
  if (generation) *generation = generation_;
}

std::u16string CStorageEntry::Name() const {
  CLockGuard guard(lock_);
  // The bound ends the scan when the name field holds no zero at all.
  size_t length = 0;
  while (length < kNameChars && record_.name[length] != 0) ++length;
  return std::u16string(record_.name, length);
}

bool CStorageEntry::HasName(std::u16string_view name) const {
  // No entry lock: the name changes only under the listing storage's lock,
  // which the caller holds.
  size_t length = 0;
  while (length < kNameChars && record_.name[length] != 0) ++length;
  return name == std::u16string_view(record_.name, length);
}

void CStorageEntry::SetName(std::u16string_view name) {
  CLockGuard guard(lock_);
  // Clearing the whole field removes the tail of a longer old name, which NameField and Listing
  // would otherwise copy out. A new name above kStoredNameChars is cut without an error.
  std::memset(record_.name, 0, sizeof(record_.name));
  std::copy_n(name.data(), std::min<size_t>(name.size(), kStoredNameChars), record_.name);
  Changed();
}

void CStorageEntry::NameField(char16_t (&name)[kNameChars]) const {
  CLockGuard guard(lock_);
  std::memcpy(name, record_.name, sizeof(name));
}

DWORD CStorageEntry::StoredFlags() const {
  CLockGuard guard(lock_);
  return record_.flags;
}

void CStorageEntry::SetStoredFlags(DWORD flags) {
  CLockGuard guard(lock_);
  record_.flags = flags;
  Changed();
}

DWORD CStorageEntry::ReportedFlags() const {
  CLockGuard guard(lock_);
  return ReportedFlagsLocked();
}

// When the policy reports open access, the stored access bits give way to the mode of the current
// open, so a closed element shows none of them. Otherwise the stored flags pass through unchanged.
DWORD ReportedFlagsOf(const ElementPolicy& policy, DWORD stored, bool open, bool openReadOnly) noexcept {
  if (!policy.reportsOpenAccess) return stored;
  DWORD flags = stored & ~kFlagAccessMask;
  if (open) flags |= openReadOnly ? kFlagAccessReadOnly : kFlagAccessReadWrite;
  return flags;
}

DWORD CStorageEntry::ReportedFlagsLocked() const {
  return ReportedFlagsOf(policy_, record_.flags, openCount_ > 0, openReadOnly_);
}

LONGLONG CStorageEntry::FirstBlock() const {
  CLockGuard guard(lock_);
  return record_.firstBlock;
}

LONGLONG CStorageEntry::Size() const {
  CLockGuard guard(lock_);
  return record_.size;
}

LONGLONG CStorageEntry::Discarded() const {
  CLockGuard guard(lock_);
  return record_.discarded;
}

void CStorageEntry::Extent(LONGLONG* size, LONGLONG* discarded) const {
  CLockGuard guard(lock_);
  *size = record_.size;
  *discarded = record_.discarded;
}

void CStorageEntry::SetFirstBlock(LONGLONG block) {
  CLockGuard guard(lock_);
  // Setting the same block again must neither mark the entry dirty nor throw away the cached
  // chain.
  if (record_.firstBlock == block) return;
  record_.firstBlock = block;
  cache_.Reset(block);
  Changed();
}

void CStorageEntry::SetSize(LONGLONG size) {
  CLockGuard guard(lock_);
  if (record_.size == size) return;
  record_.size = size;
  Changed();
}

void CStorageEntry::GetProperties(LONG* identifier, BYTE* properties) const {
  CLockGuard guard(lock_);
  if (identifier) *identifier = record_.identifier;
  if (properties) std::memcpy(properties, record_.properties, kPropertyBytes);
}

// Takes the four values under one lock, so a listing can't mix the states before and after an
// edit.
void CStorageEntry::Listing(char16_t (&name)[kNameChars], DWORD* flags, LONG* identifier, BYTE* properties) const {
  CLockGuard guard(lock_);
  std::memcpy(name, record_.name, sizeof(name));
  *flags = ReportedFlagsLocked();
  *identifier = record_.identifier;
  std::memcpy(properties, record_.properties, kPropertyBytes);
}

void CStorageEntry::SetProperties(LONG identifier, const BYTE* properties) {
  CLockGuard guard(lock_);
  record_.identifier = identifier;
  // A null pointer keeps the stored property bytes; the identifier is replaced either way.
  if (properties) std::memcpy(record_.properties, properties, kPropertyBytes);
  Changed();
}

bool CStorageEntry::IsDirty() const {
  // No lock: the flag is atomic (it is changed under the lock, with the
  // change count beside it).
  return dirty_.load(std::memory_order_acquire);
}

// If Encode returned count 7 and an edit has since raised it to 8, ClearDirty(7) does nothing and
// the entry stays dirty for the next save.
void CStorageEntry::ClearDirty(ULONGLONG generation) {
  CLockGuard guard(lock_);
  if (generation_ == generation) dirty_ = false;
}

bool CStorageEntry::TryOpen(bool readOnly) {
  CLockGuard guard(lock_);
  if (openCount_ > 0 && !policy_.sharedOpens) return false;
  // Only the first open sets the mode. Further shared opens raise the count but keep that mode,
  // whatever they ask for.
  if (openCount_++ == 0) openReadOnly_ = readOnly;
  return true;
}

void CStorageEntry::CloseElement() {
  CLockGuard guard(lock_);
  // A close without a matching open is ignored, so the count can't fall below zero.
  if (openCount_ > 0 && --openCount_ == 0) openReadOnly_ = false;
}

bool CStorageEntry::IsOpen() const {
  CLockGuard guard(lock_);
  return openCount_ > 0;
}

void CStorageEntry::SetOpenReadOnly(bool readOnly) {
  CLockGuard guard(lock_);
  if (openCount_ > 0) openReadOnly_ = readOnly;
}

CZssPtr<CStorage> CStorageEntry::LiveStorage(bool* closing) {
  CLockGuard guard(lock_);
  *closing = false;
  if (storage_ == nullptr) return {};
  // The pointer alone doesn't keep the storage alive. A refused TryAddRef means the storage is
  // already on its way out, which the caller learns through closing and can tell apart from having
  // no storage at all.
  if (!storage_->TryAddRef()) {
    *closing = true;
    return {};
  }
  CZssPtr<CStorage> live(storage_);  // one more reference
  storage_->Release();               // the one TryAddRef took
  return live;
}

void CStorageEntry::SetStorage(CStorage* storage) {
  CLockGuard guard(lock_);
  storage_ = storage;
}

void CStorageEntry::ClearStorage(const CStorage* storage) {
  CLockGuard guard(lock_);
  // The comparison keeps a storage that goes away late from wiping the pointer to a newer one set
  // in the meantime.
  if (storage_ == storage) storage_ = nullptr;
}

// ---- The chain ----

HRESULT CStorageEntry::EnsureBlocks(LONGLONG count, bool extendArray, LONGLONG* known) {
  *known = 0;
  // The caller holds the lock. S_OK may come with known below count when the table can't supply
  // more blocks, so callers must compare the two.
  HRESULT hr = cache_.Ensure(*table_, count, known);
  if (FAILED(hr) || *known >= count) return hr;
  // The chain ends short of the blocks wanted: append the rest.
  const LONGLONG last = *known > 0 ? cache_.Block(*known - 1) : -1;
  std::vector<LONGLONG> blocks;
  // Room is reserved before the table is touched, so a lack of memory here leaves the chain alone.
  // The cap of 65536 entries keeps a huge count from claiming its memory up front.
  hr = ATL::ComGuard([&] { blocks.reserve(static_cast<size_t>(std::min<LONGLONG>(count - *known, 1 << 16))); });
  if (FAILED(hr)) return hr;
  hr = table_->AllocateBlocks(last, count - *known, &blocks, extendArray);
  if (FAILED(hr) || blocks.empty()) return hr;
  // There was no chain to append to, so the first new block becomes its head.
  if (*known == 0) {
    record_.firstBlock = blocks.front();
    Changed();
  }
  hr = ATL::ComGuard([&] { cache_.Append(blocks); });
  if (FAILED(hr)) {
    // The blocks stay linked to the chain, where the next walk finds them.
    cache_.Reset(record_.firstBlock);
    return hr;
  }
  *known += static_cast<LONGLONG>(blocks.size());
  return S_OK;
}

HRESULT CStorageEntry::ReadAt(LONGLONG position, void* buffer, LONG count, LONG* done) {
  *done = 0;
  CLockGuard guard(lock_);
  // The policy decides what an empty read meets first. With it, a zero or negative count succeeds
  // at once; without it, a negative count is an error and a zero count must still lie outside the
  // discarded part.
  if (policy_.emptyReadsSucceedFirst) {
    if (count <= 0) return S_OK;
  } else if (count < 0) {
    return E_INVALIDARG;
  }
  if (position < record_.discarded) return StorageError_InDiscarded;
  if (count == 0 || position >= record_.size) return S_OK;
  if (buffer == nullptr) return E_POINTER;
  const LONG n = static_cast<LONG>(std::min<LONGLONG>(count, record_.size - position));
  // Block indexes count from the chain's present head, not from the element's first byte. With
  // 512-byte blocks, relative 1000 and n 100, first is 1 and wanted is 1099 / 512 + 1 = 3, so
  // blocks 1 and 2 are read.
  const LONGLONG relative = position - Base();
  const LONGLONG first = relative / blockSize_;
  const LONGLONG wanted = (relative + n - 1) / blockSize_ + 1;
  LONGLONG known = 0;
  HRESULT hr = cache_.Ensure(*table_, wanted, &known);
  if (FAILED(hr)) return hr;
  if (known <= first) return StorageError_NotStorageFile;  // the chain ends before the size
  const LONGLONG have = std::min(known, wanted);
  // If the chain in that example ended after two blocks, only 512 - 488 = 24 bytes would be
  // available; they are delivered, and the error at the end reports the gap.
  const LONG available =
      static_cast<LONG>(std::min<LONGLONG>(n, (have - first) * blockSize_ - relative % blockSize_));
  BYTE* out = static_cast<BYTE*>(buffer);
  hr = ATL::ComGuard([&]() -> HRESULT {
    const std::vector<CBlockRun>& runs = cache_.Runs(first, have - first);
    LONG total = 0;
    LONG inBlock = static_cast<LONG>(relative % blockSize_);
    // Runs are read one at a time so that a missing part can be zero-filled from the point where
    // that run stopped. The offset inBlock applies to the first run only.
    for (const CBlockRun& run : runs) {
      const LONG want = static_cast<LONG>(std::min<LONGLONG>(run.count * blockSize_ - inBlock, available - total));
      LONG moved = 0;
      const HRESULT read = table_->ReadRuns(&run, 1, inBlock, want, out + total, &moved);
      if (read == StorageError_PartMissing && policy_.zerosPastArrayEnd) {
        // Blocks handed out and never written (a stream grown inside its
        // last block) hold zeros.
        std::memset(out + total + moved, 0, static_cast<size_t>(want - moved));
      } else if (FAILED(read)) {
        *done = total + moved;
        return read;
      }
      total += want;
      inBlock = 0;
    }
    return S_OK;
  });
  if (FAILED(hr)) return hr;
  *done = available;
  return available < n ? StorageError_NotStorageFile : S_OK;
}

HRESULT CStorageEntry::WriteAt(LONGLONG position, const void* buffer, LONG count, LONG* done, LONGLONG* at) {
  *done = 0;
  *at = position;
  CLockGuard guard(lock_);
  if (count <= 0) return S_OK;
  if (buffer == nullptr) return E_POINTER;
  if (position < record_.discarded) return StorageError_InDiscarded;
  // Noted before EnsureBlocks, which may give the element its first block.
  const bool noBlocks = record_.firstBlock == -1;
  // The write then lands at the discarded mark instead of the place asked for, and the caller
  // learns the real place through at.
  if (noBlocks && policy_.restartsElementWithoutBlocks) position = record_.discarded;
  LONGLONG end;
  if (__builtin_add_overflow(position, static_cast<LONGLONG>(count), &end)) return E_INVALIDARG;
  *at = position;
  const LONGLONG relative = position - Base();
  const LONGLONG first = relative / blockSize_;
  const LONGLONG wanted = (relative + count - 1) / blockSize_ + 1;
  LONGLONG known = 0;
  HRESULT hr = EnsureBlocks(wanted, false, &known);
  if (FAILED(hr)) return hr;
  if (noBlocks && known == 0) return STG_E_MEDIUMFULL;  // not one block to start the chain
  if (known <= first) return S_OK;  // the table's limit: nothing of it can be written
  const LONGLONG have = std::min(known, wanted);
  // The write is cut to the blocks obtained. With 512-byte blocks, relative 1100, count 1000 and
  // only 3 of 5 blocks, length is 512 - 76 = 436, and the call succeeds with the short count.
  const LONG length =
      static_cast<LONG>(std::min<LONGLONG>(count, (have - first) * blockSize_ - relative % blockSize_));
  hr = ATL::ComGuard([&] {
    const std::vector<CBlockRun>& runs = cache_.Runs(first, have - first);
    return table_->WriteRuns(runs.data(), runs.size(), static_cast<LONG>(relative % blockSize_), length, buffer,
                             done);
  });
  if (FAILED(hr)) return hr;
  if (position + *done > record_.size) {
    record_.size = position + *done;
    Changed();
  }
  return S_OK;
}

HRESULT CStorageEntry::Resize(LONGLONG size) {
  CLockGuard guard(lock_);
  if (size < 0) return E_INVALIDARG;
  const LONGLONG current = record_.size;
  if (size == current) return S_OK;
  const LONGLONG base = Base();
  // Whole blocks that hold the bytes from base up to `end`, without the
  // rounding sum that overflows near the largest number.
  auto blocksUpTo = [&](LONGLONG end) { return (end - base) / blockSize_ + ((end - base) % blockSize_ != 0); };
  if (size > current) {
    const LONGLONG blocks = blocksUpTo(size);
    LONGLONG known = 0;
    HRESULT hr = EnsureBlocks(blocks, true, &known);
    if (FAILED(hr)) return hr;
    if (known < blocks) {
      // The table's limit: the element grows as far as its blocks reach.
      size = std::max(current, std::min(size, base + known * blockSize_));
      // Nothing could be gained, so the record stays unchanged and clean callers see plain
      // success.
      if (size == current) return S_OK;
    }
    // The last block may have been allocated by a write that ended inside
    // it: the array must reach its end before the element says it holds it.
    hr = table_->CoverBlock(cache_.Block(std::min(known, blocks) - 1));
    if (FAILED(hr)) return hr;
    record_.size = size;
    Changed();
    return S_OK;
  }
  // With 512-byte blocks and base 512, a cut to 600 keeps one block, since 88 bytes remain in it;
  // a cut to 512 or less keeps none.
  const LONGLONG keep = size > base ? blocksUpTo(size) : 0;
  if (keep == 0) {
    if (record_.firstBlock != -1) {
      HRESULT hr = table_->FreeBlocks(record_.firstBlock, -1, nullptr);
      if (FAILED(hr)) return hr;
    }
    record_.firstBlock = -1;
    cache_.Reset(-1);
  } else {
    LONGLONG known = 0;
    HRESULT hr = cache_.Ensure(*table_, keep, &known);
    if (FAILED(hr)) return hr;
    if (known >= keep) {
      // The table frees the tail before the cache forgets it, so a failure leaves cache, size and
      // record as they were. A chain already shorter than keep has nothing to cut.
      hr = table_->FreeChainAfter(cache_.Block(keep - 1));
      if (FAILED(hr)) return hr;
      cache_.Truncate(keep);
    }
  }
  record_.size = size;
  // The discarded part may not reach past the end: discarded 800 becomes 600 when the size is cut
  // to 600.
  if (record_.discarded > size) record_.discarded = size;
  Changed();
  return S_OK;
}

HRESULT CStorageEntry::Discard(LONGLONG count) {
  CLockGuard guard(lock_);
  if (count <= 0) return S_OK;
  const LONGLONG discarded = record_.discarded;
  // Limiting count to the bytes left before adding keeps a huge count from overflowing the sum.
  const LONGLONG newDiscarded = discarded + std::min(count, record_.size - discarded);
  if (newDiscarded == discarded) return S_OK;
  // Only blocks that are discarded completely are freed. With 512-byte blocks, going from 500 to
  // 1100 frees 1100 / 512 - 500 / 512 = 2 blocks; the third stays because it still holds live
  // bytes.
  const LONGLONG freed = newDiscarded / blockSize_ - discarded / blockSize_;
  if (freed > 0 && record_.firstBlock != -1) {
    LONGLONG newFirst = -1;
    HRESULT hr = table_->FreeChainHead(record_.firstBlock, freed, &newFirst);
    if (FAILED(hr)) return hr;
    record_.firstBlock = newFirst;
    cache_.Reset(newFirst);
  }
  record_.discarded = newDiscarded;
  Changed();
  return S_OK;
}

HRESULT CStorageEntry::Empty() {
  CLockGuard guard(lock_);
  if (record_.firstBlock != -1) {
    // Freeing comes first, so a failure leaves the record still pointing to its chain.
    HRESULT hr = table_->FreeBlocks(record_.firstBlock, -1, nullptr);
    if (FAILED(hr)) return hr;
  }
  record_.firstBlock = -1;
  record_.size = 0;
  record_.discarded = 0;
  cache_.Reset(-1);
  Changed();
  return S_OK;
}

HRESULT CStorageEntry::Reserve(LONGLONG bytes) {
  CLockGuard guard(lock_);
  // The argument is an end position in the element, not an amount to add. Blocks are appended up
  // to it while the size stays the same, and blocks obtained before the table ran out remain in
  // the chain.
  const LONGLONG relative = bytes - Base();
  if (relative <= 0) return S_OK;
  const LONGLONG blocks = (relative + blockSize_ - 1) / blockSize_;
  LONGLONG known = 0;
  HRESULT hr = EnsureBlocks(blocks, false, &known);
  if (FAILED(hr)) return hr;
  return known < blocks ? STG_E_MEDIUMFULL : S_OK;
}

}  // namespace sorv::storage
