// The end of a Google Benchmark run as these benchmarks state it: the machine, and each
// measured benchmark's time as a ratio to its anchor from the same run. Absolute times
// depend on the machine and on what else runs on it; a ratio to an anchor that ran
// beside it on the same machine carries over.
#pragma once

#include <benchmark/benchmark.h>

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qv::bench {

// Cores, CPU model from /proc/cpuinfo, kernel release.
inline std::string Machine() {
  std::string model = "unknown CPU";
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind("model name", 0) == 0) {
      const auto colon = line.find(':');
      if (colon != std::string::npos) model = line.substr(std::min(colon + 2, line.size()));
      break;
    }
  }
  utsname names{};
  const std::string kernel = ::uname(&names) == 0 ? names.release : "unknown";
  return std::to_string(std::thread::hardware_concurrency()) + " cores, " + model + ", kernel " + kernel;
}

inline double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n == 0) return 0;
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The console report as usual; at the end the machine and, for each pair, the median
// over the repetitions of the measured benchmark's time per iteration over the same of
// its anchor. CPU time for work on the benchmark's own thread, real time for work that
// waits on other threads or processes.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  struct Pair {
    std::string label;
    std::string measured;  // benchmark names as registered
    std::string anchor;
  };
  enum class Clock { kCpu, kReal };

  // Colours only on a terminal, so that a saved report is plain text.
  RatioReporter(std::vector<Pair> pairs, Clock clock)
      : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular),
        pairs_(std::move(pairs)),
        clock_(clock) {}

  void ReportRuns(const std::vector<Run>& reports) override {
    ConsoleReporter::ReportRuns(reports);
    for (const Run& run : reports) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      times_[run.run_name.function_name].push_back(clock_ == Clock::kCpu ? run.GetAdjustedCPUTime()
                                                                          : run.GetAdjustedRealTime());
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nmachine: %s\n", Machine().c_str());
    for (const Pair& pair : pairs_) {
      const auto measured = times_.find(pair.measured);
      const auto anchor = times_.find(pair.anchor);
      if (measured == times_.end() || anchor == times_.end()) continue;
      const double ratio = Median(measured->second) / Median(anchor->second);
      std::printf("%-17s %s x%.2f %s (%s time, median of %zu repetitions)\n", pair.label.c_str(),
                  pair.measured.c_str(), ratio, pair.anchor.c_str(), clock_ == Clock::kCpu ? "CPU" : "real",
                  measured->second.size());
    }
  }

 private:
  std::vector<Pair> pairs_;
  Clock clock_;
  std::map<std::string, std::vector<double>> times_;
};

}  // namespace qv::bench
