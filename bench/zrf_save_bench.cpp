// SaveRecording of a whole 8-channel group of 1 GiB of frames (64 M frames;
// SORV_BENCH_SAVE_MB makes it smaller) from a compound file in the page
// cache, into a compound file and into a ZSS container, against a plain
// copy of the same frame bytes (pread + pwrite in blocks of the save's
// block size, then fdatasync: a save's last commit puts its file on the
// disk too). In one run; prints copy time / ours (above 1 ours is faster)
// and the peak memory of one save, which the block and the writer's
// five-job queue bound, not the data.
#include <benchmark/benchmark.h>

#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LegacyRecording.h"
#include "LegacyRecordingExports.h"
#include "platform/atl.h"
#include "platform/com.h"
#include "platform/module.h"
#include "platform/utf.h"
#include "testing/child_process.h"
#include "testing/temp_registry.h"
#include "zrf_bench_files.h"
// The peer's helpers last: <fcntl.h> and friends define names that the
// platform's headers use.
#include "numpy_peer.h"

namespace {

using ATL::ComPtr;
using namespace ::LegacyRecording;

constexpr int kChannels = 8;
constexpr int kRepetitions = 3;
// The save's block at 8 channels: 100000 frames.
constexpr int64_t kBlockFrames = 100000;

int64_t Frames() {
  const char* megabytes = std::getenv("SORV_BENCH_SAVE_MB");
  const int64_t bytes = (megabytes ? std::atoll(megabytes) : 1024) * 1024 * 1024;
  return std::max<int64_t>(bytes / (kChannels * 2), 1000);
}

sorv::bench::ZrfBenchFiles& Shared() {
  static sorv::bench::ZrfBenchFiles files({"libsorvLegacyRecording.so", "libsorvStructuredStorage.so"},
                                          {Frames(), kChannels, 500, 0.001, 0.001, 0.0});
  return files;
}

// Saves every channel of the source into target; aborts unless Ready.
void Save(const std::string& target, LONG options) {
  ComPtr<IZrfLoader> loader;
  ComPtr<IRecording> recording;
  ComPtr<IChannelGroups> groups;
  ComPtr<IChannelGroup> group;
  ComPtr<IChannelInfos> channels;
  if (FAILED(CoCreateInstance(CLSID_ZrfLoader, nullptr, CLSCTX_INPROC_SERVER, IID_IZrfLoader,
                              reinterpret_cast<void**>(&loader))) ||
      FAILED(loader->OpenRecording(ATL::Bstr(platform::ToUtf16(Shared().zrf).c_str()), &recording)) ||
      FAILED(recording->get_ChannelGroups(&groups)) || FAILED(groups->get_Item(1, &group)) ||
      FAILED(group->get_ChannelInfos(&channels)))
    std::abort();
  SAFEARRAY* list = SafeArrayCreateVector(VT_DISPATCH, 0, kChannels);
  for (LONG c = 0; c < kChannels; ++c) {
    ComPtr<IChannelInfo> channel;
    if (FAILED(channels->get_Item(c + 1, &channel))) std::abort();
    channel->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&static_cast<IDispatch**>(list->pvData)[c]));
  }
  auto save = reinterpret_cast<PfnSaveRecording>(
      GetProcAddress(GetModuleHandleW(u"sorvLegacyRecording.dll"), kSaveRecordingExport));
  const double whole = std::bit_cast<double>(0x7FFFFFFFFFFFFFFFull);
  ComPtr<ISaveRecordingProgress> progress;
  if (save == nullptr || FAILED(save(ATL::Bstr(platform::ToUtf16(target).c_str()), &list, whole, whole,
                                     static_cast<zelSaveRecordingFlags>(options), &progress)))
    std::abort();
  SafeArrayDestroy(list);
  zelSaveRecordingStatus status = zelSRS_Initializing;
  while (SUCCEEDED(progress->get_Status(&status)) && status < zelSRS_Ready)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (status != zelSRS_Ready) std::abort();
}

// The peer: the frame bytes read with pread and written with pwrite.
void Copy(const std::string& target) {
  const int in = open(Shared().frames.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || out < 0) std::abort();
  std::vector<char> block(static_cast<size_t>(kBlockFrames * kChannels * 2));
  for (off_t at = 0;;) {
    const ssize_t got = pread(in, block.data(), block.size(), at);
    if (got <= 0) break;
    if (pwrite(out, block.data(), static_cast<size_t>(got), at) != got) std::abort();
    at += got;
  }
  fdatasync(out);
  close(in);
  close(out);
}

void BM_SaveCompound(benchmark::State& state) {
  for (auto _ : state) Save(Shared().folder.File("saved.zrf"), 0);
  std::filesystem::remove(Shared().folder.File("saved.zrf"));
}
void BM_SaveZss(benchmark::State& state) {
  for (auto _ : state) Save(Shared().folder.File("saved.zss"), zelSRF_UseZSS);
  std::filesystem::remove(Shared().folder.File("saved.zss"));
}
void BM_CopyPreadPwrite(benchmark::State& state) {
  for (auto _ : state) Copy(Shared().folder.File("copy.i16"));
  std::filesystem::remove(Shared().folder.File("copy.i16"));
}

BENCHMARK(BM_SaveCompound)->Unit(benchmark::kMillisecond)->Iterations(kRepetitions)->UseRealTime();
BENCHMARK(BM_SaveZss)->Unit(benchmark::kMillisecond)->Iterations(kRepetitions)->UseRealTime();
BENCHMARK(BM_CopyPreadPwrite)->Unit(benchmark::kMillisecond)->Iterations(kRepetitions)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  using namespace sorv::bench;
  benchmark::Initialize(&argc, argv);
  Shared();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::string suffix = "/iterations:" + std::to_string(kRepetitions) + "/real_time";
  const double copy = reporter.seconds["BM_CopyPreadPwrite" + suffix];
  const long copyKiB = ChildPeakKiB([] { Copy(Shared().folder.File("copy.i16")); });
  const double mib = static_cast<double>(Frames()) * kChannels * 2 / (1024.0 * 1024.0);
  struct Kind {
    const char* what;
    const char* benchmark;
    const char* target;
    LONG options;
  };
  for (const Kind& kind : {Kind{"compound file", "BM_SaveCompound", "saved.zrf", 0},
                           Kind{"ZSS container", "BM_SaveZss", "saved.zss", zelSRF_UseZSS}}) {
    const double ours = reporter.seconds[kind.benchmark + suffix];
    const long oursKiB = ChildPeakKiB([&] { Save(Shared().folder.File(kind.target), kind.options); });
    std::printf(
        "SaveRecording of 8 channels, %.0f MiB, into a %s: ours %.1f ms, pread+pwrite %.1f ms; copy / ours %.2f "
        "(aim >= 0.50)%s; peak memory ours %.0f MiB, copy %.0f MiB\n",
        mib, kind.what, ours * 1e3, copy * 1e3, ours > 0 ? copy / ours : 0.0,
        ours > 0 && copy / ours >= 0.5 ? "" : "  BELOW AIM", oursKiB / 1024.0, copyKiB / 1024.0);
  }
  benchmark::Shutdown();
  return 0;
}
