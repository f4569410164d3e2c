// Reading the elements and streams of a ZRF recording.
#include "zrf/zrf_stream.h"

#include <algorithm>
#include <cstring>

namespace sorv::legacy {

// Opens named child elements and moves bytes between streams and memory. ZrfReader sits on top of
// ReadAt, which seeks before each read, so the reader relies on its own position_ and not on where
// another user left the stream's seek pointer. Its constructor fixes size_, and requests are
// compared with the bytes left before anything is allocated or read. A failed Read jumps to size_,
// so later reads of one byte or more fail as well.
ComPtr<IStorage> OpenChildStorage(IStorage* parent, const OLECHAR* name, DWORD mode, HRESULT* result) {
  ComPtr<IStorage> child;
  HRESULT hr = E_POINTER;
  if (parent != nullptr) hr = parent->OpenStorage(name, nullptr, mode, nullptr, 0, &child);
  if (SUCCEEDED(hr) && !child) hr = E_FAIL;
  if (FAILED(hr)) child = nullptr;
  if (result) *result = hr;
  return child;
}

ComPtr<IStream> OpenChildStream(IStorage* parent, const OLECHAR* name, DWORD mode, HRESULT* result) {
  ComPtr<IStream> child;
  HRESULT hr = E_POINTER;
  if (parent != nullptr) hr = parent->OpenStream(name, nullptr, mode, 0, &child);
  // A success code without an object becomes a failure, so the pointer and the HRESULT agree.
  if (SUCCEEDED(hr) && !child) hr = E_FAIL;
  if (FAILED(hr)) child = nullptr;
  if (result) *result = hr;
  return child;
}

std::u16string NumberedName(const char16_t* prefix, int64_t number) {
  std::u16string name(prefix);
  const std::string digits = std::to_string(number);
  // Digits and the minus sign are ASCII, so widening char by char is exact: "Channel" and 12 give
  // "Channel12".
  name.append(digits.begin(), digits.end());
  return name;
}

HRESULT StreamSize(IStream* stream, uint64_t* size) {
  *size = 0;
  STATSTG stat{};
  const HRESULT hr = stream->Stat(&stat, STATFLAG_NONAME);
  if (FAILED(hr)) return hr;
  *size = stat.cbSize.QuadPart;
  return S_OK;
}

HRESULT ReadAt(IStream* stream, uint64_t offset, void* buffer, size_t count, size_t* read) {
  *read = 0;
  LARGE_INTEGER to;
  // The seek offset is signed; without the clamp a larger value would turn negative.
  to.QuadPart = static_cast<LONGLONG>(std::min<uint64_t>(offset, INT64_MAX));
  HRESULT hr = stream->Seek(to, STREAM_SEEK_SET, nullptr);
  if (FAILED(hr)) return hr;
  auto* out = static_cast<uint8_t*>(buffer);
  while (*read < count) {
    // IStream::Read counts in a ULONG, so 2.5 GiB goes as pieces of 1, 1 and 0.5 GiB.
    const ULONG piece = static_cast<ULONG>(std::min<size_t>(count - *read, 1u << 30));
    ULONG got = 0;
    hr = stream->Read(out + *read, piece, &got);
    if (FAILED(hr)) return hr;
    *read += std::min<ULONG>(got, piece);
    // A short piece means the end of the stream and still returns S_OK; callers must compare *read
    // with count.
    if (got < piece) break;
  }
  return S_OK;
}

HRESULT WriteAt(IStream* stream, uint64_t offset, const void* buffer, size_t count) {
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(std::min<uint64_t>(offset, INT64_MAX));
  HRESULT hr = stream->Seek(to, STREAM_SEEK_SET, nullptr);
  if (FAILED(hr)) return hr;
  ULONG written = 0;
  hr = stream->Write(buffer, static_cast<ULONG>(count), &written);
  if (FAILED(hr)) return hr;
  return written == count ? S_OK : STG_E_MEDIUMFULL;
}

ZrfReader::ZrfReader(IStream* stream) : stream_(stream) {
  if (stream_ == nullptr || FAILED(StreamSize(stream_, &size_))) size_ = 0;
}

bool ZrfReader::Read(void* out, size_t count) {
  if (count > Left()) {
    position_ = size_;
    return false;
  }
  size_t got = 0;
  if (FAILED(ReadAt(stream_, position_, out, count, &got)) || got != count) {
    position_ = size_;
    return false;
  }
  position_ += count;
  return true;
}

bool ZrfReader::ReadText(uint64_t bytes, std::u16string* text) {
  text->clear();
  if (bytes > Left()) {
    position_ = size_;
    return false;
  }
  std::vector<char16_t> units(static_cast<size_t>(bytes / 2));
  if (!Read(units.data(), units.size() * 2)) return false;
  // Skips the odd byte: 7 bytes give 3 units, and the position still moves by 7.
  Seek(Position() + bytes % 2);
  text->assign(units.begin(), units.end());
  const size_t nul = text->find(u'\0');
  // Cuts at the first NUL, dropping any units behind it.
  if (nul != std::u16string::npos) text->resize(nul);
  return true;
}

bool ZrfReader::ReadNulText(std::u16string* text) {
  text->clear();
  if (Left() < 2) {
    position_ = size_;
    return false;
  }
  constexpr size_t kChunk = 256;
  char16_t units[kChunk];
  while (Left() >= 2) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, Left() / 2));
    const uint64_t start = position_;
    if (!Read(units, want * 2)) return !text->empty();
    for (size_t i = 0; i < want; ++i) {
      if (units[i] == u'\0') {
        text->append(units, i);
        // The chunk was read past the NUL, so step back: from start 100 with the NUL at i = 3, the
        // position becomes 108.
        Seek(start + (i + 1) * 2);
        return true;
      }
    }
    text->append(units, want);
  }
  Seek(size_);
  return true;
}

int64_t ZrfReader::BoundCount(int64_t count, uint64_t recordSize) const noexcept {
  if (count <= 0 || recordSize == 0) return 0;
  // With 100 bytes left and 32-byte records, a count of 1000 becomes 3.
  return static_cast<int64_t>(std::min<uint64_t>(static_cast<uint64_t>(count), Left() / recordSize));
}

std::vector<int32_t> ReadConfigList(ZrfReader& reader, bool* ended) {
  *ended = false;
  std::vector<int32_t> numbers;
  int32_t number = 0;
  // The limit is tested first, so a full list leaves the next number unread and *ended false.
  while (numbers.size() < kMaxConfigEntries && reader.ReadInt32(&number)) {
    if (number == -1) {
      *ended = true;
      break;
    }
    numbers.push_back(number);
  }
  return numbers;
}

}  // namespace sorv::legacy
