/*
 * Turns creation flags into a container's layout, and writes and checks the header that records
 * it. Formatting derives block size and entry width from the flags, builds header, root entry and
 * first table block in one buffer, and writes them in one call. Parsing reads the same header
 * offsets back and refuses values outside the limits. The dialect argument changes some of those
 * limits and checks.
 */
#include "storagecore/zss_format.h"

#include <algorithm>
#include <iterator>
#include <new>
#include <vector>

#include "platform/atl/exception.h"
#include "storagecore/storage_codes.h"

namespace sorv::storage {

const BYTE kSignature[kSignatureBytes] = {'Z', 'e', 'l', 'm', 'o', 'r', 'a', ' ', 'S', 't', 'r', 'u', 'c', 't',
                                          'u', 'r', 'e', 'd', ' ', 'S', 't', 'o', 'r', 'a', 'g', 'e', 0x1A, 0x00};

// The code in the flags doubles the size from 256: 1 gives 256, 5 gives 4096. Code 0 and codes
// above the dialect's maximum fall back to 256.
LONG BlockSizeFromFlags(DWORD flags, const ZssDialect& dialect) noexcept {
  DWORD code = (flags & kFlagBlockSizeMask) >> 8;
  if (code < 1 || code > dialect.maxBlockSizeCode) return 256;
  return LONG{256} << (code - 1);
}

LONG EntryWidthFromFlags(DWORD flags) noexcept {
  switch (flags & kFlagWidthMask) {
    case kFlagWidth8: return 1;
    case kFlagWidth16: return 2;
    default: return 4;
  }
}

// Signed entries lose the upper half of their range, since -1 ends a chain. Unsigned ones give up
// only the all-ones value, so one byte names blocks up to 254 instead of 127.
LONGLONG MaxBlockNumber(LONG width, const ZssDialect& dialect) noexcept {
  if (dialect.unsignedEntries) {
    switch (width) {
      case 1: return 254;
      case 2: return 65534;
      case 4: return 0xFFFFFFFE;
      default: return INT64_MAX;
    }
  }
  switch (width) {
    case 1: return 127;
    case 2: return 32767;
    case 4: return 0x7FFFFFFF;
    default: return INT64_MAX;
  }
}

// The result is filled only after the last check, so a refused header leaves default values.
// arraySize bounds just the stored header size; the caller must supply enough bytes for the fields
// loaded here.
HRESULT ParseHeader(const BYTE* bytes, LONGLONG arraySize, ZssHeader* header, const ZssDialect& dialect) noexcept {
  *header = ZssHeader();
  if (std::memcmp(bytes, kSignature, kSignatureBytes) != 0) return StorageError_NotStorageFile;
  LONG width = LoadInt32(bytes + kOffsetEntryWidth);
  LONG blockSize = LoadInt32(bytes + kOffsetBlockSize);
  LONG headerSize = LoadInt32(bytes + kOffsetHeaderSize);
  LONG entrySize = LoadInt32(bytes + kOffsetEntrySize);
  LONGLONG firstBat = LoadInt64(bytes + kOffsetFirstBatBlock);
  if (width != 1 && width != 2 && width != 4 && width != 8) return StorageError_NotStorageFile;
  if (blockSize < kMinBlockSize || blockSize > kMaxBlockSize) return StorageError_NotStorageFile;
  // The width was checked above, so the remainder never divides by zero. A size of 768 is a
  // multiple of width 4 but fails where powers of two are required.
  if (dialect.powerOfTwoBlocks ? !IsPowerOfTwo(static_cast<ULONG>(blockSize)) : blockSize % width != 0) {
    return StorageError_NotStorageFile;
  }
  if (dialect.checksEntrySize && entrySize != kEntryBytes) return StorageError_NotStorageFile;
  if (headerSize < kHeaderBytes || headerSize > arraySize) return StorageError_NotStorageFile;
  if (firstBat < 1) return StorageError_NotStorageFile;
  header->entryWidth = width;
  header->blockSize = blockSize;
  header->headerSize = headerSize;
  header->firstBatBlock = firstBat;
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

HRESULT FormatPhysicalByteArray(CPhysicalByteArray* byteArray, DWORD flags, LONG minimumHeaderSize,
                                const ZssDialect& dialect) {
  if (byteArray == nullptr) return E_POINTER;
  const LONG width = EntryWidthFromFlags(flags);
  const LONG blockSize = BlockSizeFromFlags(flags, dialect);
  // Block 1 starts right after the header, so this size fixes the offset of every block.
  const LONG headerSize = std::max({minimumHeaderSize, static_cast<LONG>(kHeaderBytes),
                                    dialect.headerAreaHoldsBlock ? blockSize : 0});
  const LONGLONG perBlock = blockSize / width;
  const LONGLONG maxBlock = MaxBlockNumber(width, dialect);
  std::vector<BYTE> buffer;
  HRESULT hr =
      ATL::ComGuard([&] { buffer.assign(static_cast<size_t>(headerSize) + static_cast<size_t>(blockSize), 0); });
  if (FAILED(hr)) return hr;
  BuildHeader(buffer.data(), width, blockSize, headerSize, 1);
  BYTE* root = buffer.data() + kOffsetRootEntry;
  const char16_t name[] = u"$Root$";
  // The terminator is not copied; the buffer is already zero there.
  for (int i = 0; name[i] != 0; ++i) StoreLE(root + 2 * i, name[i], 2);
  StoreLE(root + 0x40, flags, 4);
  StoreInt64(root + 0x50, -1);
  // One table block: block 1 is the whole table chain, blocks 2 and up are
  // free, as far as the block and the entry width can name them. (Unsigned
  // entries keep the chain fill k + 1 in the entry width past that, as the
  // Jss writer stores it: no chain reaches those entries.)
  BYTE* table = buffer.data() + headerSize;
  const LONGLONG last = dialect.unsignedEntries ? perBlock - 1 : std::min(perBlock - 1, maxBlock);
  // For 256-byte blocks and width 4 there are 64 entries: entry 0 holds 2, the head of the free
  // list, entry 1 ends the table chain, entries 2 to 62 link to the next, and 63 ends the list.
  // Signed one-byte entries stop linking at 127, and those after it hold -1.
  for (LONGLONG k = 0; k < perBlock; ++k) {
    LONGLONG value = k < last ? k + 1 : -1;
    if (k == 0) value = 2;
    if (k == 1) value = -1;
    StoreLE(table + k * width, static_cast<ULONGLONG>(value), width);
  }
  LONG put = 0;
  hr = byteArray->WriteAt(0, buffer.data(), static_cast<LONG>(buffer.size()), &put);
  if (FAILED(hr)) return hr;
  // A short write that reports success would leave a partial table, so it counts as a failure.
  if (put != static_cast<LONG>(buffer.size())) return STG_E_WRITEFAULT;
  LONGLONG size = 0;
  hr = byteArray->GetSize(&size);
  // Only a longer array is cut, so that old contents do not remain behind the new table.
  if (SUCCEEDED(hr) && size > static_cast<LONGLONG>(buffer.size())) hr = byteArray->SetSize(buffer.size());
  return hr;
}

bool IsStatisticsMarker(const BYTE* bytes) noexcept {
  return std::memcmp(bytes, "ZSSSTATS", kStatisticsMarkerBytes) == 0;
}

ZssStatisticsRecord ParseStatisticsRecord(const BYTE* bytes) noexcept {
  ZssStatisticsRecord record;
  LONGLONG* const fields[] = {&record.totalTime,    &record.readTime,     &record.writeTime, &record.flushTime,
                              &record.setSizeTime,  &record.bytesRead,    &record.bytesWritten,
                              &record.writes,       &record.reads,        &record.flushes,   &record.setSizes,
                              &record.longestFlush, &record.longestSetSize};
  // The order of the list is the stored order, eight bytes apiece: bytesRead, at index 5, comes
  // from offset 40. The caller must supply 104 bytes.
  for (size_t i = 0; i < std::size(fields); ++i) *fields[i] = LoadInt64(bytes + 8 * i);
  return record;
}

}  // namespace sorv::storage
