#include "storage_entry.h"

#include <algorithm>
#include <cstring>

#include "zss_flags.h"

namespace sorv::zss {

CStorageEntry::CStorageEntry() noexcept = default;

HRESULT CStorageEntry::Decode(const BYTE* record, const CBlockAllocationTable& table, bool isRoot) {
  ZssEntryRecord read;
  HRESULT hr = DecodeEntryRecord(record, table, isRoot, &read);
  if (FAILED(hr)) return hr;
  std::lock_guard guard(lock_);
  record_ = read;
  dirty_ = false;
  return S_OK;
}

void CStorageEntry::Encode(BYTE* record, ULONGLONG* generation) const {
  std::lock_guard guard(lock_);
  EncodeEntryRecord(record_, record);
  if (generation) *generation = generation_;
}

std::u16string CStorageEntry::Name() const {
  std::lock_guard guard(lock_);
  size_t length = 0;
  while (length < kNameChars && record_.name[length] != 0) ++length;
  return std::u16string(record_.name, length);
}

bool CStorageEntry::HasName(std::u16string_view name) const {
  std::lock_guard guard(lock_);
  size_t length = 0;
  while (length < kNameChars && record_.name[length] != 0) ++length;
  return name == std::u16string_view(record_.name, length);
}

void CStorageEntry::SetName(std::u16string_view name) {
  std::lock_guard guard(lock_);
  std::memset(record_.name, 0, sizeof(record_.name));
  std::copy_n(name.data(), std::min<size_t>(name.size(), kStoredNameChars), record_.name);
  Changed();
}

DWORD CStorageEntry::StoredFlags() const {
  std::lock_guard guard(lock_);
  return record_.flags;
}

void CStorageEntry::SetStoredFlags(DWORD flags) {
  std::lock_guard guard(lock_);
  record_.flags = flags;
  Changed();
}

DWORD CStorageEntry::GetFlags() const {
  std::lock_guard guard(lock_);
  DWORD flags = record_.flags & ~static_cast<DWORD>(zssFlags_AccessMask);
  if (open_) flags |= readOnly_ ? zssFlags_AccessReadOnly : zssFlags_AccessReadWrite;
  return flags;
}

LONGLONG CStorageEntry::FirstBlock() const {
  std::lock_guard guard(lock_);
  return record_.firstBlock;
}

LONGLONG CStorageEntry::Size() const {
  std::lock_guard guard(lock_);
  return record_.size;
}

LONGLONG CStorageEntry::Discarded() const {
  std::lock_guard guard(lock_);
  return record_.discarded;
}

void CStorageEntry::Extent(LONGLONG* size, LONGLONG* discarded) const {
  std::lock_guard guard(lock_);
  *size = record_.size;
  *discarded = record_.discarded;
}

void CStorageEntry::SetFirstBlock(LONGLONG block) {
  std::lock_guard guard(lock_);
  if (record_.firstBlock == block) return;
  record_.firstBlock = block;
  Changed();
}

void CStorageEntry::SetSize(LONGLONG size) {
  std::lock_guard guard(lock_);
  if (record_.size == size) return;
  record_.size = size;
  Changed();
}

void CStorageEntry::SetDiscarded(LONGLONG discarded) {
  std::lock_guard guard(lock_);
  if (record_.discarded == discarded) return;
  record_.discarded = discarded;
  Changed();
}

void CStorageEntry::GetProperties(LONG* identifier, BYTE* properties) const {
  std::lock_guard guard(lock_);
  if (identifier) *identifier = record_.identifier;
  if (properties) std::memcpy(properties, record_.properties, kPropertyBytes);
}

void CStorageEntry::SetProperties(LONG identifier, const BYTE* properties) {
  std::lock_guard guard(lock_);
  record_.identifier = identifier;
  if (properties) std::memcpy(record_.properties, properties, kPropertyBytes);
  Changed();
}

bool CStorageEntry::IsDirty() const {
  std::lock_guard guard(lock_);
  return dirty_;
}

void CStorageEntry::ClearDirty(ULONGLONG generation) {
  std::lock_guard guard(lock_);
  if (generation_ == generation) dirty_ = false;
}

bool CStorageEntry::TryOpen(bool readOnly) {
  std::lock_guard guard(lock_);
  if (open_) return false;
  open_ = true;
  readOnly_ = readOnly;
  return true;
}

void CStorageEntry::CloseElement() {
  std::lock_guard guard(lock_);
  open_ = false;
  readOnly_ = false;
}

void CStorageEntry::SetOpenReadOnly(bool readOnly) {
  std::lock_guard guard(lock_);
  if (open_) readOnly_ = readOnly;
}

bool CStorageEntry::IsOpen() const {
  std::lock_guard guard(lock_);
  return open_;
}

bool CStorageEntry::IsReadOnly() const {
  std::lock_guard guard(lock_);
  return readOnly_;
}

}  // namespace sorv::zss
