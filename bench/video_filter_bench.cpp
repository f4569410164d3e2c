// The video filter's pull model on a 256 MiB "Video01" stream: the filter
// made by CLSID and loaded with the recording, read through Request and
// WaitForNext in 64 KiB samples of the stand-in allocator with 4
// outstanding, and through SyncRead in 64 KiB pieces; the peer is pread of
// the same bytes from a plain copy (both from the page cache after the first
// run). Prints both ratios (aim >= 0.7).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "DirectShow.h"
#include "RecordingLoaders.h"
#include "platform/atl.h"
#include "platform/com.h"
#include "platform/utf.h"
#include "ratio_reporter.h"
#include "testing/bytes.h"
#include "testing/szrf_fixture.h"

// After the platform's headers: <fcntl.h> defines names objidl.h uses.
#include <fcntl.h>
#include <unistd.h>

namespace {

using ATL::ComPtr;
using namespace sorv::testing;

// Must stay a whole multiple of kPiece (268,435,456 / 65,536 = 4,096 pieces): the read loops have
// no handling for a shorter last piece, and read the byte at kPiece - 1 of each.
constexpr size_t kVideoBytes = size_t{256} << 20;
constexpr LONG kPiece = 65536;
constexpr int kOutstanding = 4;
// Factor between a byte position in the stream and the REFERENCE_TIME that carries it in a sample,
// as IAsyncReader expects.
constexpr LONGLONG kUnits = 10000000;

struct Setup {
  Setup() : servers(std::make_unique<SzrfServers>()) {
    if (!servers->ok()) {
      std::fprintf(stderr, "registration failed: %s\n", servers->log().c_str());
      std::abort();
    }
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    std::vector<uint8_t> video(kVideoBytes);
    // The second term shifts the pattern by one every 4,096 bytes; without it the content would
    // repeat every 256 bytes. Byte 0 is 0, byte 4,096 is 1.
    for (size_t i = 0; i < video.size(); ++i) video[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
    WriteFileBytes(plain, video);
    {
      SzrfTree tree = BuildSzrfTree(MinimalRecording());
      // The plain copy has to be written before this move, which gives the buffer away.
      tree.SetStream(".VoiceVideo/Video01", std::move(video), 0x45444956);
      tree.Write(recording);
    }
    ComPtr<IFileSourceFilter> source;
    if (FAILED(CoCreateInstance(CLSID_SZRFVideoFilter, nullptr, CLSCTX_INPROC_SERVER, IID_IFileSourceFilter,
                                reinterpret_cast<void**>(&source))) ||
        FAILED(source->Load(platform::ToUtf16(recording).c_str(), nullptr)) ||
        FAILED(source->QueryInterface(IID_IAsyncReader, reinterpret_cast<void**>(&reader))))
      std::abort();
    LONGLONG total = 0, available = 0;
    // The benchmarks loop to kVideoBytes without asking the reader again, so a stream of another
    // length must stop the run here.
    if (FAILED(reader->Length(&total, &available)) || total != static_cast<LONGLONG>(kVideoBytes)) std::abort();
    // One buffer for each outstanding request, each holding exactly one piece. GetBuffer hands out
    // nothing until Commit has succeeded.
    ALLOCATOR_PROPERTIES props{kOutstanding, kPiece, 1, 0}, actual{};
    if (FAILED(CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                                reinterpret_cast<void**>(&allocator))) ||
        FAILED(allocator->SetProperties(&props, &actual)) || FAILED(allocator->Commit()))
      std::abort();
  }
  // Declaration order matters: the two paths below are built from the folder, and the reader and
  // allocator, declared last, are released before the servers and the folder go.
  TempDir folder;
  std::string plain = folder.File("video.bin");
  std::string recording = folder.File("video.szrf");
  std::unique_ptr<SzrfServers> servers;
  ComPtr<IAsyncReader> reader;
  ComPtr<IMemAllocator> allocator;
};

// Built on the first call, which each benchmark makes ahead of its timing loop, so the setup is
// not measured.
Setup& Shared() {
  static Setup setup;
  return setup;
}

void BM_FilterRequests(benchmark::State& state) {
  Setup& setup = Shared();
  uint64_t sum = 0;
  for (auto _ : state) {
    LONGLONG next = 0;
    int queued = 0;
    // The second condition drains the queue: after the 4,096th request four are outstanding and
    // one is collected in that pass, so three more passes only wait. Without it those three would
    // leak into the next iteration.
    while (next < static_cast<LONGLONG>(kVideoBytes) || queued > 0) {
      while (queued < kOutstanding && next < static_cast<LONGLONG>(kVideoBytes)) {
        ComPtr<IMediaSample> sample;
        setup.allocator->GetBuffer(&sample, nullptr, nullptr, 0);
        // The piece at byte 65,536 gets start 655,360,000,000 and end twice that.
        REFERENCE_TIME start = next * kUnits, end = (next + kPiece) * kUnits;
        sample->SetTime(&start, &end);
        if (FAILED(setup.reader->Request(sample, 0))) state.SkipWithError("request failed");
        next += kPiece;
        ++queued;
      }
      // Released at the end of each pass, so its buffer can return to the allocator before the
      // next GetBuffer, which would otherwise block with all four in use.
      ComPtr<IMediaSample> done;
      DWORD_PTR user = 0;
      if (setup.reader->WaitForNext(INFINITE, &done, &user) != S_OK) state.SkipWithError("read failed");
      --queued;
      BYTE* bytes = nullptr;
      done->GetPointer(&bytes);
      // One byte per piece keeps the result in use at almost no cost, and the sum does not depend
      // on the order in which requests complete.
      sum += bytes[kPiece - 1];
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kVideoBytes));
}

void BM_FilterSyncRead(benchmark::State& state) {
  Setup& setup = Shared();
  std::vector<BYTE> buffer(kPiece);
  uint64_t sum = 0;
  for (auto _ : state) {
    for (LONGLONG at = 0; at < static_cast<LONGLONG>(kVideoBytes); at += kPiece) {
      // Compared with S_OK rather than tested with FAILED, so a success code such as S_FALSE for a
      // partial read also counts as an error.
      if (setup.reader->SyncRead(at, kPiece, buffer.data()) != S_OK) state.SkipWithError("read failed");
      sum += buffer[kPiece - 1];
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kVideoBytes));
}

void BM_Pread(benchmark::State& state) {
  Setup& setup = Shared();
  // Opened once outside the loop, so only the reads are timed; if it fails, the first pread
  // reports it.
  const int fd = open(setup.plain.c_str(), O_RDONLY);
  std::vector<BYTE> buffer(kPiece);
  uint64_t sum = 0;
  for (auto _ : state) {
    for (off_t at = 0; at < static_cast<off_t>(kVideoBytes); at += kPiece) {
      if (pread(fd, buffer.data(), kPiece, at) != kPiece) state.SkipWithError("pread failed");
      sum += buffer[kPiece - 1];
    }
  }
  close(fd);
  benchmark::DoNotOptimize(sum);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kVideoBytes));
}

BENCHMARK(BM_Pread)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_FilterRequests)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_FilterSyncRead)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  sorv::bench::RatioReporter reporter;
  // The reporter gathers the times during this call, so the ratios can only be printed after it.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  reporter.PrintRatio("256 MiB Video01, 64 KiB", "BM_FilterRequests", "BM_Pread", 0.7);
  reporter.PrintRatio("256 MiB Video01, 64 KiB", "BM_FilterSyncRead", "BM_Pread", 0.7);
  return 0;
}
