// The fixed layout of a container: header fields, little-endian access,
// block size and table width codes, the checks every header passes before
// anything else of the file is used, and the I/O statistics record a
// container file may carry. See docs/zss-format.md.
//
// The format has two dialects: ZSS (the storage server's) and Jss (the Jss
// driver's), which differ where ZssDialect says (docs/jss-format.md).
#pragma once

#include <bit>
#include <cstring>

#include "storagecore/physical_byte_array.h"

namespace sorv::storage {

constexpr int kHeaderBytes = 256;        // the header proper; the area may be larger
constexpr int kSignatureBytes = 28;      // "Zelmora Structured Storage", 0x1A, 0x00
constexpr int kOffsetEntryWidth = 0x20;
constexpr int kOffsetBlockSize = 0x24;
constexpr int kOffsetHeaderSize = 0x28;
constexpr int kOffsetEntrySize = 0x2C;
constexpr int kOffsetFirstBatBlock = 0x30;
constexpr int kOffsetStatisticsMarker = 0x38;
constexpr int kOffsetRootEntry = 0x40;
constexpr int kEntryBytes = 128;
constexpr LONG kMinBlockSize = 256;
constexpr LONG kMaxBlockSize = 1 << 20;

extern const BYTE kSignature[kSignatureBytes];

// Where a dialect of the format differs from the other.
struct ZssDialect {
  // The largest block size code of the creation flags (0xB: 256 KiB, 0xD:
  // 1 MiB); every other code gives 256 bytes.
  DWORD maxBlockSizeCode;
  // The header area a writer stores: the larger of 256 and the block size
  // (false: always 256).
  bool headerAreaHoldsBlock;
  // The block size read from a header must be a power of two (false: any
  // multiple of the entry width).
  bool powerOfTwoBlocks;
  // The entry size at header offset 0x2C must be 128 (false: not read).
  bool checksEntrySize;
  // Table entries are unsigned block numbers (all bits one ends a chain), so
  // a table of w-byte entries names blocks up to 2^(8w) - 2; else signed,
  // up to 2^(8w - 1) - 1.
  bool unsignedEntries;
  // Element types: only 1, 2 and 3, a root 1 or 3 (false: any type that is
  // a storage, a stream or both, and a root of any type).
  bool strictTypes;
  // An allocation that the table cannot meet because its width names no
  // further block ends early and succeeds with the blocks it took (false:
  // it fails and takes nothing).
  bool shortAllocationsAtLimit;
  // A table chain longer than the blocks in the array can need (entries 0
  // to the array's last block, one held in part included) makes the table
  // invalid (false: a longer chain is read, so that a container whose last
  // parts are missing still opens).
  bool tableChainBoundedByArray;
};

// The ZSS storage server's dialect (docs/zss-format.md).
inline constexpr ZssDialect kZssDialect = {0xB, true, true, true, false, true, false, false};
// The Jss driver's dialect (docs/jss-format.md).
inline constexpr ZssDialect kJssDialect = {0xD, false, false, false, true, false, true, true};

inline ULONGLONG LoadLE(const BYTE* p, int width) noexcept {
  ULONGLONG value = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // One load where the host's order is the format's (every record field).
    if (width >= 0 && width <= 8) {
      std::memcpy(&value, p, static_cast<size_t>(width));
      return value;
    }
  }
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}
inline void StoreLE(BYTE* p, ULONGLONG value, int width) noexcept {
  for (int i = 0; i < width; ++i) p[i] = static_cast<BYTE>(value >> (8 * i));
}
inline LONG LoadInt32(const BYTE* p) noexcept { return static_cast<LONG>(LoadLE(p, 4)); }
inline LONGLONG LoadInt64(const BYTE* p) noexcept { return static_cast<LONGLONG>(LoadLE(p, 8)); }
inline void StoreInt32(BYTE* p, LONG v) noexcept { StoreLE(p, static_cast<ULONG>(v), 4); }
inline void StoreInt64(BYTE* p, LONGLONG v) noexcept { StoreLE(p, static_cast<ULONGLONG>(v), 8); }

