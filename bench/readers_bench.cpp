// The data path's readers on 100 million int16 samples of a plain file in
// the page cache, against numpy on the same bytes in the same run:
//   full rate: DataReaderBase::ReadScaled to doubles (raw x step + offset)
//     against numpy.fromfile(...) * step + offset;
//   reduced by 1000: DataReaderBase::ReadSamples to (maximum, minimum) pairs,
//     scaled as a segment scales them, against
//     (numpy.fromfile(...) * step + offset).reshape(-1, 1000).max/min.
// Prints the ratios (numpy time / reader time: above 1 the reader is faster)
// and the peak memory each side added for one read.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_readers.h"
#include "runtime/sample_converter.h"
#include "testing/temp_dir.h"

namespace sorv::bench {
namespace {

// The framework's helper-object counting (CRefCountedPtr, CRefCountedObjectImpl).
using namespace sorv::model;

constexpr int64_t kSamples = 100'000'000;
constexpr int32_t kReduction = 1000;
constexpr double kStep = 0.001;
constexpr double kOffset = -2.5;
constexpr int kRepetitions = 5;

// The sample file, written once and read once so that it is in the page
// cache.
const std::string& SampleFile() {
  static sorv::testing::TempDir dir;
  static const std::string path = [] {
    const std::string file = dir.File("samples.i16");
    std::ofstream out(file, std::ios::binary);
    std::vector<int16_t> block(1 << 20);
    for (int64_t done = 0; done < kSamples; done += static_cast<int64_t>(block.size())) {
      for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<int16_t>(((done + static_cast<int64_t>(i)) * 7919 + 13) % 60001 - 30000);
      const int64_t n = std::min<int64_t>(static_cast<int64_t>(block.size()), kSamples - done);
      out.write(reinterpret_cast<const char*>(block.data()), n * 2);
    }
    out.close();
    std::ifstream warm(file, std::ios::binary);
    std::vector<char> buffer(1 << 22);
    while (warm.read(buffer.data(), static_cast<std::streamsize>(buffer.size()))) {
    }
    return file;
  }();
  return path;
}

CRefCountedPtr<FileInt16Reader> NewReader() {
  return new CRefCountedObjectImpl<FileInt16Reader>(SampleFile());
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
  for (auto _ : state) {
    VARIANT out;
    VariantInit(&out);
    FullRate(*reader, &out);
    state.PauseTiming();
    VariantClear(&out);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kSamples);
}

void BM_ReaderReduced(benchmark::State& state) {
  auto reader = NewReader();
  for (auto _ : state) Reduced(*reader);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kSamples);
}

BENCHMARK(BM_ReaderFullRate)->Unit(benchmark::kMillisecond)->Iterations(kRepetitions);
BENCHMARK(BM_ReaderReduced)->Unit(benchmark::kMillisecond)->Iterations(kRepetitions);

// numpy's mean time per read in seconds and the peak memory (KiB) its
// process reached, from /usr/bin/python3; negative when it cannot run.
std::pair<double, long> NumpyPeer(bool reduced) {
  const std::string script =
      "import sys, time, resource\n"
      "import numpy as np\n"
      "path, reduced, reps = sys.argv[1], sys.argv[2] == '1', int(sys.argv[3])\n"
      "step, offset = " + std::to_string(kStep) + ", " + std::to_string(kOffset) + "\n"
      "total = 0.0\n"
      "for _ in range(reps):\n"
      "    t0 = time.perf_counter()\n"
      "    v = np.fromfile(path, dtype='<i2') * step + offset\n"
      "    if reduced:\n"
      "        r = v.reshape(-1, " + std::to_string(kReduction) + ")\n"
      "        hi, lo = r.max(axis=1), r.min(axis=1)\n"
      "    total += time.perf_counter() - t0\n"
      "    del v\n"
      "    if reduced: del r, hi, lo\n"
      "print(total / reps, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)\n";
  const std::string command = "env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE /usr/bin/python3 -c \"" + [&] {
    std::string escaped;
    for (char c : script) {
      if (c == '"' || c == '\\' || c == '$' || c == '`') escaped += '\\';
      escaped += c;
    }
    return escaped;
  }() + "\" '" + SampleFile() + "' " + (reduced ? "1 " : "0 ") + std::to_string(kRepetitions);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, 0};
  double seconds = -1;
  long maxKiB = 0;
  if (std::fscanf(pipe, "%lf %ld", &seconds, &maxKiB) != 2) seconds = -1;
  pclose(pipe);
  return {seconds, maxKiB};
}

// Peak memory (KiB) a child process reaches for one read of the reader.
long ReaderPeakKiB(bool reduced) {
  const pid_t child = fork();
  if (child == 0) {
    auto reader = NewReader();
    VARIANT out;
    VariantInit(&out);
    if (reduced)
      Reduced(*reader);
    else
      FullRate(*reader, &out);
    _exit(0);
  }
  int status = 0;
  struct rusage usage {};
  wait4(child, &status, 0, &usage);
  return usage.ru_maxrss;
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) seconds[run.benchmark_name()] = run.GetAdjustedRealTime() / 1e3;
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

}  // namespace
}  // namespace sorv::bench

int main(int argc, char** argv) {
  using namespace sorv::bench;
  benchmark::Initialize(&argc, argv);
  SampleFile();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const struct {
    const char* name;
    std::string benchmark;
    bool reduced;
  } kinds[] = {{"full rate", "BM_ReaderFullRate/iterations:5", false},
               {"reduced by 1000", "BM_ReaderReduced/iterations:5", true}};
  for (const auto& kind : kinds) {
    const auto found = reporter.seconds.find(kind.benchmark);
    if (found == reporter.seconds.end()) continue;
    const auto [numpySeconds, numpyKiB] = NumpyPeer(kind.reduced);
    const long readerKiB = ReaderPeakKiB(kind.reduced);
    if (numpySeconds <= 0) {
      std::printf("%s: reader %.1f ms; numpy did not run\n", kind.name, found->second * 1e3);
      continue;
    }
    std::printf("%s: reader %.1f ms, numpy %.1f ms, numpy / reader %.2f; peak memory reader %.0f MiB, numpy %.0f MiB\n",
                kind.name, found->second * 1e3, numpySeconds * 1e3, numpySeconds / found->second, readerKiB / 1024.0,
                numpyKiB / 1024.0);
  }
  benchmark::Shutdown();
  return 0;
}
