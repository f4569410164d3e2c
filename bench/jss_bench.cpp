// Jss streams against pread of the same bytes, in one run: sequential reads
// of a 256 MiB stream from the page cache, and random 4 KiB reads. The
// peer reads the stream's own bytes where its chain puts them (8 KiB blocks
// after a 256-byte header area; the table's blocks interrupt the chain).
// Prints the ratios at the end (aim: at least 0.8 of pread).
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "jss_flags.h"
#include "jss_root_storage.h"
#include "platform/files.h"
#include "platform/utf.h"
#include "ratio_reporter.h"
#include "storagecore/file_array.h"

namespace {

using sorv::zss::CZssPtr;

constexpr LONGLONG kStreamBytes = LONGLONG{256} << 20;
constexpr LONG kChunk = 1 << 20;
constexpr LONG kSmall = 4096;
constexpr int kRandomReads = 8192;
constexpr LONGLONG kBlock = 8192;
constexpr LONGLONG kHeaderArea = 256;

std::string& Folder() {
  static std::string folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "jss-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  return folder;
}

CZssPtr<sorv::zss::CPhysicalByteArray> FileArray(const std::string& path, DWORD access, DWORD disposition) {
  HANDLE file = CreateFileW(platform::ToUtf16(path).c_str(), access, FILE_SHARE_READ, nullptr, disposition,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) std::abort();
  return CZssPtr<sorv::zss::CPhysicalByteArray>(new sorv::zss::CFileArray(file, false));
}

// The container all benchmarks share, open read-only, where its stream's
// blocks lie, and a plain descriptor on the same file for the peers.
struct Fixture {
  CZssPtr<sorv::jss::CRootStorage> root;
  CZssPtr<sorv::jss::CStream> stream;
  std::vector<LONGLONG> blocks;  // the stream's chain
  int fd = -1;

  Fixture() {
    const std::string path = Folder() + "/read.jss";
    {
      CZssPtr<sorv::jss::CRootStorage> made;
      if (FAILED(sorv::jss::CreateRootStorage(FileArray(path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS).get(),
                                              jssFlags_CreateFile, &made))) {
        std::abort();
      }
      CZssPtr<sorv::jss::CStream> data;
      if (FAILED(made->CreateStream(u"data", jssFlags_CreateStream, &data))) std::abort();
      std::vector<BYTE> chunk(kChunk);
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<BYTE>(i * 2654435761u >> 24);
      for (LONGLONG written = 0; written < kStreamBytes; written += kChunk) {
        LONG done = 0;
        if (FAILED(data->Write(chunk.data(), kChunk, &done)) || done != kChunk) std::abort();
      }
    }
    if (FAILED(sorv::jss::OpenRootStorage(FileArray(path, GENERIC_READ, OPEN_EXISTING).get(), true, &root))) {
      std::abort();
    }
    if (FAILED(root->OpenStream(u"data", jssFlags_OpenStreamReadOnly, &stream))) std::abort();
    bool ended = false;
    if (FAILED(stream->Table()->GetChain(stream->Entry()->FirstBlock(), kStreamBytes / kBlock, &blocks, &ended))) {
      std::abort();
    }
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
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
      size_t index = static_cast<size_t>(position / kBlock);
      LONGLONG inBlock = position % kBlock;
      LONGLONG length = kBlock - inBlock;
      while (length < count && index + 1 < blocks.size() && blocks[index + 1] == blocks[index] + 1) {
        ++index;
        length += kBlock;
      }
      const LONG take = static_cast<LONG>(std::min<LONGLONG>(length, count));
      const off_t offset = kHeaderArea + (blocks[static_cast<size_t>(position / kBlock)] - 1) * kBlock + inBlock;
      if (pread(fd, buffer, static_cast<size_t>(take), offset) != take) return false;
      buffer += take;
      position += take;
      count -= take;
    }
    return true;
  }
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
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

void StreamSequentialRead(benchmark::State& state) {
  Fixture& f = Shared();
  std::vector<BYTE> buffer(kChunk);
  for (auto _ : state) {
    f.stream->Seek(0, jssSeek_Begin, nullptr);
    for (LONGLONG total = 0; total < kStreamBytes; total += kChunk) {
      LONG got = 0;
      if (FAILED(f.stream->Read(buffer.data(), kChunk, &got)) || got != kChunk) state.SkipWithError("read failed");
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(state.iterations() * kStreamBytes);
}

void PreadSequentialRead(benchmark::State& state) {
  Fixture& f = Shared();
  std::vector<BYTE> buffer(kChunk);
  for (auto _ : state) {
    for (LONGLONG total = 0; total < kStreamBytes; total += kChunk) {
      if (!f.Pread(total, kChunk, buffer.data())) state.SkipWithError("pread failed");
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(state.iterations() * kStreamBytes);
}

void StreamRandomRead4K(benchmark::State& state) {
  Fixture& f = Shared();
  const std::vector<LONGLONG> offsets = RandomOffsets();
  std::vector<BYTE> buffer(kSmall);
  for (auto _ : state) {
    for (LONGLONG offset : offsets) {
      LONG got = 0;
      f.stream->Seek(offset, jssSeek_Begin, nullptr);
      if (FAILED(f.stream->Read(buffer.data(), kSmall, &got)) || got != kSmall) state.SkipWithError("read failed");
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(state.iterations() * kRandomReads * kSmall);
}

void PreadRandomRead4K(benchmark::State& state) {
  Fixture& f = Shared();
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
