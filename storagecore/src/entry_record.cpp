/*
 * Converts directory entries between their fixed little-endian layout and the structs used in
 * memory. ParseEntryPlace reads and checks the fields that locate an entry's data;
 * DecodeEntryRecord runs it first and then adds name, identifier and properties. Both fill a local
 * struct and hand it over only on success, so a refused entry leaves the caller's output
 * unchanged. EncodeEntryRecord writes the same layout back without those checks.
 */
#include "storagecore/entry_record.h"

#include <cstring>

#include "storagecore/block_allocation_table.h"
#include "storagecore/storage_codes.h"

namespace sorv::storage {

namespace {
constexpr int kOffsetFlags = 0x40;
// Four bytes long, so 0x48 to 0x4F belong to no field: decoding ignores them and encoding leaves
// them zero.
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
  const DWORD type = read.flags & kFlagTypeMask;
  if (table.Dialect().strictTypes) {
    if (type < 1 || type > 3 || (isRoot && type == 2)) return StorageError_NotStorageFile;
  } else if (!isRoot && (type & (kFlagTypeStorage | kFlagTypeStream)) == 0) {
    return StorageError_NotStorageFile;  // neither a storage nor a stream
  }
  // -1 marks an entry without a chain; other values must be blocks the table accepts.
  if (read.firstBlock != -1 && !table.IsBlock(read.firstBlock)) return StorageError_NotStorageFile;
  // discarded may equal size but not exceed it: size 4096 with discarded 5000 is refused.
  if (read.size < 0 || read.discarded < 0 || read.discarded > read.size) return StorageError_NotStorageFile;
  *place = read;
  return S_OK;
}

HRESULT DecodeEntryRecord(const BYTE* bytes, const CBlockAllocationTable& table, bool isRoot,
                          ZssEntryRecord* record) {
  ZssEntryPlace place;
  HRESULT hr = ParseEntryPlace(bytes, table, isRoot, &place);
  if (FAILED(hr)) return hr;
  ZssEntryRecord read;
  for (int i = 0; i < kNameChars; ++i) {
    read.name[i] = static_cast<char16_t>(LoadLE(bytes + 2 * i, 2));
    // A name that fills all kNameChars units has no zero to stop at, and the loop ends by its
    // count.
    if (read.name[i] == 0) break;
  }
  read.flags = place.flags;
  read.identifier = LoadInt32(bytes + kOffsetIdentifier);
  read.firstBlock = place.firstBlock;
  read.size = place.size;
  read.discarded = place.discarded;
  std::memcpy(read.properties, bytes + kOffsetProperties, kPropertyBytes);
  *record = read;
  return S_OK;
}

void EncodeEntryRecord(const ZssEntryRecord& record, BYTE* bytes) noexcept {
  std::memset(bytes, 0, kEntryBytes);
  // All kNameChars units are written, including whatever record.name holds after a terminating
  // zero.
  for (int i = 0; i < kNameChars; ++i) StoreLE(bytes + 2 * i, record.name[i], 2);
  StoreLE(bytes + kOffsetFlags, record.flags, 4);
  StoreInt32(bytes + kOffsetIdentifier, record.identifier);
  StoreInt64(bytes + kOffsetFirstBlock, record.firstBlock);
  StoreInt64(bytes + kOffsetSize, record.size);
  StoreInt64(bytes + kOffsetDiscarded, record.discarded);
  std::memcpy(bytes + kOffsetProperties, record.properties, kPropertyBytes);
}

}  // namespace sorv::storage
