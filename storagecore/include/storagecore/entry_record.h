// The 128-byte directory entry record of a container (docs/zss-format.md,
// section 5): its fields as read from and written to the file, and the
// checks a record read from a file passes before anything it names is used.
#pragma once

#include "storagecore/zss_format.h"

namespace sorv::storage {

class CBlockAllocationTable;

constexpr int kNameChars = 32;        // read back when no terminator is present
constexpr int kStoredNameChars = 31;  // what a name keeps when it is stored
constexpr int kPropertyBytes = 24;

// Where a 128-byte directory record puts its element: flags, first block,
// size, discarded head.
struct ZssEntryPlace {
  DWORD flags = 0;
  LONGLONG firstBlock = -1;
  LONGLONG size = 0;
  LONGLONG discarded = 0;
};

// Reads the place of an element from its record and checks it: an element
// type the dialect of `table` accepts (a root: one that opens as a
// storage), a first block that is -1 or names a block of `table`, 0 <=
// discarded <= size. StorageError_NotStorageFile for a record that fails.
HRESULT ParseEntryPlace(const BYTE* record, const CBlockAllocationTable& table, bool isRoot, ZssEntryPlace* place);

// Every field of a record.
struct ZssEntryRecord {
  char16_t name[kNameChars] = {};  // up to the first 0, at most 32 units
  DWORD flags = 0;
  LONG identifier = 0;
  LONGLONG firstBlock = -1;
  LONGLONG size = 0;
  LONGLONG discarded = 0;
  BYTE properties[kPropertyBytes] = {};
};

// Reads a record from a file: its place checked (ParseEntryPlace), the name
// up to its first 0 unit (at most 32 units, the rest zero).
// StorageError_NotStorageFile for a record that fails; *record unchanged.
HRESULT DecodeEntryRecord(const BYTE* bytes, const CBlockAllocationTable& table, bool isRoot,
                          ZssEntryRecord* record);
// Writes the 128 bytes of a record (the reserved bytes zero).
void EncodeEntryRecord(const ZssEntryRecord& record, BYTE* bytes) noexcept;

}  // namespace sorv::storage
