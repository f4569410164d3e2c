// Compound-file streams against pread of the same bytes: sequential 1 MiB
// reads of a 128 MiB stream from the page cache, and random 4 KiB reads.
// Prints the ratios at the end (aim: at least 0.8 of pread).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/storage.h"
#include "platform/utf.h"
#include "ratio_reporter.h"

namespace {

constexpr ULONG kStreamBytes = 128u << 20;
constexpr ULONG kChunk = 1 << 20;
constexpr ULONG kSmall = 4096;
constexpr int kRandomReads = 8192;
constexpr DWORD kCreate = STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
constexpr DWORD kRead = STGM_READ | STGM_SHARE_DENY_WRITE;

std::string& Folder() {
  static std::string folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "cfb-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  return folder;
}

std::vector<BYTE> Bytes(size_t size, unsigned seed) {
  std::vector<BYTE> bytes(size);
  uint32_t x = seed * 2654435761u + 1;
  for (BYTE& b : bytes) b = static_cast<BYTE>((x = x * 1664525u + 1013904223u) >> 24);
  return bytes;
}

// The file all benchmarks share: one stream written in 1 MiB pieces, open
// read-only, and a descriptor on the same file for the peers, with the file
// offset where the stream's bytes lie (it is one run).
struct Fixture {
  IStorage* root = nullptr;
  IStream* stream = nullptr;
  int fd = -1;
  off_t dataOffset = 0;

  Fixture() {
    const std::u16string path = platform::ToUtf16(Folder() + "/read.cfb");
    const std::vector<BYTE> chunk = Bytes(kChunk, 1);
    {
      IStorage* created = nullptr;
      IStream* data = nullptr;
      if (FAILED(StgCreateDocfile(path.c_str(), kCreate, 0, &created))) std::abort();
      if (FAILED(created->CreateStream(u"data", kCreate, 0, 0, &data))) std::abort();
      for (ULONG written = 0; written < kStreamBytes; written += kChunk) {
        ULONG done = 0;
        if (FAILED(data->Write(chunk.data(), kChunk, &done))) std::abort();
      }
      data->Release();
      created->Release();
    }
    if (FAILED(StgOpenStorage(path.c_str(), nullptr, kRead, nullptr, 0, &root))) std::abort();
    if (FAILED(root->OpenStream(u"data", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &stream))) std::abort();
    fd = open((Folder() + "/read.cfb").c_str(), O_RDONLY | O_CLOEXEC);
    const off_t size = lseek(fd, 0, SEEK_END);
    std::vector<BYTE> file(static_cast<size_t>(size));
    if (pread(fd, file.data(), file.size(), 0) != size) std::abort();  // also into the page cache
    auto at = std::search(file.begin(), file.end(), chunk.begin(), chunk.begin() + 4096);
    if (at == file.end()) std::abort();
    dataOffset = at - file.begin();
    if (dataOffset + static_cast<off_t>(kStreamBytes) > size) std::abort();
  }
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void StreamSequentialRead(benchmark::State& state) {
  Fixture& f = Shared();
  std::vector<BYTE> buffer(kChunk);
  for (auto _ : state) {
    LARGE_INTEGER zero{};
    f.stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    for (ULONG total = 0; total < kStreamBytes; total += kChunk) {
      ULONG got = 0;
      if (FAILED(f.stream->Read(buffer.data(), kChunk, &got)) || got != kChunk) state.SkipWithError("read failed");
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kStreamBytes);
}

void PreadSequentialRead(benchmark::State& state) {
  Fixture& f = Shared();
  std::vector<BYTE> buffer(kChunk);
  for (auto _ : state) {
    for (ULONG total = 0; total < kStreamBytes; total += kChunk) {
      if (pread(f.fd, buffer.data(), kChunk, f.dataOffset + total) != kChunk) state.SkipWithError("pread failed");
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kStreamBytes);
}

std::vector<ULONG> RandomOffsets() {
  std::vector<ULONG> offsets(kRandomReads);
  uint64_t x = 88172645463325252ull;
  for (ULONG& offset : offsets) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    offset = static_cast<ULONG>(x % (kStreamBytes - kSmall));
  }
  return offsets;
}

void StreamRandomRead4K(benchmark::State& state) {
  Fixture& f = Shared();
  const std::vector<ULONG> offsets = RandomOffsets();
  std::vector<BYTE> buffer(kSmall);
  for (auto _ : state) {
    for (ULONG offset : offsets) {
      LARGE_INTEGER at;
      at.QuadPart = offset;
      ULONG got = 0;
      f.stream->Seek(at, STREAM_SEEK_SET, nullptr);
      if (FAILED(f.stream->Read(buffer.data(), kSmall, &got)) || got != kSmall) state.SkipWithError("read failed");
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRandomReads * kSmall);
}

void PreadRandomRead4K(benchmark::State& state) {
  Fixture& f = Shared();
  const std::vector<ULONG> offsets = RandomOffsets();
  std::vector<BYTE> buffer(kSmall);
  for (auto _ : state) {
    for (ULONG offset : offsets) {
      if (pread(f.fd, buffer.data(), kSmall, f.dataOffset + offset) != kSmall) state.SkipWithError("pread failed");
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRandomReads * kSmall);
}

BENCHMARK(StreamSequentialRead)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(PreadSequentialRead)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(StreamRandomRead4K)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(PreadRandomRead4K)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  sorv::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  reporter.PrintRatio("sequential read, 1 MiB", "StreamSequentialRead", "PreadSequentialRead", 0.8);
  reporter.PrintRatio("random read, 4 KiB", "StreamRandomRead4K", "PreadRandomRead4K", 0.8);
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(Folder(), ec);
  return 0;
}
