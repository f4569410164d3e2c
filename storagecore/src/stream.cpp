/*
 * Gives callers a positioned view of one storage entry, adding a current position, an open mode
 * and policy-dependent error behaviour to the entry's reads, writes and resizes. Open registers
 * with the entry and keeps references to parent, table and entry; Close takes them back, after
 * which calls that need the entry fail with E_FAIL. Methods that use the entry hold the stream's
 * lock while the entry takes its own, so the order is stream first, then entry.
 */
#include "storagecore/stream.h"

#include "platform/atl/exception.h"
#include "storagecore/storage.h"

namespace sorv::storage {

CStream::CStream() noexcept = default;
CStream::~CStream() = default;

HRESULT CStream::Open(CStorage* parent, CBlockAllocationTable* table, CStorageEntry* entry, bool readOnly) {
  if (table == nullptr || entry == nullptr) return E_POINTER;
  // This claims the entry, and Close gives the claim back through CloseElement. A refused claim
  // leaves the stream's fields untouched.
  if (!entry->TryOpen(readOnly)) return StorageError_InUse;
  CLockGuard guard(lock_);
  policy_ = &entry->Policy();
  parent_ = parent;
  table_ = table;
  entry_ = entry;
  position_ = 0;
  readOnly_.store(readOnly);
  return S_OK;
}

void CStream::Close() noexcept {
  // The references move into locals so that they are released after the stream's lock is dropped,
  // as the last one may set off the parent's own closing. A second Close finds them empty and does
  // nothing.
  CZssPtr<CStorage> parent;
  CZssPtr<CStorageEntry> entry;
  CZssPtr<CBlockAllocationTable> table;
  {
    CLockGuard guard(lock_);
    table = std::move(table_);
    entry = std::move(entry_);
    parent = std::move(parent_);
  }
  // The element is closed before the parent is released, so a parent that closes as a result no
  // longer finds it open.
  if (entry) entry->CloseElement();
  entry.reset();
  table.reset();
  parent.reset();  // may close the parent, which then writes its directory
}

CZssPtr<CStorage> CStream::Parent() const {
  CLockGuard guard(lock_);
  return parent_;
}

bool CStream::IsReadOnly() const noexcept {
  if (readOnly_.load()) return true;
  CBlockAllocationTable* table = table_.get();
  return table != nullptr && table->IsReadOnly();
}

LONGLONG CStream::Size() const {
  CLockGuard guard(lock_);
  return entry_ ? entry_->Size() : 0;
}

HRESULT CStream::Read(void* buffer, LONG count, LONG* done) {
  LONG got = 0;
  if (done) *done = 0;
  CLockGuard guard(lock_);
  if (!entry_) return E_FAIL;
  HRESULT hr = entry_->ReadAt(position_, buffer, count, &got);
  // A failed read may still have delivered bytes. If 24 of 100 arrive before an error, the
  // position moves by 24 under this policy and stays put otherwise.
  if (SUCCEEDED(hr) || Policy().failedReadMovesPosition) position_ += got;
  if (done) *done = got;
  return hr;
}

HRESULT CStream::Write(const void* buffer, LONG count, LONG* done) {
  LONG put = 0;
  if (done) *done = 0;
  CLockGuard guard(lock_);
  if (!entry_) return E_FAIL;
  if (IsReadOnly()) return StateError_ReadOnly;
  LONGLONG at = position_;
  HRESULT hr = entry_->WriteAt(position_, buffer, count, &put, &at);
  // The new position follows from where the bytes landed. A write at 5000 that the entry restarts
  // at 1300 with 100 bytes leaves the position at 1400.
  if (SUCCEEDED(hr)) position_ = at + put;
  if (done) *done = put;
  return hr;
}

HRESULT CStream::ReadAt(LONGLONG offset, void* buffer, LONG count, LONG* done) {
  *done = 0;
  CLockGuard guard(lock_);
  if (!entry_) return E_FAIL;
  return entry_->ReadAt(offset, buffer, count, done);
}

HRESULT CStream::WriteAt(LONGLONG offset, const void* buffer, LONG count, LONG* done) {
  *done = 0;
  CLockGuard guard(lock_);
  if (!entry_) return E_FAIL;
  if (IsReadOnly()) return StateError_ReadOnly;
  LONGLONG at = offset;
  HRESULT hr = entry_->WriteAt(offset, buffer, count, done, &at);
  if (SUCCEEDED(hr) && at != offset && *done > 0) return E_UNEXPECTED;  // a nested container always has blocks
  return hr;
}

HRESULT CStream::Seek(LONGLONG offset, DWORD origin, LONGLONG* newPosition) {
  CLockGuard guard(lock_);
  if (!entry_) return E_FAIL;
  LONGLONG target = position_;
  // The end origin subtracts the offset: size 1000 and offset 100 give 900. An unknown origin
  // keeps the position. Targets outside the element are accepted here, and it is the later read or
  // write that judges them.
  switch (origin) {
    case kSeekBegin: target = offset; break;
    case kSeekCurrent:
      if (__builtin_add_overflow(position_, offset, &target)) return E_INVALIDARG;
      break;
    case kSeekEnd:
      if (__builtin_sub_overflow(entry_->Size(), offset, &target)) return E_INVALIDARG;
      break;
    default: break;
  }
  position_ = target;
  if (newPosition) *newPosition = position_;
  return S_OK;
}

HRESULT CStream::SetSize(LONGLONG size) {
  CLockGuard guard(lock_);
  if (!entry_) return E_FAIL;
  if (IsReadOnly()) return StateError_ReadOnly;
  if (size < 0) {
    if (!Policy().negativeSizeIsEmpty) return E_INVALIDARG;
    size = 0;
  }
  HRESULT hr = entry_->Resize(size);
  if (FAILED(hr)) return hr;
  if (Policy().cutMovesPosition) {
    // The size is read back because Resize may grow the element less than asked. A position of 900
    // moves to 600 after a cut to 600.
    const LONGLONG now = entry_->Size();
    if (position_ > now) position_ = now;
  }
  return S_OK;
}

HRESULT CStream::GetSize(LONGLONG* size) {
  if (size == nullptr) return E_POINTER;
  *size = 0;
  CLockGuard guard(lock_);
  if (!entry_) return E_FAIL;
  *size = entry_->Size();
  return S_OK;
}

HRESULT CStream::Discard(LONGLONG count) {
  CLockGuard guard(lock_);
  if (!entry_) return E_FAIL;
  if (IsReadOnly()) return StateError_ReadOnly;
  return entry_->Discard(count);
}

HRESULT CStream::GetInfo(LONGLONG* size, LONGLONG* discarded, std::u16string* name, DWORD* flags) {
  CLockGuard guard(lock_);
  if (!entry_) return E_FAIL;
  LONGLONG s = 0, d = 0;
  entry_->Extent(&s, &d);
  if (size) *size = s;
  if (discarded) *discarded = d;
  if (flags) *flags = entry_->ReportedFlags();
  if (name) {
    // The name comes last because copying it can run out of memory; the other results are already
    // filled in by then.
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
  CLockGuard guard(lock_);
  if (!entry_) return E_FAIL;
  if (HRESULT hr = CheckPropertyChange(properties); FAILED(hr)) return hr;
  entry_->SetProperties(identifier, properties);
  return S_OK;
}

// The caller must have checked entry_ first. The policy only picks which error wins when a
// read-only stream is also given a null pointer: StateError_ReadOnly or E_POINTER.
HRESULT CStream::CheckPropertyChange(const BYTE* properties) const noexcept {
  const bool readOnlyFirst = Policy().readOnlyBeforeProperties;
  if (readOnlyFirst && IsReadOnly()) return StateError_ReadOnly;
  if (properties == nullptr) return E_POINTER;
  if (!readOnlyFirst && IsReadOnly()) return StateError_ReadOnly;
  return S_OK;
}

HRESULT CStream::GetBlockSize(LONG* blockSize) {
  if (blockSize == nullptr) return E_POINTER;
  *blockSize = 0;
  CLockGuard guard(lock_);
  if (!table_) return E_FAIL;
  *blockSize = table_->BlockSize();
  return S_OK;
}

HRESULT CStream::Flush() {
  // The local reference keeps the table alive if Close runs meanwhile, and the flush itself runs
  // without holding up other calls on the stream.
  CZssPtr<CBlockAllocationTable> table;
  {
    CLockGuard guard(lock_);
    table = table_;
  }
  if (!table) return E_FAIL;
  if (table->IsReadOnly()) return S_OK;
  return table->Flush();
}

}  // namespace sorv::storage
