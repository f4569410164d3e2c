// The comment of an SZRF recording: PIDSI_COMMENTS of the summary
// information property set of its "System" storage, read straight from the
// property set stream (docs/szrf-format.md, "Comment").
#include <cstring>
#include <vector>

#include "platform/strings.h"
#include "szrfloader/szrf_recording.h"
#include "szrfloader/szrf_zss.h"

namespace sorv::szrf {

namespace {

// The stream of the summary information property set.
constexpr OLECHAR kSummaryStream[] = u"\u0005SummaryInformation";
// FMTID_SummaryInformation {F29F85E0-4FF9-1068-AB91-08002B27B3D9} as stored.
constexpr uint8_t kSummaryFormat[16] = {0xE0, 0x85, 0x9F, 0xF2, 0xF9, 0x4F, 0x68, 0x10,
                                        0xAB, 0x91, 0x08, 0x00, 0x2B, 0x27, 0xB3, 0xD9};
constexpr uint32_t kPropertyComments = 6;
constexpr uint32_t kTypeString = 30;  // VT_LPSTR
// The largest property set stream read.
constexpr int64_t kMaxSummaryBytes = 1 << 20;
// Bytes of the stream head and of one property set entry.
constexpr size_t kHeadSize = 28;
constexpr size_t kSetEntrySize = 20;

}  // namespace

// Walks from the stream head to the set entry with the summary format, then to its section, then
// to the comment's (identifier, offset) pair. Anything malformed or absent gives a default Bstr,
// while a comment that is present but empty gives u"".
ATL::Bstr ReadSummaryCommentFromBytes(std::span<const uint8_t> bytes) {
  // Subtracting after the first test avoids the wraparound that offset + size could have.
  auto fits = [&](uint64_t offset, uint64_t size) { return offset <= bytes.size() && size <= bytes.size() - offset; };
  if (!fits(0, kHeadSize) || bytes[0] != 0xFE || bytes[1] != 0xFF) return ATL::Bstr();
  const uint32_t sets = UInt32At(bytes.data() + 24);
  // The stored set count is not relied on alone: the loop also ends at the first entry that does
  // not fit in the bytes.
  for (uint64_t i = 0; i < sets && fits(kHeadSize + i * kSetEntrySize, kSetEntrySize); ++i) {
    const uint8_t* entry = bytes.data() + kHeadSize + i * kSetEntrySize;
    if (std::memcmp(entry, kSummaryFormat, 16) != 0) continue;
    const uint64_t section = UInt32At(entry + 16);
    if (!fits(section, 8)) return ATL::Bstr();
    const uint64_t sectionSize = UInt32At(bytes.data() + section);
    // Once the whole section is known to fit, the checks below need only compare against
    // sectionSize.
    if (!fits(section, sectionSize)) return ATL::Bstr();
    const uint32_t count = UInt32At(bytes.data() + section + 4);
    // Pair k ends at 8 + (k + 1) * 8 from the section start, so a 24-byte section holds at most
    // two pairs whatever count says.
    for (uint64_t k = 0; k < count && 8 + (k + 1) * 8 <= sectionSize; ++k) {
      const uint8_t* pair = bytes.data() + section + 8 + k * 8;
      if (UInt32At(pair) != kPropertyComments) continue;
      const uint64_t at = UInt32At(pair + 4);
      // Offsets count from the section start. In a 40-byte section, a property at 24 has its type
      // and length in bytes 24 to 31, which leaves at most 8 bytes of text.
      if (at + 8 > sectionSize) return ATL::Bstr();
      const uint8_t* property = bytes.data() + section + at;
      if ((UInt32At(property) & 0xFFFF) != kTypeString) return ATL::Bstr();
      uint64_t length = UInt32At(property + 4);
      if (at + 8 + length > sectionSize) return ATL::Bstr();
      const char* text = reinterpret_cast<const char*>(property + 8);
      while (length > 0 && text[length - 1] == 0) --length;  // the stored terminator
      if (length == 0) return ATL::Bstr(u"");
      // The first call only measures; the length is passed explicitly, so the text needs no
      // terminator.
      const int units = MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(length), nullptr, 0);
      if (units <= 0) return ATL::Bstr();
      std::u16string wide(static_cast<size_t>(units), u'\0');
      MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(length), wide.data(), units);
      return ATL::Bstr(std::u16string_view(wide));
    }
    return ATL::Bstr();
  }
  return ATL::Bstr();
}

ATL::Bstr ReadSummaryComment(IZSSStorage* system) {
  KeepErrorInfo quiet;
  ATL::ComPtr<IZSSStream> stream;
  if (system == nullptr || FAILED(system->OpenStream(ATL::Bstr(kSummaryStream), QuietFlags(zssFlags_OpenStreamReadOnly), &stream)) ||
      !stream)
    return ATL::Bstr();
  RecordStream records;
  if (FAILED(records.Open(stream))) return ATL::Bstr();
  // A longer stream is cut at the limit, and a comment that lies beyond the cut then fails the
  // parser's bounds checks.
  std::vector<uint8_t> bytes(static_cast<size_t>(std::min(records.Readable(), kMaxSummaryBytes)));
  if (!records.Read(bytes.data(), static_cast<int32_t>(bytes.size()))) return ATL::Bstr();
  return ReadSummaryCommentFromBytes(bytes);
}

}  // namespace sorv::szrf
