// Parser of the stand-in readers' format (foreign_file.h).
#include "foreign_file.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sorv::readers {
namespace {

// Little-endian reads over one record's bytes; every read checks what is
// left and a failed read sticks.
class Cursor {
 public:
  Cursor(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool ok() const { return ok_; }
  size_t left() const { return size_ - at_; }

  template <class T>
  T Get() {
    T value{};
    // A failed read gives zero and leaves at_ where it was, so callers can read a row of fields
    // and test ok() once at the end.
    if (!Need(sizeof(T))) return value;
    std::memcpy(&value, data_ + at_, sizeof(T));  // little-endian hosts only, as the platform layer
    at_ += sizeof(T);
    return value;
  }
  int32_t I32() { return Get<int32_t>(); }
  uint32_t U32() { return Get<uint32_t>(); }
  double F64() { return Get<double>(); }

  std::u16string Text() {
    const uint32_t units = U32();
    // The unit count is widened to 64 bits before doubling; in 32 bits, 0x80000000 units would
    // wrap to 0 bytes and pass the check.
    if (!Need(uint64_t{units} * 2)) return {};
    std::u16string text(units, u'\0');
    if (units > 0) std::memcpy(text.data(), data_ + at_, size_t{units} * 2);
    at_ += size_t{units} * 2;
    return text;
  }

  std::vector<uint8_t> Bytes(uint64_t count) {
    if (!Need(count)) return {};
    std::vector<uint8_t> bytes(data_ + at_, data_ + at_ + count);
    at_ += count;
    return bytes;
  }

  std::vector<int16_t> Shorts(uint64_t count) {
    // The doubling holds while count is below 2^63. ReadGroup's products stay far under that: a
    // length is below 2^31, and a record of less than 2^32 bytes holds fewer than 2^26 channels of
    // 80 bytes.
    if (!Need(count * 2)) return {};
    std::vector<int16_t> values(count);
    if (count > 0) std::memcpy(values.data(), data_ + at_, count * 2);
    at_ += count * 2;
    return values;
  }

  // A count of items of at least min_bytes each: refused when the record
  // cannot hold that many.
  uint32_t Count(uint64_t min_bytes) {
    const uint32_t count = U32();
    // With 100 bytes left and min_bytes 24, 4 items pass and 5 are refused. A refusal returns 0,
    // so the caller's loop does not run.
    if (ok_ && min_bytes > 0 && count > left() / min_bytes) ok_ = false;
    return ok_ ? count : 0;
  }

 private:
  bool Need(uint64_t count) {
    // Compares with the bytes left rather than at_ + count, which could wrap for a huge count.
    // Nothing sets ok_ back to true.
    if (!ok_ || count > left()) ok_ = false;
    return ok_;
  }

  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
  bool ok_ = true;
};

constexpr uint32_t Tag(const char (&name)[5]) {
  // The first letter lands in the lowest byte, as U32 reads it from the file: Tag("MARK") is
  // 0x4B52414D.
  return uint32_t(uint8_t(name[0])) | uint32_t(uint8_t(name[1])) << 8 | uint32_t(uint8_t(name[2])) << 16 |
         uint32_t(uint8_t(name[3])) << 24;
}

void ReadRecording(Cursor& in, ForeignFile* file) {
  file->title = in.Text();
  file->location = in.Text();
  file->extension = in.Text();
  file->comment = in.Text();
  file->xUnits = in.Text();
  file->utcYear = in.I32();
  file->utcYearDay = in.I32();
  file->utcTimeOfDay = in.F64();
}

void ReadGroup(Cursor& in, ForeignFile* file) {
  ForeignGroup group;
  // An empty text still takes its 4-byte length: 8 + 4 + 64 + 4 = 80.
  const uint32_t channels = in.Count(80);  // two texts, the flag, 16 texts, the norm count
  for (uint32_t c = 0; c < channels && in.ok(); ++c) {
    ForeignChannel channel;
    channel.name = in.Text();
    channel.units = in.Text();
    channel.event = in.U32() != 0;
    for (auto& name : channel.bitNames) name = in.Text();
    const uint32_t vnorms = in.Count(24);
    for (uint32_t v = 0; v < vnorms && in.ok(); ++v) {
      ForeignVNorm vnorm;
      vnorm.startTime = in.F64();
      vnorm.y0 = in.F64();
      vnorm.yStep = in.F64();
      channel.vnorms.push_back(vnorm);
    }
    group.channels.push_back(std::move(channel));
  }
  const uint32_t hnorms = in.Count(20);
  for (uint32_t h = 0; h < hnorms && in.ok(); ++h) {
    ForeignHNorm hnorm;
    hnorm.startTime = in.F64();
    hnorm.xStep = in.F64();
    hnorm.length = in.I32();
    group.hnorms.push_back(std::move(hnorm));
  }
  // Frames, then stored pairs, of every norm set; their sizes follow from
  // the lengths and the channel count, and must be there.
  const uint64_t width = group.channels.size();
  // The frames of all norm sets come before the first pair, hence two passes. A negative length
  // counts as no frames here, while hnorm.length keeps the stored value.
  for (ForeignHNorm& hnorm : group.hnorms) {
    const uint64_t frames = hnorm.length > 0 ? uint64_t(hnorm.length) : 0;
    hnorm.frames = in.Shorts(frames * width);
  }
  for (ForeignHNorm& hnorm : group.hnorms) {
    // Rounds up, so a last partial block has its pair too: 500 frames give 499 / 500 + 1 = 1 item,
    // 501 give 2.
    const uint64_t items = hnorm.length > 0 ? (uint64_t(hnorm.length) - 1) / kStoredFactor + 1 : 0;
    hnorm.pairs = in.Shorts(items * width * 2);
  }
  // A group cut short is dropped whole; the caller then sees the failed cursor and reports it.
  if (in.ok()) file->groups.push_back(std::move(group));
}

void ReadMarks(uint32_t tag, Cursor& in, ForeignFile* file) {
  if (tag == Tag("MARK")) {
    const uint32_t n = in.Count(8);
    for (uint32_t i = 0; i < n && in.ok(); ++i) file->markers.push_back(in.F64());
  } else if (tag == Tag("BOOK")) {
    const uint32_t n = in.Count(12);
    for (uint32_t i = 0; i < n && in.ok(); ++i) {
      // The time is read in a statement of its own because C++ does not fix the order in which
      // call arguments are evaluated.
      const double time = in.F64();
      file->bookmarks.emplace_back(time, in.Text());
    }
  } else if (tag == Tag("TRIG")) {
    const uint32_t n = in.Count(24);
    for (uint32_t i = 0; i < n && in.ok(); ++i) {
      ForeignTrigger trigger;
      trigger.time = in.F64();
      trigger.source = in.I32();
      trigger.name = in.Text();
      trigger.group = in.I32();
      trigger.channel = in.I32();
      file->triggers.push_back(std::move(trigger));
    }
  } else if (tag == Tag("VOIC")) {
    const uint32_t n = in.Count(28);
    for (uint32_t i = 0; i < n && in.ok(); ++i) {
      ForeignVoiceMark mark;
      mark.time = in.F64();
      mark.channels = in.I32();
      mark.samplesPerSec = in.I32();
      mark.bitsPerSample = in.I32();
      mark.length = in.I32();
      mark.samples = in.Bytes(in.U32());
      file->voiceMarks.push_back(std::move(mark));
    }
  }
}

std::optional<std::vector<uint8_t>> OptionalBytes(Cursor& in) {
  const int32_t size = in.I32();
  // A negative size means the part is absent; 0 means it is present but empty.
  if (size < 0) return std::nullopt;
  return in.Bytes(uint32_t(size));
}

// Time order as the legacy collections keep it (stable; NaN last).
bool Earlier(double a, double b) {
  // Plain < is no strict weak order once NaN occurs, and std::stable_sort requires one. Here
  // Earlier(1, NaN) is true, Earlier(NaN, 1) is false, and two NaNs count as equal.
  const bool an = std::isnan(a), bn = std::isnan(b);
  return an != bn ? bn : (!an && a < b);
}

// The order made here fixes the 1-based indices that MakeCollections hands out. Voice marks keep
// their file order.
void SortMarks(ForeignFile* file) {
  std::stable_sort(file->markers.begin(), file->markers.end(), Earlier);
  std::stable_sort(file->bookmarks.begin(), file->bookmarks.end(),
                   [](const auto& a, const auto& b) { return Earlier(a.first, b.first); });
  std::stable_sort(file->triggers.begin(), file->triggers.end(),
                   [](const ForeignTrigger& a, const ForeignTrigger& b) { return Earlier(a.time, b.time); });
}

}  // namespace

const ForeignMisbehaviour* ForeignFile::Find(Misbehaviour kind, uint32_t target) const {
  for (const ForeignMisbehaviour& m : misbehaviour) {
    if (m.kind == kind && m.target == target) return &m;
  }
  return nullptr;
}

bool ParseForeignFile(const uint8_t* data, size_t size, ForeignFile* file, std::string* error) {
  *file = ForeignFile();
  Cursor header(data, size);
  file->magic = header.U32();
  const uint32_t signature = header.U32();
  const uint32_t version = header.U32();
  if (!header.ok() || signature != kForeignSignature) {
    *error = "not a file of this format (no signature at offset 4)";
    return false;
  }
  if (version != kForeignVersion) {
    *error = "unknown version " + std::to_string(version);
    return false;
  }
  size_t at = 12;
  while (at < size) {
    Cursor head(data + at, size - at);
    const uint32_t tag = head.U32();
    const uint32_t length = head.U32();
    // The cursor is tested first: with fewer than 8 bytes left, size - at - 8 would wrap to a huge
    // value and let any length through.
    if (!head.ok() || length > size - at - 8) {
      *error = "record at offset " + std::to_string(at) + " runs past the end of the file";
      return false;
    }
    Cursor in(data + at + 8, length);
    if (tag == Tag("RECD")) {
      ReadRecording(in, file);
    } else if (tag == Tag("GRUP")) {
      ReadGroup(in, file);
    } else if (tag == Tag("PHYS")) {
      // Created even when the count is 0, so an empty list stays distinct from no record. Further
      // records of this tag append.
      if (!file->physicalChannels) file->physicalChannels.emplace();
      const uint32_t n = in.Count(16);
      for (uint32_t i = 0; i < n && in.ok(); ++i) {
        ForeignPhysical p;
        p.board = in.I32();
        p.channel = in.I32();
        p.group = in.I32();
        p.channelIndex = in.I32();
        file->physicalChannels->push_back(p);
      }
    } else if (tag == Tag("PAGE")) {
      if (!file->pages) file->pages.emplace();
      ForeignPage page;
      page.pageSetup = OptionalBytes(in);
      page.traceAssignment = OptionalBytes(in);
      file->pages->push_back(std::move(page));
    } else if (tag == Tag("MISB")) {
      const uint32_t n = in.Count(12);
      for (uint32_t i = 0; i < n && in.ok(); ++i) {
        ForeignMisbehaviour m{static_cast<Misbehaviour>(in.U32())};
        m.target = in.U32();
        m.result = in.I32();
        file->misbehaviour.push_back(m);
      }
    } else {
      ReadMarks(tag, in, file);  // unknown tags are skipped
    }
    // One check per record is enough because a cursor failure sticks. Bytes left over after the
    // values are accepted, since the next record is found by the stored length.
    if (!in.ok()) {
      *error = "record at offset " + std::to_string(at) + " is shorter than its values";
      return false;
    }
    at += 8 + size_t{length};
  }
  // Sorting waits for the last record, as several records of one tag add to the same list.
  SortMarks(file);
  return true;
}

}  // namespace sorv::readers
