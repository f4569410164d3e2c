// What the data path's benchmarks share: the file of int16 samples they
// read (written once into a temporary folder and read once, so that it is in
// the page cache), numpy reading the same bytes in the same run as their
// peer, the peak memory of one read in a child process, and a reporter that
// keeps each benchmark's time for the ratios.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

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

// numpy's mean time per read of path in seconds and the peak memory (KiB)
// its process reached, from /usr/bin/python3: fromfile(...) * step + offset
// (samples of numpy type dtype) in doubles, as our reads give them, then with
// `reduction` above 1
// reshape(-1, reduction).max/min. Negative seconds when it cannot run.
inline std::pair<double, long> NumpyPeer(const std::string& path, int32_t reduction, double step, double offset,
                                         int repetitions, const char* dtype = "<i2") {
  const std::string script =
      "import sys, time, resource\n"
      "import numpy as np\n"
      "path, reduction, reps = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])\n"
      "step, offset = " + std::to_string(step) + ", " + std::to_string(offset) + "\n"
      "total = 0.0\n"
      "for _ in range(reps):\n"
      "    t0 = time.perf_counter()\n"
      "    v = np.multiply(np.fromfile(path, dtype='" + std::string(dtype) + "'), step, dtype=np.float64) + offset\n"
      "    if reduction > 1:\n"
      "        r = v.reshape(-1, reduction)\n"
      "        hi, lo = r.max(axis=1), r.min(axis=1)\n"
      "    total += time.perf_counter() - t0\n"
      "    del v\n"
      "    if reduction > 1: del r, hi, lo\n"
      "print(total / reps, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)\n";
  std::string escaped;
  for (char c : script) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') escaped += '\\';
    escaped += c;
  }
  const std::string command = "env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE /usr/bin/python3 -c \"" + escaped +
                              "\" '" + path + "' " + std::to_string(reduction) + " " + std::to_string(repetitions);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, 0};
  double seconds = -1;
  long maxKiB = 0;
  if (std::fscanf(pipe, "%lf %ld", &seconds, &maxKiB) != 2) seconds = -1;
  pclose(pipe);
  return {seconds, maxKiB};
}

// The peak memory (KiB) a child process reaches while it runs read once.
template <class Read>
long ChildPeakKiB(Read read) {
  const pid_t child = fork();
  if (child == 0) {
    read();
    _exit(0);
  }
  int status = 0;
  struct rusage usage {};
  wait4(child, &status, 0, &usage);
  return usage.ru_maxrss;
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

// Prints one line of ratios: numpy time / ours (above 1 ours is faster) and
// both peaks of memory.
inline void PrintRatio(const char* what, double ourSeconds, std::pair<double, long> numpy, long ourKiB) {
  if (numpy.first <= 0) {
    std::printf("%s: %.1f ms; numpy did not run\n", what, ourSeconds * 1e3);
    return;
  }
  std::printf("%s: ours %.1f ms, numpy %.1f ms, numpy / ours %.2f; peak memory ours %.0f MiB, numpy %.0f MiB\n", what,
              ourSeconds * 1e3, numpy.first * 1e3, numpy.first / ourSeconds, ourKiB / 1024.0, numpy.second / 1024.0);
}

// One measured kind of read: its benchmark's name and its reduction (1 for
// full rate).
struct PeerKind {
  const char* name;
  std::string benchmark;
  int32_t reduction;
};

// Prints the ratio line of every kind the reporter measured, with numpy's
// run over path and peakKiB(kind) for our memory. Returns numpy's seconds
// per read by benchmark name (negative where numpy did not run).
template <class Peak>
std::map<std::string, double> ReportAgainstNumpy(const RatioReporter& reporter, const std::vector<PeerKind>& kinds,
                                                 const std::string& path, double step, double offset,
                                                 int repetitions, Peak peakKiB, const char* dtype = "<i2") {
  std::map<std::string, double> numpySeconds;
  for (const PeerKind& kind : kinds) {
    const auto found = reporter.seconds.find(kind.benchmark);
    if (found == reporter.seconds.end()) continue;
    const auto numpy = NumpyPeer(path, kind.reduction, step, offset, repetitions, dtype);
    numpySeconds[kind.benchmark] = numpy.first;
    PrintRatio(kind.name, found->second, numpy, peakKiB(kind));
  }
  return numpySeconds;
}

}  // namespace sorv::bench
