// What the data path's benchmarks share: the file of int16 samples they
// read (written once into a temporary folder and read once, so that it is in
// the page cache), their two peers on the same samples in the same run
// (numpy, and for full-rate reads a bare loop that scales the samples into
// fresh memory), taken in turns with our reads, the peak memory of one read
// in a child process, and a reporter that keeps each benchmark's time for
// the ratios.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "child_peak.h"
#include "testing/temp_dir.h"

namespace sorv::bench {

// A file of `samples` little-endian int16 samples of a fixed pattern, made
// once per process.
inline const std::string& SampleFile(int64_t samples) {
  static sorv::testing::TempDir dir;
  static const std::string path = [samples] {
    const std::string file = dir.File("samples.i16");
    std::ofstream out(file, std::ios::binary);
    std::vector<int16_t> block(1 << 20);
    for (int64_t done = 0; done < samples; done += static_cast<int64_t>(block.size())) {
      for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<int16_t>(((done + static_cast<int64_t>(i)) * 7919 + 13) % 60001 - 30000);
      const int64_t n = std::min<int64_t>(static_cast<int64_t>(block.size()), samples - done);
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

// Runs a script of /usr/bin/python3 with arguments (shell words) that prints
// two numbers: seconds and the peak memory in KiB. Negative seconds when it
// cannot run.
inline std::pair<double, long> RunNumpy(const std::string& script, const std::string& arguments) {
  std::string escaped;
  for (char c : script) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') escaped += '\\';
    escaped += c;
  }
  const std::string command =
      "env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE /usr/bin/python3 -c \"" + escaped + "\" " + arguments;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, 0};
  double seconds = -1;
  long maxKiB = 0;
  if (std::fscanf(pipe, "%lf %ld", &seconds, &maxKiB) != 2) seconds = -1;
  pclose(pipe);
  return {seconds, maxKiB};
}

// numpy's mean time per read of path in seconds and the peak memory (KiB)
// its process reached, from /usr/bin/python3: fromfile(...) * step + offset
// (samples of numpy type dtype) in doubles, as our reads give them, then with
// `reduction` above 1
// reshape(-1, reduction).max/min. With channels above 1 the file holds
// frames of that many samples and the read takes the column `channel` of
// them first. Negative seconds when it cannot run.
inline std::pair<double, long> NumpyPeer(const std::string& path, int32_t reduction, double step, double offset,
                                         int repetitions, const char* dtype = "<i2", int channels = 1,
                                         int channel = 0) {
  const std::string script =
      "import sys, time, resource\n"
      "import numpy as np\n"
      "path, reduction, reps = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])\n"
      "step, offset = " + std::to_string(step) + ", " + std::to_string(offset) + "\n"
      "total = 0.0\n"
      "for _ in range(reps):\n"
      "    t0 = time.perf_counter()\n"
      "    a = np.fromfile(path, dtype='" + std::string(dtype) + "')\n"
      "    if " + std::to_string(channels) + " > 1: a = a.reshape(-1, " + std::to_string(channels) + ")[:, " +
      std::to_string(channel) + "]\n"
      "    v = np.multiply(a, step, dtype=np.float64) + offset\n"
      "    if reduction > 1:\n"
      "        r = v.reshape(-1, reduction)\n"
      "        hi, lo = r.max(axis=1), r.min(axis=1)\n"
      "    total += time.perf_counter() - t0\n"
      "    del v, a\n"
      "    if reduction > 1: del r, hi, lo\n"
      "print(total / reps, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)\n";
  return RunNumpy(script, "'" + path + "' " + std::to_string(reduction) + " " + std::to_string(repetitions));
}

// The arithmetic of a full-rate read and nothing else: n samples scaled
// (x * step + offset, in double) into out. In blocks of a fixed length, so
// that the compiler vectorizes the loop at the benchmarks' optimization level.
template <class Sample>
__attribute__((noinline)) void BareScale(const Sample* __restrict in, double* __restrict out, size_t n, double step,
                                         double offset) {
  constexpr size_t kBlock = 1024;
  size_t i = 0;
  for (; i + kBlock <= n; i += kBlock)
    for (size_t k = 0; k < kBlock; ++k) out[i + k] = static_cast<double>(in[i + k]) * step + offset;
  for (; i < n; ++i) out[i] = static_cast<double>(in[i]) * step + offset;
}

// The samples of a file of numpy type "<i2" or "<f4" in memory (empty when
// it cannot be read).
template <class Sample>
std::vector<Sample> SamplesOf(const std::string& path) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) return {};
  std::vector<Sample> samples(static_cast<size_t>(file.tellg()) / sizeof(Sample));
  file.seekg(0);
  if (!file.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(Sample))))
    return {};
  return samples;
}

