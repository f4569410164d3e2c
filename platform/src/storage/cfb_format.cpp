// Header and directory entry fields, and the name order.
#include "storage/cfb_format.h"

#include <cstring>

#include "platform/guard.h"
#include "platform/utf.h"

namespace platform::cfb {
namespace {

constexpr BYTE kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

[[noreturn]] void BadHeader(const char16_t* what) {
  throw ComException(STG_E_INVALIDHEADER, std::u16string(u"Compound file header: ") + what);
}

}  // namespace

GUID GetGuid(const BYTE* p) {
  GUID guid;
  // Data1 to Data3 are numbers and go through the little-endian helpers: a Data1 of 0x00020906 is
  // stored as 06 09 02 00. Data4 is eight single bytes with no byte order, so it is copied as it
  // stands.
  guid.Data1 = Get32(p);
  guid.Data2 = Get16(p + 4);
  guid.Data3 = Get16(p + 6);
  std::memcpy(guid.Data4, p + 8, 8);
  return guid;
}

void PutGuid(BYTE* p, const GUID& guid) {
  Put32(p, guid.Data1);
  Put16(p + 4, guid.Data2);
  Put16(p + 6, guid.Data3);
  std::memcpy(p + 8, guid.Data4, 8);
}

// Needs all 512 bytes: the last DIFAT entry, index 108, ends at 76 + 4 * 109 = 512. Sector numbers
// and counts are returned as read; LoadFat and the other loaders check them against the file's
// size.
Header ParseHeader(const BYTE* bytes) {
  // Tested before any field, so that a file of another kind gets a different error from a compound
  // file with a bad header.
  if (std::memcmp(bytes, kSignature, sizeof(kSignature)) != 0) {
    throw ComException(STG_E_FILEALREADYEXISTS, u"The file is not a compound file (no signature).");
  }
  Header header;
  header.clsid = GetGuid(bytes + 8);
  header.minorVersion = Get16(bytes + 24);
  header.majorVersion = Get16(bytes + 26);
  if (Get16(bytes + 28) != 0xFFFE) BadHeader(u"the byte order mark is not 0xFFFE.");
  header.sectorShift = Get16(bytes + 30);
  // The version fixes the shift (1 << 9 = 512, 1 << 12 = 4096), so later code can divide by
  // SectorSize() and shift by it without checking again.
  if (header.majorVersion == 3) {
    if (header.sectorShift != 9) BadHeader(u"a version 3 file must have 512-byte sectors.");
  } else if (header.majorVersion == 4) {
    if (header.sectorShift != 12) BadHeader(u"a version 4 file must have 4096-byte sectors.");
  } else {
    BadHeader(u"only versions 3 and 4 are known.");
  }
  if (Get16(bytes + 32) != kMiniSectorShift) BadHeader(u"mini sectors must be 64 bytes.");
  header.directorySectors = Get32(bytes + 40);
  header.fatSectors = Get32(bytes + 44);
  header.firstDirectorySector = Get32(bytes + 48);
  header.transactionSignature = Get32(bytes + 52);
  if (Get32(bytes + 56) != kMiniStreamCutoff) BadHeader(u"the mini stream cutoff must be 4096.");
  header.firstMiniFatSector = Get32(bytes + 60);
  header.miniFatSectors = Get32(bytes + 64);
  header.firstDifatSector = Get32(bytes + 68);
  header.difatSectors = Get32(bytes + 72);
  for (uint32_t i = 0; i < kHeaderDifatEntries; ++i) header.difat[i] = Get32(bytes + 76 + 4 * i);
  return header;
}

void WriteHeader(const Header& header, BYTE* bytes) {
  // Clearing first gives the bytes not written below, such as 34 to 39, their zeros.
  std::memset(bytes, 0, kHeaderSize);
  std::memcpy(bytes, kSignature, sizeof(kSignature));
  PutGuid(bytes + 8, header.clsid);
  Put16(bytes + 24, header.minorVersion);
  Put16(bytes + 26, header.majorVersion);
  Put16(bytes + 28, 0xFFFE);
  Put16(bytes + 30, header.sectorShift);
  Put16(bytes + 32, kMiniSectorShift);
  Put32(bytes + 40, header.directorySectors);
  Put32(bytes + 44, header.fatSectors);
  Put32(bytes + 48, header.firstDirectorySector);
  Put32(bytes + 52, header.transactionSignature);
  Put32(bytes + 56, kMiniStreamCutoff);
  Put32(bytes + 60, header.firstMiniFatSector);
  Put32(bytes + 64, header.miniFatSectors);
  Put32(bytes + 68, header.firstDifatSector);
  Put32(bytes + 72, header.difatSectors);
  for (uint32_t i = 0; i < kHeaderDifatEntries; ++i) Put32(bytes + 76 + 4 * i, header.difat[i]);
}

bool ParseEntry(const BYTE* bytes, bool version4, DirEntry* entry) {
  const uint16_t nameBytes = Get16(bytes + 64);
  // The length counts bytes including the terminator, so 64 means 31 units and a NUL. A refusal
  // leaves entry untouched; LoadDirectory then substitutes an entry of type 0xFF, which LoadTree
  // rejects if the tree links to it.
  if (nameBytes > 64 || (nameBytes & 1) != 0) return false;
  entry->name.clear();
  // The i + 1 leaves out the terminator: 10 bytes are 5 units, of which 4 are read. A length of 0
  // or 2 gives an empty name.
  for (uint32_t i = 0; i + 1 < nameBytes / 2u && i < kMaxNameLength; ++i) {
    const char16_t c = Get16(bytes + 2 * i);
    if (c == 0) break;
    entry->name.push_back(c);
  }
  // Taken unchecked; LoadTree decides which types may appear in the tree.
  entry->type = bytes[66];
  entry->color = bytes[67];
  entry->left = Get32(bytes + 68);
  entry->right = Get32(bytes + 72);
  entry->child = Get32(bytes + 76);
  entry->clsid = GetGuid(bytes + 80);
  entry->stateBits = Get32(bytes + 96);
  entry->created = {Get32(bytes + 100), Get32(bytes + 104)};
  entry->modified = {Get32(bytes + 108), Get32(bytes + 112)};
  entry->start = Get32(bytes + 116);
  entry->size = version4 ? Get64(bytes + 120) : Get32(bytes + 120);
  return true;
}

void WriteEntry(const DirEntry& entry, BYTE* bytes) {
  std::memset(bytes, 0, kEntrySize);
  // Written before the test for an unused entry, because kNoEntry is 0xFFFFFFFF and the cleared
  // bytes would instead link to entry 0.
  Put32(bytes + 68, entry.left);
  Put32(bytes + 72, entry.right);
  Put32(bytes + 76, entry.child);
  if (entry.type == kUnused) return;
  // A longer name is cut to 31 units, which keeps the stored length at 2 * (31 + 1) = 64, the most
  // ParseEntry accepts. The terminator is already there from the memset.
  const size_t units = entry.name.size() < kMaxNameLength ? entry.name.size() : kMaxNameLength;
  for (size_t i = 0; i < units; ++i) Put16(bytes + 2 * i, entry.name[i]);
  Put16(bytes + 64, static_cast<uint16_t>(2 * (units + 1)));
  bytes[66] = entry.type;
  bytes[67] = entry.color;
  PutGuid(bytes + 80, entry.clsid);
  Put32(bytes + 96, entry.stateBits);
  Put32(bytes + 100, entry.created.dwLowDateTime);
  Put32(bytes + 104, entry.created.dwHighDateTime);
  Put32(bytes + 108, entry.modified.dwLowDateTime);
  Put32(bytes + 112, entry.modified.dwHighDateTime);
  Put32(bytes + 116, entry.start);
  Put64(bytes + 120, entry.size);
}

// Length decides before any letter, so "Z" sorts before "AA". LoadTree sorts siblings with this
// and treats 0 as a duplicate name, so names that differ only in case collide.
int CompareNames(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (size_t i = 0; i < a.size(); ++i) {
    const char16_t x = FoldUpper(a[i]), y = FoldUpper(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

HRESULT CheckName(const OLECHAR* name) {
  if (name == nullptr) return STG_E_INVALIDPOINTER;
  size_t length = 0;
  for (; name[length] != 0; ++length) {
    // Reached only for a non-NUL unit, so 31 units pass and a 32nd fails. The scan therefore reads
    // no further than index 31, even if the string has no terminator.
    if (length >= kMaxNameLength) return STG_E_INVALIDNAME;
    const char16_t c = name[length];
    if (c == u'/' || c == u'\\' || c == u':' || c == u'!') return STG_E_INVALIDNAME;
  }
  return length == 0 ? STG_E_INVALIDNAME : S_OK;
}

}  // namespace platform::cfb
