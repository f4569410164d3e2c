// RatioReporter: the console reporter of the benchmarks that compare a path
// of ours with a peer on the same bytes; it keeps each benchmark's
// throughput and prints the ratios asked for at the end.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace sorv::bench {

// Keeps each benchmark's throughput for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end() && run.run_type == Run::RT_Iteration) {
        throughput_[run.run_name.function_name] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatio(const char* what, const char* ours, const char* peer, double aim) const {
    auto a = throughput_.find(ours);
    auto b = throughput_.find(peer);
    if (a == throughput_.end() || b == throughput_.end() || b->second <= 0) return;
    double ratio = a->second / b->second;
    std::printf("%-28s %-22s / %-22s = %.2f (aim >= %.2f)%s\n", what, ours, peer, ratio, aim,
                ratio >= aim ? "" : "  BELOW AIM");
  }

 private:
  std::map<std::string, double> throughput_;
};

}  // namespace sorv::bench
