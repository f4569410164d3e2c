// A wrapped ZRF recording (ZrfLoader and IRecordingWrapper by CLSID) on a
// compound file in the page cache: one group of 8 channels of 21 million
// frames at 1 kHz with the stored reduced stream of factor 500. In one run,
// IDataSegment::Waveform of one channel (the 4th):
//   at full rate, scaled, against numpy on the same bytes (the group's frames
//     as a plain file): fromfile(...).reshape(-1, 8)[:, 3] * step + offset;
//   reduced by 500, 1,000 and 1,500 (the aligned read over the stored pairs)
//     against numpy's reshape(-1, r).max/min over all frames of the channel:
//     not like for like, printed as what they are.
// Prints numpy time / ours (above 1 ours is faster) and the peak memory of
// one read on each side; then what one read holds at its peak (the growth of
// a child's resident memory while it reads, its recording already open)
// against the size of its result plus one legacy block (one GetMuxData
// answer of the largest chunk the framework asks for, and the legacy
// library's read buffer).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "LegacyRecording.h"
#include "RecordingInterface.h"
#include "RecordingLoaders.h"
#include "platform/atl.h"
#include "platform/com.h"
#include "platform/utf.h"
#include "zrf_bench_files.h"
// The peer's helpers last: <fcntl.h> and friends define names that the
// platform's headers use.
#include "child_peak.h"
#include "numpy_peer.h"

namespace {

using ATL::ComPtr;
using ATL::Variant;

constexpr int64_t kFrames = 21'000'000;  // a multiple of every reduction (numpy reshapes)
constexpr int kChannels = 8;
constexpr int kChannel = 3;  // 0-based in the frame
constexpr int32_t kFactor = 500;
constexpr double kStep = 0.001;
constexpr double kOffset = -2.5;
constexpr double kXStep = 0.001;
constexpr int kRepetitions = 3;
// The most items the framework asks a reader for at once (kMaxChunkItems).
constexpr int64_t kChunkItems = 100000;
// The legacy library's read buffer of GetMuxData: at most 4096 frames.
constexpr int64_t kLegacyBufferFrames = 4096;

sorv::bench::ZrfBenchFiles& Shared() {
  static sorv::bench::ZrfBenchFiles files(
      {"sorvRecordingInterface.olb", "libsorvLegacyRecording.so", "libsorvSZRFLoader.so"},
      {kFrames, kChannels, kFactor, kXStep, kStep, kOffset});
  return files;
}

struct Opened {
  ComPtr<IRecording> recording;
  ComPtr<IDataSegment> segment;
};

std::unique_ptr<Opened> Open() {
  auto opened = std::make_unique<Opened>();
  ComPtr<LegacyRecording::IZrfLoader> loader;
  ComPtr<LegacyRecording::IRecording> legacy;
  ComPtr<IIRecordingWrapper> wrapper;
  if (FAILED(CoCreateInstance(LegacyRecording::CLSID_ZrfLoader, nullptr, CLSCTX_INPROC_SERVER,
                              LegacyRecording::IID_IZrfLoader, reinterpret_cast<void**>(&loader))) ||
      FAILED(loader->OpenRecording(ATL::Bstr(platform::ToUtf16(Shared().zrf).c_str()), &legacy)) ||
      FAILED(CoCreateInstance(CLSID_IRecordingWrapper, nullptr, CLSCTX_INPROC_SERVER, IID_IIRecordingWrapper,
                              reinterpret_cast<void**>(&wrapper))) ||
      FAILED(wrapper->CreateWrapper(legacy.Get(), &opened->recording)))
    std::abort();
  ComPtr<IDataRecorders> recorders;
  ComPtr<IDataRecorder> recorder;
  ComPtr<IDataChannels> channels;
  ComPtr<IDataChannel> channel;
  ComPtr<IDataSrc> source;
  if (FAILED(opened->recording->get_Recorders(&recorders)) || !recorders ||
      FAILED(recorders->get_Item(Variant(1), &recorder)) || !recorder || FAILED(recorder->get_Channels(&channels)) ||
      !channels || FAILED(channels->get_Item(Variant(kChannel + 1), &channel)) || !channel ||
      FAILED(channel->get_DataSource(DataSourceSelect_Mixed, &source)) || !source)
    std::abort();
  Variant data;
  ComPtr<IDataSegments> segments;
  if (FAILED(source->Data(0.0, (kFrames - 1) * kXStep, &data)) || data.vt != VT_DISPATCH ||
      FAILED(data.pdispVal->QueryInterface(IID_IDataSegments, reinterpret_cast<void**>(&segments))) ||
      FAILED(segments->get_Item(1, &opened->segment)) || !opened->segment)
    std::abort();
  return opened;
}

// The items of a read of the whole channel.
LONG ItemsOf(LONG reduction) { return static_cast<LONG>(reduction > 1 ? (kFrames - 1) / reduction + 1 : kFrames); }

// One read of the whole channel; its result checked and freed.
void Read(Opened& opened, LONG reduction) {
  const LONG items = ItemsOf(reduction);
  Variant result;
  if (FAILED(opened.segment->Waveform(DataSourceResultType_Double64, 1, items, reduction, &result)) ||
      result.vt != (VT_ARRAY | VT_R8))
    std::abort();
  benchmark::DoNotOptimize(result.parray->pvData);
}

void BM_WrappedWaveform(benchmark::State& state) {
  auto opened = Open();
  for (auto _ : state) Read(*opened, static_cast<LONG>(state.range(0)));
}

BENCHMARK(BM_WrappedWaveform)->Arg(1)->Arg(500)->Arg(1000)->Arg(1500)->Unit(benchmark::kMillisecond)->Iterations(
    kRepetitions);

}  // namespace