// One pass of the bare loop peer of a full-rate read: the samples scaled
// into freshly mapped memory of the result's size with the huge-page hint
// that the platform gives large arrays, first touched by the loop, as a
// read's result array is first touched by the read. Seconds of the mapping
// and the loop (unmapping is not timed, as freeing a read's result is not);
// negative when memory cannot be mapped.
template <class Sample>
double BarePass(const std::vector<Sample>& samples, double step, double offset) {
  const size_t bytes = samples.size() * sizeof(double);
  const auto start = std::chrono::steady_clock::now();
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return -1;
  madvise(memory, bytes, MADV_HUGEPAGE);
  BareScale(samples.data(), static_cast<double*>(memory), samples.size(), step, offset);
  benchmark::DoNotOptimize(memory);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  munmap(memory, bytes);
  return seconds;
}

// Keeps the adjusted real time (seconds) of every run by benchmark name.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) seconds[run.benchmark_name()] = run.GetAdjustedRealTime() / 1e3;
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

// Prints one line of ratios: our speed over numpy's (numpy time / ours: above
// 1 ours is faster), with a bare loop's time (above 0) our speed over the
// loop's, and both peaks of memory.
inline void PrintRatio(const char* what, double ourSeconds, std::pair<double, long> numpy, long ourKiB,
                       double bareSeconds = -1) {
  std::printf("%s: ours %.1f ms", what, ourSeconds * 1e3);
  if (numpy.first > 0) std::printf(", numpy %.1f ms", numpy.first * 1e3);
  if (bareSeconds > 0) std::printf(", bare loop %.1f ms", bareSeconds * 1e3);
  if (numpy.first > 0)
    std::printf("; ours / numpy %.2f", numpy.first / ourSeconds);
  else
    std::printf("; numpy did not run");
  if (bareSeconds > 0) std::printf(", ours / bare loop %.2f", bareSeconds / ourSeconds);
  std::printf("; peak memory ours %.0f MiB", ourKiB / 1024.0);
  if (numpy.first > 0) std::printf(", numpy %.0f MiB", numpy.second / 1024.0);
  std::printf("\n");
}

// One measured kind of read: what its ratio line calls it, its benchmark's
// name as the reporter keeps it, and its reduction (1 for full rate).
struct PeerKind {
  const char* name;
  std::string benchmark;
  int32_t reduction;
};

// The peers of a benchmark's reads over the samples of one file (numpy type
// dtype: "<i2" or "<f4"), taken in turns with our timed reads: a benchmark
// calls Between(kind) after each of its reads with its timing paused, which
// runs numpy's read once and, for a full-rate kind, the bare loop once (its
// samples loaded at the first such call). On a busy machine the drift of
// the load then reaches every side alike. One benchmark thread.
class InterleavedPeers {
 public:
  InterleavedPeers(std::string path, double step, double offset, const char* dtype = "<i2")
      : path_(std::move(path)), step_(step), offset_(offset), dtype_(dtype) {}

