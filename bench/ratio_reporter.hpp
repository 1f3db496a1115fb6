// Benchmarks here report ratios against a baseline measured in the same run,
// so that the figures mean the same on any machine. Each benchmark family
// names its baseline; this reporter prints the console table, then one line
// per comparison with the ratio of the medians over the repetitions.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace vardo::bench {

struct Comparison {
  std::string name;      // benchmark whose figure is compared
  std::string baseline;  // benchmark it is compared with
  std::string meaning;   // what the ratio says, e.g. "module / bare loop"
  std::string target;    // e.g. ">= 0.9"
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::vector<Comparison> comparisons) : comparisons_(std::move(comparisons)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      // Seconds per iteration of this repetition.
      const double seconds = run.GetAdjustedRealTime() / multiplier(run.time_unit);
      samples_[run.run_name.function_name].push_back(seconds);
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::cout << "\nratios (median of repetitions, same run):\n";
    for (const auto& c : comparisons_) {
      const double value = median(c.name);
      const double base = median(c.baseline);
      if (value <= 0 || base <= 0) continue;
      // Throughput ratio: how many calls of `name` per call of the baseline.
      const double ratio = base / value;
      std::cout << "  " << c.meaning << ": " << ratio << "  (" << 1.0 / value << "/s vs " << 1.0 / base
                << "/s; target " << c.target << ")\n";
    }
  }

 private:
  static double multiplier(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kNanosecond: return 1e9;
      case benchmark::kMicrosecond: return 1e6;
      case benchmark::kMillisecond: return 1e3;
      default: return 1.0;
    }
  }
  double median(const std::string& name) {
    auto it = samples_.find(name);
    if (it == samples_.end() || it->second.empty()) return 0;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }

  std::vector<Comparison> comparisons_;
  std::map<std::string, std::vector<double>> samples_;
};

// Runs the registered benchmarks with repetitions and prints the ratios.
inline int run_with_ratios(int argc, char** argv, std::vector<Comparison> comparisons) {
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=5";
  bool has_reps = std::any_of(args.begin(), args.end(),
                              [](const char* a) { return std::string(a).rfind("--benchmark_repetitions", 0) == 0; });
  if (!has_reps) args.push_back(reps.data());
  // Repetitions of the compared benchmarks run interleaved, so that a change
  // in the machine's load during the run falls on all of them alike.
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.push_back(interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  RatioReporter reporter(std::move(comparisons));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace vardo::bench
