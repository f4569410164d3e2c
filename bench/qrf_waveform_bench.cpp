// IDataSegment::Waveform of a QRF recording's float channel of 100 million
// samples (no stored levels), loaded by the QRF loader by ProgID from a file
// in the page cache, against numpy on the same samples in the same run:
//   full rate: Waveform to doubles (raw x 2 + 1) against
//     numpy.multiply(numpy.fromfile(..., '<f4'), 2, dtype=float64) + 1
//     (the same doubles);
//   reduced by 1000: Waveform to (maximum, minimum) pairs against
//     (numpy.fromfile(...) * 2 + 1).reshape(-1, 1000).max/min.
// The full-rate read is also set against a bare loop that scales the same
// floats into fresh memory of the result's size (numpy_peer.h).
// Prints the ratios (a peer's time / ours: above 1 ours is faster) and the
// peak memory each side reached for one read.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "numpy_peer.h"
#include "platform/atl.h"
#include "platform/com.h"
#include "platform/oleauto.h"
#include "platform/utf.h"
#include "testing/qrf_builder.h"
#include "testing/qrf_fixture.h"
#include "testing/szrf_fixture.h"
#include "testing/temp_dir.h"

namespace sorv::bench {
namespace {

using ATL::Bstr;
using ATL::ComPtr;
using ATL::Variant;
using namespace sorv::testing;

constexpr int64_t kSamples = 100'000'000;
constexpr int32_t kReduction = 1000;
constexpr double kGain = 2.0;
constexpr double kOffset = 1.0;
constexpr int kRepetitions = 5;

float Sample(int64_t i) { return static_cast<float>((i * 7919 + 13) % 60001 - 30000) * 0.01f; }

// The QRF file and the plain file of the same floats for numpy.
struct Files {
  TempDir dir;
  std::string qrf = dir.File("bench.qrf");
  std::string floats = dir.File("samples.f4");
};

const Files& MakeFiles() {
  static Files files;
  static bool made = false;
  if (made) return files;
  made = true;
  std::vector<float> samples(static_cast<size_t>(kSamples));
  for (int64_t i = 0; i < kSamples; ++i) samples[static_cast<size_t>(i)] = Sample(i);
  QrfBytes bytes = QrfFloats(samples);
  {
    std::ofstream out(files.floats, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  samples = {};
  QrfRecording r = TypicalQrf();
  r.Remove({u"Data", u"Continuous Data", u"Channel_2"});
  for (const QrfPath& level : {QrfPath{u"Parameters", u"Continuous Data", u"L10", u"Channel_1"},
                               QrfPath{u"Parameters", u"Continuous Data", u"L100", u"Channel_1"},
                               QrfPath{u"Parameters", u"Continuous Data", u"L10", u"Channel_2"},
                               QrfPath{u"Parameters", u"Continuous Data", u"L100", u"Channel_2"}})
    r.Remove(level);
  r.AddStream({u"Data", u"Continuous Data", u"Channel_1"}, std::move(bytes), QrfWords(0, 0, kQrfFloatFormat));
  r.Write(files.qrf);
  // Read once, so that both sides start from the page cache.
  for (const std::string& file : {files.qrf, files.floats}) {
    std::ifstream warm(file, std::ios::binary);
    std::vector<char> buffer(1 << 22);
    while (warm.read(buffer.data(), static_cast<std::streamsize>(buffer.size()))) {
    }
  }
  return files;
}

ComPtr<IRecording> g_recording;
ComPtr<IDataSegment> g_segment;

const PeerKind kFullRate{"full rate", "BM_QrfFullRate/iterations:5", 1};
const PeerKind kReduced{"reduced by 1000", "BM_QrfReduced/iterations:5", kReduction};

InterleavedPeers& Peers() {
  static InterleavedPeers peers(MakeFiles().floats, kGain, kOffset, "<f4");
  return peers;
}

// One read into out (the caller frees it).
void Read(LONG reduction, VARIANT* out) {
  const LONG count = static_cast<LONG>(kSamples / reduction);
  if (FAILED(g_segment->Waveform(DataSourceResultType_Double64, 1, count, reduction, out)) ||
      out->vt != (VT_ARRAY | VT_R8))
    std::abort();
  benchmark::DoNotOptimize(out->parray->pvData);
}

// Freeing the result is not timed (numpy's frees are not either).
void Measure(benchmark::State& state, const PeerKind& kind) {
  ReadOnceUntimed([&] {
    Variant out;
    Read(kind.reduction, &out);
  });
  for (auto _ : state) {
    Variant out;
    Read(kind.reduction, &out);
    state.PauseTiming();
    out.Clear();
    state.ResumeTiming();
    PeersBetween(state, Peers(), kind);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kSamples);
}

void BM_QrfFullRate(benchmark::State& state) { Measure(state, kFullRate); }
void BM_QrfReduced(benchmark::State& state) { Measure(state, kReduced); }

BENCHMARK(BM_QrfFullRate)->Unit(benchmark::kMillisecond)->Iterations(kRepetitions);
BENCHMARK(BM_QrfReduced)->Unit(benchmark::kMillisecond)->Iterations(kRepetitions);

}  // namespace
}  // namespace sorv::bench

int main(int argc, char** argv) {
  using namespace sorv::bench;
  benchmark::Initialize(&argc, argv);
  QrfServers servers;
  if (!servers.log().empty()) {
    std::fprintf(stderr, "registration failed: %s\n", servers.log().c_str());
    return 1;
  }
  const Files& files = MakeFiles();
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
  {
    CLSID clsid{};
    ComPtr<IRecordingLoader> loader;
    if (FAILED(CLSIDFromProgID(u"Sorvana.Loaders.QRF", &clsid)) ||
        FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IRecordingLoader,
                                reinterpret_cast<void**>(&loader))) ||
        FAILED(loader->LoadRecording(Bstr(platform::ToUtf16(files.qrf).c_str()), &g_recording)))
      return 1;
    auto recorders = RecordersOf(g_recording);
    if (recorders.empty()) return 1;
    auto channels = ChannelsOf(recorders[0]);
    if (channels.empty()) return 1;
    g_segment = FirstSegmentOf(channels[0], 0, 1e9);
    LONG samples = 0;
    if (!g_segment || FAILED(g_segment->get_NumberOfSamples(&samples)) || samples != kSamples) return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  ReportAgainstPeers(reporter, {kFullRate, kReduced}, Peers(), [](const PeerKind& kind) {
    return ChildPeakKiB([&] {
      Variant out;
      Read(kind.reduction, &out);
    });
  });
  g_segment = nullptr;
  g_recording = nullptr;
  CoUninitialize();
  benchmark::Shutdown();
  return 0;
}