int main(int argc, char** argv) {
  using namespace sorv::bench;
  benchmark::Initialize(&argc, argv);
  Shared();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::string suffix = "/iterations:" + std::to_string(kRepetitions);
  for (const int32_t r : {1, 500, 1000, 1500}) {
    const auto numpy = NumpyPeer(Shared().frames, r, kStep, kOffset, kRepetitions, "<i2", kChannels, kChannel);
    const std::string what = r == 1 ? "Wrapped ZRF Waveform, 1 of 8 channels, 21 M frames, full rate"
                                    : "Wrapped ZRF Waveform reduced by " + std::to_string(r) +
                                          " (stored pairs) vs numpy min/max of every frame";
    PrintRatio(what.c_str(), reporter.seconds["BM_WrappedWaveform/" + std::to_string(r) + suffix], numpy,
               ChildPeakKiB([r] {
                 auto opened = Open();
                 Read(*opened, r);
               }));
  }
  for (const int32_t r : {1, 500, 1000, 1500}) {
    // The recording opened and its streams touched by a read of one item
    // before the measured read.
    std::unique_ptr<Opened> opened;
    const long growthKiB = ChildPeakGrowthKiB(
        [&] {
          opened = Open();
          Variant first;
          opened->segment->Waveform(DataSourceResultType_Double64, 1, 1, 1, &first);
        },
        [&] { Read(*opened, r); });
    const int64_t items = ItemsOf(r);
    const int64_t valueBytes = r > 1 ? 4 : 2;  // a raw sample, or a stored (maximum, minimum) pair
    const double resultKiB = static_cast<double>(items) * (r > 1 ? 2 : 1) * sizeof(double) / 1024.0;
    const double blockKiB = static_cast<double>(std::min(items, kChunkItems) * valueBytes +
                                                kLegacyBufferFrames * kChannels * valueBytes) /
                            1024.0;
    std::printf(
        "Memory of one wrapped Waveform read by %d: peak growth %.0f KiB; result %.0f KiB + one legacy block %.0f KiB "
        "= %.0f KiB; growth / (result + block) %.2f (aim <= 1)\n",
        r, static_cast<double>(growthKiB), resultKiB, blockKiB, resultKiB + blockKiB,
        growthKiB / (resultKiB + blockKiB));
  }
  benchmark::Shutdown();
  return 0;
}