// True when exactly one of the 32 bits is set.
inline bool IsPowerOfTwo(ULONG value) noexcept { return value != 0 && (value & (value - 1)) == 0; }

// Block size and table entry width that creation flags ask for.
LONG BlockSizeFromFlags(DWORD flags, const ZssDialect& dialect = kZssDialect) noexcept;
LONG EntryWidthFromFlags(DWORD flags) noexcept;

// The largest block number a table of w-byte entries can name: 127, 32767,
// 2^31 - 1, 2^63 - 1 (unsigned entries: 254, 65534, 2^32 - 2, 2^63 - 1).
LONGLONG MaxBlockNumber(LONG width, const ZssDialect& dialect = kZssDialect) noexcept;

// The header fields of an accepted container.
struct ZssHeader {
  LONG entryWidth = 0;
  LONG blockSize = 0;
  LONG headerSize = 0;
  LONGLONG firstBatBlock = 0;
};

// Checks the first 256 bytes of a byte array of arraySize bytes: signature,
// entry width 1, 2, 4 or 8, a block size from 256 bytes to 1 MiB (ZSS: a
// power of two; Jss: a multiple of the width), an entry size of 128 (ZSS
// only), a header area from 256 bytes to the array's size, a first table
// block of at least 1. Returns S_OK or StorageError_NotStorageFile.
HRESULT ParseHeader(const BYTE* bytes, LONGLONG arraySize, ZssHeader* header,
                    const ZssDialect& dialect = kZssDialect) noexcept;

// Writes a header (signature and fields; the rest untouched) into bytes.
void BuildHeader(BYTE* bytes, LONG entryWidth, LONG blockSize, LONG headerSize, LONGLONG firstBatBlock) noexcept;

// Writes a new, empty container on byteArray: header, root entry "$Root$"
// with the given flags and no chain, and one table block whose free list
// holds every other block it can name. Entry width and block size come from
// flags; the header area is the larger of minimumHeaderSize (at least 256)
// and, in the ZSS dialect, the block size. A larger array is cut to the new
// container's size. S_OK, the array's error, STG_E_WRITEFAULT for a short
// write, E_OUTOFMEMORY.
HRESULT FormatPhysicalByteArray(CPhysicalByteArray* byteArray, DWORD flags, LONG minimumHeaderSize,
                                const ZssDialect& dialect = kZssDialect);

// The I/O statistics record: 256 bytes at offset 256 of part 1 of a
// container file whose header holds the marker "ZSSSTATS" at 0x38; 13
// little-endian int64 fields in this order (times in milliseconds), then
// zeros. This engine reads the record; it never writes it.
struct ZssStatisticsRecord {
  LONGLONG totalTime = 0;
  LONGLONG readTime = 0;
  LONGLONG writeTime = 0;
  LONGLONG flushTime = 0;
  LONGLONG setSizeTime = 0;
  LONGLONG bytesRead = 0;
  LONGLONG bytesWritten = 0;
  LONGLONG writes = 0;
  LONGLONG reads = 0;
  LONGLONG flushes = 0;
  LONGLONG setSizes = 0;
  LONGLONG longestFlush = 0;
  LONGLONG longestSetSize = 0;
};
constexpr int kStatisticsRecordSize = 256;
constexpr int kStatisticsRecordOffset = 256;
constexpr int kStatisticsMarkerBytes = 8;

// Whether the 8 bytes at header offset 0x38 are the marker "ZSSSTATS".
bool IsStatisticsMarker(const BYTE* bytes) noexcept;
// The record in its 256 bytes.
ZssStatisticsRecord ParseStatisticsRecord(const BYTE* bytes) noexcept;

}  // namespace sorv::storage
