// What the container benchmarks share, given the container kind (ZSS: the
// storage server's part-file arrays and rules; Jss: a plain file array and
// the Jss driver's rules): a scratch folder, a container file with one
// stream of 256 MiB written in 1 MiB chunks, and the read fixture (that
// container open read-only, its stream, where the stream's blocks lie, and
// a plain descriptor on the same file), with the four read benchmarks: the
// stream against pread of the stream's own bytes where its chain puts them
// (one call per run of consecutive blocks), sequential 1 MiB reads from the
// page cache and random 4 KiB reads.
//
// Each benchmark program defines Kind() and registers the benchmarks it
// runs.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/utf.h"
#include "storagecore/root_storage.h"

namespace sorv::bench {

using storage::CPhysicalByteArray;
using storage::CZssPtr;

constexpr LONGLONG kStreamBytes = LONGLONG{256} << 20;
constexpr LONG kChunk = 1 << 20;
constexpr LONG kSmall = 4096;
constexpr int kRandomReads = 8192;
constexpr DWORD kCreateStream = storage::kFlagAccessReadWrite | storage::kFlagTypeStream;
constexpr DWORD kOpenStreamReadOnly = storage::kFlagAccessReadOnly | storage::kFlagTypeStream;

struct ContainerKind {
  const char* name;  // the scratch folder's prefix and the files' extension
  const storage::ElementPolicy& policy;
  DWORD createFlags;  // of the container file
  // A new byte array on the file at path (replacing it), read/write; and one
  // on the existing file, read-only. Null on failure.
  CZssPtr<CPhysicalByteArray> (*createArray)(const std::u16string& path);
  CZssPtr<CPhysicalByteArray> (*openArray)(const std::u16string& path);
};

// The program's kind.
const ContainerKind& Kind();

inline const std::string& Folder() {
  static const std::string folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(Kind().name) + "-bench-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  return folder;
}

// The file `name` of the scratch folder, with the kind's extension.
inline std::string ContainerFile(const char* name) { return Folder() + "/" + name + "." + Kind().name; }

inline const std::vector<BYTE>& Chunk() {
  static const std::vector<BYTE> chunk = [] {
    std::vector<BYTE> bytes(kChunk);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<BYTE>(i * 2654435761u >> 24);
    return bytes;
  }();
  return chunk;
}

// Creates the container file `name` with one stream "data" of kStreamBytes;
// false on failure.
inline bool WriteContainer(const char* name) {
  CZssPtr<CPhysicalByteArray> array = Kind().createArray(platform::ToUtf16(ContainerFile(name)));
  CZssPtr<storage::CRootStorage> root;
  if (!array || FAILED(storage::CreateRootStorage(array.get(), Kind().policy, Kind().createFlags, &root))) return false;
  CZssPtr<storage::CStream> stream;
  if (FAILED(root->CreateStream(u"data", kCreateStream, &stream))) return false;
  for (LONGLONG written = 0; written < kStreamBytes; written += kChunk) {
    LONG done = 0;
    if (FAILED(stream->Write(Chunk().data(), kChunk, &done)) || done != kChunk) return false;
  }
  return true;
}

// The container all read benchmarks share, open read-only, where its
// stream's blocks lie, and a plain descriptor on the same file for the
// peers.
struct ReadFixture {
  CZssPtr<storage::CRootStorage> root;
  CZssPtr<storage::CStream> stream;
  std::vector<LONGLONG> blocks;  // the stream's chain
  LONGLONG blockSize = 0;
  LONGLONG headerArea = 0;
  int fd = -1;

  ReadFixture() {
    if (!WriteContainer("read")) std::abort();
    const std::string path = ContainerFile("read");
    CZssPtr<CPhysicalByteArray> array = Kind().openArray(platform::ToUtf16(path));
    if (!array || FAILED(storage::OpenRootStorage(array.get(), Kind().policy, true, false, &root))) std::abort();
    if (FAILED(root->OpenStream(u"data", kOpenStreamReadOnly, &stream))) std::abort();
    blockSize = stream->Table()->BlockSize();
    bool ended = false;
    if (FAILED(stream->Table()->GetChain(stream->Entry()->FirstBlock(), kStreamBytes / blockSize, &blocks, &ended))) {
      std::abort();
    }
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int32_t header = 0;
    if (pread(fd, &header, 4, storage::kOffsetHeaderSize) != 4) std::abort();
    headerArea = header;
    // Into the page cache.
    std::vector<BYTE> buffer(kChunk);
    const off_t size = lseek(fd, 0, SEEK_END);
    for (off_t offset = 0; offset < size; offset += kChunk) {
      if (pread(fd, buffer.data(), kChunk, offset) < 0) std::abort();
    }
  }

