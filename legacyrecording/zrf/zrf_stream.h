// How the ZRF reader reaches the bytes of a recording: elements opened by
// name with the recording's access mode, bytes read at absolute positions
// (the one seam every reader goes through), streams read front to back with
// every count checked against the bytes left, and the tagged item sequences
// of "Intern01" and "Config01". A file is outside input: nothing read from
// it is used before it was checked against the bytes really there.
//
// The functions take no lock: the caller owns the stream for the call (a
// group's streams are used under its lock, the rest while they load).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/uri_base.h"
#include "platform/objidl.h"

namespace sorv::legacy {

// The child storage or stream called name, opened with mode; null (and
// the open's HRESULT in *result when given) when it cannot be opened or
// parent is null.
ComPtr<IStorage> OpenChildStorage(IStorage* parent, const OLECHAR* name, DWORD mode, HRESULT* result = nullptr);
ComPtr<IStream> OpenChildStream(IStorage* parent, const OLECHAR* name, DWORD mode, HRESULT* result = nullptr);
// name with the decimal number appended ("ChGroup%d", "Channel%d", ...).
std::u16string NumberedName(const char16_t* prefix, int64_t number);

// The stream's size (IStream::Stat); the failure of Stat.
HRESULT StreamSize(IStream* stream, uint64_t* size);

// Reads up to count bytes from the absolute position offset into buffer;
// *read gets the bytes read (fewer at the end of the stream). The first
// failure of Seek or Read is returned, with what was read before it.
HRESULT ReadAt(IStream* stream, uint64_t offset, void* buffer, size_t count, size_t* read);

// Writes count bytes at the absolute position offset. S_OK only when all
// were written; a short write is STG_E_MEDIUMFULL.
HRESULT WriteAt(IStream* stream, uint64_t offset, const void* buffer, size_t count);

// A stream read front to back. Every read says whether it got all it
// asked for; a short read leaves the position at the stream's end.
class ZrfReader {
 public:
  // Reads stream (which the caller keeps) from position 0; its size from
  // Stat (0 when Stat fails, so nothing is read).
  explicit ZrfReader(IStream* stream);

  uint64_t Size() const noexcept { return size_; }
  uint64_t Position() const noexcept { return position_; }
  uint64_t Left() const noexcept { return position_ < size_ ? size_ - position_ : 0; }
  // Moves to an absolute position (at most the size).
  void Seek(uint64_t position) noexcept { position_ = position < size_ ? position : size_; }

  // count bytes into out; false (nothing promised about out) when fewer are
  // there or the stream fails.
  bool Read(void* out, size_t count);
  bool ReadInt16(int16_t* value) { return Read(value, sizeof *value); }
  bool ReadInt32(int32_t* value) { return Read(value, sizeof *value); }
  bool ReadInt64(int64_t* value) { return Read(value, sizeof *value); }
  bool ReadDouble(double* value) { return Read(value, sizeof *value); }
  // bytes / 2 UTF-16 units (a trailing NUL unit dropped); false when fewer
  // bytes are there.
  bool ReadText(uint64_t bytes, std::u16string* text);
  // UTF-16 units up to a NUL unit (read and dropped) or the end of the
  // stream, whichever comes first; false only when nothing was left.
  bool ReadNulText(std::u16string* text);
  // A count of records of recordSize bytes that follows, limited to the
  // records the bytes left can hold (0 for a negative count).
  int64_t BoundCount(int64_t count, uint64_t recordSize) const noexcept;

 private:
  IStream* stream_;
  uint64_t size_ = 0;
  uint64_t position_ = 0;
};

// Walks a tagged item sequence from the reader's position: {int16 tag,
// int32 length, length bytes}, ending at tag -1, at the end of the stream,
// or at an item whose length is negative or runs past the end (that item
// and the rest are dropped). For each item visit(tag, length, reader) runs
// with the reader at the value; the walk then goes on right after the
// value, whatever visit read. Returns how it ended: true at tag -1 (the
// reader then stands at the -1), false otherwise.
template <class Visit>
bool WalkTaggedItems(ZrfReader& reader, Visit visit) {
  for (;;) {
    const uint64_t start = reader.Position();
    int16_t tag = 0;
    if (!reader.ReadInt16(&tag)) return false;
    if (tag == -1) {
      reader.Seek(start);
      return true;
    }
    int32_t length = 0;
    if (!reader.ReadInt32(&length) || length < 0 || static_cast<uint64_t>(length) > reader.Left()) return false;
    const uint64_t value = reader.Position();
    visit(tag, length, reader);
    reader.Seek(value + static_cast<uint64_t>(length));
  }
}

// Longest list of numbers (groups of a recording, channels of a group) the
// reader takes from a "Config01" stream.
inline constexpr size_t kMaxConfigEntries = 4096;

// The int32 numbers of a "Config01" list, read while a whole number comes
// and it is not -1, at most kMaxConfigEntries. *ended: the list ended with
// -1 (then the reader stands after it).
std::vector<int32_t> ReadConfigList(ZrfReader& reader, bool* ended);

}  // namespace sorv::legacy
