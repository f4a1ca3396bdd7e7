// Unknown-message throughput of ProcessMessage_QelSDKUI from 8 host threads
// together against 1 thread, in the same run. Prints the ratio last (goal at
// least 4, half of linear scaling; below 1 is a collapse).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/host/Exports.h"
#include "core/runtime/Logger.h"

namespace {

constexpr const char* kBody = R"({"session_id": "3f2b9c1e", "locale": "en_US", "n": [1, 2, 3]})";

void BM_UnknownMessage(benchmark::State& state) {
  for (auto _ : state) {
    char* reply = ProcessMessage_QelSDKUI("NoSuchMessage", kBody);
    benchmark::DoNotOptimize(reply);
    FreeMessage_QelSDKUI(reply);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_UnknownMessage)->Threads(1)->Threads(8)->UseRealTime();

// Keeps the messages per second of each run; the ratio uses the medians of
// repetitions that ran interleaved.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates_[r.threads].push_back(it->second.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double Median(int threads) const {
    auto it = rates_.find(threads);
    if (it == rates_.end() || it->second.empty()) return 0.0;
    std::vector<double> t = it->second;
    std::sort(t.begin(), t.end());
    size_t n = t.size();
    return n % 2 ? t[n / 2] : (t[n / 2 - 1] + t[n / 2]) / 2;
  }

 private:
  std::map<int, std::vector<double>> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  char repetitions[] = "--benchmark_repetitions=5";
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  char minTime[] = "--benchmark_min_time=0.2";
  args.insert(args.begin() + 1, {repetitions, interleave, minTime});
  argc = static_cast<int>(args.size());
  args.push_back(nullptr);
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Initialize_QelSDKUI();
  // Logging off, as with the default "LogLevel" of 0.
  if (auto* log = Tessaron::QELDesktopSDK::Logger::GetInstance()) log->SetLevel(0);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double one = reporter.Median(1), eight = reporter.Median(8);
  if (one > 0 && eight > 0)
    std::printf("ratio 8 threads/1 thread, unknown messages per second: %.2f (goal >= 4.00)\n", eight / one);
  Finalize_QelSDKUI();
  return 0;
}
