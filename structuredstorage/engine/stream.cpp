#include "stream.h"

#include <algorithm>
#include <new>

#include "storage.h"
#include "zss_flags.h"
#include "platform/atl/exception.h"

namespace sorv::zss {

CStream::CStream() noexcept = default;
CStream::~CStream() = default;

HRESULT CStream::Open(CStorage* parent, CBlockAllocationTable* table, CStorageEntry* entry, bool readOnly) {
  if (table == nullptr || entry == nullptr) return E_POINTER;
  if (!entry->TryOpen(readOnly)) return StorageError_InUse;
  CLockGuard guard(lock_);
  parent_ = parent;
  table_ = table;
  entry_ = entry;
  blockSize_ = table->BlockSize();
  position_ = 0;
  readOnly_.store(readOnly);
  cache_.Reset(entry->FirstBlock());
  return S_OK;
}

void CStream::Close() noexcept {
  CZssPtr<CStorage> parent;
  CZssPtr<CStorageEntry> entry;
  {
    CLockGuard guard(lock_);
    table_.reset();
    entry = std::move(entry_);
    parent = std::move(parent_);
  }
  if (entry) entry->CloseElement();
  entry.reset();
  parent.reset();  // may close the parent, which then writes its directory
}

CZssPtr<CStorage> CStream::Parent() const {
  CLockGuard guard(lock_);
  return parent_;
}

LONGLONG CStream::Base() const {
  LONGLONG discarded = entry_->Discarded();
  return discarded - discarded % blockSize_;
}

LONGLONG CStream::Size() const {
  CLockGuard guard(lock_);
  return entry_ ? entry_->Size() : 0;
}

HRESULT CStream::EnsureBlocks(LONGLONG count, bool forWrite) {
  LONGLONG known = 0;
  HRESULT hr = cache_.Ensure(*table_, count, &known);
  if (FAILED(hr) || known >= count) return hr;
  // The chain ends short of the blocks wanted: append the rest.
  LONGLONG last = known > 0 ? cache_.Block(known - 1) : -1;
  std::vector<LONGLONG> blocks;
  hr = table_->AllocateBlocks(last, count - known, &blocks, !forWrite);
  if (FAILED(hr)) return hr;
  if (known == 0) entry_->SetFirstBlock(blocks.front());
  hr = ATL::ComGuard([&] { cache_.Append(blocks); });
  // Not remembered: the blocks stay linked to the chain, where the next walk
  // finds them; this call has not got them.
  if (FAILED(hr)) cache_.Reset(entry_->FirstBlock());
  return hr;
}

HRESULT CStream::ReadLocked(LONGLONG position, void* buffer, LONG count, LONG* done) {
  *done = 0;
  if (!entry_) return E_FAIL;
  if (count < 0) return E_INVALIDARG;
  LONGLONG size = 0, discarded = 0;
  entry_->Extent(&size, &discarded);
  if (position < discarded) return StorageError_InDiscarded;
  if (count == 0 || position >= size) return S_OK;
  if (buffer == nullptr) return E_POINTER;
  const LONG n = static_cast<LONG>(std::min<LONGLONG>(count, size - position));
  const LONGLONG relative = position - (discarded - discarded % blockSize_);
  const LONGLONG first = relative / blockSize_;
  const LONGLONG wanted = (relative + n - 1) / blockSize_ + 1;
  LONGLONG known = 0;
  HRESULT hr = cache_.Ensure(*table_, wanted, &known);
  if (FAILED(hr)) return hr;
  if (known <= first) return StorageError_NotStorageFile;  // the chain ends before the size
  const LONGLONG have = std::min(known, wanted);
  const LONG available = static_cast<LONG>(
      std::min<LONGLONG>(n, (have - first) * blockSize_ - relative % blockSize_));
  hr = ATL::ComGuard([&] {
    const std::vector<CBlockRun>& runs = cache_.Runs(first, have - first);
    return table_->ReadRuns(runs.data(), runs.size(), static_cast<LONG>(relative % blockSize_), available, buffer,
                            done);
  });
  if (SUCCEEDED(hr) && available < n) hr = StorageError_NotStorageFile;
  return hr;
}

HRESULT CStream::WriteLocked(LONGLONG position, const void* buffer, LONG count, LONG* done) {
  *done = 0;
  if (!entry_) return E_FAIL;
  if (count < 1) return S_OK;
  if (buffer == nullptr) return E_POINTER;
  if (position < entry_->Discarded()) return StorageError_InDiscarded;
  LONGLONG end;
  if (__builtin_add_overflow(position, static_cast<LONGLONG>(count), &end)) return E_INVALIDARG;
  const LONGLONG relative = position - Base();
  const LONGLONG first = relative / blockSize_;
  const LONGLONG wanted = (relative + count - 1) / blockSize_ + 1;
  HRESULT hr = EnsureBlocks(wanted, true);
  if (FAILED(hr)) return hr;
  hr = ATL::ComGuard([&] {
    const std::vector<CBlockRun>& runs = cache_.Runs(first, wanted - first);
    return table_->WriteRuns(runs.data(), runs.size(), static_cast<LONG>(relative % blockSize_), count, buffer, done);
  });
  if (FAILED(hr)) return hr;
  if (end > entry_->Size()) entry_->SetSize(end);
  return S_OK;
}

HRESULT CStream::Read(void* buffer, LONG count, LONG* done) {
  LONG got = 0;
  CLockGuard guard(lock_);
  HRESULT hr = ReadLocked(position_, buffer, count, &got);
  if (SUCCEEDED(hr)) position_ += got;
  if (done) *done = got;
  return hr;
}

HRESULT CStream::Write(const void* buffer, LONG count, LONG* done) {
  if (done) *done = 0;
  if (readOnly_.load()) return ZSS_E_READ_ONLY;
  LONG put = 0;
  CLockGuard guard(lock_);
  HRESULT hr = WriteLocked(position_, buffer, count, &put);
  if (SUCCEEDED(hr)) position_ += put;
  if (done) *done = put;
  return hr;
}

HRESULT CStream::ReadAt(LONGLONG offset, void* buffer, LONG count, LONG* done) {
  CLockGuard guard(lock_);
  position_ = offset;
  return Read(buffer, count, done);
}

HRESULT CStream::WriteAt(LONGLONG offset, const void* buffer, LONG count, LONG* done) {
  CLockGuard guard(lock_);
  position_ = offset;
  return Write(buffer, count, done);
}

HRESULT CStream::Seek(LONGLONG position, DWORD origin, LONGLONG* newPosition) {
  CLockGuard guard(lock_);
  if (!entry_) return E_FAIL;
  LONGLONG target = position_;
  switch (origin) {
    case zssSeekFlags_Begin: target = position; break;
    case zssSeekFlags_Current:
      if (__builtin_add_overflow(position_, position, &target)) return E_INVALIDARG;
      break;
    case zssSeekFlags_End:
      if (__builtin_sub_overflow(entry_->Size(), position, &target)) return E_INVALIDARG;
      break;
    default: break;
  }
  position_ = target;
  if (newPosition) *newPosition = position_;
  return S_OK;
}

HRESULT CStream::SetSizeLocked(LONGLONG size) {
  if (!entry_) return E_FAIL;
  if (size < 0) return E_INVALIDARG;
  const LONGLONG current = entry_->Size();
  if (size == current) return S_OK;
  const LONGLONG base = Base();
  // Whole blocks that hold the bytes from base up to `end`, without the
  // rounding sum that overflows for sizes near the largest number.
  auto blocksUpTo = [&](LONGLONG end) { return (end - base) / blockSize_ + ((end - base) % blockSize_ != 0); };
  if (size > current) {
    const LONGLONG blocks = blocksUpTo(size);
    HRESULT hr = EnsureBlocks(blocks, false);
    if (FAILED(hr)) return hr;
    // The last block may have been allocated by a write that ended inside it:
    // the array must reach its end before the stream says it holds it.
    hr = table_->CoverBlock(cache_.Block(blocks - 1));
    if (FAILED(hr)) return hr;
    entry_->SetSize(size);
    return S_OK;
  }
  const LONGLONG keep = size > base ? blocksUpTo(size) : 0;
  if (keep == 0) {
    if (entry_->FirstBlock() != -1) {
      HRESULT hr = table_->FreeBlocks(entry_->FirstBlock(), -1, nullptr);
      if (FAILED(hr)) return hr;
    }
    entry_->SetFirstBlock(-1);
    cache_.Reset(-1);
  } else {
    LONGLONG known = 0;
    HRESULT hr = cache_.Ensure(*table_, keep, &known);
    if (FAILED(hr)) return hr;
    if (known >= keep) {
      hr = table_->FreeChainAfter(cache_.Block(keep - 1));
      if (FAILED(hr)) return hr;
      cache_.Truncate(keep);
    }
  }
  if (entry_->Discarded() > size) entry_->SetDiscarded(size);
  entry_->SetSize(size);
  return S_OK;
}

HRESULT CStream::SetSize(LONGLONG size) {
  if (readOnly_.load()) return ZSS_E_READ_ONLY;
  CLockGuard guard(lock_);
  return SetSizeLocked(size);
}

HRESULT CStream::Discard(LONGLONG count) {
  if (readOnly_.load()) return ZSS_E_READ_ONLY;
  CLockGuard guard(lock_);
  if (!entry_) return E_FAIL;
  if (count <= 0) return S_OK;
  const LONGLONG size = entry_->Size();
  const LONGLONG discarded = entry_->Discarded();
  const LONGLONG newDiscarded = discarded + std::min(count, size - discarded);
  const LONGLONG freed = newDiscarded / blockSize_ - discarded / blockSize_;
  if (freed > 0 && entry_->FirstBlock() != -1) {
    LONGLONG newFirst = -1;
    HRESULT hr = table_->FreeChainHead(entry_->FirstBlock(), freed, &newFirst);
    if (FAILED(hr)) return hr;
    entry_->SetFirstBlock(newFirst);
    cache_.Reset(newFirst);
  }
  entry_->SetDiscarded(newDiscarded);
  return S_OK;
}

HRESULT CStream::GetInfo(LONGLONG* size, LONGLONG* discarded, std::u16string* name, DWORD* flags) {
  CLockGuard guard(lock_);
  if (!entry_) return E_FAIL;
  if (size) *size = entry_->Size();
  if (discarded) *discarded = entry_->Discarded();
  if (flags) *flags = entry_->GetFlags();
  if (name) {
    if (HRESULT hr = ATL::ComGuard([&] { *name = entry_->Name(); }); FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT CStream::GetProperties(LONG* identifier, BYTE* properties) {
  CLockGuard guard(lock_);
  if (!entry_) return E_FAIL;
  entry_->GetProperties(identifier, properties);
  return S_OK;
}

HRESULT CStream::SetProperties(LONG identifier, const BYTE* properties) {
  if (readOnly_.load()) return ZSS_E_READ_ONLY;
  if (properties == nullptr) return E_POINTER;
  CLockGuard guard(lock_);
  if (!entry_) return E_FAIL;
  entry_->SetProperties(identifier, properties);
  return S_OK;
}

}  // namespace sorv::zss
