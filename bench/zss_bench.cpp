// ZSS streams against the system's own calls on the same bytes: sequential
// reads of a 256 MiB stream from the page cache against pread, random 4 KiB
// reads against pread at random offsets (container_bench.h), sequential
// writes against pwrite; and the open of a container with a large table
// (1 GiB of 256-byte blocks: 4 Mi entries in 65537 table blocks) against
// pread of the table's bytes. Prints the ratios at the end (aims: reads at
// least 0.8 of pread, writes at least 0.7 of pwrite, the open at least 0.05
// of reading its table).
#include <cstdio>

#include "container_bench.h"
#include "multi_file_array.h"
#include "platform/files.h"
#include "ratio_reporter.h"
#include "zss_root_storage.h"

namespace sorv::bench {

namespace {

CZssPtr<CPhysicalByteArray> CreatedArray(const std::u16string& path) {
  CZssPtr<zss::CMultiFileArray> array;
  if (FAILED(zss::OpenMultiFileArray(path, GENERIC_READ | GENERIC_WRITE, 0, FILE_ATTRIBUTE_NORMAL, true, &array))) {
    return {};
  }
  return CZssPtr<CPhysicalByteArray>(array.get());
}

CZssPtr<CPhysicalByteArray> OpenedArray(const std::u16string& path) {
  CZssPtr<zss::CMultiFileArray> array;
  if (FAILED(zss::OpenMultiFileArrayShared(path, GENERIC_READ, true, &array))) return {};
  return CZssPtr<CPhysicalByteArray>(array.get());
}

}  // namespace

const ContainerKind& Kind() {
  static const ContainerKind kind{"zss", storage::kZssElementPolicy, zssFlags_CreateFile, CreatedArray, OpenedArray};
  return kind;
}

namespace {

void StreamSequentialWrite(benchmark::State& state) {
  for (auto _ : state) {
    if (!WriteContainer("write")) state.SkipWithError("write failed");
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
  std::u16string path = platform::ToUtf16(ContainerFile("table"));
  // The table's blocks as runs of consecutive blocks: file offset, bytes.
  std::vector<std::pair<off_t, size_t>> runs;
  size_t tableBytes = 0;

  TableFixture() {
    {
      CZssPtr<CPhysicalByteArray> array = CreatedArray(path);
      CZssPtr<storage::CRootStorage> root;
      if (!array || FAILED(zss::CreateRootStorage(array.get(), zssFlags_BlockSize256 | zssFlags_BAT32 | 1, &root))) {
        std::abort();
      }
      CZssPtr<storage::CStream> stream;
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
    CZssPtr<CPhysicalByteArray> array = OpenedArray(f.path);
    CZssPtr<storage::CRootStorage> root;
    if (!array || FAILED(zss::OpenRootStorage(array.get(), true, false, &root))) state.SkipWithError("open failed");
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

}  // namespace sorv::bench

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
  sorv::bench::RemoveFolder();
  return 0;
}