  // The peer: pread of count bytes at a stream position, one call per run
  // of consecutive blocks. False when a call comes up short.
  bool Pread(LONGLONG position, LONG count, BYTE* buffer) const {
    while (count > 0) {
      size_t index = static_cast<size_t>(position / blockSize);
      const LONGLONG inBlock = position % blockSize;
      LONGLONG length = blockSize - inBlock;
      while (length < count && index + 1 < blocks.size() && blocks[index + 1] == blocks[index] + 1) {
        ++index;
        length += blockSize;
      }
      const LONG take = static_cast<LONG>(std::min<LONGLONG>(length, count));
      const off_t offset = headerArea + (blocks[static_cast<size_t>(position / blockSize)] - 1) * blockSize + inBlock;
      if (pread(fd, buffer, static_cast<size_t>(take), offset) != take) return false;
      buffer += take;
      position += take;
      count -= take;
    }
    return true;
  }
};

inline ReadFixture& Reads() {
  static ReadFixture fixture;
  return fixture;
}

inline std::vector<LONGLONG> RandomOffsets() {
  std::vector<LONGLONG> offsets(kRandomReads);
  uint64_t x = 88172645463325252ull;
  for (LONGLONG& offset : offsets) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    offset = static_cast<LONGLONG>(x % static_cast<uint64_t>(kStreamBytes - kSmall));
  }
  return offsets;
}

inline void StreamSequentialRead(benchmark::State& state) {
  ReadFixture& f = Reads();
  std::vector<BYTE> buffer(kChunk);
  for (auto _ : state) {
    f.stream->Seek(0, storage::kSeekBegin, nullptr);
    for (LONGLONG total = 0; total < kStreamBytes; total += kChunk) {
      LONG got = 0;
      if (FAILED(f.stream->Read(buffer.data(), kChunk, &got)) || got != kChunk) state.SkipWithError("read failed");
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(state.iterations() * kStreamBytes);
}

inline void PreadSequentialRead(benchmark::State& state) {
  ReadFixture& f = Reads();
  std::vector<BYTE> buffer(kChunk);
  for (auto _ : state) {
    for (LONGLONG total = 0; total < kStreamBytes; total += kChunk) {
      if (!f.Pread(total, kChunk, buffer.data())) state.SkipWithError("pread failed");
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(state.iterations() * kStreamBytes);
}

inline void StreamRandomRead4K(benchmark::State& state) {
  ReadFixture& f = Reads();
  const std::vector<LONGLONG> offsets = RandomOffsets();
  std::vector<BYTE> buffer(kSmall);
  for (auto _ : state) {
    for (LONGLONG offset : offsets) {
      LONG got = 0;
      f.stream->Seek(offset, storage::kSeekBegin, nullptr);
      if (FAILED(f.stream->Read(buffer.data(), kSmall, &got)) || got != kSmall) state.SkipWithError("read failed");
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(state.iterations() * kRandomReads * kSmall);
}

inline void PreadRandomRead4K(benchmark::State& state) {
  ReadFixture& f = Reads();
  const std::vector<LONGLONG> offsets = RandomOffsets();
  std::vector<BYTE> buffer(kSmall);
  for (auto _ : state) {
    for (LONGLONG offset : offsets) {
      if (!f.Pread(offset, kSmall, buffer.data())) state.SkipWithError("pread failed");
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(state.iterations() * kRandomReads * kSmall);
}

// Removes the scratch folder (at the end of main).
inline void RemoveFolder() {
  std::error_code ec;
  std::filesystem::remove_all(Folder(), ec);
}

}  // namespace sorv::bench
