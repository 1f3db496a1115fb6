// Benchmarks here report ratios against a baseline measured in the same run,
// so that the figures mean the same on any machine. Each comparison names its
// baseline; the reporter prints Google Benchmark's console table, then one
// line per comparison with the ratio of the medians over the repetitions.
// Repetitions run interleaved, so that a change in the machine's load during
// the run falls on the figure and its baseline alike.
//
// When VARDO_BENCH_TABLE names a file, every comparison (and every row added
// with add_row) is also appended to it as one tab-separated line:
//   figure, value, baseline, ratio, target
// bench/run gathers these lines from all the benchmarks into one table.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vardo::bench {

enum class Per {
  Second,  // the figure is a rate: ratio = baseline time / time (higher is better)
  Call,    // the figure is a time: ratio = time / baseline time (lower is better)
};

struct Comparison {
  std::string name;            // benchmark whose figure is compared
  std::string baseline;        // benchmark it is compared with
  std::string figure;          // what the row shows, e.g. "module calls (send_cloud_v2)"
  std::string baseline_label;  // what the baseline is, e.g. "bare libcurl keep-alive loop"
  std::string target;          // e.g. ">= 0.9"
  Per per = Per::Second;
  // Also give the ratio of CPU times (process CPU time where the benchmarks
  // use MeasureProcessCPUTime): steadier than wall time when other work
  // shares the cores, for exchanges whose both ends run in this process.
  bool cpu_too = false;
};

struct Row {
  std::string figure, value, baseline, ratio, target;
};

inline std::string fixed(double v, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

// 12345.6 -> "12,346"
inline std::string grouped(double v) {
  const std::string digits = fixed(std::round(v), 0);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    const std::size_t left = digits.size() - i;
    if (i != 0 && left % 3 == 0 && digits[i - 1] != '-') out += ',';
    out += digits[i];
  }
  return out;
}

inline std::string rate_text(double per_second) { return grouped(per_second) + "/s"; }

inline std::string time_text(double seconds) {
  if (seconds >= 1) return fixed(seconds, 2) + " s";
  if (seconds >= 1e-3) return fixed(seconds * 1e3, seconds >= 10e-3 ? 1 : 2) + " ms";
  return fixed(seconds * 1e6, seconds >= 10e-6 ? 1 : 2) + " us";
}

inline std::string ratio_text(double r) { return fixed(r, r >= 10 ? 1 : 2); }

inline double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Rows for the shared table; written when the run ends.
class Table {
 public:
  static Table& get() {
    static Table table;
    return table;
  }
  void add(Row row) {
    std::lock_guard<std::mutex> guard(lock_);
    rows_.push_back(std::move(row));
  }
  // Appends the rows to $VARDO_BENCH_TABLE, if set, and prints them.
  void flush(std::ostream& out) {
    std::lock_guard<std::mutex> guard(lock_);
    const char* path = std::getenv("VARDO_BENCH_TABLE");
    std::ofstream file;
    if (path != nullptr && *path != '\0') file.open(path, std::ios::app);
    out << "\nfigures (median of repetitions, same run):\n";
    for (const Row& r : rows_) {
      out << "  " << r.figure << ": " << r.value << " vs " << r.baseline << " -> ratio " << r.ratio << " (target "
          << r.target << ")\n";
      if (file)
        file << r.figure << '\t' << r.value << '\t' << r.baseline << '\t' << r.ratio << '\t' << r.target << '\n';
    }
    rows_.clear();
  }

 private:
  std::mutex lock_;
  std::vector<Row> rows_;
};

inline void add_row(Row row) { Table::get().add(std::move(row)); }

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::vector<Comparison> comparisons) : comparisons_(std::move(comparisons)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      // Seconds per iteration of this repetition (all threads together).
      const double seconds = run.GetAdjustedRealTime() / multiplier(run.time_unit);
      const double cpu_seconds = run.GetAdjustedCPUTime() / multiplier(run.time_unit);
      std::string key = run.run_name.function_name;
      if (!run.run_name.args.empty()) key += "/" + run.run_name.args;
      if (!run.run_name.threads.empty()) key += "/" + run.run_name.threads;
      samples_[key].push_back(seconds);
      cpu_samples_[key].push_back(cpu_seconds);
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& c : comparisons_) {
      const double value = median(c.name);
      const double base = median(c.baseline);
      if (value <= 0 || base <= 0) {
        add_row({c.figure, "(not measured)", c.baseline_label, "-", c.target});
        continue;
      }
      const double cpu_value = median_of(cpu_samples_[c.name]);
      const double cpu_base = median_of(cpu_samples_[c.baseline]);
      std::string cpu_ratio;
      if (c.cpu_too && cpu_value > 0 && cpu_base > 0) {
        cpu_ratio = " (CPU " + ratio_text(c.per == Per::Second ? cpu_base / cpu_value : cpu_value / cpu_base) + ")";
      }
      if (c.per == Per::Second) {
        add_row({c.figure, rate_text(1 / value), rate_text(1 / base) + " " + c.baseline_label,
                 ratio_text(base / value) + cpu_ratio, c.target});
      } else {
        add_row({c.figure, time_text(value), time_text(base) + " " + c.baseline_label,
                 ratio_text(value / base) + cpu_ratio, c.target});
      }
    }
  }

  // Median seconds per iteration of a benchmark by its name, with "/ARG" for
  // an argument and "/threads:N" for a thread count; 0 when it did not run.
  double median(const std::string& name) const {
    auto it = samples_.find(name);
    return it == samples_.end() ? 0 : median_of(it->second);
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

  std::vector<Comparison> comparisons_;
  std::map<std::string, std::vector<double>> samples_;
  std::map<std::string, std::vector<double>> cpu_samples_;
};

// Runs the registered benchmarks with interleaved repetitions (default
// `repetitions`, overridable with --benchmark_repetitions), prints the
// comparisons and writes them to the table, with the rows that `more_rows`
// adds once the benchmarks have run.
inline int run_with_ratios(int argc, char** argv, std::vector<Comparison> comparisons, int repetitions = 5,
                           const std::function<void()>& more_rows = {}) {
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=" + std::to_string(repetitions);
  const bool has_reps = std::any_of(
      args.begin(), args.end(), [](const char* a) { return std::string(a).rfind("--benchmark_repetitions", 0) == 0; });
  if (!has_reps) args.push_back(reps.data());
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.push_back(interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;
  RatioReporter reporter(std::move(comparisons));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (more_rows) more_rows();
  Table::get().flush(std::cout);
  return 0;
}

}  // namespace vardo::bench
