// IDataSegment::Waveform over 100 million int16 samples of a plain file in
// the page cache, against numpy on the same bytes in the same run:
//   full rate: Waveform scaled to Double64 (raw x step + offset) against
//     numpy.fromfile(...) * step + offset;
//   reduced by 1000: Waveform Double64 with reduction 1000 ((maximum,
//     minimum) pairs, scaled) against
//     (numpy.fromfile(...) * step + offset).reshape(-1, 1000).max/min.
// The full-rate read is also set against a bare loop that scales the same
// samples into fresh memory of the result's size (numpy_peer.h).
// Prints the ratios (a peer's time / Waveform's: above 1 Waveform is faster)
// and the peak memory each side reached for one read.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

// The model's headers before the system's: <fcntl.h> defines names that the
// platform's headers use as enumerators.
#include "model/data_segment.h"
// Then the rest.
#include "bench_readers.h"
#include "numpy_peer.h"

namespace sorv::bench {
namespace {

using namespace sorv::model;

constexpr int64_t kSamples = 100'000'000;
constexpr int32_t kReduction = 1000;
constexpr double kStep = 0.001;
constexpr double kOffset = -2.5;
constexpr int kRepetitions = 5;

const PeerKind kFullRate{"Waveform full rate", "BM_WaveformFullRate/iterations:5", 1};
const PeerKind kReduced{"Waveform reduced by 1000", "BM_WaveformReduced/iterations:5", kReduction};

InterleavedPeers& Peers() {
  static InterleavedPeers peers(SampleFile(kSamples), kStep, kOffset);
  return peers;
}

// The module whose lock count model objects take.
class BenchModule : public ATL::CAtlModule {
 public:
  HRESULT UpdateRegistryFromScript(LPCOLESTR, bool, const ATL::_ATL_REGMAP_ENTRY*) noexcept override {
    return E_NOTIMPL;
  }
} g_module;

typedef ParentChildImpl<DataSegmentBase, DataSegmentsBase> Segment;

// A segment of every sample of the file, scaled by kStep and kOffset. The
// caller releases it.
Segment* NewSegment() {
  Segment* segment = Segment::Create(nullptr);
  segment->SetYScaling(kOffset, kStep, 0, 1, 0, 1);
  CRefCountedPtr<FileInt16Reader> reader = new CRefCountedObjectImpl<FileInt16Reader>(SampleFile(kSamples));
  segment->SetReader(reader);
  segment->SetTiming(0.0, 1.0, static_cast<LONG>(kSamples));
  return segment;
}

// One read into out (the caller frees it); aborts when the result is not
// what was asked.
void Read(IDataSegment* segment, bool reduced, VARIANT* out) {
  const LONG count = static_cast<LONG>(reduced ? kSamples / kReduction : kSamples);
  const size_t values = reduced ? 2 * static_cast<size_t>(count) : static_cast<size_t>(count);
  if (FAILED(segment->Waveform(DataSourceResultType_Double64, 1, count, reduced ? kReduction : 1, out)) ||
      out->vt != (VT_ARRAY | VT_R8) || out->parray->rgsabound[0].cElements * (reduced ? 2 : 1) != values)
    std::abort();
  benchmark::DoNotOptimize(out->parray->pvData);
}

// Freeing the result is not timed (numpy's frees are not either).
void Measure(benchmark::State& state, bool reduced) {
  Segment* segment = NewSegment();
  ReadOnceUntimed([&] {
    VARIANT out;
    VariantInit(&out);
    Read(segment, reduced, &out);
    VariantClear(&out);
  });
  for (auto _ : state) {
    VARIANT out;
    VariantInit(&out);
    Read(segment, reduced, &out);
    state.PauseTiming();
    VariantClear(&out);
    state.ResumeTiming();
    PeersBetween(state, Peers(), reduced ? kReduced : kFullRate);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kSamples);
  segment->InternalRelease();
}

void BM_WaveformFullRate(benchmark::State& state) { Measure(state, false); }
void BM_WaveformReduced(benchmark::State& state) { Measure(state, true); }

BENCHMARK(BM_WaveformFullRate)->Unit(benchmark::kMillisecond)->Iterations(kRepetitions);
BENCHMARK(BM_WaveformReduced)->Unit(benchmark::kMillisecond)->Iterations(kRepetitions);

long WaveformPeakKiB(bool reduced) {
  return ChildPeakKiB([reduced] {
    Segment* segment = NewSegment();
    VARIANT out;
    VariantInit(&out);
    Read(segment, reduced, &out);
  });
}

}  // namespace
}  // namespace sorv::bench

int main(int argc, char** argv) {
  using namespace sorv::bench;
  benchmark::Initialize(&argc, argv);
  SampleFile(kSamples);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  ReportAgainstPeers(reporter, {kFullRate, kReduced}, Peers(),
                     [](const PeerKind& kind) { return WaveformPeakKiB(kind.reduction > 1); });
  benchmark::Shutdown();
  return 0;
}
