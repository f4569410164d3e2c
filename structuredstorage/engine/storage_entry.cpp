#include "storage_entry.h"

#include <algorithm>
#include <cstring>

#include "block_allocation_table.h"
#include "zss_flags.h"
#include "zss_format.h"

namespace sorv::zss {

namespace {
constexpr int kOffsetFlags = 0x40;
constexpr int kOffsetIdentifier = 0x44;
constexpr int kOffsetFirstBlock = 0x50;
constexpr int kOffsetSize = 0x58;
constexpr int kOffsetDiscarded = 0x60;
constexpr int kOffsetProperties = 0x68;
}  // namespace

HRESULT ParseEntryPlace(const BYTE* record, const CBlockAllocationTable& table, bool isRoot, ZssEntryPlace* place) {
  ZssEntryPlace read;
  read.flags = static_cast<DWORD>(LoadLE(record + kOffsetFlags, 4));
  read.firstBlock = LoadInt64(record + kOffsetFirstBlock);
  read.size = LoadInt64(record + kOffsetSize);
  read.discarded = LoadInt64(record + kOffsetDiscarded);
  const DWORD type = read.flags & zssFlags_TypeMask;
  if (type < 1 || type > 3 || (isRoot && type == 2)) return StorageError_NotStorageFile;
  if (read.firstBlock != -1 && !table.IsBlock(read.firstBlock)) return StorageError_NotStorageFile;
  if (read.size < 0 || read.discarded < 0 || read.discarded > read.size) return StorageError_NotStorageFile;
  *place = read;
  return S_OK;
}

CStorageEntry::CStorageEntry() noexcept = default;

HRESULT CStorageEntry::Decode(const BYTE* record, const CBlockAllocationTable& table, bool isRoot) {
  char16_t name[kNameChars] = {};
  for (int i = 0; i < kNameChars; ++i) {
    name[i] = static_cast<char16_t>(LoadLE(record + 2 * i, 2));
    if (name[i] == 0) break;
  }
  ZssEntryPlace place;
  HRESULT hr = ParseEntryPlace(record, table, isRoot, &place);
  if (FAILED(hr)) return hr;
  std::lock_guard guard(lock_);
  std::memcpy(name_, name, sizeof(name_));
  flags_ = place.flags;
  identifier_ = LoadInt32(record + kOffsetIdentifier);
  firstBlock_ = place.firstBlock;
  size_ = place.size;
  discarded_ = place.discarded;
  std::memcpy(properties_, record + kOffsetProperties, kPropertyBytes);
  dirty_ = false;
  return S_OK;
}

void CStorageEntry::Encode(BYTE* record, ULONGLONG* generation) const {
  std::memset(record, 0, kEntryBytes);
  std::lock_guard guard(lock_);
  for (int i = 0; i < kNameChars; ++i) StoreLE(record + 2 * i, name_[i], 2);
  StoreLE(record + kOffsetFlags, flags_, 4);
  StoreInt32(record + kOffsetIdentifier, identifier_);
  StoreInt64(record + kOffsetFirstBlock, firstBlock_);
  StoreInt64(record + kOffsetSize, size_);
  StoreInt64(record + kOffsetDiscarded, discarded_);
  std::memcpy(record + kOffsetProperties, properties_, kPropertyBytes);
  if (generation) *generation = generation_;
}

std::u16string CStorageEntry::Name() const {
  std::lock_guard guard(lock_);
  size_t length = 0;
  while (length < kNameChars && name_[length] != 0) ++length;
  return std::u16string(name_, length);
}

bool CStorageEntry::HasName(std::u16string_view name) const {
  std::lock_guard guard(lock_);
  size_t length = 0;
  while (length < kNameChars && name_[length] != 0) ++length;
  return name == std::u16string_view(name_, length);
}

void CStorageEntry::SetName(std::u16string_view name) {
  std::lock_guard guard(lock_);
  std::memset(name_, 0, sizeof(name_));
  std::copy_n(name.data(), std::min<size_t>(name.size(), kStoredNameChars), name_);
  Changed();
}

DWORD CStorageEntry::StoredFlags() const {
  std::lock_guard guard(lock_);
  return flags_;
}

void CStorageEntry::SetStoredFlags(DWORD flags) {
  std::lock_guard guard(lock_);
  flags_ = flags;
  Changed();
}

DWORD CStorageEntry::GetFlags() const {
  std::lock_guard guard(lock_);
  DWORD flags = flags_ & ~static_cast<DWORD>(zssFlags_AccessMask);
  if (open_) flags |= readOnly_ ? zssFlags_AccessReadOnly : zssFlags_AccessReadWrite;
  return flags;
}

LONGLONG CStorageEntry::FirstBlock() const {
  std::lock_guard guard(lock_);
  return firstBlock_;
}

LONGLONG CStorageEntry::Size() const {
  std::lock_guard guard(lock_);
  return size_;
}

LONGLONG CStorageEntry::Discarded() const {
  std::lock_guard guard(lock_);
  return discarded_;
}

void CStorageEntry::Extent(LONGLONG* size, LONGLONG* discarded) const {
  std::lock_guard guard(lock_);
  *size = size_;
  *discarded = discarded_;
}

void CStorageEntry::SetFirstBlock(LONGLONG block) {
  std::lock_guard guard(lock_);
  if (firstBlock_ == block) return;
  firstBlock_ = block;
  Changed();
}

void CStorageEntry::SetSize(LONGLONG size) {
  std::lock_guard guard(lock_);
  if (size_ == size) return;
  size_ = size;
  Changed();
}

void CStorageEntry::SetDiscarded(LONGLONG discarded) {
  std::lock_guard guard(lock_);
  if (discarded_ == discarded) return;
  discarded_ = discarded;
  Changed();
}

void CStorageEntry::GetProperties(LONG* identifier, BYTE* properties) const {
  std::lock_guard guard(lock_);
  if (identifier) *identifier = identifier_;
  if (properties) std::memcpy(properties, properties_, kPropertyBytes);
}

void CStorageEntry::SetProperties(LONG identifier, const BYTE* properties) {
  std::lock_guard guard(lock_);
  identifier_ = identifier;
  if (properties) std::memcpy(properties_, properties, kPropertyBytes);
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
