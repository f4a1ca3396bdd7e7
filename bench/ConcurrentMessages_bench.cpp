// Unknown-message throughput of ProcessMessage_QelSDKUI from 8 host threads
// together against 1 thread, in the same run. Prints the ratio last (goal at
// least 4, half of linear scaling; below 1 is a collapse), after the same
// ratio of plain nlohmann-json work, which shows what the machine allows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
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

// The same parse and reply done directly with nlohmann-json: how far this
// machine lets 8 threads scale at the moment (a loaded machine caps both).
void BM_MachineCeiling(benchmark::State& state) {
  for (auto _ : state) {
    nlohmann::json parsed = nlohmann::json::parse(kBody);
    benchmark::DoNotOptimize(parsed);
    std::string text = nlohmann::json({{"_returnCode", 2}}).dump(4);
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_MachineCeiling)->Threads(1)->Threads(8)->UseRealTime();

// Keeps the messages per second of each run; the ratio uses the medians of
// repetitions that ran interleaved.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates_[{r.run_name.function_name, r.threads}].push_back(it->second.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double Median(const std::string& name, int threads) const { return qelbench::MedianOf(rates_, {name, threads}); }

 private:
  std::map<std::pair<std::string, int>, std::vector<double>> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  if (!qelbench::InitializeInterleaved(argc, argv)) return 1;
  RatioReporter reporter;
  qelbench::RunWithQuietLibrary(reporter);
  const double ceilOne = reporter.Median("BM_MachineCeiling", 1), ceilEight = reporter.Median("BM_MachineCeiling", 8);
  if (ceilOne > 0 && ceilEight > 0)
    std::printf("machine ceiling, 8 threads/1 thread of plain parse and reply: %.2f\n", ceilEight / ceilOne);
  const double one = reporter.Median("BM_UnknownMessage", 1), eight = reporter.Median("BM_UnknownMessage", 8);
  if (one > 0 && eight > 0)
    std::printf("ratio 8 threads/1 thread, unknown messages per second: %.2f (goal >= 4.00)\n", eight / one);
  Finalize_QelSDKUI();
  return 0;
}
