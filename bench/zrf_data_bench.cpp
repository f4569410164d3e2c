// ZRF data through the legacy library (ZrfLoader by CLSID) on a compound
// file in the page cache: a group of 8 channels of 50 million frames at
// 1 kHz with the stored reduced stream of factor 500. In one run:
//   GetScaledMuxData of one channel (the 4th) at full rate against numpy on
//     the same bytes (the group's frames as a plain file):
//     fromfile(...).reshape(-1, 8)[:, 3] * step + offset;
//   GetScaledMuxData at the stored reduction 500 and GetDisplayData of 1000
//     columns against numpy's min/max over all frames of the channel
//     (reshape(-1, 500).max/min): not like for like, they read the stored
//     pairs, printed as what they are.
// Prints numpy time / ours (above 1 ours is faster) and the peak memory of
// one read on each side: ours holds the result and the raw samples it is
// scaled from, no more.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "LegacyRecording.h"
#include "platform/atl.h"
#include "platform/com.h"
#include "platform/storage.h"
#include "platform/utf.h"
#include "testing/child_process.h"
#include "testing/temp_registry.h"
#include "testing/zrf_builder.h"
#include "zrf_bench_files.h"
// The peer's helpers last: <fcntl.h> and friends define names that the
// platform's headers use.
#include "numpy_peer.h"

namespace {

using ATL::ComPtr;
using namespace ::LegacyRecording;

constexpr int64_t kFrames = 50'000'000;
constexpr int kChannels = 8;
constexpr int kChannel = 3;  // 0-based in the frame
constexpr int32_t kFactor = 500;
constexpr double kStep = 0.001;
constexpr double kOffset = -2.5;
constexpr double kXStep = 0.001;
constexpr int kRepetitions = 3;

sorv::bench::ZrfBenchFiles& Shared() {
  static sorv::bench::ZrfBenchFiles files({"libsorvLegacyRecording.so"},
                                          {kFrames, kChannels, kFactor, kXStep, kStep, kOffset});
  return files;
}

struct Opened {
  ComPtr<IRecording> recording;
  ComPtr<IChannelGroup> group;
  ComPtr<IChannelInfo> channel;
  SAFEARRAY* list = nullptr;
  ~Opened() {
    if (list) SafeArrayDestroy(list);
  }
};

std::unique_ptr<Opened> Open() {
  auto opened = std::make_unique<Opened>();
  ComPtr<IZrfLoader> loader;
  ComPtr<IChannelGroups> groups;
  ComPtr<IChannelInfos> channels;
  if (FAILED(CoCreateInstance(CLSID_ZrfLoader, nullptr, CLSCTX_INPROC_SERVER, IID_IZrfLoader,
                              reinterpret_cast<void**>(&loader))) ||
      FAILED(loader->OpenRecording(ATL::Bstr(platform::ToUtf16(Shared().zrf).c_str()), &opened->recording)) ||
      FAILED(opened->recording->get_ChannelGroups(&groups)) || FAILED(groups->get_Item(1, &opened->group)) ||
      FAILED(opened->group->get_ChannelInfos(&channels)) || FAILED(channels->get_Item(kChannel + 1, &opened->channel)))
    std::abort();
  opened->list = SafeArrayCreateVector(VT_DISPATCH, 0, 1);
  IDispatch* element = opened->channel.Get();
  element->AddRef();
  static_cast<IDispatch**>(opened->list->pvData)[0] = element;
  return opened;
}

// One read; its result checked and freed.
void ReadScaled(Opened& opened, LONG reduction) {
  const LONG items = static_cast<LONG>(reduction > 1 ? (kFrames - 1) / reduction + 1 : kFrames);
  SAFEARRAY* result = nullptr;
  if (FAILED(opened.group->GetScaledMuxData(&opened.list, 1, 1, items, reduction, &result)) || result == nullptr ||
      result->rgsabound[0].cElements != static_cast<ULONG>(items))
    std::abort();
  benchmark::DoNotOptimize(result->pvData);
  SafeArrayDestroy(result);
}

void ReadDisplay(Opened& opened) {
  SAFEARRAY* result = nullptr;
  if (FAILED(opened.group->GetDisplayData(opened.channel, 0.0, (kFrames - 1) * kXStep, 1000, &result)) ||
      result == nullptr)
    std::abort();
  benchmark::DoNotOptimize(result->pvData);
  SafeArrayDestroy(result);
}

void BM_ZrfScaledFullRate(benchmark::State& state) {
  auto opened = Open();
  for (auto _ : state) ReadScaled(*opened, 1);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFrames);
}
void BM_ZrfScaledStored500(benchmark::State& state) {
  auto opened = Open();
  for (auto _ : state) ReadScaled(*opened, kFactor);
}
void BM_ZrfDisplay1000(benchmark::State& state) {
  auto opened = Open();
  for (auto _ : state) ReadDisplay(*opened);
}

BENCHMARK(BM_ZrfScaledFullRate)->Unit(benchmark::kMillisecond)->Iterations(kRepetitions);
BENCHMARK(BM_ZrfScaledStored500)->Unit(benchmark::kMillisecond)->Iterations(kRepetitions);
BENCHMARK(BM_ZrfDisplay1000)->Unit(benchmark::kMillisecond)->Iterations(kRepetitions);

}  // namespace

int main(int argc, char** argv) {
  using namespace sorv::bench;
  benchmark::Initialize(&argc, argv);
  Shared();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::string suffix = "/iterations:" + std::to_string(kRepetitions);
  const auto fullRate = NumpyPeer(Shared().frames, 1, kStep, kOffset, kRepetitions, "<i2", kChannels, kChannel);
  PrintRatio("ZRF GetScaledMuxData, 1 of 8 channels, 50 M frames", reporter.seconds["BM_ZrfScaledFullRate" + suffix],
             fullRate, ChildPeakKiB([] {
               auto opened = Open();
               ReadScaled(*opened, 1);
             }));
  const auto minMax = NumpyPeer(Shared().frames, kFactor, kStep, kOffset, kRepetitions, "<i2", kChannels, kChannel);
  std::printf("Not like for like: ours read the stored (max, min) pairs, numpy reduces every frame.\n");
  PrintRatio("ZRF GetScaledMuxData at the stored reduction 500 vs numpy min/max by 500",
             reporter.seconds["BM_ZrfScaledStored500" + suffix], minMax, ChildPeakKiB([] {
               auto opened = Open();
               ReadScaled(*opened, kFactor);
             }));
  PrintRatio("ZRF GetDisplayData of 1000 columns vs numpy min/max by 500", reporter.seconds["BM_ZrfDisplay1000" + suffix],
             minMax, ChildPeakKiB([] {
               auto opened = Open();
               ReadDisplay(*opened);
             }));
  benchmark::Shutdown();
  return 0;
}
