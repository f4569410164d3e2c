// The compound file format's fixed parts: constants, the 512-byte header and
// the 128-byte directory entry, read and written field by field, and the
// format's name order. docs/compound-files.md describes every field.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/objidl.h"

namespace platform::cfb {

// Special values of allocation table entries.
inline constexpr uint32_t kMaxRegularSector = 0xFFFFFFFA;  // highest sector number
inline constexpr uint32_t kDifatSector = 0xFFFFFFFC;
inline constexpr uint32_t kFatSector = 0xFFFFFFFD;
inline constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
inline constexpr uint32_t kFreeSector = 0xFFFFFFFF;
// No entry (directory links).
inline constexpr uint32_t kNoEntry = 0xFFFFFFFF;

inline constexpr uint32_t kHeaderSize = 512;
inline constexpr uint32_t kHeaderDifatEntries = 109;
inline constexpr uint32_t kEntrySize = 128;
inline constexpr uint32_t kMiniSectorShift = 6;
inline constexpr uint32_t kMiniSectorSize = 1u << kMiniSectorShift;
inline constexpr uint32_t kMiniStreamCutoff = 4096;
inline constexpr uint32_t kMaxNameLength = 31;  // UTF-16 units, without terminator
// Largest stream of a version 3 file.
inline constexpr uint64_t kMaxStreamSizeV3 = 0x80000000ull;
// Storages nest at most this deep (deeper files are refused as damaged).
inline constexpr uint32_t kMaxNesting = 256;

enum EntryType : uint8_t { kUnused = 0, kStorageEntry = 1, kStreamEntry = 2, kRootEntry = 5 };
enum EntryColor : uint8_t { kRed = 0, kBlack = 1 };

// The header fields this engine uses, host order.
struct Header {
  CLSID clsid = GUID_NULL;
  uint16_t minorVersion = 0x003E;
  uint16_t majorVersion = 3;
  uint16_t sectorShift = 9;
  uint32_t directorySectors = 0;  // version 4 only; 0 in version 3
  uint32_t fatSectors = 0;
  uint32_t firstDirectorySector = kEndOfChain;
  uint32_t transactionSignature = 0;
  uint32_t firstMiniFatSector = kEndOfChain;
  uint32_t miniFatSectors = 0;
  uint32_t firstDifatSector = kEndOfChain;
  uint32_t difatSectors = 0;
  std::array<uint32_t, kHeaderDifatEntries> difat{};

  uint32_t SectorSize() const { return 1u << sectorShift; }
};

// Reads a header from its 512 bytes. Throws ComException:
// STG_E_FILEALREADYEXISTS without the signature, STG_E_INVALIDHEADER (with a
// description) for a byte order, version, sector size, mini sector size or
// cutoff this engine cannot use.
Header ParseHeader(const BYTE* bytes);
// Writes the header's 512 bytes (reserved fields zero).
void WriteHeader(const Header& header, BYTE* bytes);

// One directory entry, host order. The tree links (left, right, child) and
// the color are what the file holds; the engine rebuilds them on commit.
struct DirEntry {
  std::u16string name;
  uint8_t type = kUnused;
  uint8_t color = kBlack;
  uint32_t left = kNoEntry;
  uint32_t right = kNoEntry;
  uint32_t child = kNoEntry;
  CLSID clsid = GUID_NULL;
  uint32_t stateBits = 0;
  FILETIME created{};
  FILETIME modified{};
  uint32_t start = 0;
  uint64_t size = 0;
};

// Reads an entry from its 128 bytes. The name is the units before the first
// NUL within the name length field (at most 31). In a version 3 file the
// high half of the size is ignored, as the format says. Returns false for a
// name length that is odd or past the field.
bool ParseEntry(const BYTE* bytes, bool version4, DirEntry* entry);
// Writes an entry's 128 bytes. An unused entry is all zero but its links.
void WriteEntry(const DirEntry& entry, BYTE* bytes);

// The format's name order: the shorter name first, then the upper case
// (platform::FoldUpper) of each unit. <0, 0, >0.
int CompareNames(std::u16string_view a, std::u16string_view b);
// S_OK for a name an element may have (1-31 units, none of / \ : !),
// STG_E_INVALIDPOINTER for null, STG_E_INVALIDNAME otherwise.
HRESULT CheckName(const OLECHAR* name);

// Little-endian access to file bytes.
inline uint16_t Get16(const BYTE* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Get32(const BYTE* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t Get64(const BYTE* p) { return Get32(p) | (static_cast<uint64_t>(Get32(p + 4)) << 32); }
inline void Put16(BYTE* p, uint16_t v) {
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
}
inline void Put32(BYTE* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}
inline void Put64(BYTE* p, uint64_t v) {
  Put32(p, static_cast<uint32_t>(v));
  Put32(p + 4, static_cast<uint32_t>(v >> 32));
}
// A GUID as the file stores it (Data1-3 little-endian).
GUID GetGuid(const BYTE* p);
void PutGuid(BYTE* p, const GUID& guid);

}  // namespace platform::cfb
