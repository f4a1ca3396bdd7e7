// A disabled log call site against its stated cost: one relaxed load and a
// branch. Run both; the "ratio" counter of the second is the one to watch.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>

#include "core/runtime/Logger.h"

using namespace Tessaron::QELDesktopSDK;

namespace {

std::atomic<int> g_level{0};
double g_baselineNs = 0;

void BM_BranchBaseline(benchmark::State& state) {
  int value = 7;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (g_level.load(std::memory_order_relaxed) > 4) benchmark::DoNotOptimize(value += 1);
    benchmark::ClobberMemory();
  }
  g_baselineNs = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                 static_cast<double>(state.iterations());
}

void BM_DisabledLogLine(benchmark::State& state) {
  Logger::GetInstance()->SetLevel(0);
  int value = 7;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    QEL_LOG_DEBUG("Bench::Loop: %d %s", value, "text");
    benchmark::ClobberMemory();
  }
  double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
              static_cast<double>(state.iterations());
  if (g_baselineNs > 0) state.counters["ratio"] = ns / g_baselineNs;
}

}  // namespace

BENCHMARK(BM_BranchBaseline);
BENCHMARK(BM_DisabledLogLine);
BENCHMARK_MAIN();
