// Waveform of an SZRF int16 channel of 100 million samples in a ZSS
// container (in the page cache), read through the SZRF Loader created by
// CLSID, against numpy on the same bytes (a plain file copy of the stream)
// in the same run:
//   full rate: Waveform scaled to Double64 against fromfile * step + offset;
//   reduced by 1,000 and by 100,000 on the fly (no stored level serves
//     them; the second from a recording without the level) against
//     reshape(-1, r).max/min;
//   reduced by 100,000 from the stored level of 100,000 (1,000 records)
//     against the same reduction on the fly, and against numpy's full pass
//     over the 100 million samples: not like for like, printed apart as what
//     it is (what a stored level saves).
// Prints the like-for-like ratios (numpy time / ours: above 1 ours is faster)
// with the peak memory of one read on each side, then the stored level's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/atl.h"
#include "platform/com.h"
#include "platform/utf.h"
#include "testing/szrf_fixture.h"
#include "testing/szrf_stream_bytes.h"
// The peer's helpers last: <fcntl.h> and friends define names that the
// platform's headers use.
#include "numpy_peer.h"

namespace {

using ATL::ComPtr;
using ATL::Variant;
using namespace sorv::testing;

constexpr int64_t kSamples = 100'000'000;
constexpr int32_t kStoredFactor = 100'000;
constexpr double kStep = 0.001;
constexpr double kOffset = -2.5;
constexpr int kRepetitions = 5;

// A recording of one channel "Signal" whose one segment holds the bytes of
// the sample file; with `level`, the pre-reduced stream of kStoredFactor.
SzrfTree Tree(const std::vector<uint8_t>& bytes, bool level) {
  SzrfRecording recording = MinimalRecording();
  SzrfRecorder& recorder = recording.mainframes[0].recorders[0];
  recorder.channels[0].name = u"Signal";
  recorder.channels[0].physicalName = u"Signal";
  recorder.channels[0].writeData = false;
  recorder.segments[0].count = kSamples;
  recorder.vnorms[0].yStep = kStep;
  recorder.vnorms[0].y0 = kOffset;
  SzrfTree tree = BuildSzrfTree(recording);
  const std::string path = RecorderPath(recording.mainframes[0], recorder);
  tree.SetStream(path + "/Continuous Data/Segment 1/Signal", bytes, kTagSCWD, SampleBlock(0x20001));
  if (level) {
    std::vector<int16_t> records;
    const auto* samples = reinterpret_cast<const int16_t*>(bytes.data());
    for (int64_t a = 0; a < kSamples; a += kStoredFactor) {
      int16_t lo = samples[a], hi = samples[a];
      for (int64_t i = a; i < a + kStoredFactor; ++i) {
        lo = std::min(lo, samples[i]);
        hi = std::max(hi, samples[i]);
      }
      records.insert(records.end(), {lo, hi});
    }
    tree.SetStream(path + "/Continuous Data/Parameters/Segment 1/Signal/Param100000", LittleEndian(records),
                   0x44504353, ReducedBlock(kStoredFactor, 0x40001, kStoredFactor));
  }
  return tree;
}

struct Setup {
  Setup() : servers(std::make_unique<SzrfServers>()) {
    if (!servers->ok()) {
      std::fprintf(stderr, "registration failed: %s\n", servers->log().c_str());
      std::abort();
    }
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    std::vector<uint8_t> bytes(static_cast<size_t>(kSamples) * 2);
    std::ifstream(sorv::bench::SampleFile(kSamples), std::ios::binary)
        .read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    for (bool level : {true, false}) {
      const std::string path = folder.File(level ? "level.szrf" : "plain.szrf");
      Tree(bytes, level).Write(path);
      std::ifstream warm(path, std::ios::binary);
      std::vector<char> buffer(1 << 22);
      while (warm.read(buffer.data(), static_cast<std::streamsize>(buffer.size()))) {
      }
      (level ? withLevel : plain) = path;
    }
  }
  TempDir folder;
  std::unique_ptr<SzrfServers> servers;
  std::string withLevel, plain;
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

// The channel's one segment in a loaded recording (held with the
// recording).
struct Loaded {
  ComPtr<IRecording> recording;
  ComPtr<IDataSegment> segment;
};

Loaded Load(const std::string& path) {
  Loaded loaded;
  ComPtr<IRecordingLoader> loader;
  if (FAILED(CoCreateInstance(CLSID_SZRFLoader, nullptr, CLSCTX_INPROC_SERVER, IID_IRecordingLoader,
                              reinterpret_cast<void**>(&loader))) ||
      FAILED(loader->LoadRecording(ATL::Bstr(platform::ToUtf16(path).c_str()), &loaded.recording)))
    std::abort();
  const auto recorders = RecordersOf(loaded.recording);
  const auto channels = ChannelsOf(recorders.at(0));
  ComPtr<IDataSrc> source;
  Variant data;
  ComPtr<IDataSegments> segments;
  if (FAILED(channels.at(0)->get_DataSource(DataSourceSelect_Continuous, &source)) ||
      FAILED(source->Data(0, 1e9, &data)) || data.vt != VT_DISPATCH ||
      FAILED(data.pdispVal->QueryInterface(IID_IDataSegments, reinterpret_cast<void**>(&segments))) ||
      FAILED(segments->get_Item(1, &loaded.segment)))
    std::abort();
  return loaded;
}

void Read(IDataSegment* segment, int32_t reduction, VARIANT* out) {
  const LONG count = static_cast<LONG>(kSamples / reduction);
  if (FAILED(segment->Waveform(DataSourceResultType_Double64, 1, count, reduction, out)) ||
      out->vt != (VT_ARRAY | VT_R8))
    std::abort();
  size_t values = 1;
  for (USHORT d = 0; d < out->parray->cDims; ++d) values *= out->parray->rgsabound[d].cElements;
  if (values != static_cast<size_t>(count) * (reduction > 1 ? 2 : 1)) std::abort();
  benchmark::DoNotOptimize(out->parray->pvData);
}

void Measure(benchmark::State& state, bool level, int32_t reduction) {
  Loaded loaded = Load(level ? Shared().withLevel : Shared().plain);
  for (auto _ : state) {
    VARIANT out;
    VariantInit(&out);
    Read(loaded.segment.Get(), reduction, &out);
    state.PauseTiming();
    VariantClear(&out);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kSamples);
}

void BM_SzrfFullRate(benchmark::State& state) { Measure(state, true, 1); }
void BM_SzrfReduced1000(benchmark::State& state) { Measure(state, true, 1000); }
void BM_SzrfReducedStored(benchmark::State& state) { Measure(state, true, kStoredFactor); }
void BM_SzrfReducedOnTheFly(benchmark::State& state) { Measure(state, false, kStoredFactor); }

BENCHMARK(BM_SzrfFullRate)->Unit(benchmark::kMillisecond)->Iterations(kRepetitions);
BENCHMARK(BM_SzrfReduced1000)->Unit(benchmark::kMillisecond)->Iterations(kRepetitions);
BENCHMARK(BM_SzrfReducedStored)->Unit(benchmark::kMillisecond)->Iterations(kRepetitions);
BENCHMARK(BM_SzrfReducedOnTheFly)->Unit(benchmark::kMillisecond)->Iterations(kRepetitions);

long PeakKiB(bool level, int32_t reduction) {
  return sorv::bench::ChildPeakKiB([level, reduction] {
    Loaded loaded = Load(level ? Shared().withLevel : Shared().plain);
    VARIANT out;
    VariantInit(&out);
    Read(loaded.segment.Get(), reduction, &out);
  });
}

}  // namespace

int main(int argc, char** argv) {
  using namespace sorv::bench;
  benchmark::Initialize(&argc, argv);
  Shared();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::string suffix = "/iterations:" + std::to_string(kRepetitions);
  const std::string stored = "BM_SzrfReducedStored" + suffix;
  const std::string onTheFly = "BM_SzrfReducedOnTheFly" + suffix;
  // Like for like: both sides reduce every sample.
  std::map<std::string, double> numpy = ReportAgainstNumpy(
      reporter,
      {{"SZRF Waveform full rate", "BM_SzrfFullRate" + suffix, 1},
       {"SZRF Waveform reduced by 1000 on the fly", "BM_SzrfReduced1000" + suffix, 1000},
       {"SZRF Waveform reduced by 100000 on the fly", onTheFly, kStoredFactor}},
      SampleFile(kSamples), kStep, kOffset, kRepetitions,
      [&](const PeerKind& kind) { return PeakKiB(kind.benchmark != onTheFly, kind.reduction); });
  // The stored level reads 1,000 records where the others pass over all
  // 100 million samples: what the level saves, not a like-for-like ratio.
  const double storedSeconds = reporter.seconds[stored];
  const double onTheFlySeconds = reporter.seconds[onTheFly];
  if (storedSeconds > 0) {
    std::printf("SZRF Waveform reduced by 100000 from the stored level (1000 records), not like for like: %.3f ms",
                storedSeconds * 1e3);
    if (onTheFlySeconds > 0)
      std::printf("; on the fly / stored %.0f (on the fly %.1f ms)", onTheFlySeconds / storedSeconds,
                  onTheFlySeconds * 1e3);
    if (numpy[onTheFly] > 0)
      std::printf("; numpy's full pass over all samples / stored %.0f (numpy %.1f ms)",
                  numpy[onTheFly] / storedSeconds, numpy[onTheFly] * 1e3);
    std::printf("; peak memory %.0f MiB\n", PeakKiB(true, kStoredFactor) / 1024.0);
  }
  benchmark::Shutdown();
  return 0;
}
