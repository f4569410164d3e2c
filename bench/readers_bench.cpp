// The data path's readers on 100 million int16 samples of a plain file in
// the page cache, against numpy on the same bytes in the same run:
//   full rate: DataReaderBase::ReadScaled to doubles (raw x step + offset)
//     against numpy.fromfile(...) * step + offset;
//   reduced by 1000: DataReaderBase::ReadSamples to (maximum, minimum) pairs,
//     scaled as a segment scales them, against
//     (numpy.fromfile(...) * step + offset).reshape(-1, 1000).max/min.
// The full-rate read is also set against a bare loop that scales the same
// samples into fresh memory of the result's size (numpy_peer.h).
// Prints the ratios (a peer's time / the reader's: above 1 the reader is
// faster) and the peak memory each side added for one read.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "bench_readers.h"
#include "numpy_peer.h"
#include "runtime/sample_converter.h"

namespace sorv::bench {
namespace {

// The framework's helper-object counting (CRefCountedPtr, CRefCountedObjectImpl).
using namespace sorv::model;

constexpr int64_t kSamples = 100'000'000;
constexpr int32_t kReduction = 1000;
constexpr double kStep = 0.001;
constexpr double kOffset = -2.5;
constexpr int kRepetitions = 5;

const PeerKind kFullRate{"full rate", "BM_ReaderFullRate/iterations:5", 1};
const PeerKind kReduced{"reduced by 1000", "BM_ReaderReduced/iterations:5", kReduction};

InterleavedPeers& Peers() {
  static InterleavedPeers peers(SampleFile(kSamples), kStep, kOffset);
  return peers;
}

CRefCountedPtr<FileInt16Reader> NewReader() {
  return new CRefCountedObjectImpl<FileInt16Reader>(SampleFile(kSamples));
}

// One full-rate read into out (the caller frees it).
void FullRate(FileInt16Reader& reader, VARIANT* out) {
  if (FAILED(reader.ReadScaled(1, static_cast<int32_t>(kSamples), kSamples, nullptr, kOffset, kStep, out)) ||
      out->parray == nullptr || out->parray->rgsabound[0].cElements != kSamples)
    std::abort();
  benchmark::DoNotOptimize(out->parray->pvData);
}

void Reduced(FileInt16Reader& reader) {
  VARIANT pairs;
  VariantInit(&pairs);
  if (FAILED(reader.ReadSamples(1, static_cast<int32_t>(kSamples / kReduction), kReduction, 1, kSamples, nullptr,
                                &pairs)) ||
      pairs.vt != (VT_ARRAY | VT_I2))
    std::abort();
  // Scaled as a segment scales a reduced result.
  const size_t n = 2 * static_cast<size_t>(kSamples / kReduction);
  SAFEARRAY* scaled = SafeArrayCreateVector(VT_R8, 0, static_cast<ULONG>(n));
  runtime::ConvertInt16ToDouble(static_cast<const int16_t*>(pairs.parray->pvData), static_cast<double*>(scaled->pvData), n,
                       kOffset, kStep);
  benchmark::DoNotOptimize(scaled->pvData);
  SafeArrayDestroy(scaled);
  VariantClear(&pairs);
}

// Freeing the result is not timed (numpy's frees are not either).
void BM_ReaderFullRate(benchmark::State& state) {
  auto reader = NewReader();
  ReadOnceUntimed([&] {
    VARIANT out;
    VariantInit(&out);
    FullRate(*reader, &out);
    VariantClear(&out);
  });
  for (auto _ : state) {
    VARIANT out;
    VariantInit(&out);
    FullRate(*reader, &out);
    state.PauseTiming();
    VariantClear(&out);
    state.ResumeTiming();
    PeersBetween(state, Peers(), kFullRate);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kSamples);
}

void BM_ReaderReduced(benchmark::State& state) {
  auto reader = NewReader();
  ReadOnceUntimed([&] { Reduced(*reader); });
  for (auto _ : state) {
    Reduced(*reader);
    PeersBetween(state, Peers(), kReduced);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kSamples);
}

BENCHMARK(BM_ReaderFullRate)->Unit(benchmark::kMillisecond)->Iterations(kRepetitions);
BENCHMARK(BM_ReaderReduced)->Unit(benchmark::kMillisecond)->Iterations(kRepetitions);

// Peak memory (KiB) a child process reaches for one read of the reader.
long ReaderPeakKiB(bool reduced) {
  return ChildPeakKiB([reduced] {
    auto reader = NewReader();
    VARIANT out;
    VariantInit(&out);
    if (reduced)
      Reduced(*reader);
    else
      FullRate(*reader, &out);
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
                     [](const PeerKind& kind) { return ReaderPeakKiB(kind.reduction > 1); });
  benchmark::Shutdown();
  return 0;
}
