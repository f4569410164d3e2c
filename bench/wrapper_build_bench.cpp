// Building the wrapped model of a ZRF recording of 1,000 and 10,000 analog
// channels (groups of up to 4,000) (ZrfLoader and IRecordingWrapper by CLSID): each iteration wraps
// the opened legacy recording anew and asks for its channels, so that the
// legacy library's own loading is not timed. Names all distinct, or all
// equal (every channel of a group but its first then takes a suffix). Prints the time per channel of
// each size: the build's cost per channel stays flat when the sizes match.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "LegacyRecording.h"
#include "RecordingInterface.h"
#include "RecordingLoaders.h"
#include "platform/atl.h"
#include "platform/com.h"
#include "platform/utf.h"
#include "testing/zrf_builder.h"
#include "zrf_bench.h"

namespace {

using ATL::ComPtr;
using ATL::Variant;

sorv::bench::LegacyBenchFolder& Folder() {
  static sorv::bench::LegacyBenchFolder folder(
      {"sorvRecordingInterface.olb", "libsorvLegacyRecording.so", "libsorvSZRFLoader.so"});
  return folder;
}

// The legacy library takes at most 4,096 channels in a group: the channels
// fill groups of this many.
constexpr int kGroupChannels = 4000;

// The legacy recording of `channels` channels (kept open for the run).
ComPtr<LegacyRecording::IRecording> Legacy(int channels, bool equalNames) {
  static std::map<std::pair<int, bool>, ComPtr<LegacyRecording::IRecording>> opened;
  auto& recording = opened[{channels, equalNames}];
  if (recording) return recording;
  sorv::testing::ZrfDescription description;
  for (int c = 0; c < channels; ++c) {
    if (c % kGroupChannels == 0) {
      description.groups.emplace_back();
      description.groups.back().number = static_cast<int32_t>(description.groups.size());
      description.groups.back().hnorms = {{0.0, 0.001, 2}};
    }
    sorv::testing::ZrfChannelDescription channel;
    channel.number = c + 1;
    channel.name = equalNames ? u"Same" : u"Ch" + platform::ToUtf16(std::to_string(c + 1));
    channel.units = u"V";
    channel.vnorms = {{0.0, 0.0, 0.001}};
    description.groups.back().channels.push_back(channel);
  }
  for (auto& group : description.groups)
    group.frames.push_back(std::vector<int16_t>(group.channels.size() * 2, 7));
  const std::string path = Folder().folder.File("build" + std::to_string(channels) + (equalNames ? "e" : "d") + ".zrf");
  sorv::testing::WriteZrfCompoundFile(description, path);
  ComPtr<LegacyRecording::IZrfLoader> loader;
  if (FAILED(CoCreateInstance(LegacyRecording::CLSID_ZrfLoader, nullptr, CLSCTX_INPROC_SERVER,
                              LegacyRecording::IID_IZrfLoader, reinterpret_cast<void**>(&loader))) ||
      FAILED(loader->OpenRecording(ATL::Bstr(platform::ToUtf16(path).c_str()), &recording))) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    std::abort();
  }
  return recording;
}

void BM_WrappedBuild(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  const bool equal = state.range(1) != 0;
  ComPtr<LegacyRecording::IRecording> legacy = Legacy(channels, equal);
  ComPtr<IIRecordingWrapper> wrapper;
  if (FAILED(CoCreateInstance(CLSID_IRecordingWrapper, nullptr, CLSCTX_INPROC_SERVER, IID_IIRecordingWrapper,
                              reinterpret_cast<void**>(&wrapper))))
    std::abort();
  for (auto _ : state) {
    ComPtr<IRecording> recording;
    ComPtr<IDataChannels> all;
    LONG count = 0;
    if (FAILED(wrapper->CreateWrapper(legacy.Get(), &recording)) || FAILED(recording->get_Channels(&all)) || !all ||
        FAILED(all->get_Count(&count)) || count != channels) {
      std::fprintf(stderr, "the wrapped recording has %ld channels, not %d\n", static_cast<long>(count), channels);
      std::abort();
    }
  }
  // Seconds per channel built.
  state.counters["per_channel"] = benchmark::Counter(static_cast<double>(state.iterations()) * channels,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_WrappedBuild)
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Args({1000, 1})
    ->Args({10000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Folder();
  benchmark::RunSpecifiedBenchmarks();
  std::printf("per_channel: time per channel built; flat when the 10,000-channel rows match the 1,000-channel ones.\n");
  benchmark::Shutdown();
  return 0;
}
