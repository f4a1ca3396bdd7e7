// A tools/call of the everything server's echo tool over stdio through
// MCPServer::SendRequest, against the protocol SDK's own client (callTool)
// talking to the same server started the same way, timed inside node by
// tests/mcp/peers/sdk-echo-bench.js. The ratio is printed last.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "core/runtime/PipedProcess.h"
#include "toolservers/MCPServer.h"

namespace {

using namespace Tessaron::QELDesktopSDK;

const std::string kPeers = QEL_MCP_PEERS_DIR;
const std::string kEverything = kPeers + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

constexpr int kSdkBatch = 50;  // SDK calls per iteration
double g_sdkUs = 0;  // medians, microseconds per call
double g_ourUs = 0;

bool PeersInstalled(benchmark::State& state) {
  if (std::string(QEL_NODE_EXE).empty() || !std::filesystem::exists(kEverything)) {
    state.SkipWithError("node or the npm peers are missing (scripts/npm-peers.sh)");
    return false;
  }
  return true;
}

void BM_SdkCallTool(benchmark::State& state) {
  if (!PeersInstalled(state)) return;
  PipedProcess node;
  std::string line, err;
  if (!node.Start(QEL_NODE_EXE, {kPeers + "/peers/sdk-echo-bench.js", kEverything}) ||
      !node.ReadLine(line, err, 30000) || line != "ready") {
    state.SkipWithError("the SDK client did not start");
    return;
  }
  for (auto _ : state) {
    // The mean of a batch of back-to-back calls: the SDK at its fastest.
    if (!node.WriteLine(std::to_string(kSdkBatch)) || !node.ReadLine(line, err, 30000) || line == "error") {
      state.SkipWithError("the SDK call failed");
      break;
    }
    state.SetIterationTime(std::stod(line) * kSdkBatch / 1e9);
  }
}

void BM_SendRequestEcho(benchmark::State& state) {
  if (!PeersInstalled(state)) return;
  JsonValue entry;
  entry["command"] = QEL_NODE_EXE;
  entry["args"][0] = kEverything;
  entry["args"][1] = "stdio";
  MCPServer server(kMCPTransportStdio, "everything", entry);
  JsonValue request;
  if (!server.Launch() ||
      !request.Parse(R"({"jsonrpc":"2.0","id":1,"method":"tools/call",
                         "params":{"name":"echo","arguments":{"message":"hi"}}})")) {
    state.SkipWithError("the server did not start");
    return;
  }
  JsonValue answer;
  if (server.SendRequest(request, answer, nullptr) != 0) {  // opens the session
    state.SkipWithError("the first request failed");
    return;
  }
  std::int64_t id = 2;
  for (auto _ : state) {
    request["id"] = id++;
    if (server.SendRequest(request, answer, nullptr) != 0 ||
        answer.Get("result").Get("content").At(0).Get("text").AsStdString() != "Echo: hi") {
      state.SkipWithError("request failed");
      break;
    }
  }
  server.Shutdown();
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
      const double us = run.GetAdjustedRealTime();  // in the runs' unit
      if (run.benchmark_name().find("BM_SdkCallTool") == 0) g_sdkUs = us / kSdkBatch;
      if (run.benchmark_name().find("BM_SendRequestEcho") == 0) g_ourUs = us;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

BENCHMARK(BM_SdkCallTool)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_SendRequestEcho)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->Repetitions(3)->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (g_sdkUs > 0 && g_ourUs > 0)
    std::printf("SDK callTool %.1f us per call (an iteration is %d calls), MCPServer::SendRequest %.1f us\n"
                "MCPServer::SendRequest / SDK callTool (stdio echo): %.3f (goal < 1.0)\n",
                g_sdkUs, kSdkBatch, g_ourUs, g_ourUs / g_sdkUs);
  return 0;
}