  void Between(const PeerKind& kind) {
    Sums& sums = sums_[kind.benchmark];
    const auto numpy = NumpyPeer(path_, kind.reduction, step_, offset_, 1, dtype_.c_str());
    if (numpy.first > 0) {
      sums.numpy += numpy.first;
      ++sums.numpyRuns;
      sums.numpyPeakKiB = std::max(sums.numpyPeakKiB, numpy.second);
    }
    if (kind.reduction != 1) return;
    const double bare = dtype_ == "<f4" ? BarePass(Loaded(floats_), step_, offset_)
                                        : BarePass(Loaded(shorts_), step_, offset_);
    if (bare > 0) {
      sums.bare += bare;
      ++sums.bareRuns;
    }
  }
  // numpy's mean seconds per read (negative when it never ran) and the peak
  // memory (KiB) its processes reached.
  std::pair<double, long> Numpy(const std::string& benchmark) const {
    const auto found = sums_.find(benchmark);
    if (found == sums_.end() || found->second.numpyRuns == 0) return {-1, 0};
    return {found->second.numpy / found->second.numpyRuns, found->second.numpyPeakKiB};
  }
  // Frees the bare loop's samples (a child process forked for our peak
  // memory would count them).
  void DropSamples() {
    shorts_ = std::vector<int16_t>();
    floats_ = std::vector<float>();
  }
  // The bare loop's mean seconds per pass (negative when it never ran).
  double Bare(const std::string& benchmark) const {
    const auto found = sums_.find(benchmark);
    if (found == sums_.end() || found->second.bareRuns == 0) return -1;
    return found->second.bare / found->second.bareRuns;
  }

 private:
  struct Sums {
    double numpy = 0;
    int numpyRuns = 0;
    long numpyPeakKiB = 0;
    double bare = 0;
    int bareRuns = 0;
  };
  // The samples, loaded at the first call, which also makes one untimed
  // pass (as ReadOnceUntimed does for our reads).
  template <class Sample>
  const std::vector<Sample>& Loaded(std::vector<Sample>& samples) {
    if (samples.empty()) {
      samples = SamplesOf<Sample>(path_);
      if (!samples.empty()) BarePass(samples, step_, offset_);
    }
    return samples;
  }

  std::string path_;
  double step_;
  double offset_;
  std::string dtype_;
  std::vector<int16_t> shorts_;
  std::vector<float> floats_;
  std::map<std::string, Sums> sums_;
};

// Runs read once, untimed, before a benchmark's timed reads. The first
// result of hundreds of MiB after the set-up has filled memory with the
// files it wrote makes the kernel compact memory for the huge pages the
// result asks for (seconds on a busy machine); every later read, and every
// peer, takes the pages the read before freed. After this read all sides
// meet the same memory.
template <class Read>
void ReadOnceUntimed(Read read) {
  read();
}

// Runs the peers of one read of kind between our timed reads: pauses the
// benchmark's timing around InterleavedPeers::Between.
inline void PeersBetween(benchmark::State& state, InterleavedPeers& peers, const PeerKind& kind) {
  state.PauseTiming();
  peers.Between(kind);
  state.ResumeTiming();
}

// Prints the ratio line of every kind the reporter measured, with the means
// of its peers' turns and peakKiB(kind) for our memory (measured after the
// peers' samples are freed). Ratios are speeds (a peer's time / ours).
// Returns numpy's seconds per read by benchmark name (negative where numpy
// did not run).
template <class Peak>
std::map<std::string, double> ReportAgainstPeers(const RatioReporter& reporter, const std::vector<PeerKind>& kinds,
                                                 InterleavedPeers& peers, Peak peakKiB) {
  peers.DropSamples();
  std::map<std::string, double> numpySeconds;
  for (const PeerKind& kind : kinds) {
    const auto found = reporter.seconds.find(kind.benchmark);
    if (found == reporter.seconds.end()) continue;
    const auto numpy = peers.Numpy(kind.benchmark);
    numpySeconds[kind.benchmark] = numpy.first;
    PrintRatio(kind.name, found->second, numpy, peakKiB(kind), peers.Bare(kind.benchmark));
  }
  return numpySeconds;
}

}  // namespace sorv::bench
