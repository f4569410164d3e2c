// The legacy library's ChannelResampler (by CLSID) on a ZRF compound file in
// the page cache: two groups of 4 channels, 1 kHz and 300 Hz, over 20,000 s,
// put onto one 500 Hz grid of 10 million frames (GetNextMuxDataBuffer until
// it gives 0 frames), against numpy on the same samples (each group's frames
// as a plain file) in the same run: per channel, fromfile(...)[:, c] * step
// + offset, then numpy.interp onto the grid. Two groups run in one batch, so
// the 50 ms pause between batches never applies.
//
// Prints numpy time / ours (above 1 ours is faster) and the peak memory of
// one pass on each side: ours holds one buffer of 8192 frames and one block
// of 8192 samples per group, numpy whole channels.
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
#include "testing/zrf_builder.h"
#include "zrf_bench.h"
// The peer's helpers last: <fcntl.h> and friends define names that the
// platform's headers use.
#include "numpy_peer.h"

namespace {

using ATL::ComPtr;
using namespace ::LegacyRecording;
using sorv::bench::PutStorage;
using sorv::bench::PutStream;
using sorv::testing::ZrfBytes;

constexpr int kChannels = 4;
constexpr double kSeconds = 20000.0;
constexpr double kGridStep = 0.002;
constexpr int64_t kGridFrames = 10'000'000;
constexpr double kStep = 0.001;
constexpr double kOffset = -2.5;
constexpr int kRepetitions = 2;

struct GroupLayout {
  int number;
  double xStep;
  int64_t frames;
};
const GroupLayout kGroups[] = {{1, 0.001, 20'000'000}, {2, 1.0 / 300, 6'000'000}};

int16_t Sample(int64_t frame, int group, int channel) {
  return static_cast<int16_t>(((frame * 7919 + channel * 104729 + group * 31 + 13) % 60001) - 30000);
}

// The recording (through the platform's compound files) and per group the
// plain file of its frames for numpy.
void WriteFiles(const std::string& zrf, const std::string frames[2]) {
  ComPtr<IStorage> root;
  if (FAILED(StgCreateDocfile(platform::ToUtf16(zrf).c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0,
                              &root)))
    std::abort();
  ComPtr<IStorage> data = PutStorage(root, u"Data");
  PutStream(data, u"Intern01", ZrfBytes().Item(20, ZrfBytes().Int32(0x20000)).End().data);
  PutStream(data, u"Config01", ZrfBytes().Int32(1).Int32(2).Int32(-1).data);
  for (int g = 0; g < 2; ++g) {
    const GroupLayout& layout = kGroups[g];
    const std::u16string groupName = u"ChGroup" + std::u16string(1, static_cast<char16_t>(u'0' + layout.number));
    ComPtr<IStorage> group = PutStorage(data, groupName.c_str());
    ZrfBytes config;
    for (int c = 0; c < kChannels; ++c) config.Int32(c + 1);
    PutStream(group, u"Config01", config.Int32(-1).End().data);
    PutStream(group, u"HNorms02",
              ZrfBytes().Int32(1).Double(0).Double(layout.xStep).Int32(static_cast<int32_t>(layout.frames)).data);
    for (int c = 0; c < kChannels; ++c) {
      const std::u16string name = u"Channel" + std::u16string(1, static_cast<char16_t>(u'1' + c));
      ComPtr<IStorage> channel = PutStorage(group, name.c_str());
      PutStream(channel, u"Intern01", ZrfBytes().Item(0, ZrfBytes().Text(u"Ch" + name.substr(7))).End().data);
      PutStream(channel, u"VNorms01", ZrfBytes().Int32(1).Double(0).Double(kOffset).Double(kStep).data);
    }
    ComPtr<IStream> full;
    PutStream(group, u"MuxData02", ZrfBytes().Int32(1).Int32(12).Int32(static_cast<int32_t>(layout.frames)).data,
              &full);
    std::ofstream plain(frames[g], std::ios::binary);
    constexpr int64_t kBlock = 1 << 20;
    std::vector<int16_t> block(static_cast<size_t>(kBlock) * kChannels);
    for (int64_t first = 0; first < layout.frames; first += kBlock) {
      const int64_t n = std::min(kBlock, layout.frames - first);
      for (int64_t f = 0; f < n; ++f)
        for (int c = 0; c < kChannels; ++c)
          block[static_cast<size_t>(f * kChannels + c)] = Sample(first + f, layout.number, c);
      const ULONG bytes = static_cast<ULONG>(n * kChannels * 2);
      ULONG written = 0;
      if (FAILED(full->Write(block.data(), bytes, &written)) || written != bytes) std::abort();
      plain.write(reinterpret_cast<const char*>(block.data()), bytes);
    }
  }
  if (FAILED(root->Commit(STGC_DEFAULT))) std::abort();
  sorv::bench::WarmPageCache({zrf, frames[0], frames[1]});
}

struct Setup : sorv::bench::LegacyBenchFolder {
  Setup() {
    zrf = folder.File("bench.zrf");
    frames[0] = folder.File("group1.i16");
    frames[1] = folder.File("group2.i16");
    WriteFiles(zrf, frames);
  }
  std::string zrf, frames[2];
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

// One pass over the whole grid; the frames counted and checked.
void ResampleAll() {
  ComPtr<IZrfLoader> loader;
  ComPtr<IRecording> recording;
  ComPtr<IChannelGroups> groups;
  ComPtr<IChannelResampler> resampler;
  if (FAILED(CoCreateInstance(CLSID_ZrfLoader, nullptr, CLSCTX_INPROC_SERVER, IID_IZrfLoader,
                              reinterpret_cast<void**>(&loader))) ||
      FAILED(loader->OpenRecording(ATL::Bstr(platform::ToUtf16(Shared().zrf).c_str()), &recording)) ||
      FAILED(recording->get_ChannelGroups(&groups)) ||
      FAILED(CoCreateInstance(CLSID_ChannelResampler, nullptr, CLSCTX_INPROC_SERVER, IID_IChannelResampler,
                              reinterpret_cast<void**>(&resampler))))
    std::abort();
  SAFEARRAY* list = SafeArrayCreateVector(VT_DISPATCH, 0, 2 * kChannels);
  for (LONG g = 1; g <= 2; ++g) {
    ComPtr<IChannelGroup> group;
    ComPtr<IChannelInfos> channels;
    if (FAILED(groups->get_Item(g, &group)) || FAILED(group->get_ChannelInfos(&channels))) std::abort();
    for (LONG c = 1; c <= kChannels; ++c) {
      ComPtr<IChannelInfo> channel;
      if (FAILED(channels->get_Item(c, &channel)) || !channel) std::abort();
      static_cast<IDispatch**>(list->pvData)[(g - 1) * kChannels + c - 1] = channel.Detach();
    }
  }
  resampler->put_StartTime(0);
  resampler->put_EndTime(static_cast<double>(kGridFrames - 1) * kGridStep);
  resampler->put_XStep(kGridStep);
  if (FAILED(resampler->Start(&list))) std::abort();
  SafeArrayDestroy(list);
  int64_t frames = 0;
  for (;;) {
    LONG count = 0;
    SAFEARRAY *analog = nullptr, *events = nullptr;
    if (FAILED(resampler->GetNextMuxDataBuffer(&count, &analog, &events))) std::abort();
    if (count == 0) break;
    benchmark::DoNotOptimize(analog->pvData);
    frames += count;
    SafeArrayDestroy(analog);
  }
  if (frames != kGridFrames) {
    std::fprintf(stderr, "resampled %lld frames, expected %lld\n", static_cast<long long>(frames),
                 static_cast<long long>(kGridFrames));
    std::abort();
  }
}

void BM_ResampleTwoGroups(benchmark::State& state) {
  for (auto _ : state) ResampleAll();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kGridFrames);
}
BENCHMARK(BM_ResampleTwoGroups)->Unit(benchmark::kMillisecond)->Iterations(kRepetitions)->UseRealTime();

// numpy's mean time per pass and its peak memory (KiB): per group and
// channel, the scaled column interpolated onto the grid. Negative seconds
// when it cannot run.
std::pair<double, long> NumpyInterp() {
  std::string script =
      "import sys, time, resource\n"
      "import numpy as np\n"
      "reps = int(sys.argv[1])\n"
      "groups = [(sys.argv[2], 1000.0), (sys.argv[3], 300.0)]\n"
      "grid = np.arange(" + std::to_string(kGridFrames) + ", dtype=np.float64) * " +
      std::to_string(kGridStep) + "\n"
      "total = 0.0\n"
      "for _ in range(reps):\n"
      "    t0 = time.perf_counter()\n"
      "    out = []\n"
      "    for path, rate in groups:\n"
      "        a = np.fromfile(path, dtype='<i2').reshape(-1, " + std::to_string(kChannels) + ")\n"
      "        t = np.arange(a.shape[0], dtype=np.float64) / rate\n"
      "        for c in range(" + std::to_string(kChannels) + "):\n"
      "            v = np.multiply(a[:, c], " + std::to_string(kStep) + ", dtype=np.float64) + " +
      std::to_string(kOffset) + "\n"
      "            out.append(np.interp(grid, t, v, left=0.0, right=0.0).astype(np.float32))\n"
      "    total += time.perf_counter() - t0\n"
      "    del out, a, t, v\n"
      "print(total / reps, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)\n";
  return sorv::bench::RunNumpy(script, std::to_string(kRepetitions) + " '" + Shared().frames[0] + "' '" +
                                            Shared().frames[1] + "'");
}

}  // namespace

int main(int argc, char** argv) {
  using namespace sorv::bench;
  benchmark::Initialize(&argc, argv);
  Shared();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::string suffix = "/iterations:" + std::to_string(kRepetitions) + "/real_time";
  PrintRatio("ChannelResampler, 2 groups x 4 channels (1 kHz, 300 Hz) onto 500 Hz, 10 M frames, vs numpy.interp",
             reporter.seconds["BM_ResampleTwoGroups" + suffix], NumpyInterp(), ChildPeakKiB([] { ResampleAll(); }));
  benchmark::Shutdown();
  return 0;
}
