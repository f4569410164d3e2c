// Positioned reads of container streams.
#include "model/stream_bytes.h"

#include <algorithm>
#include <cstring>

#include "platform/oleauto.h"

namespace sorv::model {

namespace {

// Asks the stream for IStreamReadAt. A null result, from a null stream or a refused query, makes
// Bind create the mutex and ReadPiece seek and read under it.
ATL::ComPtr<IStreamReadAt> PositionedReadOf(IUnknown* stream) {
  ATL::ComPtr<IStreamReadAt> direct;
  if (stream == nullptr || FAILED(stream->QueryInterface(IID_IStreamReadAt, reinterpret_cast<void**>(&direct))))
    direct = nullptr;
  return direct;
}

}  // namespace

void StreamBytes::Bind(IZSSStream* stream) {
  jss_ = nullptr;
  plain_ = nullptr;
  zss_ = stream;
  direct_ = PositionedReadOf(stream);
  // ReadPiece locks *fallback_ whenever direct_ is null, so a bound stream without positioned
  // reads must get its mutex here.
  fallback_ = stream && !direct_ ? std::make_unique<std::mutex>() : nullptr;
}

void StreamBytes::Bind(IJssStream* stream) {
  zss_ = nullptr;
  plain_ = nullptr;
  jss_ = stream;
  direct_ = PositionedReadOf(stream);
  fallback_ = stream && !direct_ ? std::make_unique<std::mutex>() : nullptr;
}

void StreamBytes::Bind(IStream* stream) {
  zss_ = nullptr;
  jss_ = nullptr;
  plain_ = stream;
  direct_ = PositionedReadOf(stream);
  fallback_ = stream && !direct_ ? std::make_unique<std::mutex>() : nullptr;
}

// Must not run during a read: a fallback read still holds the mutex that is destroyed here.
void StreamBytes::Reset() noexcept {
  direct_ = nullptr;
  zss_ = nullptr;
  jss_ = nullptr;
  plain_ = nullptr;
  fallback_.reset();
}

HRESULT StreamBytes::ReadPiece(int64_t offset, uint8_t* buffer, INT count, INT* got) const {
  *got = 0;
  if (direct_) return direct_->ReadAt(offset, buffer, count, got);
  // Seek and Read share the stream's one position. The lock spans both, or a second reader could
  // move the position between them.
  std::lock_guard<std::mutex> guard(*fallback_);
  if (plain_) {
    LARGE_INTEGER to;
    to.QuadPart = offset;
    HRESULT hr = plain_->Seek(to, STREAM_SEEK_SET, nullptr);
    if (FAILED(hr)) return hr;
    ULONG done = 0;
    hr = plain_->Read(buffer, static_cast<ULONG>(count), &done);
    *got = static_cast<INT>(std::min<ULONG>(done, static_cast<ULONG>(count)));
    return hr;
  }
  LONGLONG position = 0;
  HRESULT hr = zss_ ? zss_->Seek(offset, zssSeekFlags_Begin, &position) : jss_->Seek(offset, jssSeek_Begin, &position);
  if (FAILED(hr)) return hr;
  return zss_ ? zss_->Read(buffer, count, got) : jss_->Read(buffer, count, got);
}

// A count of zero or less succeeds before the binding and the buffer are checked. On failure *read
// still gives the leading bytes that arrived.
HRESULT StreamBytes::ReadAt(int64_t offset, void* buffer, int64_t count, int64_t* read) const {
  if (read == nullptr) return E_POINTER;
  *read = 0;
  if (count <= 0) return S_OK;
  if (!IsBound() || buffer == nullptr) return E_POINTER;
  if (offset < 0) return E_INVALIDARG;
  auto* bytes = static_cast<uint8_t*>(buffer);
  while (*read < count) {
    // Pieces of at most kReadPiece keep the request within INT: 2.5 pieces are read as one, one
    // and a half.
    const INT ask = static_cast<INT>(std::min(count - *read, kReadPiece));
    INT got = 0;
    const HRESULT hr = ReadPiece(offset + *read, bytes + *read, ask, &got);
    // A stream never gets credit for more than was asked.
    *read += std::clamp<INT>(got, 0, ask);
    if (FAILED(hr)) return hr;
    // A short piece is taken as the end of the data, so the result is S_OK with *read below count.
    if (got < ask) break;
  }
  return S_OK;
}

// Works for zss_ and jss_ only; a plain IStream gets E_POINTER. The sizes and the name are stored
// only after both calls succeed.
HRESULT StreamBytes::ReadFacts(StreamFacts* facts, std::u16string* name) const {
  *facts = StreamFacts();
  if (name) name->clear();
  ATL::Bstr text;
  LONGLONG size = 0, discarded = 0;
  HRESULT hr;
  if (zss_) {
    zssFlags flags{};
    hr = zss_->GetInfo(&text, &flags, &size, &discarded);
    if (SUCCEEDED(hr)) hr = zss_->GetProperties(&facts->identifier, facts->properties.data());
  } else if (jss_) {
    INT flags = 0;
    hr = jss_->GetStreamInfo(&size, &discarded, &text, &flags);
    if (SUCCEEDED(hr)) hr = jss_->GetStreamProperties(&facts->identifier, facts->properties.data());
  } else {
    return E_POINTER;
  }
  if (FAILED(hr)) return hr;
  facts->size = size;
  facts->discarded = discarded;
  if (name) *name = std::u16string(text.View());
  return S_OK;
}

// Grows to exactly the size asked and keeps the old bytes; the new ones are uninitialised.
// Shrinking keeps the capacity, so 100, 40, 90 allocates once.
void ByteBuffer::resize(size_t size) {
  if (size > capacity_) {
    std::unique_ptr<uint8_t[]> grown = std::make_unique_for_overwrite<uint8_t[]>(size);
    if (size_ > 0) std::memcpy(grown.get(), bytes_.get(), size_);
    bytes_ = std::move(grown);
    capacity_ = size;
  }
  size_ = size;
}

template <class Bytes>
HRESULT StreamBytes::ReadReadableInto(const StreamFacts& facts, Bytes* bytes) const {
  bytes->clear();
  // Bytes before facts.discarded are skipped: size 5000 with 1000 discarded gives at most 4000
  // bytes.
  int64_t position = facts.discarded;
  int64_t nextPiece = kFirstReadablePiece;
  while (position < facts.size) {
    const size_t used = bytes->size();
    const int64_t piece = std::min(facts.size - position, nextPiece);
    // Pieces double up to kReadPiece, so the buffer is never more than one piece ahead of the
    // bytes received, whatever size the facts give.
    nextPiece = std::min(nextPiece * 2, kReadPiece);
    bytes->resize(used + static_cast<size_t>(piece));
    int64_t read = 0;
    const HRESULT hr = ReadAt(position, bytes->data() + used, piece, &read);
    // Cuts the unread tail before the failure test, so bytes holds only what was read, even on an
    // error.
    bytes->resize(used + static_cast<size_t>(read));
    if (FAILED(hr)) return hr;
    if (read < piece) break;
    position += read;
  }
  return S_OK;
}

HRESULT StreamBytes::ReadReadable(const StreamFacts& facts, std::vector<uint8_t>* bytes) const {
  return ReadReadableInto(facts, bytes);
}

HRESULT StreamBytes::ReadReadable(const StreamFacts& facts, ByteBuffer* bytes) const {
  return ReadReadableInto(facts, bytes);
}

}  // namespace sorv::model
