// ZSS streams against the system's own calls on the same bytes: sequential
// reads of a 256 MiB stream from the page cache against pread, random 4 KiB
// reads against pread at random offsets, sequential writes against pwrite;
// and the open of a container with a large table (1 GiB of 256-byte blocks:
// 4 Mi entries in 65537 table blocks) against pread of the table's bytes.
// Prints the ratios at the end (aims: reads at least 0.8 of pread, writes at
// least 0.7 of pwrite, the open at least 0.05 of reading its table).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "multi_file_array.h"
#include "ratio_reporter.h"
#include "platform/files.h"
#include "platform/utf.h"
#include "root_storage.h"
#include "zss_flags.h"

namespace {

using sorv::zss::CZssPtr;

constexpr LONGLONG kStreamBytes = LONGLONG{256} << 20;
constexpr LONG kChunk = 1 << 20;
constexpr LONG kSmall = 4096;
constexpr int kRandomReads = 8192;

std::string& Folder() {
  static std::string folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "zss-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  return folder;
}

std::vector<BYTE>& Chunk() {
  static std::vector<BYTE> chunk = [] {
    std::vector<BYTE> bytes(kChunk);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<BYTE>(i * 2654435761u >> 24);
    return bytes;
  }();
  return chunk;
}

std::u16string ContainerPath(const char* name) { return platform::ToUtf16(Folder() + "/" + name); }

// Creates a container file with one stream of kStreamBytes; returns false
// on failure.
bool WriteContainer(const char* name) {
  CZssPtr<sorv::zss::CMultiFileArray> array;
  if (FAILED(sorv::zss::OpenMultiFileArray(ContainerPath(name), GENERIC_READ | GENERIC_WRITE, 0, FILE_ATTRIBUTE_NORMAL,
                                     true, &array))) {
    return false;
  }
  CZssPtr<sorv::zss::CRootStorage> root;
  if (FAILED(sorv::zss::CreateRootStorage(array.get(), zssFlags_CreateFile, &root))) return false;
  CZssPtr<sorv::zss::CStream> stream;
  if (FAILED(root->CreateStream(u"data", zssFlags_CreateStream, &stream))) return false;
  for (LONGLONG written = 0; written < kStreamBytes; written += kChunk) {
    LONG done = 0;
    if (FAILED(stream->Write(Chunk().data(), kChunk, &done))) return false;
  }
  return true;
}

// The container all read benchmarks share, open read-only, and a plain
// descriptor on the same file for the pread peers.
struct ReadFixture {
  CZssPtr<sorv::zss::CRootStorage> root;
  CZssPtr<sorv::zss::CStream> stream;
  int fd = -1;
  LONGLONG fileSize = 0;

