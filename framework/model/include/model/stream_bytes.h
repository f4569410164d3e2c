// The byte seam between the loaders and the container servers: every read of
// a container stream's bytes that a loader makes goes through StreamBytes,
// one positioned read (offset, count, buffer; bytes read) straight into the
// caller's buffer, for the streams of both servers (IZSSStream of the
// storage server, IJssStream of the Jss driver).
//
// Where the positioned read lives. The system's stream interfaces offer a
// Seek and a Read that goes on from the position, and their methods and
// slots are fixed. A read at a position is then two calls, and two callers
// of one stream object must not interleave their pairs. Two places were
// weighed:
//  - the loader side alone: Seek then Read under a lock of the seam. Every
//    read pays two calls and the lock, threads that read one stream queue
//    behind each other, and anyone else who moves the same stream object
//    (a second seam over it, a Seek of other code) still splits a pair;
//  - the servers: their stream objects also answer IStreamReadAt
//    (interfaces/StreamBytes.idl, an interface of this project's own beside
//    the system's), whose ReadAt reads at a position under the engine
//    stream's own lock, without touching the stream's position.
// Chosen: the servers' ReadAt, asked for once when the seam is bound, with
// Seek + Read under the seam's own lock as the fallback for any stream that
// does not answer it (streams of other makers, in-memory streams). So the
// loaders need no lock of their own to read, a stream shared by several
// readers stays consistent, and the servers' change is one small interface
// on each stream class.
//
// Threads: StreamBytes may be used by any number of threads at once once it
// is bound (Bind is not: bind before sharing). The fallback serialises the
// reads made through this one object; a stream without IStreamReadAt that
// other code also moves with Seek must not be read here at the same time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "JssStgInterface.h"
#include "StreamBytes.h"
#include "StructuredStorage.h"
#include "platform/atl.h"

namespace sorv::model {

// The property block every container stream carries.
inline constexpr int kStreamPropertyBytes = 24;
using StreamProperties = std::array<uint8_t, kStreamPropertyBytes>;

// What a stream tells of itself (GetInfo / GetStreamInfo and
// GetProperties / GetStreamProperties).
struct StreamFacts {
  int64_t size = 0;       // bytes, the discarded head included
  int64_t discarded = 0;  // bytes at the head that are gone
  INT identifier = 0;
  StreamProperties properties{};

  // Whether the counts agree: 0 <= discarded <= size.
  bool Consistent() const { return discarded >= 0 && discarded <= size; }
  // The bytes after the discarded head (0 when the counts do not agree).
  int64_t Readable() const { return Consistent() ? size - discarded : 0; }
};

// Bytes read from a stream: a buffer whose growth leaves the new bytes unset
// (a read fills them at once) and keeps the bytes before them.
class ByteBuffer {
 public:
  ByteBuffer() noexcept = default;
  ByteBuffer(ByteBuffer&&) noexcept = default;
  ByteBuffer& operator=(ByteBuffer&&) noexcept = default;

  uint8_t* data() noexcept { return bytes_.get(); }
  const uint8_t* data() const noexcept { return bytes_.get(); }
  size_t size() const noexcept { return size_; }
  void clear() noexcept { size_ = 0; }
  // Makes the buffer `size` bytes long: the first min(size, size()) bytes
  // are kept, the rest left unset. Throws std::bad_alloc.
  void resize(size_t size);
  operator std::span<const uint8_t>() const noexcept { return {bytes_.get(), size_}; }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

class StreamBytes {
 public:
  // The most bytes one call of the stream is asked for.
  static constexpr int64_t kReadPiece = int64_t{1} << 26;

  StreamBytes() noexcept = default;
  explicit StreamBytes(IZSSStream* stream) { Bind(stream); }
  explicit StreamBytes(IJssStream* stream) { Bind(stream); }
  // Moved only while no thread reads through it.
  StreamBytes(StreamBytes&&) noexcept = default;
  StreamBytes& operator=(StreamBytes&&) noexcept = default;

  // Binds the seam to the stream (held; null unbinds) and asks it once for
  // IStreamReadAt. Not to be called while another thread reads.
  void Bind(IZSSStream* stream);
  void Bind(IJssStream* stream);
  // Binds the seam to a plain stream of any maker (held; null unbinds): its
  // positioned read when it answers IStreamReadAt, else Seek and Read. Its
  // facts are not read here (ReadFacts: E_POINTER); IStream::Stat gives
  // its size.
  void Bind(IStream* stream);
  // Lets the stream go (unbound).
  void Reset() noexcept;

  bool IsBound() const noexcept { return zss_ || jss_ || plain_; }
  // Whether reads go through the stream's own positioned read (false: Seek
  // and Read under the seam's lock).
  bool IsPositioned() const noexcept { return static_cast<bool>(direct_); }
  IZSSStream* Zss() const noexcept { return zss_; }
  IJssStream* Jss() const noexcept { return jss_; }

  // Reads up to count bytes at the absolute position offset (the discarded
  // head counted: callers add it) straight into buffer, in pieces of at most
  // kReadPiece bytes; *read gets the bytes read: fewer only at the end of
  // the stream or at a failure. S_OK (nothing read for a count of 0 or
  // less); E_POINTER for a null read, an unbound seam, or a null buffer with
  // a count above 0; E_INVALIDARG for a negative offset; otherwise the first
  // failure of the stream, with the bytes read before it in *read.
  HRESULT ReadAt(int64_t offset, void* buffer, int64_t count, int64_t* read) const;

  // The stream's counts, identifier and property block (and its name when
  // name is not null). S_OK (the counts may still disagree: see
  // StreamFacts::Consistent); E_POINTER when unbound; the failing call's
  // HRESULT.
  HRESULT ReadFacts(StreamFacts* facts, std::u16string* name = nullptr) const;

  // Reads the bytes from facts.discarded to facts.size into *bytes: only
  // what the stream really delivers is kept, however large its size
  // claims (the buffer grows with the bytes that arrive, in pieces from
  // kFirstReadablePiece doubling up to kReadPiece, so it never holds more
  // than kFirstReadablePiece or twice what arrived). A ByteBuffer is not
  // zeroed before the reads fill it. S_OK (fewer bytes at a short stream), or
  // the failing read's HRESULT with the bytes before it. Callers bound the
  // claimed size first.
  HRESULT ReadReadable(const StreamFacts& facts, std::vector<uint8_t>* bytes) const;
  HRESULT ReadReadable(const StreamFacts& facts, ByteBuffer* bytes) const;
  static constexpr int64_t kFirstReadablePiece = int64_t{1} << 20;

 private:
  template <class Bytes>
  HRESULT ReadReadableInto(const StreamFacts& facts, Bytes* bytes) const;

  // One piece of at most kReadPiece bytes.
  HRESULT ReadPiece(int64_t offset, uint8_t* buffer, INT count, INT* got) const;

  ATL::ComPtr<IStreamReadAt> direct_;
  ATL::ComPtr<IZSSStream> zss_;
  ATL::ComPtr<IJssStream> jss_;
  ATL::ComPtr<IStream> plain_;
  // Pairs Seek and Read when the stream has no positioned read (a leaf);
  // made by Bind only then.
  std::unique_ptr<std::mutex> fallback_;
};

}  // namespace sorv::model
