// The converter's pairs kernel (minimum/maximum per bin, Repeat) on 100
// million timestamped samples, fed in batches of 4096 as the converter does,
// against a plain scalar loop over the same batches; prints the ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "szrfloader/async_conversion.h"

namespace {

constexpr size_t kSamples = 100'000'000;
constexpr size_t kBatch = 4096;
constexpr int32_t kReduction = 16;
constexpr double kInterval = 0.5;  // one sample every raw interval

// The values of one batch (the same for every batch) and the times of
// batch b, written into `times`.
struct Batches {
  Batches() : values(kBatch), times(kBatch) {
    for (size_t k = 0; k < kBatch; ++k) values[k] = static_cast<double>((k * 7919) % 1000) - 500;
  }
  void TimesOf(size_t b) {
    for (size_t k = 0; k < kBatch; ++k) times[k] = static_cast<double>(b * kBatch + k) * kInterval;
  }
  std::vector<double> values, times;
};

constexpr size_t kBins = kSamples / kReduction;

void BM_PairsKernel(benchmark::State& state) {
  Batches batches;
  std::vector<double> out(2 * kBins);
  for (auto _ : state) {
    sorv::szrf::ConversionState conversion;
    conversion.reduction = kReduction;
    conversion.resultCount = static_cast<int32_t>(kBins);
    conversion.interval = kInterval;
    conversion.endTime = (kSamples - 1) * kInterval;
    for (size_t b = 0; b * kBatch < kSamples; ++b) {
      batches.TimesOf(b);
      const size_t n = std::min(kBatch, kSamples - b * kBatch);
      const sorv::szrf::SampleBatch batch{batches.times.data(), batches.values.data(), n, b * kBatch + n == kSamples};
      sorv::szrf::ConvertPairsRepeat(conversion, batch, out.data() + 2 * conversion.written,
                                     kBins - conversion.written);
    }
    benchmark::DoNotOptimize(out.data());
    if (static_cast<size_t>(conversion.written) != kBins) state.SkipWithError("wrong bin count");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSamples));
}

// The peer: bins of kReduction samples by index, no times compared.
void BM_PlainLoop(benchmark::State& state) {
  Batches batches;
  std::vector<double> out(2 * kBins);
  for (auto _ : state) {
    size_t bin = 0;
    for (size_t b = 0; b * kBatch < kSamples; ++b) {
      batches.TimesOf(b);
      benchmark::DoNotOptimize(batches.times.data());
      const size_t n = std::min(kBatch, kSamples - b * kBatch);
      for (size_t k = 0; k < n; k += kReduction, ++bin) {
        double lo = DBL_MAX, hi = -DBL_MAX;
        for (size_t i = k; i < k + kReduction; ++i) {
          const double v = batches.values[i];
          lo = v < lo ? v : lo;
          hi = v > hi ? v : hi;
        }
        out[2 * bin] = lo;
        out[2 * bin + 1] = hi;
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSamples));
}

BENCHMARK(BM_PairsKernel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainLoop)->Unit(benchmark::kMillisecond);

// Keeps each run's time per iteration for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) times[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double kernel = reporter.times["BM_PairsKernel"], plain = reporter.times["BM_PlainLoop"];
  if (kernel > 0 && plain > 0) std::printf("pairs kernel / plain loop: %.2f\n", kernel / plain);
  benchmark::Shutdown();
  return 0;
}