  ReadFixture() {
    if (!WriteContainer("read.zss")) std::abort();
    CZssPtr<sorv::zss::CMultiFileArray> array;
    if (FAILED(sorv::zss::OpenMultiFileArrayShared(ContainerPath("read.zss"), GENERIC_READ, true, &array))) std::abort();
    if (FAILED(sorv::zss::OpenRootStorage(array.get(), true, false, &root))) std::abort();
    if (FAILED(root->OpenStream(u"data", zssFlags_OpenStreamReadOnly, &stream))) std::abort();
    fd = open((Folder() + "/read.zss").c_str(), O_RDONLY | O_CLOEXEC);
    fileSize = lseek(fd, 0, SEEK_END);
    // Into the page cache.
    std::vector<BYTE> buffer(kChunk);
    for (off_t offset = 0; offset < fileSize; offset += kChunk) {
      if (pread(fd, buffer.data(), kChunk, offset) < 0) std::abort();
    }
  }
};

ReadFixture& Reads() {
  static ReadFixture fixture;
  return fixture;
}

void StreamSequentialRead(benchmark::State& state) {
  ReadFixture& f = Reads();
  std::vector<BYTE> buffer(kChunk);
  for (auto _ : state) {
    f.stream->Seek(0, zssSeekFlags_Begin, nullptr);
    for (LONGLONG total = 0; total < kStreamBytes; total += kChunk) {
      LONG got = 0;
      if (FAILED(f.stream->Read(buffer.data(), kChunk, &got)) || got != kChunk) state.SkipWithError("read failed");
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(state.iterations() * kStreamBytes);
}

void PreadSequentialRead(benchmark::State& state) {
  ReadFixture& f = Reads();
  std::vector<BYTE> buffer(kChunk);
  const off_t start = 8192 * 2;  // past the header and the first table block
  for (auto _ : state) {
    for (LONGLONG total = 0; total < kStreamBytes; total += kChunk) {
      if (pread(f.fd, buffer.data(), kChunk, start + total) != kChunk) state.SkipWithError("pread failed");
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(state.iterations() * kStreamBytes);
}

std::vector<LONGLONG> RandomOffsets() {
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

void StreamRandomRead4K(benchmark::State& state) {
  ReadFixture& f = Reads();
  const std::vector<LONGLONG> offsets = RandomOffsets();
  std::vector<BYTE> buffer(kSmall);
  for (auto _ : state) {
    for (LONGLONG offset : offsets) {
      LONG got = 0;
      f.stream->Seek(offset, zssSeekFlags_Begin, nullptr);
      if (FAILED(f.stream->Read(buffer.data(), kSmall, &got)) || got != kSmall) state.SkipWithError("read failed");
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(state.iterations() * kRandomReads * kSmall);
}

void PreadRandomRead4K(benchmark::State& state) {
  ReadFixture& f = Reads();
  const std::vector<LONGLONG> offsets = RandomOffsets();
  std::vector<BYTE> buffer(kSmall);
  for (auto _ : state) {
    for (LONGLONG offset : offsets) {
      if (pread(f.fd, buffer.data(), kSmall, 16384 + offset) != kSmall) state.SkipWithError("pread failed");
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(state.iterations() * kRandomReads * kSmall);
}

void StreamSequentialWrite(benchmark::State& state) {
  for (auto _ : state) {
    if (!WriteContainer("write.zss")) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(state.iterations() * kStreamBytes);
}

void PwriteSequentialWrite(benchmark::State& state) {
  const std::string path = Folder() + "/write.raw";
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (LONGLONG total = 0; total < kStreamBytes; total += kChunk) {
      if (pwrite(fd, Chunk().data(), kChunk, 16384 + total) != kChunk) state.SkipWithError("pwrite failed");
    }
    close(fd);
  }
  state.SetBytesProcessed(state.iterations() * kStreamBytes);
}

// A container whose table has kTableEntries entries: one stream that spans
// them all (a sparse file), so that opening it loads and checks the whole
// table.
constexpr LONGLONG kTableEntries = LONGLONG{4} << 20;
constexpr LONG kTableBlockSize = 256;

struct TableFixture {
  std::u16string path = ContainerPath("table.zss");
  // The table's blocks as runs of consecutive blocks: file offset, bytes.
  std::vector<std::pair<off_t, size_t>> runs;
  size_t tableBytes = 0;

  TableFixture() {
    {
      CZssPtr<sorv::zss::CMultiFileArray> array;
      if (FAILED(sorv::zss::OpenMultiFileArray(path, GENERIC_READ | GENERIC_WRITE, 0, FILE_ATTRIBUTE_NORMAL, true,
                                         &array))) {
        std::abort();
      }
      CZssPtr<sorv::zss::CRootStorage> root;
      if (FAILED(sorv::zss::CreateRootStorage(array.get(), zssFlags_BlockSize256 | zssFlags_BAT32 | 1, &root))) std::abort();
      CZssPtr<sorv::zss::CStream> stream;
      if (FAILED(root->CreateStream(u"data", zssFlags_CreateStream, &stream))) std::abort();
      // Every entry but the table's own blocks, the root directory's and
      // one left free.
      const LONGLONG blocks = kTableEntries - kTableEntries / (kTableBlockSize / 4) - 3;
      if (FAILED(stream->SetSize(blocks * kTableBlockSize))) std::abort();
    }
    // The table's chain, read from the file's own header and entries: the
    // entry of block b lies in table piece b / (entries per block), which
    // the chain reached before b.
    const int fd = open(platform::ToUtf8(path).c_str(), O_RDONLY | O_CLOEXEC);
    const LONGLONG perBlock = kTableBlockSize / 4;
    auto offsetOf = [](LONGLONG b) { return static_cast<off_t>(kTableBlockSize + (b - 1) * kTableBlockSize); };
    std::vector<LONGLONG> chain;
    int64_t block = 0;
    if (pread(fd, &block, 8, 0x30) != 8) std::abort();
    while (block != -1) {
      chain.push_back(block);
      const size_t piece = static_cast<size_t>(block / perBlock);
      if (piece >= chain.size()) std::abort();
      int32_t next = 0;
      if (pread(fd, &next, 4, offsetOf(chain[piece]) + (block % perBlock) * 4) != 4) std::abort();
      block = next;
    }
    close(fd);
    for (LONGLONG b : chain) {
      const off_t offset = offsetOf(b);
      if (!runs.empty() && runs.back().first + static_cast<off_t>(runs.back().second) == offset) {
        runs.back().second += kTableBlockSize;
      } else {
        runs.emplace_back(offset, kTableBlockSize);
      }
      tableBytes += kTableBlockSize;
    }
  }
};

TableFixture& Table() {
  static TableFixture fixture;
  return fixture;
}

void OpenLargeTable(benchmark::State& state) {
  TableFixture& f = Table();
  for (auto _ : state) {
    CZssPtr<sorv::zss::CMultiFileArray> array;
    CZssPtr<sorv::zss::CRootStorage> root;
    if (FAILED(sorv::zss::OpenMultiFileArrayShared(f.path, GENERIC_READ, true, &array)) ||
        FAILED(sorv::zss::OpenRootStorage(array.get(), true, false, &root))) {
      state.SkipWithError("open failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.tableBytes));
}

void PreadLargeTable(benchmark::State& state) {
  TableFixture& f = Table();
  std::vector<BYTE> buffer(f.tableBytes);
  const std::string path = platform::ToUtf8(f.path);
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    size_t at = 0;
    for (const auto& [offset, bytes] : f.runs) {
      if (pread(fd, buffer.data() + at, bytes, offset) != static_cast<ssize_t>(bytes)) state.SkipWithError("pread failed");
      at += bytes;
    }
    close(fd);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.tableBytes));
}

BENCHMARK(StreamSequentialRead)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(PreadSequentialRead)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(StreamRandomRead4K)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(PreadRandomRead4K)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(StreamSequentialWrite)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(PwriteSequentialWrite)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(OpenLargeTable)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(PreadLargeTable)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  sorv::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  reporter.PrintRatio("sequential read, 1 MiB", "StreamSequentialRead", "PreadSequentialRead", 0.8);
  reporter.PrintRatio("random read, 4 KiB", "StreamRandomRead4K", "PreadRandomRead4K", 0.8);
  reporter.PrintRatio("sequential write, 1 MiB", "StreamSequentialWrite", "PwriteSequentialWrite", 0.7);
  reporter.PrintRatio("open, 4 Mi table entries", "OpenLargeTable", "PreadLargeTable", 0.05);
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(Folder(), ec);
  return 0;
}
