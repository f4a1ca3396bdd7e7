#pragma once

// What the ratio benchmarks share: repetitions that run interleaved, so both
// sides of a ratio see the same machine load, and medians of their results.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/host/Exports.h"
#include "core/runtime/Logger.h"

namespace qelbench {

// Starts the library with logging off, as with the default "LogLevel" of 0,
// and runs the benchmarks through `reporter`. The caller finalises.
inline void RunWithQuietLibrary(benchmark::BenchmarkReporter& reporter) {
  Initialize_QelSDKUI();
  if (auto* log = Tessaron::QELDesktopSDK::Logger::GetInstance()) log->SetLevel(0);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}

// benchmark::Initialize with five interleaved repetitions of at least 0.2 s;
// options given on the command line come later and win. False on an
// unrecognised argument.
inline bool InitializeInterleaved(int& argc, char**& argv) {
  static std::vector<char*> args;
  static char repetitions[] = "--benchmark_repetitions=5";
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char minTime[] = "--benchmark_min_time=0.2";
  args.assign(argv, argv + argc);
  args.insert(args.begin() + 1, {repetitions, interleave, minTime});
  argc = static_cast<int>(args.size());
  args.push_back(nullptr);
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  return !benchmark::ReportUnrecognizedArguments(argc, argv);
}

inline double Median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Median of the values kept under `key`, 0 when there are none.
template <typename Key>
double MedianOf(const std::map<Key, std::vector<double>>& kept, const Key& key) {
  auto it = kept.find(key);
  return it == kept.end() ? 0.0 : Median(it->second);
}

}  // namespace qelbench
