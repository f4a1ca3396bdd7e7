// A message round trip through ProcessMessage_QelSDKUI (an unknown name, so
// the reply is {"_returnCode": 2}) against the floor of the same work done
// directly with nlohmann-json: parsing the body and writing a one-key reply
// indented by four. Prints the ratio for each body size last.
#include <benchmark/benchmark.h>

#include <algorithm>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "core/host/Exports.h"
#include "core/runtime/Logger.h"

namespace {

// Message data shaped like the host's: ids, product metadata, a list of
// records with texts, numbers, flags and small arrays.
std::string MakeBody(size_t targetBytes) {
  nlohmann::json body = {
      {"session_id", "3f2b9c1e-7d4a-4e8b-9a61-0c5d2e7f8a90"},
      {"locale", "en_US"},
      {"product_meta", {{"name", "Desktop Product"}, {"version", "24.1.0.512"}, {"channel", "release"}}},
      {"items", nlohmann::json::array()},
  };
  for (int i = 0; body.dump().size() < targetBytes; ++i) {
    body["items"].push_back({{"id", i},
                             {"name", "record number " + std::to_string(i)},
                             {"enabled", i % 2 == 0},
                             {"score", i * 1.25},
                             {"tags", {"alpha", "beta"}},
                             {"owner", {{"user_id", "u-" + std::to_string(i * 7919)}, {"role", "editor"}}}});
  }
  return body.dump();
}

const std::string& Body(int64_t bytes) {
  static std::map<int64_t, std::string> bodies;
  auto it = bodies.find(bytes);
  if (it == bodies.end()) it = bodies.emplace(bytes, MakeBody(static_cast<size_t>(bytes))).first;
  return it->second;
}

void BM_ProcessMessage(benchmark::State& state) {
  const std::string& body = Body(state.range(0));
  for (auto _ : state) {
    char* reply = ProcessMessage_QelSDKUI("NoSuchMessage", body.c_str());
    benchmark::DoNotOptimize(reply);
    FreeMessage_QelSDKUI(reply);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}

void BM_Floor(benchmark::State& state) {
  const std::string& body = Body(state.range(0));
  for (auto _ : state) {
    nlohmann::json parsed = nlohmann::json::parse(body);
    benchmark::DoNotOptimize(parsed);
    nlohmann::json reply = {{"_returnCode", 2}};
    std::string text = reply.dump(4);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}

BENCHMARK(BM_ProcessMessage)->Arg(1024)->Arg(100 * 1024);
BENCHMARK(BM_Floor)->Arg(1024)->Arg(100 * 1024);

// Keeps each benchmark's CPU time per iteration over its repetitions; the
// ratio uses the medians of repetitions that ran interleaved, so both sides
// saw the same load.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) times_[r.benchmark_name()].push_back(r.GetAdjustedCPUTime());
    ConsoleReporter::ReportRuns(runs);
  }
  double Median(const std::string& name) const { return qelbench::MedianOf(times_, name); }

 private:
  std::map<std::string, std::vector<double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  if (!qelbench::InitializeInterleaved(argc, argv)) return 1;
  RatioReporter reporter;
  qelbench::RunWithQuietLibrary(reporter);
  int worst = 0;
  for (const char* size : {"1024", "102400"}) {
    double ours = reporter.Median(std::string("BM_ProcessMessage/") + size);
    double floor = reporter.Median(std::string("BM_Floor/") + size);
    if (ours <= 0 || floor <= 0) continue;
    double ratio = ours / floor;
    std::printf("ratio ProcessMessage/floor, %s-byte body: %.2f (goal <= 1.50)\n", size, ratio);
    if (ratio > 1.5) worst = 1;
  }
  Finalize_QelSDKUI();
  // The ratios are reported, not enforced: a loaded machine must not fail.
  (void)worst;
  return 0;
}
