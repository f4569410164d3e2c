#include "zss_format.h"

#include "zss_flags.h"

namespace zss {

const BYTE kSignature[kSignatureBytes] = {'Z', 'e', 'l', 'm', 'o', 'r', 'a', ' ', 'S', 't', 'r', 'u', 'c', 't',
                                          'u', 'r', 'e', 'd', ' ', 'S', 't', 'o', 'r', 'a', 'g', 'e', 0x1A, 0x00};

LONG BlockSizeFromFlags(DWORD flags) noexcept {
  DWORD code = (flags & zssFlags_BlockSizeMask) >> 8;
  if (code < 1 || code > 0xB) return 256;
  return LONG{256} << (code - 1);
}

LONG EntryWidthFromFlags(DWORD flags) noexcept {
  switch (flags & zssFlags_BATMask) {
    case zssFlags_BAT8: return 1;
    case zssFlags_BAT16: return 2;
    default: return 4;
  }
}

LONGLONG MaxBlockNumber(LONG width) noexcept {
  switch (width) {
    case 1: return 127;
    case 2: return 32767;
    case 4: return 0x7FFFFFFF;
    default: return INT64_MAX;
  }
}

HRESULT ParseHeader(const BYTE* bytes, LONGLONG arraySize, ZssHeader* header) noexcept {
  *header = ZssHeader();
  if (std::memcmp(bytes, kSignature, kSignatureBytes) != 0) return StorageError_NotStorageFile;
  LONG width = LoadInt32(bytes + kOffsetEntryWidth);
  LONG blockSize = LoadInt32(bytes + kOffsetBlockSize);
  LONG headerSize = LoadInt32(bytes + kOffsetHeaderSize);
  LONG entrySize = LoadInt32(bytes + kOffsetEntrySize);
  LONGLONG firstBat = LoadInt64(bytes + kOffsetFirstBatBlock);
  if (width != 1 && width != 2 && width != 4 && width != 8) return StorageError_NotStorageFile;
  if (blockSize < kMinBlockSize || blockSize > kMaxBlockSize || !IsPowerOfTwo(static_cast<ULONG>(blockSize))) {
    return StorageError_NotStorageFile;
  }
  if (entrySize != kEntryBytes) return StorageError_NotStorageFile;
  if (headerSize < kHeaderBytes || headerSize > arraySize) return StorageError_NotStorageFile;
  if (firstBat < 1) return StorageError_NotStorageFile;
  header->entryWidth = width;
  header->blockSize = blockSize;
  header->headerSize = headerSize;
  header->firstBatBlock = firstBat;
  header->hasStatistics = std::memcmp(bytes + kOffsetStatisticsMarker, "ZSSSTATS", 8) == 0;
  return S_OK;
}

void BuildHeader(BYTE* bytes, LONG entryWidth, LONG blockSize, LONG headerSize, LONGLONG firstBatBlock) noexcept {
  std::memcpy(bytes, kSignature, kSignatureBytes);
  StoreInt32(bytes + kOffsetEntryWidth, entryWidth);
  StoreInt32(bytes + kOffsetBlockSize, blockSize);
  StoreInt32(bytes + kOffsetHeaderSize, headerSize);
  StoreInt32(bytes + kOffsetEntrySize, kEntryBytes);
  StoreInt64(bytes + kOffsetFirstBatBlock, firstBatBlock);
}

}  // namespace zss
