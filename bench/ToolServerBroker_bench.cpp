// 100 "mcpExecute" echo calls queued at once as the assistant page's
// requests are (tasks of the UI worker, answered through the broker),
// against 100 sequential MCPServer::SendRequest calls on the same kind of
// server. The throughput ratio is printed last.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/testsupport_ToolServerBench.h"
#include "core/host/QelUITaskHandler.h"
#include "toolservers/MCPServerManager.h"

namespace {

using namespace qeltest::bench;

constexpr int kCalls = 100;
// Both values are in milliseconds, the unit the benchmarks are registered with, because
// GetAdjustedRealTime converts to it. Zero means that no median was reported.
double g_pageUs = 0;    // median per batch of kCalls
double g_directUs = 0;

// The fixed text carries no id; the caller supplies one and raises it for each request, so no two
// requests of a run share an id.
JsonValue EchoRequest(std::int64_t id) {
  JsonValue r;
  r.Parse(R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"echo","arguments":{"message":"hi"}}})");
  r["id"] = id;
  return r;
}

// Whether a JSON-RPC answer is the echo of EchoRequest: a failed call must
// not be timed as a fast one.
bool IsEcho(const JsonValue& answer) {
  return answer.Get("result").Get("content").At(0).Get("text").AsStdString() == "Echo: hi";
}

// The manager's server and the directly launched one are both built from this entry, so the two
// sides differ in the path to the server and not in its command line.
JsonValue Entry() {
  JsonValue entry;
  entry["command"] = QEL_NODE_EXE;
  entry["args"][0] = kEverything;
  entry["args"][1] = "stdio";
  return entry;
}

// The manager with the everything server pushed as the product does.
MCPServerManager* AddEverythingServer() {
  MCPServerManager* manager = MCPServerManager::GetInstance();
  JsonValue push, reply;
  push["mcpServers"]["everything"] = Entry();
  push["_action"] = "add";
  manager->PushDiscoveryFromProduct(push, reply);
  return manager;
}

// Each iteration starts 100 threads that queue one task each, then collects 100 answers, so
// creating and joining the threads is part of the measured time.
void BM_PagePathConcurrentExecute(benchmark::State& state) {
  if (!PeersInstalled(state)) return;
  MCPServerManager* manager = AddEverythingServer();
  JsonValue reply;
  QelUITaskHandler* tasks = QelUITaskHandler::GetInstance();
  std::int64_t id = 1;
  // Launched and the session opened before the timing, as for the direct calls.
  JsonValue warm;
  // The warm-up takes id 1, so the timed requests start at 2.
  warm["mcpServers"]["everything"] = EchoRequest(id++);
  manager->MCPExecute(warm, reply, nullptr);
  std::int64_t batch = 0;
  for (auto _ : state) {
    ++batch;
    std::vector<std::thread> pages;
    for (int i = 0; i < kCalls; ++i) {
      JsonValue task;
      task["args"]["mcpServers"]["everything"] = EchoRequest(id++);
      task["_syncReply"] = true;
      // The key joins batch and index, so call 7 of batch 3 is "3-7". The collecting loop below
      // rebuilds the same string to find the answer, and numbering the batches keeps keys from
      // repeating within a run.
      TaskRoute route{std::to_string(batch) + "-" + std::to_string(i)};
      // The thread gets its own copies of the task and route, since both locals end with this turn
      // of the loop. `mutable` is needed to move the captured task on into the queue.
      pages.emplace_back([tasks, task, route]() mutable { tasks->AddTask("mcpExecute", std::move(task), route); });
    }
    // Joining only ensures that every AddTask call has returned; the answers are waited for
    // separately below.
    for (auto& t : pages) t.join();
    for (int i = 0; i < kCalls; ++i) {
      JsonValue result;
      const std::string key = std::to_string(batch) + "-" + std::to_string(i);
      // Answers are collected by index, whatever order they finish in. A late first answer does
      // not add up with the others, as those can complete during that wait.
      if (tasks->WaitForSyncResult(key, "mcpExecute", result, 30000) != 0 ||
          !IsEcho(result.Get("results").Get("everything"))) {
        state.SkipWithError("a page call failed");
        break;
      }
    }
  }
  // The task handler goes before the manager, because its queued tasks are what reach the manager.
  // Destroying both also makes the next run of this function begin with new instances.
  QelUITaskHandler::GetInstance(kDestroy);
  MCPServerManager::GetInstance(kDestroy);
}

// The manager alone, sequentially: where the page path's cost lies.
void BM_ManagerSequentialExecute(benchmark::State& state) {
  if (!PeersInstalled(state)) return;
  MCPServerManager* manager = AddEverythingServer();
  JsonValue reply;
  std::int64_t id = 1;
  JsonValue args;
  args["mcpServers"]["everything"] = EchoRequest(id++);
  manager->MCPExecute(args, reply, nullptr);
  for (auto _ : state) {
    for (int i = 0; i < kCalls; ++i) {
      // Only the id changes between calls; the rest of the request is reused without parsing it
      // again.
      args["mcpServers"]["everything"]["id"] = id++;
      if (manager->MCPExecute(args, reply, nullptr) != 0 || !IsEcho(reply.Get("results").Get("everything"))) {
        state.SkipWithError("a call failed");
        break;
      }
    }
  }
  MCPServerManager::GetInstance(kDestroy);
}

// The reference side of the ratio: the same echo request sent one at a time, each waiting for its
// answer, with neither queue nor manager in between.
void BM_DirectSequentialSendRequest(benchmark::State& state) {
  if (!PeersInstalled(state)) return;
  MCPServer server(kMCPTransportStdio, "everything", Entry());
  if (!server.Launch()) {
    state.SkipWithError("the server did not start");
    return;
  }
  JsonValue answer;
  std::int64_t id = 1;
  server.SendRequest(EchoRequest(id++), answer, nullptr);  // opens the session
  for (auto _ : state) {
    for (int i = 0; i < kCalls; ++i) {
      if (server.SendRequest(EchoRequest(id++), answer, nullptr) != 0 || !IsEcho(answer)) {
        state.SkipWithError("request failed");
        break;
      }
    }
  }
  server.Shutdown();
}

class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
      // The names are matched by prefix. The manager benchmark matches neither, so it shows up in
      // the console table but not in the ratio.
      if (run.benchmark_name().find("BM_PagePath") == 0) g_pageUs = run.GetAdjustedRealTime();
      if (run.benchmark_name().find("BM_DirectSequential") == 0) g_directUs = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

BENCHMARK(BM_PagePathConcurrentExecute)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_ManagerSequentialExecute)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_DirectSequentialSendRequest)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(3)->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Both times cover 100 calls, so the throughput ratio is the inverse of the time ratio. A page
  // batch of 50 ms against a direct batch of 100 ms prints 2.000, and a value above 1 means the
  // page path is faster.
  if (g_pageUs > 0 && g_directUs > 0)
    std::printf("%d page \"mcpExecute\" calls %.1f ms, %d direct SendRequest calls %.1f ms\n"
                "throughput page path / direct SendRequest: %.3f\n",
                kCalls, g_pageUs, kCalls, g_directUs, g_directUs / g_pageUs);
  return 0;
}
